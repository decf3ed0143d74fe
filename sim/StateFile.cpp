#include "sim/StateFile.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "sim/Firmware.h"

namespace RhSim {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'S', 'I', 'M', 'H', 'U', 'B'};
constexpr uint32_t kRevision = 1;
constexpr size_t kChunk = 4096;  ///< flash sizes are powers of two from 64 KiB
constexpr uint8_t kHasChip = 0x01;
constexpr uint8_t kHasPd = 0x02;
constexpr size_t kNameLimit = 48;

class Writer {
public:
    void bytes(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        out.insert(out.end(), p, p + n);
    }
    void u8(uint8_t v) { out.push_back(v); }
    void u16(uint16_t v) { u8(static_cast<uint8_t>(v)); u8(static_cast<uint8_t>(v >> 8)); }
    void u32(uint32_t v) { u16(static_cast<uint16_t>(v)); u16(static_cast<uint16_t>(v >> 16)); }
    std::vector<uint8_t> out;
};

/// Reads what a Writer wrote; any read past the end marks the reader as failed.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& in, size_t end) : in_(in), end_(end) {}
    bool bytes(void* data, size_t n) {
        if (!ok_ || end_ - at_ < n) return ok_ = false;
        std::memcpy(data, in_.data() + at_, n);
        at_ += n;
        return true;
    }
    uint8_t u8() { uint8_t v = 0; bytes(&v, 1); return v; }
    uint16_t u16() { const uint16_t lo = u8(); return static_cast<uint16_t>(lo | (u8() << 8)); }
    uint32_t u32() { const uint32_t lo = u16(); return lo | (uint32_t{u16()} << 16); }
    bool ok() const { return ok_; }
    bool atEnd() const { return at_ == end_; }

private:
    const std::vector<uint8_t>& in_;
    size_t end_;
    size_t at_ = 0;
    bool ok_ = true;
};

/// The flash in 4 KiB chunks: a bitmap of the chunks that hold data, then those chunks. An
/// erased chunk takes one bit, so a mostly erased flash makes a small file.
void encodeFlash(Writer& w, const std::vector<uint8_t>& flash) {
    const size_t chunks = flash.size() / kChunk;
    std::vector<uint8_t> used((chunks + 7) / 8, 0);
    for (size_t i = 0; i < chunks; ++i) {
        const auto begin = flash.begin() + static_cast<std::ptrdiff_t>(i * kChunk);
        if (!std::all_of(begin, begin + kChunk, [](uint8_t b) { return b == 0xFF; })) {
            used[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
        }
    }
    w.bytes(used.data(), used.size());
    for (size_t i = 0; i < chunks; ++i) {
        if (used[i / 8] & (1u << (i % 8))) w.bytes(flash.data() + i * kChunk, kChunk);
    }
}

void decodeFlash(Reader& r, uint32_t flashSize, std::vector<uint8_t>& flash) {
    const size_t chunks = flashSize / kChunk;
    std::vector<uint8_t> used((chunks + 7) / 8, 0);
    r.bytes(used.data(), used.size());
    flash.assign(flashSize, 0xFF);
    for (size_t i = 0; r.ok() && i < chunks; ++i) {
        if (used[i / 8] & (1u << (i % 8))) r.bytes(flash.data() + i * kChunk, kChunk);
    }
}

void encodeChip(Writer& w, const ChipState& c) {
    w.u32(static_cast<uint32_t>(c.flash.size()));
    w.u8(c.ispMode ? 1 : 0);
    w.bytes(c.status.data(), c.status.size());
    w.bytes(c.registers.data(), c.registers.size());
    w.u32(static_cast<uint32_t>(c.indirect.size()));
    for (const auto& [number, value] : c.indirect) {
        w.u16(number);
        w.u8(value);
    }
    encodeFlash(w, c.flash);
}

bool decodeChip(Reader& r, uint32_t flashSize, ChipState& c, std::string& error) {
    const uint32_t size = r.u32();
    if (r.ok() && size != flashSize) {
        error = "it holds a flash of " + std::to_string(size) + " bytes, the configuration one of " +
                std::to_string(flashSize);
        return false;
    }
    c.ispMode = r.u8() != 0;
    r.bytes(c.status.data(), c.status.size());
    r.bytes(c.registers.data(), c.registers.size());
    const uint32_t count = r.u32();
    c.indirect.clear();
    for (uint32_t i = 0; r.ok() && i < count; ++i) {
        const uint16_t number = r.u16();
        c.indirect[number] = r.u8();
    }
    decodeFlash(r, flashSize, c.flash);
    return true;
}

void encodePd(Writer& w, const PdState& p) {
    w.u16(p.version);
    w.u32(static_cast<uint32_t>(p.gpio.size()));
    for (const GpioState& g : p.gpio) {
        w.u8(g.direction ? 1 : 0);
        w.u8(g.level ? 1 : 0);
    }
}

void decodePd(Reader& r, PdState& p) {
    p.version = r.u16();
    const uint32_t count = r.u32();
    // A configuration may have changed the GPIO count since: known indexes keep their state.
    for (uint32_t i = 0; r.ok() && i < count; ++i) {
        const bool direction = r.u8() != 0;
        const bool level = r.u8() != 0;
        if (i < p.gpio.size()) p.gpio[i] = {direction, level};
    }
}

}  // namespace

std::string stateFileName(uint32_t inst, const std::u16string& hwId) {
    std::string name = "hub-" + std::to_string(inst) + "-";
    for (char16_t unit : hwId) {
        if (name.size() >= kNameLimit) break;
        const bool plain = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
                           (unit >= u'0' && unit <= u'9') || unit == u'-';
        name.push_back(plain ? static_cast<char>(unit) : '_');
    }
    return name + ".state";
}

std::vector<uint8_t> encodeState(const ChipState* chip, const PdState* pd) {
    Writer w;
    w.bytes(kMagic, sizeof kMagic);
    w.u32(kRevision);
    w.u8(static_cast<uint8_t>((chip ? kHasChip : 0) | (pd ? kHasPd : 0)));
    if (chip) encodeChip(w, *chip);
    if (pd) encodePd(w, *pd);
    w.u32(crc32(w.out));
    return std::move(w.out);
}

bool decodeState(const std::vector<uint8_t>& bytes, uint32_t flashSize, ChipState* chip,
                 PdState* pd, std::string& error) {
    if (bytes.size() < sizeof kMagic + 9 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        error = "it is not a hub state file";
        return false;
    }
    const size_t body = bytes.size() - 4;
    const uint32_t stored = uint32_t{bytes[body]} | (uint32_t{bytes[body + 1]} << 8) |
                            (uint32_t{bytes[body + 2]} << 16) | (uint32_t{bytes[body + 3]} << 24);
    if (crc32({bytes.data(), body}) != stored) {
        error = "its checksum does not match (the file is damaged)";
        return false;
    }
    Reader r(bytes, body);
    char magic[sizeof kMagic];
    r.bytes(magic, sizeof magic);
    if (r.u32() != kRevision) {
        error = "it was written by another revision of the simulator";
        return false;
    }
    const uint8_t parts = r.u8();
    if (((parts & kHasChip) != 0) != (chip != nullptr) || ((parts & kHasPd) != 0) != (pd != nullptr)) {
        error = "it describes a hub with other parts than the configuration";
        return false;
    }
    if (chip && !decodeChip(r, flashSize, *chip, error)) return false;
    if (pd) decodePd(r, *pd);
    if (!r.ok() || !r.atEnd()) {
        error = "its length does not match its contents (the file is damaged)";
        return false;
    }
    return true;
}

bool readWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes,
                   std::string& error) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        error = "cannot open it";
        return false;
    }
    bytes.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
        error = "cannot read it";
        return false;
    }
    return true;
}

}  // namespace RhSim
