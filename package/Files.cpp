/*
 * Reads small files whole under a size limit, and writes files either as new ones or in place of
 * old ones, turning the failures it detects into package::Error messages. Both writing functions
 * share one helper that truncates, writes and then checks the stream. Replacement goes through a
 * neighbour of the target named with ".new" added, so two replacements of one path must not run at
 * the same time.
 */
#include "package/Files.h"

#include <fstream>
#include <system_error>

#include "package/Error.h"
#include "package/Paths.h"

namespace Tolvar::package {

namespace {

void write(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes what the stream still holds, so a full disk may show only here; the state is
    // tested afterwards for that reason.
    out.close();
    if (!out) throw Error("cannot write " + quotedPath(path) + "; check that its folder is writable and not full");
}

}  // namespace

std::vector<uint8_t> readWhole(const std::filesystem::path& path, uint64_t most, const std::string& what,
                               const std::string& tooLarge) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (error) throw Error("cannot read " + what + ": " + error.message());
    if (!std::filesystem::is_regular_file(status)) throw Error(what + " is not a regular file");
    const uint64_t size = std::filesystem::file_size(path, error);
    if (error) throw Error("cannot read " + what + ": " + error.message());
    // Compared before the buffer is allocated, so an oversized file costs no memory; exactly
    // `most` bytes still pass.
    if (size > most) {
        throw Error(what + " (" + std::to_string(size) + " bytes) is larger than " +
                    (tooLarge.empty() ? "the " + std::to_string(most) + " bytes it can be" : tooLarge));
    }
    std::vector<uint8_t> bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    // A file that shrank fails the read, and one that grew leaves a byte for peek to find. An
    // empty file passes: 0 bytes read, then the end.
    if (!in || in.peek() != std::ifstream::traits_type::eof()) {
        throw Error("cannot read " + what + ": it changed while it was read, or cannot be opened");
    }
    return bytes;
}

void writeNewFile(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) throw Error(quotedPath(path) + " exists already");
    write(path, bytes);
}

void replaceFile(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path next = path;
    // Same folder as the target, so the rename need not cross file systems.
    next += ".new";
    write(next, bytes);
    std::error_code error;
    std::filesystem::rename(next, path, error);
    if (error) {
        std::filesystem::remove(next, error);
        throw Error("cannot write " + quotedPath(path) + ": " + error.message());
    }
}

}  // namespace Tolvar::package
