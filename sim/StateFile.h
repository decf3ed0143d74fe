#pragma once

// A hub's state file in the state folder: what its chip keeps while powered (registers,
// indirect registers, ISP mode) and what its PD device keeps (firmware version, GPIOs), with
// the plug-in it was saved under. The flash and its status registers live in the hub's flash
// file beside it (sim/FlashStore.h). A state file is replaced atomically: written beside its
// old self, made durable, then renamed over it, so a process killed at any moment leaves the
// old file or the new one, never a torn one. A trailing CRC-32 catches a file damaged some
// other way.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/ChipState.h"
#include "sim/PdState.h"

namespace RhSim {

/// Marks the temporary files of a replacement: `<target>.tmp-<number>`.
inline constexpr const char* kTemporaryMark = ".tmp-";

/// The stem of a hub's files: its device instance and its hardware identifier reduced to
/// letters, digits and dashes, so no identifier can reach outside the state folder.
std::string hubFileStem(uint32_t inst, const std::u16string& hwId);
/// `<stem>.state`: registers and PD device.
std::string stateFileName(uint32_t inst, const std::u16string& hwId);

/// What a state file says beside the chip's registers and the PD device.
struct SavedExtras {
    uint32_t plugs = 0;  ///< the plug-in of the hub it was saved under (sim/Bench.h)
    /// A file of the first revision also held the flash and its status registers, which now
    /// belong in the flash file.
    std::optional<std::vector<uint8_t>> flash;
    std::array<uint8_t, 3> status{};
};

/// The bytes of a state file. `chip` or `pd` is null for a hub without one.
std::vector<uint8_t> encodeState(const ChipState* chip, const PdState* pd, uint32_t plugs);

/// Fills `chip`, `pd` and `extras` from the bytes of a state file; false with `error` when the
/// file is damaged or does not fit the configured chip (`flashSize`) and PD device.
bool decodeState(const std::vector<uint8_t>& bytes, uint32_t flashSize, ChipState* chip,
                 PdState* pd, SavedExtras& extras, std::string& error);

/// The most bytes a state file for a flash of `flashSize` can hold (a first-revision file holds
/// the flash too).
uint64_t stateFileLimit(uint32_t flashSize);

/// Replaces `target` with `bytes` atomically and durably. `crashAfterBytes` >= 0 ends the
/// process once that many bytes of the new file are written (the torn-write fault).
bool replaceFileAtomically(const std::filesystem::path& target, const std::vector<uint8_t>& bytes,
                           int64_t crashAfterBytes, std::string& error);

/// Reads a regular file of at most `limit` bytes whole; false with `error` naming what is
/// wrong (a folder, a FIFO, too large, unreadable). Never waits for a writer.
bool readSmallFile(const std::filesystem::path& path, uint64_t limit, std::vector<uint8_t>& bytes,
                   std::string& error);

/// Removes the temporary files that replacements of `target` left behind when their process
/// died; the caller holds what `target` belongs to, so no replacement is under way.
void removeStaleTemporaries(const std::filesystem::path& target);

}  // namespace RhSim
