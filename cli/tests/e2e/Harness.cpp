/*
 * Starts child programs, collects what they print and turns the result into an Outcome. SetUp()
 * makes the folder and the configuration file that later calls build on, and the const methods of
 * E2e read those paths each time they start a child. Blocking runs spawn, then drain() the output
 * to its end, then reap the child for its exit code, in that order. Running splits the same
 * sequence up: its constructor starts the child, readSome() moves output in small steps, and
 * finish() or the destructor reaps it. The simulated flash is read inside the test process,
 * through functions loaded from the simulator library.
 */
#include "Harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim/RhHubSim.h"

namespace Tolvar::cli::e2e {

namespace {

// Applies separately to each drain(), waitUntil() and finish() call. The failure messages spell it
// out as a minute, so change them together.
constexpr auto kTimeout = std::chrono::seconds(60);

// This is the child's whole environment: nothing is inherited from the test process, so a
// developer's own settings cannot change a result.
std::vector<std::string> environment(const std::filesystem::path& dir, const std::filesystem::path& config,
                                     bool withHubLibrary, double libraryTimeScale) {
    return {"LD_LIBRARY_PATH=" + std::string(withHubLibrary ? TOLVAR_E2E_LIB_DIR : TOLVAR_E2E_NOHUB_DIR),
            "RHHUB_SIM_CONFIG=" + config.string(),
            "TOLVAR_TEST_TIME_SCALE=" + std::to_string(libraryTimeScale),
            "HOME=" + dir.string(),
            // Locks, history and keys of the test's own, so that tests in parallel never meet.
            "XDG_RUNTIME_DIR=" + (dir / "run").string(),
            "XDG_STATE_HOME=" + (dir / "xdg-state").string(),
            "XDG_CONFIG_HOME=" + (dir / "config").string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8"};
}

// The pointers lead into the strings of `texts`, so that vector must outlive the call that uses
// them and must not grow afterwards. The closing null is how exec and spawn find the end of the
// list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& t : texts) result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

// Reaps the child, so call it once for each pid. A normal exit gives its own code and a death by
// signal gives 128 plus the signal, as shells do: SIGKILL (9) becomes 137.
int exitCodeOf(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

/// Reads every open descriptor to its end; kills `pid` when the run takes too long.
void drain(pid_t pid, std::vector<std::pair<int, std::string*>> pipes) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!pipes.empty()) {
        std::vector<pollfd> fds;
        for (auto& [fd, _] : pipes) fds.push_back({fd, POLLIN, 0});
        // The 200 ms limit brings the loop round to the deadline check even when the child prints
        // nothing.
        if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "tolvar did not finish within a minute";
        }
        // Entries of `fds` and `pipes` match by index. Going backwards, erasing entry i only
        // shifts entries that have already been handled.
        for (size_t i = fds.size(); i-- > 0;) {
            // A closed writer may be reported as POLLHUP without POLLIN, and the read below is
            // what then finds the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = ::read(pipes[i].first, buffer, sizeof buffer);
            // A pipe ends with a read of 0, but on Linux a pseudo-terminal whose other side has
            // closed fails with EIO. Both count as the end; only EINTR leaves the descriptor open
            // for another try.
            if (n > 0) {
                pipes[i].second->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(pipes[i].first);
                pipes.erase(pipes.begin() + static_cast<long>(i));
            }
        }
    }
}

/// The simulator's control functions, loaded once into the test process.
struct SimControl {
    // Taking the types from the simulator's header keeps the casts of the dlsym results in step
    // with its declarations.
    decltype(&RHSIM_LoadConfigFile) loadConfigFile = nullptr;
    decltype(&RHSIM_ReadFlash) readFlash = nullptr;
    decltype(&RHSIM_LastError) lastError = nullptr;

    static const SimControl& get() {
        // The static is initialised once, on first use; if the lambda throws, the next call tries
        // again. The library handle is never closed, which keeps the function pointers valid.
        static const SimControl control = [] {
            SimControl c;
            void* lib = ::dlopen(TOLVAR_E2E_LIB_DIR "/RhHubAPI.dll", RTLD_NOW | RTLD_LOCAL);
            if (!lib) throw std::runtime_error(::dlerror());
            c.loadConfigFile = reinterpret_cast<decltype(c.loadConfigFile)>(::dlsym(lib, "RHSIM_LoadConfigFile"));
            c.readFlash = reinterpret_cast<decltype(c.readFlash)>(::dlsym(lib, "RHSIM_ReadFlash"));
            c.lastError = reinterpret_cast<decltype(c.lastError)>(::dlsym(lib, "RHSIM_LastError"));
            return c;
        }();
        return control;
    }
};

}  // namespace

nlohmann::json Outcome::json() const {
    try {
        // Bad output records a test failure and yields a JSON null instead of throwing, so the
        // failure shows the text that was received.
        return nlohmann::json::parse(out);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "stdout is not one JSON document: " << e.what() << "\n" << out;
        return nullptr;
    }
}

void E2e::SetUp() {
    // mkdtemp() replaces the X characters in place, hence the writable string. dir_ must be set
    // before config_, and both before configure().
    std::string name = (std::filesystem::temp_directory_path() / "tolvar-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr);
    dir_ = name;
    std::filesystem::create_directory(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    config_ = dir_ / "sim.json";
    configure();
}

void E2e::TearDown() { std::filesystem::remove_all(dir_); }

void E2e::configure(const nlohmann::json& settings) {
    // Top-level keys in `settings` replace these defaults: passing a time_scale of 1 drops 0.001
    // but keeps state_dir. Each call starts from the defaults again and overwrites the file, so
    // settings from an earlier call do not carry over.
    nlohmann::json config = {{"time_scale", 0.001}, {"state_dir", (dir_ / "state").string()}};
    config.update(settings);
    std::ofstream(config_) << config.dump(2);
}

Outcome E2e::tolvar(const std::vector<std::string>& args, bool withHubLibrary) const {
    std::vector<std::string> argv = {TOLVAR_E2E_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(dir_, config_, withHubLibrary, libraryTimeScale_);
    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends out of the child, which retains only the copies made
    // on 1 and 2. The parent closes its write ends after the spawn; otherwise drain() would never
    // see the end of the output.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reads from standard input end at once instead of waiting on the test runner's own input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = 0;
    auto argp = pointers(argv);
    auto envp = pointers(env);
    const int spawned = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Outcome run;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    // Output is read before the child is waited for, and both pipes together, because a child that
    // fills an unread pipe blocks and would never exit.
    drain(pid, {{out[0], &run.out}, {err[0], &run.err}});
    run.code = exitCodeOf(pid);
    return run;
}

Outcome E2e::tolvarOnTerminal(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {TOLVAR_E2E_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(dir_, config_, true, libraryTimeScale_);
    // Must come before pointers(env), since growing the vector can move its strings.
    env.push_back("TERM=xterm");
    auto argp = pointers(argv);
    auto envp = pointers(env);
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    int master = -1;
    // The child gets the terminal as its stdin, stdout and stderr, so everything arrives through
    // `master` and run.err stays empty.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        // The pointer lists were built before the fork, leaving the child only these system calls.
        // If either fails it leaves with 127, and _exit() skips the exit handlers and buffers
        // copied from the test process.
        if (::chdir(dir_.c_str()) == 0) ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    Outcome run;
    if (pid < 0) {
        ADD_FAILURE() << "forkpty failed";
        return run;
    }
    drain(pid, {{master, &run.out}});
    run.code = exitCodeOf(pid);
    return run;
}

// Returns as soon as the child is started; output waits in the pipe or terminal until a later call
// reads it. On a terminal err_ stays -1 and out_ carries both streams.
Running::Running(const E2e& test, const std::vector<std::string>& args, bool onTerminal) {
    std::vector<std::string> argv = {TOLVAR_E2E_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = environment(test.dir_, test.config_, true, test.libraryTimeScale_);
    auto argp = pointers(argv);
    if (onTerminal) {
        env.push_back("TERM=xterm");
        auto envp = pointers(env);
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        pid_ = ::forkpty(&out_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            if (::chdir(test.dir_.c_str()) == 0) ::execve(argp[0], argp.data(), envp.data());
            ::_exit(127);
        }
        return;
    }
    auto envp = pointers(env);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, test.dir_.c_str());
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    pid_ = pid;
    out_ = out[0];
    err_ = err[0];
}

Running::~Running() {
    // An unfinished child is killed and reaped so that none outlives its test. After finish() the
    // pid may belong to another process, and a kill() on -1 would reach every process the user may
    // signal, hence both conditions.
    if (!finished_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        exitCodeOf(pid_);
    }
    for (int fd : {out_, err_}) {
        if (fd >= 0) ::close(fd);
    }
}

// True means that reading may go on, not that bytes arrived: a timeout or an interrupted poll also
// gives true. False means both streams are closed or poll() failed.
bool Running::readSome(int timeoutMs) {
    std::vector<pollfd> fds;
    for (int fd : {out_, err_}) {
        if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
    if (fds.empty()) return false;
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) return errno == EINTR;
    for (const pollfd& p : fds) {
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buffer[4096];
        const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
        std::string& into = p.fd == out_ ? outcome_.out : outcome_.err;
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(p.fd);
            (p.fd == out_ ? out_ : err_) = -1;
        }
    }
    return true;
}

bool Running::waitFor(const std::string& text) {
    // Searches everything received so far, so text that came earlier matches at once and text
    // split across two reads is still found.
    return waitUntil([&](const std::string& out) { return out.find(text) != std::string::npos; });
}

bool Running::waitUntil(const std::function<bool(const std::string& out)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!done(outcome_.out) && std::chrono::steady_clock::now() < deadline) {
        if (!readSome(200)) break;
    }
    // Tested once more because the last read may have completed the match just as the deadline
    // passed. A timeout gives false without recording a failure, which is left to the caller.
    return done(outcome_.out);
}

void Running::signal(int number) const { ::kill(pid_, number); }

void Running::closeStdout() {
    if (out_ >= 0) ::close(out_);
    // With -1, readSome() skips this stream and goes on reading stderr. The old number could soon
    // belong to another open file.
    out_ = -1;
}

Outcome Running::finish() {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (readSome(200)) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ADD_FAILURE() << "tolvar did not finish within a minute";
        }
    }
    outcome_.code = exitCodeOf(pid_);
    // Set only after the child is reaped, so the destructor leaves the pid alone. The returned
    // Outcome also holds what earlier waits had read.
    finished_ = true;
    return outcome_;
}

std::string E2e::file(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const std::filesystem::path path = dir_ / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

std::vector<uint8_t> E2e::flash(uint64_t address, size_t length, uint32_t hub) const {
    const SimControl& sim = SimControl::get();
    // Starts zeroed at full length, so a caller can still index it after a failed load.
    std::vector<uint8_t> bytes(length);
    // Loading the configuration builds the simulated world afresh from the state folder.
    if (sim.loadConfigFile(config_.c_str()) != 0 ||
        sim.readFlash(hub, static_cast<uint32_t>(address), bytes.data(), static_cast<uint32_t>(length)) != 0) {
        ADD_FAILURE() << "cannot read the simulated flash: " << sim.lastError();
    }
    return bytes;
}

Outcome E2e::bench(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {TOLVAR_E2E_BENCH_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    // The same environment as tolvar() gets, so both programs work on one configuration and state
    // folder. Unlike there, the child keeps the test process's working directory and standard
    // input.
    std::vector<std::string> env = environment(dir_, config_, true, libraryTimeScale_);
    auto argp = pointers(argv);
    auto envp = pointers(env);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    Outcome run;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        ADD_FAILURE() << "cannot start rhhub-sim";
        return run;
    }
    drain(pid, {{out[0], &run.out}, {err[0], &run.err}});
    run.code = exitCodeOf(pid);
    return run;
}

std::string E2e::firmware(const std::string& name, uint16_t version) const {
    const std::string path = (dir_ / name).string();
    std::vector<std::string> argv = {TOLVAR_E2E_MKFW, "--version", std::to_string(version), "--size", "2048", "-o", path};
    auto argp = pointers(argv);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    auto envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The && matters: after a failed spawn there is no child to wait for. Only stdout is
    // discarded, so the tool's error messages still reach the test log.
    EXPECT_TRUE(spawned == 0 && exitCodeOf(pid) == 0) << "rhhub-mkfw failed";
    return path;
}

std::string E2e::simLog() const {
    // A missing log reads as an empty string, because the iterator of an unopened stream is
    // already at its end.
    std::ifstream in(dir_ / "sim.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// SetUp() and configure() only name this folder and do not create it, so its presence shows that a
// run saved something.
bool E2e::stateSaved() const { return std::filesystem::exists(dir_ / "state"); }

std::vector<uint8_t> codeLike(size_t size, uint32_t seed) {
    // Thumb-like half-words from a small vocabulary, with literal words in between.
    static const uint16_t vocabulary[] = {0xB580, 0xAF00, 0x4770, 0x2000, 0x6818, 0x6058, 0xF000,
                                          0xF800, 0x3301, 0x2B0A, 0xD1F8, 0xBD80, 0x4B03, 0x681B};
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i + 1 < size; i += 2) {
        // A linear congruential step, wrapping at 32 bits, so the same seed gives the same bytes
        // on every machine. The choices below use the upper bits, as the low bits of such a
        // generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        // Top four bits of 0 to 2, 3 cases in 16, give a literal. Starting from seed 1, the first
        // step gives 0x41C67EA6: the top bits are 4, so 0x41C6 % 14 = 10 picks 0xD1F8, stored low
        // byte first as F8 D1.
        const uint16_t word = (seed >> 28) < 3 ? static_cast<uint16_t>(seed >> 8)
                                                : vocabulary[(seed >> 16) % std::size(vocabulary)];
        bytes[i] = static_cast<uint8_t>(word);
        bytes[i + 1] = static_cast<uint8_t>(word >> 8);
    }
    // The loop writes whole pairs only: for size 5 it fills bytes 0 to 3, and byte 4 is set here.
    if (size % 2) bytes.back() = 0x00;
    return bytes;
}

}  // namespace Tolvar::cli::e2e
