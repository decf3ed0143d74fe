#pragma once

namespace Tolvar::cli {

/// Runs the tool on its command line and returns the exit code.
int run(int argc, char** argv);

}  // namespace Tolvar::cli
