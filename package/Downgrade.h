#pragma once

// The image's downgrade guard: the order of package versions, and the package the job history
// says was installed last on a board. An install that would put an older package on a board
// than the one it had is refused unless asked for, as the PD firmware's is (PdGuard.h).

#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tolvar::package {

/// The order of two package versions. The dotted numbers a version starts with compare as
/// numbers, field by field, a missing field counting as 0 ("2.10" after "2.9"; "2.1" the same
/// as "2.1.0"). Where they are equal, what follows them compares as text, runs of digits as
/// numbers ("-rc9" before "-rc10"), except that a text starting with '-' (a pre-release) comes
/// before no text at all ("2.1.0-rc1" before "2.1.0") and any other text after it ("2.1.0"
/// before "2.1.0a"). A version without numbers at its start is text alone.
std::weak_ordering compareVersions(std::string_view a, std::string_view b);

/// A package the history says was installed on a board.
struct Installed {
    std::string name;
    std::string version;
    std::string end;  // when that install ended, as the history gives it
};

/// The package installed last on the board whose hardware identifier is `hwId` (letters in
/// any case): the last line of `log` that ends an install on that board successfully. Start
/// lines, failed installs, other commands and damaged lines do not count. Empty when there is
/// none, or no history yet. Throws package::Error when the history cannot be read.
std::optional<Installed> lastInstalled(const std::filesystem::path& log, std::string_view hwId);

}  // namespace Tolvar::package
