#pragma once

// The PD firmware through the hub library, as the commands that update it (pd update, install)
// and read its version (pd version, package create) use it.

#include <cstdint>
#include <string>

#include "cli/Console.h"
#include "job/Hubs.h"
#include "package/PdGuard.h"

namespace Tolvar::cli {

class Session;

/// The version of the PD firmware file `file` (as wide text; `fileName` as typed), or of the
/// running PD firmware when `file` is null, through the selected hub. Throws a Failure: bad
/// input for a file the hub library cannot read, no device or device fault otherwise.
uint16_t readPdVersion(Session& session, const std::wstring* file, const std::string& fileName);

/// What a PD update would do: the versions of the file and of the device, and the decision.
struct PdPlan {
    uint16_t fileVersion = 0;
    uint16_t before = 0;
    package::PdDecision decision;
};
/// Reads both versions and decides; an older file without `allowOlder` is refused (bad input).
PdPlan planPdUpdate(Console& console, Session& session, const std::wstring& path, const std::string& name,
                    bool allowOlder, bool allowReinstall);
/// Updates the PD firmware from `path` as `plan` decided, and proves it by the version the
/// device then reports; returns that version.
uint16_t updatePd(Console& console, Session& session, const job::HubRecord& hub, const std::wstring& path,
                  const std::string& name, int32_t gpio, const PdPlan& plan);

}  // namespace Tolvar::cli
