// ControllerWindows: registers the lamp controller's windows with the form host.
#pragma once

namespace kelt {

// Makes TOR4_Manage, Manage_TOR_UI, TOR4_Control and Readings_History known to
// HCF_Form::OpenForm. The program registers them when it starts; tests call it.
void RegisterControllerWindows();

}  // namespace kelt
