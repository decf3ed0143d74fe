#include "package/System.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "package/Paths.h"

namespace Tolvar::package::sys {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::optional<std::filesystem::path> home() {
    if (const char* value = std::getenv("HOME"); value && *value) return std::filesystem::path(value);
    if (const passwd* user = ::getpwuid(::getuid()); user && user->pw_dir && *user->pw_dir) {
        return std::filesystem::path(user->pw_dir);
    }
    return std::nullopt;
}

/// The XDG base folder `variable` names, or `fallback` under the home folder. A relative value
/// is no base folder at all and is passed over, as the XDG rules ask.
std::optional<std::filesystem::path> baseFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return std::filesystem::path(value);
    if (auto folder = home()) return *folder / fallback;
    return std::nullopt;
}

/// Writes all of `bytes`; a regular file may take them in more than one call.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

/// The name of the user `uid`, or its number when it has none.
std::string userName(uid_t uid) {
    if (const passwd* user = ::getpwuid(uid); user && user->pw_name && *user->pw_name) return user->pw_name;
    return std::to_string(uid);
}

/// `path` as a shell takes it: in single quotes when it holds anything but plain characters.
std::string shellWord(const std::string& path) {
    static constexpr char kPlain[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+:@%";
    if (!path.empty() && path.find_first_not_of(kPlain) == std::string::npos) return path;
    std::string word = "'";
    for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::optional<std::filesystem::path> configHome() { return baseFolder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> stateHome() { return baseFolder("XDG_STATE_HOME", ".local/state"); }

std::string hostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
    return name;
}

void writePrivateFile(const std::filesystem::path& path, std::string_view bytes) {
    // Created with mode 0600, so there is no moment at which another user could open it.
    const Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail("cannot create " + toUtf8(path));
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw std::system_error(error, std::generic_category(), "cannot write " + toUtf8(path));
    }
}

std::optional<std::string> readableByOthers(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & 0077) == 0) return std::nullopt;
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode 0%03o", static_cast<unsigned>(info.st_mode & 0777));
    return std::string(mode);
}

std::optional<Exposure> changeableByOthers(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const uid_t user = ::geteuid();
    const bool foreign = info.st_uid != user && info.st_uid != 0;
    const mode_t writable = info.st_mode & (S_IWGRP | S_IWOTH);
    if (!foreign && !writable) return std::nullopt;
    const std::string word = shellWord(toUtf8(path));
    Exposure exposure;
    if (foreign) {
        exposure.problem = "belongs to user " + userName(info.st_uid) + " rather than to " +
                           (user == 0 ? std::string("root") : "you (" + userName(user) + ") or root");
        exposure.remedy = "chown " + userName(user) + " " + word;
    }
    if (writable) {
        const char* who = writable == S_IWGRP   ? "its group"
                          : writable == S_IWOTH ? "others"
                                                : "its group and by others";
        char mode[8];
        std::snprintf(mode, sizeof mode, "0%03o", static_cast<unsigned>(info.st_mode & 07777));
        exposure.problem += std::string(foreign ? ", and " : "") + "is writable by " + who + " (mode " + mode + ")";
        exposure.remedy += std::string(foreign ? " && " : "") + "chmod go-w " + word;
    }
    return exposure;
}

void appendLine(const std::filesystem::path& path, std::string_view line) {
    const Descriptor fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) fail("cannot open " + toUtf8(path));
    // The lock goes with the descriptor: closing it, or the death of the process, releases it.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) fail("cannot lock " + toUtf8(path));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot read " + toUtf8(path));
    char last = '\n';
    if (info.st_size > 0 && ::pread(fd.get(), &last, 1, info.st_size - 1) != 1) fail("cannot read " + toUtf8(path));
    // A line a writer left unfinished is ended first, so this one starts a line of its own.
    const size_t start = last == '\n' ? 0 : 1;
    std::string text(start + line.size(), '\n');
    line.copy(text.data() + start, line.size());
    if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0) fail("cannot write " + toUtf8(path));
}

std::unique_ptr<HeldFile> HeldFile::tryHold(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot open " + toUtf8(path));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        throw std::system_error(error, std::generic_category(), "cannot lock " + toUtf8(path));
    }
    return std::unique_ptr<HeldFile>(new HeldFile(fd, path));
}

HeldFile::~HeldFile() { ::close(static_cast<int>(handle_)); }

std::string HeldFile::read() const {
    std::string bytes;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(static_cast<int>(handle_), buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("cannot read " + toUtf8(path_));
        if (got == 0) return bytes;
        bytes.append(buffer, static_cast<size_t>(got));
        at += got;
    }
}

void HeldFile::replace(std::string_view bytes) {
    const int fd = static_cast<int>(handle_);
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) {
        fail("cannot write " + toUtf8(path_));
    }
}

}  // namespace Tolvar::package::sys
