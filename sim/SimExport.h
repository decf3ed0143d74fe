#pragma once

// Marks the functions that leave the simulator file: the sixteen hub-library entry points and
// the RHSIM_* control functions. Everything else is hidden (the library is built with hidden
// visibility), so a host sees exactly what the vendor's library would offer plus our controls.

#if defined(_WIN32)
#define RHSIM_EXPORT extern "C" __declspec(dllexport)
#else
#define RHSIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif
