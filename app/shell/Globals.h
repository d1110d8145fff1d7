// Globals: the program's shared objects (the world, the selector, the newer-release flag, the
// root form host) and their look-up by name.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "HCF_Form.h"

namespace kelt {

class COM_World;
class COM_Helper;
class DeviceWatch;

// How often the windows poll, refresh and tick. The program runs with these defaults; a test
// shortens what it needs for its own run (dropping the shared objects puts them back).
struct WindowTimings {
    std::chrono::milliseconds upload_poll{250};       // Node_Prog: the upload's progress
    std::chrono::milliseconds clock_tick{1000};       // Node_Clock: the clock face
    std::chrono::milliseconds panel_refresh{250};     // the front-panel mimics
    std::chrono::milliseconds manage_refresh{500};    // TOR4_Manage: the readings
    std::chrono::milliseconds history_refresh{1000};  // Readings_History: the charts
};

struct Globals {
    std::unique_ptr<COM_World> world;
    std::unique_ptr<COM_Helper> selector;
    bool newer_release = false;
    std::unique_ptr<HCF_Form> root;
    // Ports coming and going (start-up makes it from the platform's monitor).
    std::unique_ptr<DeviceWatch> watch;
    // Where the world binds the USB library from (empty: the program's own folder).
    std::filesystem::path library_folder;
    WindowTimings timings;
};

[[nodiscard]] Globals& Shared();

// Creates the world if it does not exist yet, and the selector bound to it.
void CreateSharedObjects();
// Drops every shared object (the end of the program, and between tests) and puts the window
// timings back to their defaults. The port is not freed.
void DropSharedObjects();

// "COM_World" yields the world (creating it when needed), "COM_Helper" the selector; any other
// name shows "Global Type "<name>" not found in collection" and yields nothing.
[[nodiscard]] DataObject GlobalObject(std::string_view name);
[[nodiscard]] COM_World* GlobalWorld();
[[nodiscard]] COM_Helper* GlobalHelper();

}  // namespace kelt
