#pragma once

namespace Tolvar::cli {

/// Runs the tool on its command line, given as UTF-8 (main reads it so with
/// sys::utf8Arguments), and returns the exit code.
int run(int argc, char** argv);

}  // namespace Tolvar::cli
