// Win32 narrow conversion. Only Win32-specific code belongs here; the checks around the two
// calls are portable and live with their caller.
//
// Both calls use the code page of the calling thread's locale, not the process's, and refuse
// best-fit characters: a character that the code page lacks becomes its default character
// ('?') rather than a look-alike. A look-alike could turn a path into the name of another,
// existing file: U+0100, A with macron, would become a plain "A" on code page 1252.

#include "platform/NarrowText.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace Tolvar::platform {

namespace {

constexpr UINT kThreadAnsiCodePage = 3;
constexpr DWORD kNoBestFitCharacters = 0x400;
static_assert(kThreadAnsiCodePage == CP_THREAD_ACP);
static_assert(kNoBestFitCharacters == WC_NO_BEST_FIT_CHARS);

int sizeInCodePage(const wchar_t* text, int length) {
    return WideCharToMultiByte(kThreadAnsiCodePage, kNoBestFitCharacters, text, length, nullptr,
                               0, nullptr, nullptr);
}

int convertToCodePage(const wchar_t* text, int length, char* out, int capacity) {
    return WideCharToMultiByte(kThreadAnsiCodePage, kNoBestFitCharacters, text, length, out,
                               capacity, nullptr, nullptr);
}

constexpr NarrowTextPrimitives kSystemNarrowText{sizeInCodePage, convertToCodePage};

}  // namespace

const NarrowTextPrimitives& systemNarrowText() { return kSystemNarrowText; }

}  // namespace Tolvar::platform
