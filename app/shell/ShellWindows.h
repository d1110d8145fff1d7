// ShellWindows: the form host's factories of the shell's own windows.
#pragma once

namespace kelt {

// Registers the main window, the connection settings and the information windows by name.
void RegisterShellWindows();

}  // namespace kelt
