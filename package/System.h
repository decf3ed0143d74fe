#pragma once

// What packages and the job history need from the operating system beyond the standard
// library: the user's folders, the host name, a secret file created private, and whole-line
// appends under a lock. One file per platform (posix/, windows/) supplies them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Tolvar::package::sys {

/// The base folder of the user's configuration: `$XDG_CONFIG_HOME` when it is an absolute
/// path, else `~/.config`; `%APPDATA%` on Windows. Empty when the environment names none.
std::optional<std::filesystem::path> configHome();
/// The base folder of the user's state: `$XDG_STATE_HOME` when it is an absolute path, else
/// `~/.local/state`; `%LOCALAPPDATA%` on Windows. Empty when the environment names none.
std::optional<std::filesystem::path> stateHome();

/// The name of this computer; "unknown" when the system does not tell.
std::string hostName();

/// Creates `path`, which must not exist yet, readable and writable by the current user alone
/// from the moment it exists (POSIX mode 0600; on Windows a protected access list that names
/// only the user), and writes `bytes` into it. Throws std::system_error.
void writePrivateFile(const std::filesystem::path& path, std::string_view bytes);

/// How a secret file is open to other users ("mode 0644"), or empty when only its owner can
/// read it. Windows keeps no such mode bits: always empty there.
std::optional<std::string> readableByOthers(const std::filesystem::path& path);

/// How someone other than the user could change `path`, a trusted key or the folder that holds
/// them, and the command that mends it.
struct Exposure {
    std::string problem;  // "is writable by its group and by others (mode 0777)"
    std::string remedy;   // "chmod go-w /home/ann/.config/tolvar/trusted-keys"
};

/// Whether `path` can be changed by anyone but the user and the system's administrators: on
/// POSIX it must belong to the user or root and not be writable by its group or by others, as
/// OpenSSH asks of its files; on Windows its owner must be the user, SYSTEM or Administrators and
/// its access list grant no other account the right to write it or its permissions. Empty when it
/// is safe, or does not exist.
std::optional<Exposure> changeableByOthers(const std::filesystem::path& path);

/// Appends `line` (which ends with a line end) to `path`, creating the file, as one write
/// under an exclusive lock on the file (flock, LockFileEx) that every writer takes; a file
/// that does not end with a line end (a writer died mid-line) first gets one, so the line
/// starts on a line of its own. The line is on the disk when the call returns. Throws
/// std::system_error.
void appendLine(const std::filesystem::path& path, std::string_view line);

/// A small file that one process at a time holds and rewrites: state that processes running at
/// once share, such as how much of the history the line's database has taken. The hold (flock,
/// LockFileEx) goes with the open file, so the death of its holder releases it.
class HeldFile {
public:
    /// Opens `path`, creating it empty, and holds it; null when another holder has it now (the
    /// call never waits). Throws std::system_error.
    static std::unique_ptr<HeldFile> tryHold(const std::filesystem::path& path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    /// Its whole contents. Throws std::system_error.
    std::string read() const;
    /// Replaces its contents with `bytes`, on the disk when the call returns. Throws
    /// std::system_error.
    void replace(std::string_view bytes);

private:
    HeldFile(intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
    intptr_t handle_;
    std::filesystem::path path_;
};

}  // namespace Tolvar::package::sys
