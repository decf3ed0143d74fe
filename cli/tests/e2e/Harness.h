#pragma once

// End-to-end test support: runs the built tolvar binary against the hub simulator, each test in
// a temporary folder of its own with its own simulator configuration and state, and reads the
// simulated flash back through the simulator's control functions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace Tolvar::cli::e2e {

inline constexpr uint32_t kHub = 101;  // the selectable hub of the simulator's default world

struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
    nlohmann::json json() const;  // stdout as one JSON document (the test fails if it is not)
};

class E2e;

/// A tolvar run in the background, for tests that act on it while it works: wait for a line,
/// send a signal, close its standard output as `| head -1` does once it has its line.
class Running {
public:
    Running(const E2e& test, const std::vector<std::string>& args, bool onTerminal = false);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    /// Reads its output until `text` has appeared (on stdout, or on either stream when they are
    /// one terminal); false when it ended first.
    bool waitFor(const std::string& text);
    /// Reads its output until `done` holds for its standard output so far.
    bool waitUntil(const std::function<bool(const std::string& out)>& done);
    void signal(int number) const;
    /// Stops reading its standard output and closes it: further writes find no reader.
    void closeStdout();
    /// Reads what is left and waits for it to end.
    Outcome finish();
    int pid() const { return pid_; }

private:
    bool readSome(int timeoutMs);

    int pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    Outcome outcome_;
    bool finished_ = false;
};

class E2e : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /// Writes the simulator configuration: a state folder in the test's folder, the time scale of
    /// the scaled-clock library, and `settings` on top.
    void configure(const nlohmann::json& settings = nlohmann::json::object());
    /// Runs tolvar with `args` in the test's folder, with the scaled-clock library and the
    /// simulator beside it (or the library alone, with `withHubLibrary` false).
    Outcome tolvar(const std::vector<std::string>& args, bool withHubLibrary = true) const;
    /// Runs it on a pseudo-terminal, as a person at a bench does; stdout and stderr merged.
    Outcome tolvarOnTerminal(const std::vector<std::string>& args) const;
    /// Writes a file into the test's folder and returns its path.
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes) const;
    /// What the simulated flash of `hub` holds now, as saved in the state folder.
    std::vector<uint8_t> flash(uint64_t address, size_t length, uint32_t hub = kHub) const;
    /// Runs the simulator's bench tool (rhhub-sim) on this test's configuration.
    Outcome bench(const std::vector<std::string>& args) const;
    /// A PD firmware file made by the simulator's own tool.
    std::string firmware(const std::string& name, uint16_t version) const;
    bool stateSaved() const;
    /// What the simulator noted (refused operations, broken rules, faults) when the settings
    /// given to configure() turned its log on with "log": "sim.log".
    std::string simLog() const;

    std::filesystem::path dir_;
    std::filesystem::path config_;
    /// The share of each of the library's waits that the tool really sleeps.
    double libraryTimeScale_ = 0.001;

    friend class Running;
};

/// The arguments of `parts`, one after the other.
inline std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

/// `size` bytes that look like code: no page of 0xFF by accident, and no byte pattern that
/// repeats at a bank distance.
std::vector<uint8_t> codeLike(size_t size, uint32_t seed);

}  // namespace Tolvar::cli::e2e
