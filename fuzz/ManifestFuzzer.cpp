// The manifest of a firmware package, as a package from anywhere may carry it, and the
// patterns it matches hub identifiers with.
//
// Input: the text of manifest.json.
//
// Whatever the input, reading it ends in a Manifest or a package::Error, never another
// exception; a manifest that reads is written back as text that reads to the same manifest
// (the text create writes is stable). Any text matches itself as a pattern, in any ASCII case:
// '*' and '?' stand for themselves too.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "package/Error.h"
#include "package/Package.h"

namespace {

[[noreturn]] void fail(const std::string& what, std::string_view input) {
    std::fprintf(stderr, "%s\ninput: %.*s\n", what.c_str(), static_cast<int>(input.size()), input.data());
    std::abort();
}

std::string upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Tolvar::package;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!matchesHardwareId(input, input) || !matchesHardwareId(input, upper(input)) ||
        !matchesHardwareId(upper(input), input) || !matchesHardwareId("*", input)) {
        fail("a text does not match itself as a pattern", input);
    }
    Manifest manifest;
    try {
        manifest = parseManifest(input);
    } catch (const Error&) {
        return 0;
    }
    std::string text;
    try {
        text = manifestText(manifest);
        if (manifestText(parseManifest(text)) != text) fail("the manifest as written does not read back the same", input);
    } catch (const Error& e) {
        fail(std::string("the manifest as written is refused: ") + e.what(), input);
    }
    return 0;
}
