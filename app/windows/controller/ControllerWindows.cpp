// ControllerWindows: the form host's factories of the lamp controller's windows.
#include "ControllerWindows.h"

#include <memory>

#include "PanelWindows.h"
#include "ReadingsHistory.h"
#include "TOR4_Manage.h"
#include "shell/HCF_Form.h"

namespace kelt {

void RegisterControllerWindows() {
    RegisterReadingsHistory();
    HCF_Form::RegisterForm(QStringLiteral("TOR4_Manage"), FactoryOf<TOR4_Manage>());
    HCF_Form::RegisterForm(QStringLiteral("Manage_TOR_UI"), [] {
        auto window = std::make_unique<PanelWindow>(PanelWindow::Kind::Display);
        return static_cast<FormWindow*>(window.release());  // Qt deletes it on close
    });
    HCF_Form::RegisterForm(QStringLiteral("TOR4_Control"), [] {
        auto window = std::make_unique<PanelWindow>(PanelWindow::Kind::Control);
        return static_cast<FormWindow*>(window.release());  // Qt deletes it on close
    });
}

}  // namespace kelt
