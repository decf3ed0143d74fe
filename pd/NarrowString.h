#pragma once

// The narrow texts that the hub library takes, made from the host's wide texts.

namespace Tolvar::pd {

/// The narrow, NUL-terminated form of `text` (null for null, empty for empty), in the
/// platform's narrow encoding; a character the encoding lacks becomes its default character.
/// The text belongs to the process-wide conversion context and stays valid until the next call
/// anywhere in the process, which frees it.
///
/// Throws std::invalid_argument when a non-empty text cannot be converted, std::bad_alloc when
/// its buffer cannot be had, std::out_of_range when its size exceeds INT_MAX.
const char* ToNarrowString(const wchar_t* text);

}  // namespace Tolvar::pd
