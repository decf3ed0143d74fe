#include "Postgres.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "package/Digest.h"

namespace Tolvar::cli::e2e {

namespace {

using namespace std::chrono_literals;

/// The newest server of the system's packages (/usr/lib/postgresql/VERSION/bin).
std::filesystem::path serverBinaries() {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        if (std::filesystem::exists(entry.path() / "bin" / "postgres")) found.push_back(entry.path() / "bin");
    }
    if (found.empty()) {
        throw std::runtime_error("no PostgreSQL server in /usr/lib/postgresql/*/bin: install the package postgresql "
                                 "(scripts/install-deps)");
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return std::stoi(a.parent_path().filename().string()) < std::stoi(b.parent_path().filename().string());
    });
    return found.back();
}

}  // namespace

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

namespace {

/// In a child about to run a server program: root becomes "nobody".
void becomeUnprivileged() {
    if (::geteuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
        ::_exit(126);
    }
}

/// Runs `argv` as the server's user with its output into `log`; returns its pid.
int spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, 0);
    becomeUnprivileged();
    // A test that dies takes its server with it (set after the change of user, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const char* env[] = {"LC_ALL=C", "PATH=/usr/bin:/bin", nullptr};
    ::execve(args[0], args.data(), const_cast<char* const*>(env));
    ::_exit(127);
}

int waitFor(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void ownedByServer(const std::filesystem::path& path) {
    if (::geteuid() != 0) return;
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
        throw std::runtime_error("cannot give " + path.string() + " to the user nobody");
    }
}

}  // namespace

Postgres::Postgres() : bin_(serverBinaries()) {
    std::string name = (std::filesystem::temp_directory_path() / "tolvar-pg-XXXXXX").string();
    if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a folder for the server");
    folder_ = name;
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                              std::filesystem::perms::others_exec);
    ownedByServer(folder_);
    std::array<uint8_t, 12> random{};
    package::randomBytes(random);
    // Characters a URL carries as they are.
    password_ = "pw-" + package::hexText(random);
    const auto passwordFile = folder_ / "password";
    std::ofstream(passwordFile) << password_ << "\n";
    ownedByServer(passwordFile);
    const int initdb = spawn({(bin_ / "initdb").string(), "-D", (folder_ / "data").string(), "-U", "tolvar",
                              "--auth=scram-sha-256", "--pwfile=" + passwordFile.string(), "-E", "UTF8", "--no-locale",
                              "--no-sync"},
                             folder_ / "initdb.log");
    if (waitFor(initdb) != 0) throw std::runtime_error("initdb failed: " + contents(folder_ / "initdb.log"));
    std::filesystem::remove(passwordFile);
    port_ = freeLoopbackPort();
}

Postgres::~Postgres() {
    stop();
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
}

void Postgres::start() {
    if (pid_ > 0) return;
    // Only a loopback port, no socket file; no flushing to the disk, which a test has no use for.
    pid_ = spawn({(bin_ / "postgres").string(), "-D", (folder_ / "data").string(), "-p", std::to_string(port_), "-c",
                  "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=", "-c", "fsync=off", "-c",
                  "full_page_writes=off", "-c", "max_connections=100"},
                 folder_ / "server.log");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        try {
            package::db::Connection probe(url(), std::chrono::steady_clock::now() + 2s);
            return;
        } catch (const package::db::DatabaseError&) {
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("the PostgreSQL server did not start: " + contents(folder_ / "server.log"));
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the PostgreSQL server did not answer");
        std::this_thread::sleep_for(20ms);
    }
}

void Postgres::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    waitFor(pid_);
    pid_ = -1;
}

std::string Postgres::url(const std::string& database) const {
    return "postgresql://tolvar:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

package::db::Rows Postgres::sql(const std::string& sql, const std::string& database) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    package::db::Connection connection(url(database), deadline);
    return connection.query(sql, {}, deadline);
}

void Postgres::createDatabase(const std::string& name) const { sql("CREATE DATABASE " + name); }

}  // namespace Tolvar::cli::e2e
