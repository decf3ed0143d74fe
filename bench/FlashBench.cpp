// The flash benchmark: times whole flash jobs against the simulator and prints one table.
//
// For each row (flash kind, image size, I2C speed, the chip's page program time, share of blank
// pages, the tool's job) it runs `tolvar flash` (or `flash --thorough`, a rerun with
// `--skip-matching`, `verify --thorough`) on a fresh simulated chip, in a process of its own, and
// reads back what the simulator counted: the modelled ideal time of the work (every call's
// latency and bus time and every busy time, what a host that never waited a moment too long
// would need), calls and bytes. Beside the ideal stands the floor: the bus time of the data alone,
// 9 bit times for each byte of each page sent, plus 150 ms for each bank with data, the erase it
// needs on a part that holds other data (the tool leaves it out on a part that reads blank).
// Once per flash kind, size, speed and page program time it runs a plain host the same way:
// every bank erased, every page written in order with the conductor's own page write, one CRC per
// bank. Peak memory is the job process's own, from wait4.
//
// At --time-scale 1 (the default) the real libtolvar and the real simulator timing are measured.
// Another scale runs the jobs on the scaled-clock copy of libtolvar that the tests build, so the
// library's poll sleeps shrink with the simulator's times; such a table is for quick looks only.

#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/BenchImage.h"
#include "bench/FlashJobs.h"

extern char** environ;

namespace Tolvar::bench {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The simulator's default page program time, and the busy time of one 64 KiB erase that the
// floor counts for each bank a job erases.
constexpr double kDefaultPageProgramMs = 0.7;
constexpr double kFloorEraseSeconds = 0.150;

struct Settings {
    std::vector<int> flash = {3, 4};
    std::vector<std::string> sizes = {"64K", "256K"};
    std::vector<unsigned> blanks = {0, 30, 60};
    std::vector<int> speeds = {0};
    std::vector<double> pageProgramMs = {kDefaultPageProgramMs};
    std::vector<std::string> modes = {"flash"};
    bool all = false;
    bool targets = false;
    double timeScale = 1.0;
    int variant = 1;
    unsigned jobs = 8;
    bool keep = false;
    bool terminal = false;
    std::string workDir;
};

/// One process to run: the tool on an image, or the plain host on one flash kind and size.
struct Task {
    bool fourByte = false;
    uint64_t size = 0;
    int speed = 0;  // I2C speed code
    double pageProgramMs = kDefaultPageProgramMs;
    std::optional<unsigned> blank;  // empty: the plain host
    std::string mode = "flash";     // the tool's job (FlashJobs.h)
    std::string image;
    fs::path dir;
    uint64_t pagesToSend = 0;   // what the job sends: every page for the plain host
    uint64_t banksToErase = 0;  // what it erases: every bank of the image for the plain host
    // Outcome
    double wallSeconds = 0;
    long peakRssKiB = 0;
    double cpuSeconds = 0;  // user and system time of the job process
    int status = -1;
    JobReport report;
};

uint64_t parseSize(const std::string& text) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
    uint64_t scale = 1;
    if (*end == 'K' || *end == 'k') scale = 1024, ++end;
    else if (*end == 'M' || *end == 'm') scale = 1024 * 1024, ++end;
    const uint64_t size = n * scale;
    if (*end != '\0' || size == 0 || size % kBank != 0 || size > 16 * 1024 * 1024) {
        throw std::runtime_error("image size '" + text + "' is not a whole number of 64 KiB banks up to 16M");
    }
    return size;
}

std::string sizeText(uint64_t size) {
    if (size % (1024 * 1024) == 0) return std::to_string(size / (1024 * 1024)) + " MiB";
    return std::to_string(size / 1024) + " KiB";
}

std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

/// A page program time as rows show it: 0.7, 3.
std::string millisecondsText(double ms) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", ms);
    return text;
}

/// The simulated bus's bit rate for an I2C speed code; another code runs at the slowest.
double busBitsPerSecond(int speed) {
    constexpr double kRates[] = {100e3, 400e3, 1e6, 3.4e6};
    return speed >= 0 && speed < 4 ? kRates[speed] : kRates[0];
}

std::string speedText(int speed) {
    const double rate = busBitsPerSecond(speed);
    return std::to_string(speed) + " (" +
           (rate >= 1e6 ? millisecondsText(rate / 1e6) + " MHz" : fixed(rate / 1e3, 0) + " kHz") +
           ")";
}

/// The bus time of the task's data, 256 bytes of 9 bit times for each page sent, plus the erase
/// of each bank, at time scale 1: the register set-up around the data and each call's latency
/// are left out, so no host on that bus does the same work faster.
double floorSeconds(const Task& t) {
    // Every bank with data counts its erase, as on a part that holds other data, although on the
    // fresh part of these rows the tool reads each bank blank and leaves the erase out.
    return static_cast<double>(t.pagesToSend * kPage) * 9.0 / busBitsPerSecond(t.speed) +
           static_cast<double>(t.banksToErase) * kFloorEraseSeconds;
}

/// How the table names a row's job.
std::string modeText(const Task& t) {
    if (t.mode == "thorough") return "flash --thorough";
    if (t.mode == "skip-matching") return "flash --skip-matching";
    if (t.mode == "verify-thorough") return "verify --thorough";
    return "flash";
}

/// A job that writes the image: its floor and its plain host mean something.
bool writes(const Task& t) { return t.mode == "flash" || t.mode == "thorough"; }

std::string simConfig(const Task& task, const Settings& settings) {
    // One chip of 1 MiB behind the default hub; 4-byte addresses when the row asks for them.
    return "{\n  \"time_scale\": " + fixed(settings.timeScale, 6) + ",\n  \"state_dir\": \"" +
           (task.dir / "state").string() +
           "\",\n  \"timing\": {\"page_program_ms\": " + fixed(task.pageProgramMs, 6) +
           "},\n  \"chip\": {\"variant\": " + std::to_string(settings.variant) +
           ", \"flash_size\": " + std::to_string(std::max<uint64_t>(task.size, 1024 * 1024)) +
           ", \"address_bytes\": " + (task.fourByte ? "4" : "3") + "}\n}\n";
}

class Runner {
public:
    Runner(const Settings& settings, std::string self, std::string scaledLibrary)
        : settings_(settings), self_(std::move(self)), scaledLibrary_(std::move(scaledLibrary)) {}

    void run(std::vector<Task>& tasks);

private:
    /// Starts the task's process; `reader`, with --terminal, drains what the tool draws.
    pid_t start(Task& task, int& resultFd, std::thread& reader);

    const Settings& settings_;
    std::string self_;
    std::string scaledLibrary_;
};

pid_t Runner::start(Task& task, int& resultFd, std::thread& reader) {
    fs::create_directories(task.dir);
    const fs::path config = task.dir / "sim.json";
    std::ofstream(config) << simConfig(task, settings_);

    std::vector<std::string> args = {self_,
                                     "--job",
                                     task.blank ? "tool" : "plain",
                                     "--image",
                                     task.image,
                                     "--result-fd",
                                     "3",
                                     "--job-flash",
                                     task.fourByte ? "4" : "3",
                                     "--variant",
                                     std::to_string(settings_.variant),
                                     "--job-speed",
                                     std::to_string(task.speed),
                                     "--job-mode",
                                     task.mode};
    std::vector<std::string> env;
    auto ours = [](const std::string& entry) {
        for (const char* name : {"RHHUB_SIM_CONFIG=", "LD_LIBRARY_PATH=", "TOLVAR_TEST_TIME_SCALE=",
                                 "XDG_RUNTIME_DIR=", "XDG_STATE_HOME=", "XDG_CONFIG_HOME="}) {
            if (entry.rfind(name, 0) == 0) return true;
        }
        return false;
    };
    for (char** e = environ; *e; ++e) {
        if (!ours(*e)) env.emplace_back(*e);
    }
    env.push_back("RHHUB_SIM_CONFIG=" + config.string());
    // Each run has folders of its own: its hub lock, which the runs beside it would otherwise
    // share (every simulated world names its hub 101), and the job history, kept out of the
    // user's own.
    for (const auto& [name, folder] :
         {std::pair{"XDG_RUNTIME_DIR", "run"}, std::pair{"XDG_STATE_HOME", "xdg-state"},
          std::pair{"XDG_CONFIG_HOME", "xdg-config"}}) {
        fs::create_directories(task.dir / folder);
        fs::permissions(task.dir / folder, fs::perms::owner_all);
        env.push_back(std::string(name) + "=" + (task.dir / folder).string());
    }
    if (settings_.timeScale != 1.0) {
        env.push_back("LD_LIBRARY_PATH=" + scaledLibrary_);
        env.push_back("TOLVAR_TEST_TIME_SCALE=" + fixed(settings_.timeScale, 6));
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (task.dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (task.dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    int terminal = -1, terminalSide = -1;
    if (settings_.terminal) {
        // The tool draws its progress bar when its output is a terminal, 100 columns wide here.
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        if (::openpty(&terminal, &terminalSide, nullptr, nullptr, &size) != 0) {
            throw std::runtime_error("cannot open a pseudo-terminal");
        }
        ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
        ::fcntl(terminalSide, F_SETFD, FD_CLOEXEC);
        posix_spawn_file_actions_adddup2(&actions, terminalSide, 1);
    }
    pid_t pid = 0;
    const int failed = ::posix_spawn(&pid, self_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (terminalSide >= 0) ::close(terminalSide);
    if (terminal >= 0) {
        reader = std::thread([terminal, path = task.dir / "terminal.txt"] {
            std::ofstream out(path, std::ios::binary);
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(terminal, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                if (n > 0) out.write(buffer, n);
            }
            ::close(terminal);
        });
    }
    if (failed != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + self_ + ": " + std::strerror(failed));
    }
    resultFd = pipeFds[0];
    return pid;
}

std::string readAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string rowName(const Task& t) {
    return std::string(t.fourByte ? "4-byte " : "3-byte ") + sizeText(t.size) + " " +
           (t.blank ? std::to_string(*t.blank) + " % blank" : "plain host") +
           (t.mode == "flash" ? "" : ", " + modeText(t)) + ", speed " + std::to_string(t.speed) + ", page " +
           millisecondsText(t.pageProgramMs) + " ms";
}

void Runner::run(std::vector<Task>& tasks) {
    struct Running {
        Task* task;
        int resultFd;
        Clock::time_point started;
        std::thread reader;
    };
    // The longest runs start first, so that the short ones fill the gaps they leave: by the
    // floor and the latency of at least four calls a page.
    const auto expected = [](const Task* t) {
        return floorSeconds(*t) + static_cast<double>(t->pagesToSend) * 0.004;
    };
    std::vector<Task*> order;
    for (Task& t : tasks) order.push_back(&t);
    std::stable_sort(order.begin(), order.end(),
                     [&](const Task* a, const Task* b) { return expected(a) > expected(b); });
    std::map<pid_t, Running> running;
    size_t next = 0;
    while (next < order.size() || !running.empty()) {
        while (next < order.size() && running.size() < settings_.jobs) {
            Task& task = *order[next++];
            int fd = -1;
            std::thread reader;
            const auto started = Clock::now();
            const pid_t pid = start(task, fd, reader);
            running[pid] = {&task, fd, started, std::move(reader)};
        }
        int status = 0;
        rusage usage{};
        const pid_t pid = ::wait4(-1, &status, 0, &usage);
        if (pid < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("wait4 failed");
        }
        const auto ended = Clock::now();
        const auto it = running.find(pid);
        if (it == running.end()) continue;
        Task& task = *it->second.task;
        task.wallSeconds = std::chrono::duration<double>(ended - it->second.started).count();
        task.peakRssKiB = usage.ru_maxrss;
        task.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        task.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        task.report = parseReport(readAll(it->second.resultFd));
        // A job that first flashes the part times its own second part.
        if (task.report.count("timed_seconds")) task.wallSeconds = task.report.at("timed_seconds");
        if (it->second.reader.joinable()) it->second.reader.join();
        running.erase(it);
        std::fprintf(stderr, "  %-50s %8.2f s%s\n", rowName(task).c_str(), task.wallSeconds,
                     task.status == 0 ? "" : "  FAILED");
    }
}

double idealSeconds(const Task& t) {
    return t.report.count("ideal_ms") ? t.report.at("ideal_ms") * t.report.at("time_scale") / 1000.0 : 0;
}

/// The same flash kind, size, bus and chip timing: what only the image or the host tells apart.
bool sameSetting(const Task& a, const Task& b) {
    return a.fourByte == b.fourByte && a.size == b.size && a.speed == b.speed &&
           a.pageProgramMs == b.pageProgramMs;
}

const Task* plainFor(const std::vector<Task>& tasks, const Task& t) {
    if (!writes(t)) return nullptr;
    for (const Task& p : tasks) {
        if (!p.blank && sameSetting(p, t)) return &p;
    }
    return nullptr;
}

std::string pad(const std::string& text, size_t width, bool right) {
    if (text.size() >= width) return text;
    const std::string fill(width - text.size(), ' ');
    return right ? fill + text : text + fill;
}

void printTable(const std::vector<Task>& tasks, double timeScale) {
    const std::vector<std::string> head = {"flash",      "image",      "blank",      "job",
                                           "speed",      "page ms",    "pages sent", "wall s",
                                           "floor s",    "wall/floor", "ideal s",    "wall/ideal",
                                           "wall/plain", "calls/KiB",  "KiB moved",  "CPU s",
                                           "peak RSS"};
    constexpr size_t kFirstNumber = 5;  // the columns from here on are numbers, aligned right
    std::vector<std::vector<std::string>> rows;
    for (const Task& t : tasks) {
        const JobReport& r = t.report;
        auto get = [&](const char* key) { return r.count(key) ? r.at(key) : 0.0; };
        const double floor = floorSeconds(t) * timeScale;
        const double ideal = idealSeconds(t);
        const Task* plain = plainFor(tasks, t);
        const double kib = static_cast<double>(t.size) / 1024.0;
        const bool floored = writes(t) && floor > 0;
        rows.push_back(
            {t.fourByte ? "4-byte" : "3-byte", sizeText(t.size),
             t.blank ? std::to_string(*t.blank) + " %" : "plain host", modeText(t), speedText(t.speed),
             millisecondsText(t.pageProgramMs), std::to_string(static_cast<uint64_t>(get("pages"))),
             fixed(t.wallSeconds, 3), floored ? fixed(floor, 3) : "-", floored ? fixed(t.wallSeconds / floor, 3) : "-",
             fixed(ideal, 3), ideal > 0 ? fixed(t.wallSeconds / ideal, 3) : "-",
             plain && plain->wallSeconds > 0 ? fixed(t.wallSeconds / plain->wallSeconds, 3) : "-",
             fixed(get("calls") / kib, 1),
             fixed((get("bytes_written") + get("bytes_read")) / 1024.0, 1), fixed(t.cpuSeconds, 3),
             fixed(static_cast<double>(t.peakRssKiB) / 1024.0, 1) + " MiB"});
        if (t.status != 0) rows.back()[7] += " FAILED";
    }
    std::vector<size_t> width(head.size());
    for (size_t c = 0; c < head.size(); ++c) {
        width[c] = head[c].size();
        for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text = "|";
        for (size_t c = 0; c < cells.size(); ++c) {
            text += " " + pad(cells[c], width[c], c >= kFirstNumber) + " |";
        }
        std::printf("%s\n", text.c_str());
    };
    line(head);
    std::string rule = "|";
    for (size_t c = 0; c < head.size(); ++c) {
        rule += c >= kFirstNumber ? " " + std::string(width[c] - 1, '-') + ": |"
                                  : " " + std::string(width[c], '-') + " |";
    }
    std::printf("%s\n", rule.c_str());
    for (const auto& row : rows) line(row);
}

const char* judged(double value, double limit) { return value <= limit ? "met" : "NOT met"; }

/// The page sequence's targets: wall over floor for 1 MiB without blank pages at each speed, and
/// what a slow page program (3 ms) costs over the simulator's default.
struct FloorTarget {
    int speed;
    double limit;
};
constexpr FloorTarget kFloorTargets[] = {{1, 1.8}, {2, 2.7}, {0, 1.25}};
constexpr double kSlowPageProgramMs = 3.0;
constexpr double kSlowPageLimit = 1.10;

/// How the plain host did on the same figure, for the target's line.
std::string plainNote(double value) { return "; the plain host's " + fixed(value, 3); }

/// Prints the line of each row the page sequence's targets judge; false when there was none.
bool printPageTargets(const std::vector<Task>& tasks, double timeScale, const char* scaleNote) {
    bool any = false;
    for (const FloorTarget& target : kFloorTargets) {
        for (const Task& t : tasks) {
            if (!t.blank || *t.blank != 0 || t.size != 1024 * 1024 || t.speed != target.speed ||
                t.pageProgramMs != kDefaultPageProgramMs || t.mode != "flash") {
                continue;
            }
            any = true;
            const double floor = floorSeconds(t) * timeScale;
            const Task* plain = plainFor(tasks, t);
            const std::string seed =
                plain && plain->status == 0 ? plainNote(plain->wallSeconds / floor) : "";
            if (t.status != 0) {
                std::printf("1 MiB, 0 %% blank, --speed %d, wall / floor <= %.2f (%s): %s\n",
                            target.speed, target.limit, t.fourByte ? "4-byte" : "3-byte",
                            "the run failed: NOT met");
                continue;
            }
            const double ratio = t.wallSeconds / floor;
            std::printf("1 MiB, 0 %% blank, --speed %d, wall / floor <= %.2f: %.3f (%s%s): %s%s\n",
                        target.speed, target.limit, ratio, t.fourByte ? "4-byte" : "3-byte",
                        seed.c_str(), judged(ratio, target.limit), scaleNote);
        }
    }
    for (const Task& slow : tasks) {
        if (!slow.blank || slow.pageProgramMs != kSlowPageProgramMs || slow.mode != "flash") continue;
        for (const Task& fast : tasks) {
            if (!fast.blank || *fast.blank != *slow.blank || fast.mode != "flash" ||
                fast.pageProgramMs != kDefaultPageProgramMs || fast.fourByte != slow.fourByte ||
                fast.size != slow.size || fast.speed != slow.speed) {
                continue;
            }
            any = true;
            const std::string row = sizeText(slow.size) + ", " + std::to_string(*slow.blank) +
                                    " % blank, " + (slow.fourByte ? "4-byte" : "3-byte") +
                                    ", speed " + std::to_string(slow.speed);
            if (slow.status != 0 || fast.status != 0) {
                std::printf("page_program_ms 3 over 0.7 <= %.2f (%s): a run failed: NOT met\n",
                            kSlowPageLimit, row.c_str());
                continue;
            }
            const Task* slowPlain = plainFor(tasks, slow);
            const Task* fastPlain = plainFor(tasks, fast);
            std::string seed;
            if (slowPlain && fastPlain && slowPlain->status == 0 && fastPlain->status == 0) {
                seed = plainNote(slowPlain->wallSeconds / fastPlain->wallSeconds);
            }
            const double ratio = slow.wallSeconds / fast.wallSeconds;
            std::printf("page_program_ms 3 over 0.7 <= %.2f: %.3f (%s%s): %s%s\n", kSlowPageLimit,
                        ratio, row.c_str(), seed.c_str(), judged(ratio, kSlowPageLimit), scaleNote);
        }
    }
    return any;
}

/// The flash job of the same setting and image as `t`.
const Task* defaultFlashFor(const std::vector<Task>& tasks, const Task& t) {
    for (const Task& f : tasks) {
        if (f.blank && t.blank && *f.blank == *t.blank && f.mode == "flash" && sameSetting(f, t)) return &f;
    }
    return nullptr;
}

/// What the proofs cost, on a fresh part: a thorough flash against a default one, a rerun with
/// skip-matching on a part that holds the image against a whole flash, a thorough verify, and a
/// flash of 1 MiB.
void printProofTargets(const std::vector<Task>& tasks, const char* scaleNote) {
    struct Ratio {
        const char* mode;
        int speed;
        double limit;
        const char* text;
    };
    constexpr Ratio kRatios[] = {
        {"thorough", 1, 1.55, "flash --thorough <= 1.55 x flash"},
        {"skip-matching", 2, 0.80, "flash --skip-matching on a part that holds the image <= 0.8 x flash"},
    };
    for (const Ratio& r : kRatios) {
        for (const Task& t : tasks) {
            if (t.mode != r.mode || t.speed != r.speed || t.size != 256 * 1024 || !t.blank) continue;
            const Task* flash = defaultFlashFor(tasks, t);
            if (!flash) continue;
            if (t.status != 0 || flash->status != 0) {
                std::printf("%s (256 KiB, speed %d): a run failed: NOT met\n", r.text, r.speed);
                continue;
            }
            const double ratio = t.wallSeconds / flash->wallSeconds;
            std::printf("%s (256 KiB, %s flash, speed %d): %.3f (%.3f s against %.3f s): %s%s\n", r.text,
                        t.fourByte ? "4-byte" : "3-byte", r.speed, ratio, t.wallSeconds, flash->wallSeconds,
                        judged(ratio, r.limit), scaleNote);
        }
    }
    for (const Task& t : tasks) {
        const bool verify = t.mode == "verify-thorough" && t.speed == 2 && t.size == 256 * 1024;
        const bool big = t.mode == "flash" && t.blank && *t.blank == 0 && t.speed == 1 && t.size == 1024 * 1024 &&
                         t.pageProgramMs == kDefaultPageProgramMs;
        if (!verify && !big) continue;
        const double limit = verify ? 6.0 : 43.0;
        const std::string text = verify ? "verify --thorough of 256 KiB, speed 2, <= 6 s"
                                        : "1 MiB on a blank part, speed 1, <= 43 s";
        const std::string measured = t.status != 0 ? std::string("the run failed: NOT met")
                                                    : fixed(t.wallSeconds, 3) + " s: " + judged(t.wallSeconds, limit);
        std::printf("%s (%s flash): %s%s\n", text.c_str(), t.fourByte ? "4-byte" : "3-byte", measured.c_str(),
                    scaleNote);
    }
}

/// The targets, judged on the rows that ran.
void printTargets(const std::vector<Task>& tasks, double timeScale) {
    std::printf("\n");
    const Task* worstIdeal = nullptr;
    double worst = 0;
    const Task* worstPlain = nullptr;
    double worstPlainRatio = 0;
    for (const Task& t : tasks) {
        if (!t.blank || t.status != 0 || t.mode != "flash") continue;
        const double ratio = t.wallSeconds / idealSeconds(t);
        if (ratio > worst) worst = ratio, worstIdeal = &t;
        const Task* plain = plainFor(tasks, t);
        if (*t.blank == 30 && plain && plain->status == 0) {
            const double r = t.wallSeconds / plain->wallSeconds;
            if (r > worstPlainRatio) worstPlainRatio = r, worstPlain = &t;
        }
    }
    const char* scaleNote = timeScale == 1.0 ? "" : " (time scale is not 1: for a quick look only)";
    if (worstIdeal) {
        std::printf("whole job <= 1.15 x ideal: worst %.3f (%s): %s%s\n", worst,
                    rowName(*worstIdeal).c_str(), judged(worst, 1.15), scaleNote);
    }
    if (worstPlain) {
        std::printf("30 %% blank <= 0.75 x plain host: worst %.3f (%s): %s%s\n", worstPlainRatio,
                    rowName(*worstPlain).c_str(), judged(worstPlainRatio, 0.75), scaleNote);
    }
    for (const Task& big : tasks) {
        if (!big.blank || big.size != 1024 * 1024 || big.status != 0 || big.mode != "flash") continue;
        for (const Task& small : tasks) {
            if (!small.blank || small.size != 256 * 1024 || small.fourByte != big.fourByte || small.mode != "flash" ||
                small.speed != big.speed || small.pageProgramMs != big.pageProgramMs ||
                *small.blank != *big.blank || small.status != 0) {
                continue;
            }
            const double r = big.wallSeconds / small.wallSeconds;
            std::printf("1 MiB <= 4.3 x 256 KiB (%s flash, %u %% blank, speed %d): %.3f: %s%s\n",
                        big.fourByte ? "4-byte" : "3-byte", *big.blank, big.speed, r,
                        judged(r, 4.3), scaleNote);
        }
    }
    printProofTargets(tasks, scaleNote);
    if (!printPageTargets(tasks, timeScale, scaleNote)) {
        std::printf(
            "(--targets adds the rows of the page sequence's targets: wall / floor at each speed, "
            "and a "
            "slow page program)\n");
    }
}

/// The rows to run, each once: a plain host for each flash kind, size, speed and page program
/// time, and the tool on each share of blank pages.
class RowList {
public:
    RowList(std::vector<Task>& tasks, fs::path work) : tasks_(tasks), work_(std::move(work)) {}

    void add(int flash, uint64_t size, int speed, double pageProgramMs,
             const std::vector<unsigned>& blanks, const std::vector<std::string>& modes = {"flash"}) {
        // The plain host sends every page whatever it holds, so one run serves every share.
        Task plain;
        plain.fourByte = flash == 4;
        plain.size = size;
        plain.speed = speed;
        plain.pageProgramMs = pageProgramMs;
        plain.image = imageFor(size, 30);
        plain.pagesToSend = size / kPage;
        plain.banksToErase = size / kBank;
        push(plain);
        for (unsigned blank : blanks) {
            for (const std::string& mode : modes) {
                Task t = plain;
                t.blank = blank;
                t.mode = mode;
                t.image = imageFor(size, blank);
                const std::vector<uint8_t> image = readFile(t.image);
                t.pagesToSend = writes(t) ? pagesWithData(image) : 0;
                t.banksToErase = writes(t) ? banksWithData(image) : 0;
                push(t);
            }
        }
    }

private:
    std::string imageFor(uint64_t size, unsigned blank) {
        auto& path = images_[{size, blank}];
        if (path.empty()) {
            path = (work_ / ("image-" + std::to_string(size / 1024) + "k-" + std::to_string(blank) +
                             ".bin"))
                       .string();
            writeFile(path, makeImage(size, blank));
        }
        return path;
    }

    void push(Task task) {
        for (const Task& t : tasks_) {
            if (sameSetting(t, task) && t.blank == task.blank && t.mode == task.mode) return;
        }
        task.dir = work_ / ("run-" + std::to_string(tasks_.size()));
        tasks_.push_back(std::move(task));
    }

    std::vector<Task>& tasks_;
    fs::path work_;
    std::map<std::pair<uint64_t, unsigned>, std::string> images_;
};

/// Refuses a row option that names no row, before anything is made.
void checkRowOptions(const Settings& settings) {
    for (int flash : settings.flash) {
        if (flash != 3 && flash != 4) throw std::runtime_error("--flash takes 3 and 4");
    }
    for (const std::string& size : settings.sizes) parseSize(size);
    for (unsigned blank : settings.blanks) {
        if (blank > 100) throw std::runtime_error("--blank takes percentages");
    }
    for (int speed : settings.speeds) {
        if (speed < 0 || speed > 255) {
            throw std::runtime_error("--speed takes I2C speed codes 0 to 255");
        }
    }
    for (double ms : settings.pageProgramMs) {
        if (!(ms >= 0 && ms <= 1000)) {
            throw std::runtime_error("--page-program-ms takes milliseconds from 0 to 1000");
        }
    }
    for (const std::string& mode : settings.modes) {
        if (mode != "flash" && mode != "thorough" && mode != "skip-matching" && mode != "verify-thorough") {
            throw std::runtime_error("--mode takes flash, thorough, skip-matching and verify-thorough");
        }
    }
}

int runParent(Settings settings, bool rowOptions, const std::string& self) {
    if (settings.all) settings.sizes = {"64K", "256K", "1M"};
    checkRowOptions(settings);
    if (settings.jobs == 0) settings.jobs = 1;
    std::string scaled;
#ifdef TOLVAR_BENCH_SCALED_CLOCK_DIR
    scaled = TOLVAR_BENCH_SCALED_CLOCK_DIR;
#endif
    if (settings.timeScale != 1.0 && (scaled.empty() || !fs::exists(fs::path(scaled) / "libtolvar.so"))) {
        throw std::runtime_error("--time-scale other than 1 needs the scaled-clock libtolvar of the tests "
                                 "(build with TOLVAR_BUILD_TESTS=ON)");
    }
    fs::path work;
    if (settings.workDir.empty()) {
        std::string name = (fs::temp_directory_path() / "tolvar-bench-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a scratch folder");
        work = name;
    } else {
        work = settings.workDir;
        fs::create_directories(work);
    }

    std::vector<Task> tasks;
    RowList rows(tasks, work);
    if (settings.targets) {
        // 1 MiB of data at each speed the targets name, and 64 KiB on a chip that programs a page
        // in 3 ms beside the same job at the default 0.7 ms; each with its plain host.
        for (const FloorTarget& target : kFloorTargets) {
            rows.add(3, 1024 * 1024, target.speed, kDefaultPageProgramMs, {0});
        }
        rows.add(3, kBank, 0, kDefaultPageProgramMs, {0});
        rows.add(3, kBank, 0, kSlowPageProgramMs, {0});
        // What the proofs cost: 256 KiB with --thorough at 400 kHz, a rerun with --skip-matching
        // and a thorough verify at 1 MHz, each beside the flash of the same image.
        rows.add(3, 256 * 1024, 1, kDefaultPageProgramMs, {0}, {"flash", "thorough"});
        rows.add(3, 256 * 1024, 2, kDefaultPageProgramMs, {0}, {"flash", "skip-matching", "verify-thorough"});
    }
    if (!settings.targets || rowOptions) {
        for (int flash : settings.flash) {
            for (const std::string& sizeOption : settings.sizes) {
                for (int speed : settings.speeds) {
                    for (double pageMs : settings.pageProgramMs) {
                        rows.add(flash, parseSize(sizeOption), speed, pageMs, settings.blanks, settings.modes);
                    }
                }
            }
        }
    }
    std::fprintf(stderr,
                 "tolvar flash benchmark: %zu runs, time scale %g, variant %d, %u at a time\n",
                 tasks.size(), settings.timeScale, settings.variant, settings.jobs);
    Runner(settings, self, scaled).run(tasks);

    std::printf("time scale %g, variant %d, %s libtolvar, tool output %s\n", settings.timeScale,
                settings.variant, settings.timeScale == 1.0 ? "real" : "scaled-clock",
                settings.terminal ? "on a terminal (progress bar)" : "to a file (progress lines)");
    std::printf(
        "floor = the bus time of the data alone: 256 bytes for each page sent at 9 bit times a "
        "byte at the "
        "speed's bit rate, plus 150 ms for each bank with data, erased on a part that holds other "
        "data (the register set-up bytes and each "
        "call's "
        "latency are not counted); ideal = the simulator's modelled ideal time (every call's "
        "latency and "
        "bus time and every busy time)\n\n");
    printTable(tasks, settings.timeScale);
    printTargets(tasks, settings.timeScale);

    bool failed = false;
    for (const Task& t : tasks) {
        if (t.status == 0) continue;
        failed = true;
        std::fprintf(stderr, "%s failed with exit code %d; its output is in %s\n", rowName(t).c_str(), t.status,
                     t.dir.c_str());
    }
    if (!settings.keep && !failed) fs::remove_all(work);
    return failed ? 1 : 0;
}

}  // namespace

}  // namespace Tolvar::bench

int main(int argc, char** argv) {
    using namespace Tolvar::bench;
    Settings settings;
    JobRequest job;
    int resultFd = -1;
    int jobFlash = 3;

    CLI::App app(
        "Times whole flash jobs of the tolvar tool and of a plain host against the simulator.\n"
        "Default: 3- and 4-byte flash, 64 KiB and 256 KiB images, 0/30/60 % blank pages, I2C speed "
        "code 0 "
        "and a 0.7 ms page program, at time scale 1.",
        "tolvar_flash_bench");
    std::vector<CLI::Option*> rowOptions;
    rowOptions.push_back(
        app.add_option("--flash", settings.flash, "Flash kinds: 3 and/or 4 (address bytes)")
            ->delimiter(','));
    rowOptions.push_back(app.add_option("--size", settings.sizes,
                                        "Image sizes, such as 64K,256K,1M (whole 64 KiB banks)")
                             ->delimiter(','));
    rowOptions.push_back(app.add_option("--blank", settings.blanks,
                                        "Shares of blank pages in percent, such as 0,30,60")
                             ->delimiter(','));
    rowOptions.push_back(
        app.add_option("--speed", settings.speeds,
                       "I2C speed codes given to the tool, such as 0,1,2 (0: 100 kHz, its default; "
                       "1: 400 kHz, 2: 1 MHz, 3: 3.4 MHz)")
            ->delimiter(','));
    rowOptions.push_back(
        app.add_option("--page-program-ms", settings.pageProgramMs,
                       "The simulated chip's page program times in ms, such as 0.7,3 (default 0.7)")
            ->delimiter(','));
    rowOptions.push_back(
        app.add_option("--mode", settings.modes,
                       "The tool's jobs: flash, thorough (flash --thorough), skip-matching (flash "
                       "--skip-matching of a part that holds the image), verify-thorough (verify --thorough of "
                       "such a part); the last two flash the image first, untimed (default flash)")
            ->delimiter(','));
    rowOptions.push_back(app.add_flag("--all", settings.all,
                                      "Every size: 64K, 256K and 1M (minutes at time scale 1)"));
    app.add_flag("--targets", settings.targets,
                 "The rows of the targets: 3-byte 1 MiB without blank pages at speeds 0, 1 and 2, and "
                 "64 KiB at page program times 0.7 and 3 ms, each with its plain host; 256 KiB with "
                 "--thorough at speed 1, and a rerun with --skip-matching and a thorough verify at speed 2, "
                 "each beside its flash; with row options (--all, --size, ...) besides those rows");
    app.add_option(
        "--time-scale", settings.timeScale,
        "Simulated time scale; other than 1 runs the library on the tests' scaled clock");
    app.add_option("--variant", settings.variant, "Chip variant, 1 to 4");
    app.add_option("-j,--jobs", settings.jobs,
                   "Runs at a time (default 8): each mostly sleeps on the simulated clock, so runs side by side "
                   "time as they do alone");
    app.add_flag("--terminal", settings.terminal,
                 "Run the tool on a pseudo-terminal, where it draws its progress bar (the table shows its cost)");
    app.add_flag("--keep", settings.keep, "Keep the scratch folder with images, configurations and outputs");
    app.add_option("--work-dir", settings.workDir, "Scratch folder (default: a new one under the temp folder)");
    auto* jobGroup = app.add_option_group("");  // how the benchmark starts its own job processes
    jobGroup->add_option("--job", job.kind);
    jobGroup->add_option("--image", job.image);
    jobGroup->add_option("--result-fd", resultFd);
    jobGroup->add_option("--job-flash", jobFlash);
    jobGroup->add_option("--job-speed", job.speed);
    jobGroup->add_option("--job-mode", job.mode);
    CLI11_PARSE(app, argc, argv);

    try {
        if (!job.kind.empty()) {
            job.fourByte = jobFlash == 4;
            job.variant = settings.variant;
            return runJob(job, resultFd);
        }
        const bool rowOptionGiven =
            std::any_of(rowOptions.begin(), rowOptions.end(),
                        [](const CLI::Option* o) { return o->count() > 0; });
        return runParent(settings, rowOptionGiven,
                         std::filesystem::canonical("/proc/self/exe").string());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvar_flash_bench: %s\n", e.what());
        return 2;
    }
}
