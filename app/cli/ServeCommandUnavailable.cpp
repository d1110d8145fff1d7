// ServeCommand in a build without SQLite 3 or cpp-httplib (the Windows cross builds): `serve`
// says that it is not in this build.
#include "cli/ServeCommand.h"

namespace kelt::cli {

int ServeRig(const ServeRequest&) {
    throw NodeFailure("serve is not available in this build (it needs SQLite and cpp-httplib)");
}

}  // namespace kelt::cli
