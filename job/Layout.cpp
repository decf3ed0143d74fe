/*
 * Decides whether an image, its mode mark and the protection registers fit the flash, and models
 * what the flash must hold afterwards. The check functions throw a bad-input error that names the
 * setting to change. The model takes the image's data ranges, derives the touched banks, groups
 * neighbouring banks into runs with a filled byte buffer, then records a CRC and the non-zero
 * limits of each touched bank. Its constructors do this in a fixed order, because each stage reads
 * what the one before it stored; the queries afterwards change nothing.
 */
#include "job/Layout.h"

#include <algorithm>

#include "job/JobError.h"
#include "job/Text.h"
#include "isp/Crc8.h"

namespace Tolvar::job {

namespace {

// Names the limit that an address broke: the size the caller gave, or else the reach of the
// address bytes.
Wording flashName(const Geometry& geometry, bool flashSizeGiven) {
    if (flashSizeGiven) return "the " + byteSize(geometry.flashSize) + " flash" + Wording(Term::FlashSizeGiven, "");
    return geometry.fourByte ? "the 4 GiB that 4-byte addresses reach"
                             : "the 16 MiB that 3-byte addresses reach";
}

}  // namespace

Geometry makeGeometry(bool fourByte, std::optional<uint64_t> flashSize, const std::string& sizeText) {
    Geometry geometry;
    geometry.fourByte = fourByte;
    const uint64_t space = Geometry::addressSpace(fourByte);
    // With no size given, the whole address space stands in for the part's size, so later limit
    // checks work the same way in both cases.
    if (!flashSize) {
        geometry.flashSize = space;
        return geometry;
    }
    const std::string typed = sizeText.empty() ? hex(*flashSize) : sizeText;
    // Zero needs its own test because 0 % kBankSize is 0 and would pass as a whole number of
    // banks. A size of 0x18000 leaves 0x8000 over and is refused.
    if (*flashSize == 0 || *flashSize % kBankSize != 0) {
        throw badInput(Wording(Term::FlashSize, "the part's size") + " " + typed +
                       " is not a whole number of 64 KiB banks; give the size of the flash part, such as 1M or "
                       "0x100000");
    }
    if (*flashSize > space) {
        throw badInput(Wording(Term::FlashSize, "the part's size") + " " + typed + " is larger than the " +
                       (fourByte ? "4 GiB that 4-byte" : "16 MiB that 3-byte") + " addresses reach" +
                       (fourByte ? Wording() : "; add " + Wording(Term::FourByte, "4-byte addresses")));
    }
    geometry.flashSize = *flashSize;
    return geometry;
}

void checkProtectionRegisters(int variant, std::optional<int32_t> pinShare, std::optional<int32_t> gpoValue) {
    const bool takesRegisters = variant == 2 || variant == 4;
    if (!takesRegisters) {
        if (pinShare || gpoValue) {
            throw badInput(Wording(Term::ProtectionRegisters, "the pin-share and GPO value registers") +
                           " apply to variants 2 and 4 only; variant " +
                           std::to_string(variant) + " releases its protection at fixed registers");
        }
        return;
    }
    // Both registers are needed together; giving one of them is refused just as giving neither is.
    if (!pinShare || !gpoValue) {
        throw badInput("variant " + std::to_string(variant) + " needs " +
                       Wording(Term::ProtectionRegisters, "the pin-share and GPO value registers") + ": " +
                       "the indirect register numbers of the board's pin-share and GPO value registers");
    }
    const std::pair<Wording, int32_t> registers[] = {{Wording(Term::PinShare, "the pin-share register"), *pinShare},
                                                     {Wording(Term::GpoValue, "the GPO value register"), *gpoValue}};
    for (const auto& [name, value] : registers) {
        // The values are signed, so negatives are tested too. The message casts to unsigned, which
        // shows -1 as the 32-bit pattern 0xFFFFFFFF.
        if (value < 0 || value > 0xFFFF) {
            throw badInput(name + " " + hex(static_cast<uint32_t>(value)) +
                           " is not an indirect register number; the most it takes is 0xFFFF");
        }
    }
}

void checkPlacement(const std::string& imagePath, uint64_t imageSize, uint64_t offset,
                    const Geometry& geometry, bool flashSizeGiven) {
    // The address suggested in the message is the offset rounded down to its bank: 0x12345 /
    // 0x10000 * 0x10000 gives 0x10000.
    if (offset % kBankSize != 0) {
        throw badInput(Wording(Term::Offset, "the offset") + " " + hex(offset) +
                       " is not on a 64 KiB bank boundary; use a multiple of 0x10000, such as " +
                       hex(offset / kBankSize * kBankSize));
    }
    // This has to come before the size test below, whose unsigned subtraction would wrap to a huge
    // number for an offset past the end.
    if (offset >= geometry.flashSize) {
        throw badInput(Wording(Term::Offset, "the offset") + " " + hex(offset) + " lies beyond " +
                       flashName(geometry, flashSizeGiven) + "; choose an offset inside the flash");
    }
    // Comparing with the room left avoids adding offset and size, which could overflow. In a
    // 0x100000 flash, offset 0x10000 leaves 0xF0000 bytes, and an image of exactly that size fits.
    if (imageSize > geometry.flashSize - offset) {
        const Wording hint = flashSizeGiven || geometry.fourByte
                                 ? Wording("use a smaller image or offset")
                                 : "a larger flash needs " + Wording(Term::FourByte, "4-byte addresses") + " and " +
                                       Wording(Term::FlashSize, "its size given");
        throw badInput("image '" + imagePath + "' (" + std::to_string(imageSize) + " bytes) at " +
                       address(offset) + " ends at " + address(offset + imageSize - 1) +
                       ", beyond " + flashName(geometry, flashSizeGiven) + "; " + hint);
    }
}

// Unlike the single offset, a segment's address need not lie on a bank boundary. An empty list
// passes, so the caller has to rule that out.
void checkSegmentPlacement(const std::string& imagePath, const std::vector<ImageSegment>& segments,
                           const Geometry& geometry, bool flashSizeGiven) {
    for (size_t i = 0; i < segments.size(); ++i) {
        const ImageSegment& s = segments[i];
        if (s.bytes.empty()) throw badInput("image '" + imagePath + "': its segment at " + address(s.address) + " is empty");
        // The first test guards the subtraction in the second, which runs only when the address is
        // inside the flash.
        if (s.address >= geometry.flashSize || s.bytes.size() > geometry.flashSize - s.address) {
            const std::string flash = flashSizeGiven ? "the " + byteSize(geometry.flashSize) + " flash"
                                      : geometry.fourByte ? std::string("the 4 GiB that 4-byte addresses reach")
                                                          : std::string("the 16 MiB that 3-byte addresses reach");
            // A segment that starts inside the flash is shown as a range, one that starts past the
            // end by its address alone.
            const std::string where = s.address < geometry.flashSize ? rangeText(s.address, s.last()) : address(s.address);
            throw badInput("image '" + imagePath + "' has data at " + where + ", beyond " + flash +
                           "; it was made for another flash or another place in it");
        }
        // The end is inclusive, so an equal address already overlaps, while a segment starting one
        // byte after the previous one is accepted. Comparing neighbours is enough, since every
        // earlier pair has passed. ExpectedFlash relies on this order for its binary searches.
        if (i > 0 && s.address <= segments[i - 1].last()) {
            throw badInput("image '" + imagePath + "': its segments at " + address(segments[i - 1].address) + " and " +
                           address(s.address) + " overlap or are out of order");
        }
    }
}

void checkModeMarkPlacement(uint64_t mark, const Geometry& geometry) {
    // The mark has two bytes, so the second one must be inside the limit as well. On a 1 MiB flash
    // 0xFFFFE passes here, as its second byte is at 0xFFFFF, and 0xFFFFF is refused.
    if (mark + 1 >= std::min(geometry.flashSize, kModeMarkReach)) {
        throw badInput(Wording(Term::ModeMark, "the mode mark") + " " + hex(mark) + " lies beyond " +
                       (geometry.flashSize <= kModeMarkReach ? "the end of the flash"
                                                             : "the first 16 MiB, the only place a mode mark can go") +
                       "; choose an address inside it");
    }
    // For example, 0x1FF % 0x100 is 0xFF and is refused, while 0x1FE puts both bytes in the same
    // page.
    if (mark % kPageSize == kPageSize - 1) {
        throw badInput(Wording(Term::ModeMark, "the mode mark") + " " + hex(mark) +
                       " is the last byte of a page, so its second " +
                       "byte would wrap to the start of the page; choose an address one lower");
    }
}

void checkReachWithoutPartSize(uint64_t last, bool flashSizeGiven, const std::string& what) {
    // The address is inclusive: a change ending at 0xFFFFF passes without a size, one reaching
    // 0x100000 does not.
    if (flashSizeGiven || last < kReachWithoutPartSize) return;
    throw badInput(what + " reaches " + address(last) + ", beyond the first 1 MiB, and the size of the " +
                   "part was not given: past the end of a smaller part the addresses wrap around onto its " +
                   "start; " + Wording(Term::GivePartSize, "give the part's size"));
}

ExpectedFlash::ExpectedFlash(std::span<const uint8_t> bytes, uint64_t offset, std::optional<uint64_t> mark)
    : mark_(mark) {
    // The inclusive end is why the image must not be empty: no bytes would give an end before the
    // start. At offset 0x10000, 0x20 bytes give the range 0x10000 to 0x1001F.
    data_.push_back({offset, offset + bytes.size() - 1});
    imageSize_ = bytes.size();
    layOut();
    place(offset, bytes);
    summarize();
}

ExpectedFlash::ExpectedFlash(const std::vector<ImageSegment>& segments, std::optional<uint64_t> mark)
    : mark_(mark) {
    for (const ImageSegment& s : segments) {
        data_.push_back({s.address, s.last()});
        imageSize_ += s.bytes.size();
    }
    // All ranges must be known before the layout, because the buffers get their final size there
    // and segments are then copied into them.
    layOut();
    for (const ImageSegment& s : segments) place(s.address, s.bytes);
    summarize();
}

void ExpectedFlash::layOut() {
    for (const AddressRange& range : data_) {
        const auto first = static_cast<uint32_t>(range.first / kBankSize);
        const auto last = static_cast<uint32_t>(range.last / kBankSize);
        for (uint64_t bank = first; bank <= last; ++bank) {
            // Two segments can share a bank, which must be listed once. The ranges ascend, so
            // comparing with the last bank listed is enough.
            if (banks_.empty() || banks_.back() < bank) banks_.push_back(static_cast<uint32_t>(bank));
        }
    }
    for (uint32_t bank : banks_) {
        // A gap in the bank numbers starts a new run: banks 0, 1 and 5 become the runs 0 to 1 and
        // 5 to 5.
        if (runs_.empty() || runs_.back().last + 1 != bank) runs_.push_back({bank, bank, {}});
        runs_.back().last = bank;
    }
    // Done once the runs have their final last bank, since that sets the buffer size. Banks in the
    // gaps take up no memory.
    for (Run& r : runs_) r.bytes.assign(r.end() - r.start(), kErased);
}

void ExpectedFlash::place(uint64_t address, std::span<const uint8_t> bytes) {
    // The banks a segment touches follow one another, so one run holds it whole.
    Run& r = runs_[runIndex(static_cast<uint32_t>(address / kBankSize))];
    // Overwrites the erased fill. The run index is used unchecked above, so the layout must
    // already cover these bytes.
    std::copy(bytes.begin(), bytes.end(), r.bytes.begin() + static_cast<ptrdiff_t>(address - r.start()));
}

size_t ExpectedFlash::runIndex(uint32_t bank) const {
    // Finds the first run that starts after the bank, so the run before it is the only one that
    // can hold it. With runs 0 to 1 and 5 to 5, bank 3 lands after the first run, whose last bank
    // is 1, and counts as not found.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), bank, [](uint32_t b, const Run& r) { return b < r.first; });
    if (it == runs_.begin() || bank > std::prev(it)->last) return runs_.size();
    return static_cast<size_t>(std::prev(it) - runs_.begin());
}

const ExpectedFlash::Run* ExpectedFlash::run(uint32_t bank) const {
    const size_t at = runIndex(bank);
    return at < runs_.size() ? &runs_[at] : nullptr;
}

// The position in banks_ is also the position in summaries_. The bank must be a touched one; the
// search does not check for a match.
const ExpectedFlash::BankSummary& ExpectedFlash::summary(uint32_t bank) const {
    const auto it = std::lower_bound(banks_.begin(), banks_.end(), bank);
    return summaries_[static_cast<size_t>(it - banks_.begin())];
}

std::vector<std::pair<uint32_t, uint32_t>> ExpectedFlash::touchedRuns() const {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const Run& r : runs_) runs.emplace_back(r.first, r.last);
    return runs;
}

void ExpectedFlash::summarize() {
    summaries_.resize(banks_.size());
    for (size_t i = 0; i < banks_.size(); ++i) {
        const uint32_t bank = banks_[i];
        BankSummary& s = summaries_[i];
        // This CRC includes the mark, whereas the scan below looks at the image bytes without it.
        s.crc = crc(bankFirst(bank), bankLast(bank));
        // The mark's bytes (0xAA 0x55) lie where the image holds 0xFF: neither is zero, so the
        // mark moves no bank's first or last non-zero byte.
        const auto bytes = imageBytes(bankFirst(bank), kBankSize);
        const auto nonZero = [](uint8_t b) { return b != 0; };
        // A bank of zeros keeps both limits empty and stays out of nonZeroBanks_; bankAllZero()
        // reads the missing first limit as its answer.
        if (auto it = std::find_if(bytes.begin(), bytes.end(), nonZero); it != bytes.end()) {
            s.firstNonZero = bankFirst(bank) + static_cast<uint64_t>(it - bytes.begin());
            const auto back = std::find_if(bytes.rbegin(), bytes.rend(), nonZero);
            // The distance from the reverse end is the index plus one: a last non-zero byte at
            // index 5 gives 6, less 1.
            s.lastNonZero = bankFirst(bank) + static_cast<uint64_t>(bytes.rend() - back) - 1;
            nonZeroBanks_.push_back(bank);
        }
    }
}

std::optional<uint32_t> ExpectedFlash::nonZeroBankBelow(uint32_t bank) const {
    // The bank asked for need not be in the list and is never returned itself. With non-zero banks
    // 0, 1 and 5, the one below 5 is 1, and below 0 there is none.
    auto it = std::lower_bound(nonZeroBanks_.begin(), nonZeroBanks_.end(), bank);
    if (it == nonZeroBanks_.begin()) return std::nullopt;
    return *std::prev(it);
}

std::optional<uint32_t> ExpectedFlash::nonZeroBankAbove(uint32_t bank) const {
    // The upper bound steps past the bank itself, so the result lies strictly above it.
    auto it = std::upper_bound(nonZeroBanks_.begin(), nonZeroBanks_.end(), bank);
    if (it == nonZeroBanks_.end()) return std::nullopt;
    return *it;
}

uint64_t ExpectedFlash::imageBytesIn(uint64_t first, uint64_t last) const {
    uint64_t count = 0;
    auto it = std::lower_bound(data_.begin(), data_.end(), first,
                               [](const AddressRange& r, uint64_t at) { return r.last < at; });
    // Clips each range to the query before counting. Data at 0x10000 to 0x1001F, asked for from
    // 0x10010 to 0x1FFFF, gives 0x1001F - 0x10010 + 1, or 16 bytes.
    for (; it != data_.end() && it->first <= last; ++it) count += std::min(last, it->last) - std::max(first, it->first) + 1;
    return count;
}

std::vector<AddressRange> ExpectedFlash::outsideImage(uint32_t bank) const {
    std::vector<AddressRange> outside;
    uint64_t at = bankFirst(bank);
    auto it = std::lower_bound(data_.begin(), data_.end(), at,
                               [](const AddressRange& r, uint64_t a) { return r.last < a; });
    for (; it != data_.end() && it->first <= bankLast(bank); ++it) {
        // The cursor is the first address not yet accounted for. Data at 0x10100 to 0x101FF in
        // bank 1 leaves 0x10000 to 0x100FF and 0x10200 to 0x1FFFF. Data that began in an earlier
        // bank leaves no gap in front.
        if (it->first > at) outside.push_back({at, it->first - 1});
        at = it->last + 1;
    }
    // Data running to the end of the bank or beyond moves the cursor past it, and no tail is
    // added.
    if (at <= bankLast(bank)) outside.push_back({at, bankLast(bank)});
    return outside;
}

uint8_t ExpectedFlash::byteAt(uint64_t address) const {
    // The mark takes precedence over the image's own bytes, which the run still holds unchanged.
    if (mark_ && address >= *mark_ && address < *mark_ + 2) return kModeMark[address - *mark_];
    const Run* r = runAt(address);
    return r ? r->bytes[address - r->start()] : kErased;
}

std::span<const uint8_t> ExpectedFlash::imageBytes(uint64_t address, uint64_t count) const {
    // The result is a view into the run's buffer, so it must not outlive this object. The run is
    // not checked for null: the address has to be in a touched bank.
    const Run* r = runAt(address);
    return std::span<const uint8_t>(r->bytes).subspan(address - r->start(), count);
}

bool ExpectedFlash::imageHasData(uint64_t address) const {
    const Run* r = runAt(address);
    // An 0xFF byte that the image does give counts as no data, the same as an untouched bank.
    return r && r->bytes[address - r->start()] != kErased;
}

// Walks the range in stretches that have one source each and feeds the CRC of one into the next.
// With a mark at 0x10010, bank 1 is taken as 0x10000 to 0x1000F, the two mark bytes, then 0x10012
// to 0x1FFFF.
uint8_t ExpectedFlash::crc(uint64_t first, uint64_t last, uint8_t crc) const {
    uint64_t at = first;
    while (at <= last) {
        // Mark bytes go in one at a time, so a range may start or end between the two.
        if (mark_ && at >= *mark_ && at < *mark_ + 2) {
            crc = crc8Fill(kModeMark[at - *mark_], 1, crc);
            ++at;
            continue;
        }
        // The run up to the next place where the source of the bytes changes.
        const Run* r = runAt(at);
        uint64_t end = last + 1;
        if (r) end = std::min(end, r->end());
        else end = std::min(end, (at / kBankSize + 1) * kBankSize);
        if (mark_ && *mark_ > at) end = std::min(end, *mark_);
        if (r) crc = crc8(std::span<const uint8_t>(r->bytes).subspan(at - r->start(), end - at), crc);
        else crc = crc8Fill(kErased, end - at, crc);
        at = end;
    }
    return crc;
}

}  // namespace Tolvar::job
