// Globals: one record of shared objects for the whole program.
#include "Globals.h"

#include "DeviceWatch.h"
#include "core/ErrTrap.h"
#include "core/Text.h"
#include "core/platform.h"
#include "nodes/COM_Helper.h"
#include "nodes/COM_World.h"

namespace kelt {

// A function-local static, so the record is built on first use and lasts to the end of the
// program; DropSharedObjects empties its members but never destroys the record.
Globals& Shared() {
    static Globals globals;
    return globals;
}

void CreateSharedObjects() {
    Globals& g = Shared();
    if (!g.world) {
        g.world = std::make_unique<COM_World>(g.library_folder);
    }
    if (!g.selector) {
        g.selector = std::make_unique<COM_Helper>();
        g.selector->Use(*g.world);
    }
}

void DropSharedObjects() {
    Globals& g = Shared();
    // Torn down in order: the root host and the watch first, then UseWorld(nullptr) before the
    // selector (bound to the world by Use) and the world itself are reset.
    g.root.reset();
    g.watch.reset();
    UseWorld(nullptr);
    g.selector.reset();
    g.world.reset();
    g.newer_release = false;
    g.timings = WindowTimings{};
}

// Creates the world on demand, unlike GlobalHelper, which yields nullptr until CreateSharedObjects
// has run.
COM_World* GlobalWorld() {
    Globals& g = Shared();
    if (!g.world) {
        g.world = std::make_unique<COM_World>(g.library_folder);
    }
    return g.world.get();
}

COM_Helper* GlobalHelper() {
    return Shared().selector.get();
}

DataObject GlobalObject(std::string_view name) {
    if (name == "COM_World") {
        return DataObject::Of(GlobalWorld());
    }
    if (name == "COM_Helper") {
        return DataObject::Of(GlobalHelper());
    }
    ShowMessage("Global Type " + Quote(name) + " not found in collection", Icon::Critical);
    return {};
}

}  // namespace kelt
