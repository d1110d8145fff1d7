// ToolWindows: the form host's factories of the device tools' windows.
#include "ToolWindows.h"

#include "Node_Clock.h"
#include "Node_Prog.h"
#include "shell/HCF_Form.h"

namespace kelt {

void RegisterToolWindows() {
    HCF_Form::RegisterForm(QStringLiteral("Node_Prog"), FactoryOf<Node_Prog>());
    HCF_Form::RegisterForm(QStringLiteral("Node_Clock"), FactoryOf<Node_Clock>());
}

}  // namespace kelt
