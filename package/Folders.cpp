/*
 * Places the tool's configuration and state in a "tolvar" folder under the user's homes that sys
 * finds, or throws an Error saying what to set; nothing here creates the folder.
 */
#include "package/Error.h"
#include "package/Paths.h"
#include "package/System.h"

namespace Tolvar::package {

std::filesystem::path configFolder() {
    if (auto home = sys::configHome()) return *home / "tolvar";
    throw Error("no configuration folder: set HOME (or XDG_CONFIG_HOME; APPDATA on Windows), "
                "or name the trusted keys with --trust FILE");
}

std::filesystem::path stateFolder() {
    if (auto home = sys::stateHome()) return *home / "tolvar";
    throw Error("no state folder for the history: set HOME (or XDG_STATE_HOME; LOCALAPPDATA on Windows), "
                "or name the file with --log FILE");
}

}  // namespace Tolvar::package
