// The simulator's reading of a hub's state file, on arbitrary file contents: a damaged file is
// refused with a reason, never read past its end, and a file it accepts says the same again
// once written back (in the current revision, which keeps the flash of a first-revision file in
// the flash file instead).
//
// Input: one byte, then the file. Bit 0 of the byte set: the file's trailing checksum is made
// right here, so the fuzzer reaches the contents behind it; bits 1-2 pick the configured flash
// size (64, 128, 256 or 64 KiB); bit 3 a hub without a PD device.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/Firmware.h"
#include "sim/StateFile.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "state file: %s\n", what.c_str());
    std::abort();
}

bool sameChip(const RhSim::ChipState& a, const RhSim::ChipState& b) {
    return a.registers == b.registers && a.indirect == b.indirect && a.ispMode == b.ispMode;
}

bool samePd(const RhSim::PdState& a, const RhSim::PdState& b) {
    if (a.version != b.version || a.gpio.size() != b.gpio.size()) return false;
    for (size_t i = 0; i < a.gpio.size(); ++i) {
        if (a.gpio[i].direction != b.gpio[i].direction || a.gpio[i].level != b.gpio[i].level) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    // Exactly the file in its own block, so any read past its end is caught.
    std::vector<uint8_t> file(data + 1, data + size);
    if (mode & 1) {
        const uint32_t crc = RhSim::crc32(file);
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        file.shrink_to_fit();
    }
    const uint32_t sizes[] = {1u << 16, 1u << 17, 1u << 18, 1u << 16};
    const uint32_t flashSize = sizes[(mode >> 1) & 3];
    const bool withPd = !(mode & 8);

    RhSim::ChipState chip;
    RhSim::PdState pd = RhSim::PdState::fresh(RhSim::PdSettings{});
    RhSim::SavedExtras extras;
    std::string why;
    if (!RhSim::decodeState(file, flashSize, &chip, withPd ? &pd : nullptr, extras, why)) {
        if (why.empty()) fail("a refused file without a reason");
        return 0;
    }
    if (extras.flash && extras.flash->size() != flashSize) fail("an accepted file gives a flash of another size");

    chip.flash = RhSim::FlashStore::inMemory(flashSize, extras.status);
    const std::vector<uint8_t> again = RhSim::encodeState(&chip, withPd ? &pd : nullptr, extras.plugs);
    RhSim::ChipState chip2;
    RhSim::PdState pd2 = RhSim::PdState::fresh(RhSim::PdSettings{});
    RhSim::SavedExtras extras2;
    if (!RhSim::decodeState(again, flashSize, &chip2, withPd ? &pd2 : nullptr, extras2, why)) {
        fail("a file written from an accepted one is refused: " + why);
    }
    if (!sameChip(chip, chip2) || (withPd && !samePd(pd, pd2)) || extras2.plugs != extras.plugs) {
        fail("the state changed on the way back");
    }
    if (extras2.flash) fail("a file of the current revision holds a flash");
    return 0;
}
