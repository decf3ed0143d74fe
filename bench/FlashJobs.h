#pragma once

// The two flash jobs the benchmark times, each run in a process of its own so that its peak
// memory is its own: the tolvar tool's `flash` command (the tool's own code, as its main runs
// it), and a plain host that drives ManagedConductor through every bank and every page in order,
// skipping nothing. Each job reports the simulator's statistics on a descriptor it is given.

#include <cstdint>
#include <map>
#include <string>

namespace Tolvar::bench {

struct JobRequest {
    std::string kind;   ///< "tool" or "plain"
    /// The tool's job: "flash", "thorough" (flash --thorough), "skip-matching" (flash
    /// --skip-matching on a part that holds the image already) or "verify-thorough" (verify
    /// --thorough of a part that holds it). The last two flash the image first, untimed.
    std::string mode = "flash";
    std::string image;  ///< path of the image, flashed at address 0
    bool fourByte = false;
    int variant = 1;
    int speed = 0;      ///< I2C speed code
};

/// Runs the job in this process and writes "key=value" lines to `resultFd`; the exit code. A
/// job that first flashes the part reports the simulator's statistics of its timed part alone,
/// and that part's wall time as `timed_seconds`.
int runJob(const JobRequest& job, int resultFd);

/// What a job reported, read back by the process that started it.
using JobReport = std::map<std::string, double>;
JobReport parseReport(const std::string& text);

}  // namespace Tolvar::bench
