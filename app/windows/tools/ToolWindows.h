// ToolWindows: the form host's factories of the device tools' windows.
#pragma once

namespace kelt {

// Registers the firmware upload and device clock windows by name.
void RegisterToolWindows();

}  // namespace kelt
