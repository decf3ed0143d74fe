#pragma once

// Conversion of a wide text into the platform's narrow encoding, for the paths that the hub
// library takes. The portable code calls the two functions below; each platform supplies the
// primitives in one small file. On Windows they are the two calls of WideCharToMultiByte with
// code page 3 (the thread's ANSI code page) and flags 0x400 (no best-fit characters); on POSIX
// the narrow encoding is UTF-8. Tests may put primitives of their own in place.

namespace Tolvar::platform {

/// The two primitives of narrow conversion. Both take `length` wide characters at `text`, with
/// no terminating NUL, and neither writes one.
struct NarrowTextPrimitives {
    /// Number of narrow bytes the text converts to; 0 when it cannot be converted (and for an
    /// empty text).
    int (*size)(const wchar_t* text, int length);
    /// Converts into `out`, which holds `capacity` bytes; returns the number of bytes written,
    /// 0 when the text cannot be converted or does not fit.
    int (*convert)(const wchar_t* text, int length, char* out, int capacity);
};

/// The platform's own conversion. A character without an exact counterpart in the narrow
/// encoding becomes its default character, '?', never a look-alike.
const NarrowTextPrimitives& systemNarrowText();

/// Replaces the conversion; null puts the platform's own back. The table must outlive its use.
void setNarrowText(const NarrowTextPrimitives* primitives);

int narrowSize(const wchar_t* text, int length);
int narrowConvert(const wchar_t* text, int length, char* out, int capacity);

}  // namespace Tolvar::platform
