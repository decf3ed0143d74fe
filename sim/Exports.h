#pragma once

// Shared by the files that define the entry points: the export macro, the hub library's own
// entry-point types (each definition is checked against its type), and the world.

#include <type_traits>

#include "hublib/HubLibrary.h"
#include "sim/SimExport.h"
#include "sim/World.h"

namespace RhSim {

using Tolvar::hublib::HubBool;
using Tolvar::hublib::HubHandle;
using Tolvar::hublib::PdHandle;
using Tolvar::hublib::ProgressFunction;

inline constexpr HubBool kTrue = 1;
inline constexpr HubBool kFalse = 0;

}  // namespace RhSim

/// Fails the build when an entry point's definition drifts from the type hosts bind it with.
#define RHSIM_CHECK_SIGNATURE(name) \
    static_assert(std::is_same_v<decltype(&name), Tolvar::hublib::name##_t>, #name)
