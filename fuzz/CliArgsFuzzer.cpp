// The tool's command line and image reading: `tolvar` run on fuzzed arguments and a fuzzed
// image file, with a hub library that is never there.
//
// Input: two bytes of image length n (little-endian), n image bytes, then the arguments, each
// ended by a NUL (at most 32). An argument "@" names the image file, "@dir" a folder and
// "@none" a file that does not exist.
//
// Whatever the input, the tool ends with 0 (help, version, a dry run), 2 (bad usage or input)
// or 3 (no hub library); never 1, which needs a device to fail. It must not try to load the hub
// library when it ends with 0 or 2: bad input touches no device.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/App.h"
#include "platform/DynamicLibrary.h"

namespace {

namespace fs = std::filesystem;

fs::path folder;
int loadAttempts = 0;

void* refuseOpen(const wchar_t*) {
    ++loadAttempts;
    return nullptr;
}
void* noSymbol(void*, const char*) { return nullptr; }
void noClose(void*) {}
constexpr Tolvar::platform::LoaderPrimitives kNoHubLibrary{refuseOpen, noSymbol, noClose};

[[noreturn]] void fail(const std::string& what, const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& a : args) line += " '" + a + "'";
    std::fprintf(stderr, "tolvar%s: %s\n", line.c_str(), what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "/tmp/tolvar-fuzz-cli-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    folder = name;
    fs::create_directory(folder / "dir");
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    });
    Tolvar::platform::setLoader(&kNoHubLibrary);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A short input reads as if padded with zeros.
    std::vector<uint8_t> padded;
    if (size < 2) {
        padded.assign(data, data + size);
        padded.resize(2);
        data = padded.data();
        size = 2;
    }
    const size_t imageSize = std::min(data[0] | size_t{data[1]} << 8, size - 2);
    const fs::path image = folder / "image.bin";
    if (std::FILE* f = std::fopen(image.c_str(), "wb")) {
        std::fwrite(data + 2, 1, imageSize, f);
        std::fclose(f);
    } else {
        std::abort();
    }

    std::vector<std::string> args = {"tolvar"};
    std::string arg;
    for (size_t i = 2 + imageSize; i < size && args.size() <= 32; ++i) {
        if (data[i] != 0) {
            arg += static_cast<char>(data[i]);
            continue;
        }
        if (arg == "@") arg = image.string();
        else if (arg == "@dir") arg = (folder / "dir").string();
        else if (arg == "@none") arg = (folder / "none.bin").string();
        args.push_back(arg);
        arg.clear();
    }
    // The line's database is reached over the network, which a fuzz run stays off; its target
    // is checked before anything else (package/tests/DatabaseTest.cpp).
    for (const std::string& a : args) {
        if (a.rfind("--history-db", 0) == 0) return 0;
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    loadAttempts = 0;
    const int code = Tolvar::cli::run(static_cast<int>(args.size()), argv.data());
    std::fflush(stdout);
    if (code != 0 && code != 2 && code != 3) fail("exit code " + std::to_string(code) + " without a device", args);
    if (code != 3 && loadAttempts != 0) fail("the hub library was loaded for exit code " + std::to_string(code), args);
    if (code == 3 && loadAttempts == 0) fail("exit code 3 without a look for the hub library", args);
    return 0;
}
