/*
 * Starts a program as a child process and lets the caller follow it by polling. startProcess joins
 * the child's standard output and error to two pipes and hands the pid and the read ends to a
 * ChildProcess, which owns them from then on. The exit code stored there also marks that the pid
 * has been reaped. Output written just before the end stays in the pipe, so the last lines may
 * need a read after the exit code is known.
 */
#include "station/Process.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Tolvar::station {

namespace {

class ChildProcess final : public Job {
public:
    ChildProcess(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
    ~ChildProcess() override {
        // Without a stored code the child has not been reaped here, so it is killed and waited for
        // and leaves no zombie. Once it is reaped, the pid may belong to another process and must
        // not be signalled.
        if (!code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (int fd : {out_, err_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    std::vector<std::string> readLines() override {
        // Standard error is emptied too: a child that fills that pipe would block in its write and
        // never end.
        drain(err_, errText_);
        drain(out_, outText_);
        std::vector<std::string> lines;
        // Text after the last newline is kept for the next call: "a\nb" yields "a" and leaves "b"
        // until its newline comes.
        for (size_t end; (end = outText_.find('\n')) != std::string::npos;) {
            lines.push_back(outText_.substr(0, end));
            outText_.erase(0, end + 1);
        }
        return lines;
    }

    std::optional<int> exitCode() override {
        if (code_) return code_;
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done != pid_) return std::nullopt;
        // A child ended by a signal reports 128 plus the signal's number, as shells do: SIGKILL
        // (9) gives 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return code_;
    }

    void interrupt() override {
        if (!code_) ::kill(pid_, SIGINT);
    }

private:
    static void drain(int fd, std::string& into) {
        if (fd < 0) return;
        char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                into.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return;  // nothing more now (EAGAIN) or the end
        }
    }

    pid_t pid_;
    int out_;
    int err_;
    std::string outText_;
    std::string errText_;
    std::optional<int> code_;
};

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

std::unique_ptr<Job> startProcess(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error(std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // A process group of its own keeps a Ctrl-C at the terminal from reaching the job directly;
    // interrupt() passes it on.
    posix_spawnattr_setpgroup(&attributes, 0);
    // The job starts with the stop signals blocked, and unblocks them once its handlers are in
    // place: a Ctrl-C passed on to a job that is still starting then waits for them, instead of
    // ending it before it could say it was interrupted.
    sigset_t stops, defaults;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
    posix_spawnattr_setsigmask(&attributes, &stops);
    sigemptyset(&defaults);
    // An ignored signal would stay ignored across the exec, so these go back to their default
    // action.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
    }
    // Only the parent's read ends change; the child's writes still block when a pipe is full.
    nonBlocking(out[0]);
    nonBlocking(err[0]);
    return std::make_unique<ChildProcess>(pid, out[0], err[0]);
}

std::string selfPath() {
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "tolvar";
    return std::string(path, static_cast<size_t>(n));
}

}  // namespace Tolvar::station
