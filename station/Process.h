#pragma once

// A job of the station as a child process of its own: the tool run again with the job's
// arguments, its standard output read line by line without blocking. The child runs in a
// process group of its own, so a Ctrl-C at the station's terminal reaches only the station,
// which decides whether to pass it on. One file per platform (posix/, windows/).

#include <memory>
#include <string>
#include <vector>

#include "station/Station.h"

namespace Tolvar::station {

/// Starts `argv` (the program first, UTF-8) as a child job; throws std::runtime_error when it
/// cannot be started.
std::unique_ptr<Job> startProcess(const std::vector<std::string>& argv);

/// The path of the running program, to start it again for a job.
std::string selfPath();

}  // namespace Tolvar::station
