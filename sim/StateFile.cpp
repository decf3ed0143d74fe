/*
 * Turns a hub's chip registers and PD state into a flat little-endian byte image and back.
 * encodeState appends magic, revision, a parts byte, the plug-in number and the chip and PD
 * sections to one Writer, then a CRC-32 over all of it. decodeState checks magic and CRC before
 * parsing, then reads the fields in the same order. The sections carry no tags or lengths, so each
 * encode function and its decode partner must change together, with a new revision number.
 */
#include "sim/StateFile.h"

#include <algorithm>
#include <cstring>

#include "sim/Firmware.h"

namespace RhSim {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'S', 'I', 'M', 'H', 'U', 'B'};
/// Revision 1 held the flash and its status registers too; revision 2 keeps them in the flash
/// file and adds the plug-in the state was saved under.
constexpr uint32_t kFlashRevision = 1;
constexpr uint32_t kRevision = 2;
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
        // at_ never passes end_, so this subtraction cannot wrap, while at_ + n could. Nothing
        // sets ok_ back to true, so callers may read a run of fields, getting zeros after a
        // failure, and test ok() once at the end.
        if (!ok_ || end_ - at_ < n) return ok_ = false;
        std::memcpy(data, in_.data() + at_, n);
        at_ += n;
        return true;
    }
    uint8_t u8() { uint8_t v = 0; bytes(&v, 1); return v; }
    // The low byte is read in its own statement because the operands of | have no fixed order of
    // evaluation, and the bytes must be taken in file order.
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

/// A first-revision flash image: a bitmap of the 4 KiB chunks that hold data, then those
/// chunks; an erased chunk took one bit.
void decodeFlash(Reader& r, uint32_t flashSize, std::vector<uint8_t>& flash) {
    const size_t chunks = flashSize / kChunk;
    // One bit per chunk, rounded up to whole bytes: 1 MiB has 256 chunks and a 32-byte bitmap.
    // Chunk 10 is bit 2 of byte 1.
    std::vector<uint8_t> used((chunks + 7) / 8, 0);
    r.bytes(used.data(), used.size());
    flash.assign(flashSize, 0xFF);
    for (size_t i = 0; r.ok() && i < chunks; ++i) {
        if (used[i / 8] & (1u << (i % 8))) r.bytes(flash.data() + i * kChunk, kChunk);
    }
}

void encodeChip(Writer& w, const ChipState& c) {
    // The size alone, so that decodeChip can refuse a state saved for a flash of another size.
    w.u32(c.flash.size());
    w.u8(c.ispMode ? 1 : 0);
    w.bytes(c.registers.data(), c.registers.size());
    w.u32(static_cast<uint32_t>(c.indirect.size()));
    for (const auto& [number, value] : c.indirect) {
        w.u16(number);
        w.u8(value);
    }
}

bool decodeChip(Reader& r, uint32_t revision, uint32_t flashSize, ChipState& c,
                SavedExtras& extras, std::string& error) {
    const uint32_t size = r.u32();
    // A failed read yields size 0; it is let through here so that decodeState reports the wrong
    // length rather than a mismatch of sizes.
    if (r.ok() && size != flashSize) {
        error = "it holds a flash of " + std::to_string(size) + " bytes, the configuration one of " +
                std::to_string(flashSize);
        return false;
    }
    c.ispMode = r.u8() != 0;
    if (revision == kFlashRevision) r.bytes(extras.status.data(), extras.status.size());
    r.bytes(c.registers.data(), c.registers.size());
    const uint32_t count = r.u32();
    c.indirect.clear();
    // Testing ok() in the condition ends the loop at the first read past the end, however large
    // the stored count is.
    for (uint32_t i = 0; r.ok() && i < count; ++i) {
        const uint16_t number = r.u16();
        c.indirect[number] = r.u8();
    }
    if (revision == kFlashRevision) {
        extras.flash.emplace();
        decodeFlash(r, flashSize, *extras.flash);
    }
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
        // Entries beyond the configured count are still read, so that the reader ends exactly at
        // the end of the body: with 8 saved and 4 configured, indexes 4 to 7 are dropped.
        if (i < p.gpio.size()) p.gpio[i] = {direction, level};
    }
}

}  // namespace

std::string hubFileStem(uint32_t inst, const std::u16string& hwId) {
    std::string name = "hub-" + std::to_string(inst) + "-";
    for (char16_t unit : hwId) {
        // The limit covers the prefix too: "hub-7-" takes 6 of the 48 characters and leaves 42 for
        // the identifier.
        if (name.size() >= kNameLimit) break;
        const bool plain = (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') ||
                           (unit >= u'0' && unit <= u'9') || unit == u'-';
        name.push_back(plain ? static_cast<char>(unit) : '_');
    }
    return name;
}

std::string stateFileName(uint32_t inst, const std::u16string& hwId) {
    return hubFileStem(inst, hwId) + ".state";
}

uint64_t stateFileLimit(uint32_t flashSize) {
    // Registers, every indirect register there can be, 64 GPIOs, with room to spare; a first
    // revision's flash image and its chunk bitmap on top.
    constexpr uint64_t kRegisters = 256 * 1024;
    // For 1 MiB this is 262144 + 1048576 + 32 = 1310752 bytes.
    return kRegisters + flashSize + flashSize / kChunk / 8;
}

std::vector<uint8_t> encodeState(const ChipState* chip, const PdState* pd, uint32_t plugs) {
    Writer w;
    w.bytes(kMagic, sizeof kMagic);
    w.u32(kRevision);
    w.u8(static_cast<uint8_t>((chip ? kHasChip : 0) | (pd ? kHasPd : 0)));
    w.u32(plugs);
    if (chip) encodeChip(w, *chip);
    if (pd) encodePd(w, *pd);
    // The CRC is computed before u32 appends it, so it covers everything in front of itself.
    w.u32(crc32(w.out));
    return std::move(w.out);
}

bool decodeState(const std::vector<uint8_t>& bytes, uint32_t flashSize, ChipState* chip,
                 PdState* pd, SavedExtras& extras, std::string& error) {
    // The 8 magic bytes and 9 more for revision, parts byte and CRC are the least a file can have;
    // the test also keeps the subtraction of 4 below from wrapping.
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
    const uint32_t revision = r.u32();
    if (revision != kRevision && revision != kFlashRevision) {
        error = "it was written by another revision of the simulator";
        return false;
    }
    const uint8_t parts = r.u8();
    // Both directions count: a section present but not configured, or the reverse, would make the
    // following bytes be read as the wrong fields.
    if (((parts & kHasChip) != 0) != (chip != nullptr) || ((parts & kHasPd) != 0) != (pd != nullptr)) {
        error = "it describes a hub with other parts than the configuration";
        return false;
    }
    // Revision 1 stores no plug-in number, so plugs stays 0 for it.
    extras = {};
    if (revision == kRevision) extras.plugs = r.u32();
    if (chip && !decodeChip(r, revision, flashSize, *chip, extras, error)) return false;
    if (pd) decodePd(r, *pd);
    // Catches bodies that are too short and bodies with bytes left over. By this point chip, pd
    // and extras may already be filled, so a caller has to discard them on false.
    if (!r.ok() || !r.atEnd()) {
        error = "its length does not match its contents (the file is damaged)";
        return false;
    }
    return true;
}

}  // namespace RhSim
