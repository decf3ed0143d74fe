#pragma once

// Reading and writing the small files of packages and keys, with messages that name them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Tolvar::package {

/// The whole of a regular file of at most `most` bytes; `what` names it in messages, and
/// `tooLarge`, when given, says what the limit is. Throws package::Error.
std::vector<uint8_t> readWhole(const std::filesystem::path& path, uint64_t most, const std::string& what,
                               const std::string& tooLarge = {});

/// Writes `bytes` to `path`, which must not exist yet. Throws package::Error.
void writeNewFile(const std::filesystem::path& path, std::string_view bytes);

/// Replaces the file at `path` with `bytes` in one step: a reader sees the old file or the
/// new one, never a part. Throws package::Error.
void replaceFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace Tolvar::package
