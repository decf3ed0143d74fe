// Writes the example firmware image that the demo flashes: about 300 KiB laid out as a small
// microcontroller image is (vector table, code, strings, tables, a configuration block), with
// the 0xFF gaps such images have between their sections, one of them a whole 64 KiB bank. The
// bytes depend on nothing but this file, so every build makes the same image.
//
//   tolvar-example-image OUTPUT

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

enum class Kind { Vectors, Code, Strings, Table, Config, Blank };

struct Section {
    uint32_t first;
    uint32_t end;  // one past the last byte
    Kind kind;
};

// The layout; the image ends inside a page, as a linker leaves it.
constexpr Section kLayout[] = {
    {0x00000, 0x00100, Kind::Vectors}, {0x00100, 0x0C000, Kind::Code},
    {0x0C000, 0x0C800, Kind::Blank},   {0x0C800, 0x18000, Kind::Code},
    {0x18000, 0x1A400, Kind::Strings}, {0x1A400, 0x30000, Kind::Blank},
    {0x30000, 0x3C000, Kind::Code},    {0x3C000, 0x3D000, Kind::Table},
    {0x3D000, 0x40000, Kind::Blank},   {0x40000, 0x49F00, Kind::Code},
    {0x49F00, 0x4A3C0, Kind::Config},
};

class Generator {
public:
    uint32_t next() {
        state_ = state_ * 1103515245u + 12345u;
        return state_ >> 8;
    }

private:
    uint32_t state_ = 0x7017A5u;
};

void put16(std::vector<uint8_t>& out, uint32_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t>& out, uint32_t at, uint32_t value) {
    put16(out, at, static_cast<uint16_t>(value));
    put16(out, at + 2, static_cast<uint16_t>(value >> 16));
}

/// Thumb-like half-words: function prologues and epilogues, loads, stores, branches, and now
/// and then a literal word.
void code(std::vector<uint8_t>& out, const Section& s, Generator& random) {
    static const uint16_t common[] = {0xB580, 0xAF00, 0x6818, 0x6058, 0x3301, 0x2B0A, 0xD1F8,
                                      0x4B03, 0x681B, 0x2000, 0x4618, 0x46BD, 0xBD80, 0x4770};
    for (uint32_t at = s.first; at + 1 < s.end; at += 2) {
        const uint32_t r = random.next();
        if (r % 16 == 0 && at + 3 < s.end) {
            put32(out, at, 0x08000000u | (r & 0xFFFFC));  // a literal pool address
            at += 2;
        } else {
            put16(out, at, common[r % std::size(common)] ^ static_cast<uint16_t>((r >> 8) % 8));
        }
    }
}

void strings(std::vector<uint8_t>& out, const Section& s) {
    static const char* messages[] = {"boot: clocks up", "usb: enumerated as %04x:%04x", "pd: contract %d mV",
                                     "flash: bank %u erased", "error: watchdog reset", "i2c: nack from 0x%02x",
                                     "config: checksum mismatch", "dp: link trained at %d lanes"};
    uint32_t at = s.first;
    for (unsigned i = 0; at < s.end; ++i) {
        const std::string text = messages[i % std::size(messages)];
        for (char c : text) {
            if (at < s.end) out[at++] = static_cast<uint8_t>(c);
        }
        if (at < s.end) out[at++] = 0x00;
    }
}

void table(std::vector<uint8_t>& out, const Section& s) {
    for (uint32_t at = s.first, i = 0; at + 1 < s.end; at += 2, ++i) {
        const double angle = 2 * 3.14159265358979 * (i % 1024) / 1024.0;
        put16(out, at, static_cast<uint16_t>(static_cast<int16_t>(std::lround(32767 * std::sin(angle)))));
    }
}

void config(std::vector<uint8_t>& out, const Section& s) {
    // A magic, a version, a few fields, then zero padding: a block a bootloader checks.
    put32(out, s.first, 0x47464E43u);  // "CNFG"
    put32(out, s.first + 4, 0x00010003u);
    for (uint32_t at = s.first + 8; at < s.first + 64; at += 4) put32(out, at, at * 2654435761u);
    for (uint32_t at = s.first + 64; at < s.end; ++at) out[at] = 0x00;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tolvar-example-image OUTPUT\n");
        return 2;
    }
    std::vector<uint8_t> image(kLayout[std::size(kLayout) - 1].end, 0xFF);
    Generator random;
    for (const Section& s : kLayout) {
        switch (s.kind) {
            case Kind::Vectors:
                put32(image, 0, 0x20008000u);  // initial stack pointer
                for (uint32_t at = 4; at < s.end; at += 4) put32(image, at, 0x08000101u + (at - 4) * 0x40);
                break;
            case Kind::Code: code(image, s, random); break;
            case Kind::Strings: strings(image, s); break;
            case Kind::Table: table(image, s); break;
            case Kind::Config: config(image, s); break;
            case Kind::Blank: break;
        }
    }
    std::FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "tolvar-example-image: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
