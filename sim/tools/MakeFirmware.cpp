// rhhub-mkfw: writes a PD firmware file in the simulator's format (sim/README.md).
//
//   rhhub-mkfw --version 0x0203 [--payload FILE | --size N] [--force] -o OUT
//
// Without --payload the payload is N bytes (default 4096) of a fixed pattern. An existing
// output file is kept unless --force is given.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "sim/Firmware.h"

namespace {

// Each byte is the low byte of i * 7 + 3: 3, 10, 17 and so on to 255 at i = 36, then 6 at i = 37.
// As 7 is odd, each full run of 256 bytes holds every byte value once, and one size gives the same
// payload on every run.
std::vector<uint8_t> patternPayload(size_t size) {
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);
    return payload;
}

// The size is checked before the buffer grows. A missing file or a folder sets ec and takes the
// same way out; each failure is told on stderr here, so main just returns.
bool readPayload(const std::string& file, std::vector<uint8_t>& payload) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > RhSim::kFirmwareMaxPayload) {
        std::cerr << "rhhub-mkfw: cannot use " << file << " as payload"
                  << (ec ? ": " + ec.message() : std::string(": larger than 16 MiB")) << "\n";
        return false;
    }
    payload.resize(static_cast<size_t>(size));
    std::ifstream in(file, std::ios::binary);
    // A file that shrank after its size was taken gives a short read, which sets failbit and makes
    // the result false. An empty file reads zero bytes and passes.
    in.read(reinterpret_cast<char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    if (!in) std::cerr << "rhhub-mkfw: cannot read " << file << "\n";
    return static_cast<bool>(in);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Writes a PD firmware file for the hub simulator"};
    std::string versionText;
    std::string payloadFile;
    size_t size = 4096;
    std::string output;
    bool force = false;
    app.add_option("--version", versionText, "firmware version, 0 to 0xFFFF (0x prefix for hex)")
        ->required();
    app.add_option("--payload", payloadFile, "file whose bytes become the payload");
    app.add_option("--size", size, "payload size of the built-in pattern")
        ->check(CLI::Range(size_t{0}, size_t{RhSim::kFirmwareMaxPayload}));
    app.add_option("-o,--output", output, "firmware file to write")->required();
    app.add_flag("--force", force, "replace an existing output file");
    CLI11_PARSE(app, argc, argv);

    RhSim::FirmwareImage image;
    try {
        size_t used = 0;
        // Base 0 takes the base from the prefix: 0x0203 gives 515, and 010 is octal 8. The parse
        // stops at the first odd character, so the test of used refuses 12ab.
        const unsigned long v = std::stoul(versionText, &used, 0);
        if (used != versionText.size() || v > 0xFFFF) throw std::out_of_range("version");
        image.version = static_cast<uint16_t>(v);
    } catch (const std::exception&) {
        std::cerr << "rhhub-mkfw: --version must be a number from 0 to 0xFFFF, not " << versionText
                  << "\n";
        return 2;
    }
    // A payload file wins over --size, which then has no effect.
    if (!payloadFile.empty()) {
        if (!readPayload(payloadFile, image.payload)) return 1;
    } else {
        image.payload = patternPayload(size);
    }
    // Asked before the stream below is opened, because trunc empties an existing file at once.
    if (std::filesystem::exists(output) && !force) {
        std::cerr << "rhhub-mkfw: " << output << " exists; give --force to replace it\n";
        return 1;
    }
    const std::vector<uint8_t> bytes = RhSim::encodeFirmware(image);
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test, since buffered bytes may be written out just now and a full disk
    // shows up here.
    out.close();
    if (!out) {
        std::cerr << "rhhub-mkfw: cannot write " << output << "\n";
        return 1;
    }
    std::printf("%s: version 0x%04X, %zu payload bytes\n", output.c_str(), image.version,
                image.payload.size());
    return 0;
}
