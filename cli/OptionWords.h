#pragma once

// The engine's messages in the tool's words: each setting a message names becomes the option
// that gives it (the chip variant is --variant), each step it advises the tool's way of taking it.

#include <string>

#include "job/Wording.h"

namespace Tolvar::cli {

/// `message` with the tool's options and commands in place of the settings and steps it names.
std::string optionWords(const job::Wording& message);

}  // namespace Tolvar::cli
