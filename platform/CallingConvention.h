#pragma once

// The hub library is a plain C library: every entry point and the progress function use the
// C calling convention. On 32-bit Windows that has to be spelled out, because a compiler
// setting may make another convention the default; elsewhere there is only one convention.
#if defined(_WIN32)
#define TOLVAR_CDECL __cdecl
#else
#define TOLVAR_CDECL
#endif

// Symbols of the conductor library that hosts may use. Programs that link the library's
// objects statically (the unit tests) define TOLVAR_STATIC: for them nothing is imported.
#if defined(_WIN32)
#if defined(TOLVAR_BUILDING_LIBRARY)
#define TOLVAR_API __declspec(dllexport)
#elif defined(TOLVAR_STATIC)
#define TOLVAR_API
#else
#define TOLVAR_API __declspec(dllimport)
#endif
#else
#define TOLVAR_API __attribute__((visibility("default")))
#endif
