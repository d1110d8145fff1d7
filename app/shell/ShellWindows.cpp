// ShellWindows: the form host's factories of the shell's own windows.
#include "ShellWindows.h"

#include "Config_Port.h"
#include "HCF_Form.h"
#include "InfoWindows.h"
#include "Reception.h"

namespace kelt {

void RegisterShellWindows() {
    HCF_Form::RegisterForm(QStringLiteral("Reception"), FactoryOf<Reception>());
    HCF_Form::RegisterForm(QStringLiteral("Config_Port"), FactoryOf<Config_Port>());
    HCF_Form::RegisterForm(QStringLiteral("Node_Info"), FactoryOf<Node_Info>());
    HCF_Form::RegisterForm(QStringLiteral("Help_About"), FactoryOf<Help_About>());
}

}  // namespace kelt
