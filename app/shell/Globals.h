// Globals: the program's shared objects (the world, the selector, the newer-release flag, the
// root form host) and their look-up by name.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "HCF_Form.h"

namespace kelt {

class COM_World;
class COM_Helper;
class DeviceWatch;

struct Globals {
    std::unique_ptr<COM_World> world;
    std::unique_ptr<COM_Helper> selector;
    bool newer_release = false;
    std::unique_ptr<HCF_Form> root;
    // Ports coming and going (start-up makes it from the platform's monitor).
    std::unique_ptr<DeviceWatch> watch;
    // Where the world binds the USB library from (empty: the program's own folder).
    std::filesystem::path library_folder;
};

[[nodiscard]] Globals& Shared();

// Creates the world if it does not exist yet, and the selector bound to it.
void CreateSharedObjects();
// Drops every shared object (the end of the program, and between tests). The port is not freed.
void DropSharedObjects();

// "COM_World" yields the world (creating it when needed), "COM_Helper" the selector; any other
// name shows "Global Type "<name>" not found in collection" and yields nothing.
[[nodiscard]] DataObject GlobalObject(std::string_view name);
[[nodiscard]] COM_World* GlobalWorld();
[[nodiscard]] COM_Helper* GlobalHelper();

}  // namespace kelt
