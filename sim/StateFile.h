#pragma once

// A hub's state file in the state folder: what its chip keeps while powered (registers,
// indirect registers, ISP mode, flash, status registers) and what its PD device keeps
// (firmware version, GPIOs). A file is replaced atomically: written beside its old self, made
// durable, then renamed over it, so a process killed at any moment leaves the old file or the
// new one, never a torn one. A trailing CRC-32 catches a file damaged some other way.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/ChipState.h"
#include "sim/PdState.h"

namespace RhSim {

/// The file name of a hub's state: its device instance and its hardware identifier reduced to
/// letters, digits and dashes, so no identifier can reach outside the state folder.
std::string stateFileName(uint32_t inst, const std::u16string& hwId);

/// The bytes of a state file. `chip` or `pd` is null for a hub without one.
std::vector<uint8_t> encodeState(const ChipState* chip, const PdState* pd);

/// Fills `chip` and `pd` from the bytes of a state file; false with `error` when the file is
/// damaged or does not fit the configured chip (`flashSize`) and PD device.
bool decodeState(const std::vector<uint8_t>& bytes, uint32_t flashSize, ChipState* chip,
                 PdState* pd, std::string& error);

/// Replaces `target` with `bytes` atomically and durably. `crashAfterBytes` >= 0 ends the
/// process once that many bytes of the new file are written (the torn-write fault).
bool replaceFileAtomically(const std::filesystem::path& target, const std::vector<uint8_t>& bytes,
                           int64_t crashAfterBytes, std::string& error);

/// Reads a whole file; false with `error` when it cannot be read.
bool readWholeFile(const std::filesystem::path& path, std::vector<uint8_t>& bytes,
                   std::string& error);

}  // namespace RhSim
