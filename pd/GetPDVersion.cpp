#include <string>

#include "conductor/ConductorState.h"
#include "conductor/ManagedConductor.h"
#include "diag/Trace.h"
#include "pd/NarrowString.h"
#include "pd/PdDevice.h"

namespace Tolvar {

using detail::state;

namespace {

/// Reported when a version read fails: -1 as a signed 16-bit value.
constexpr uint16_t kVersionUnread = 0xFFFF;

bool readVersion(bool bBinFile, hublib::PdHandle pd, const char* path, uint16_t& version) {
    const hublib::HubFunctionTable& fn = state().fn;
    const bool read = bBinFile ? fn.fn_RH_ReadBinVersion(pd, path, &version)
                               : fn.fn_RH_ReadDevVersion(pd, &version);
    if (!read) {
        diag::trace(bBinFile ? "Read Bin File Version Failed!!, return -1 as version"
                             : "Read Dev Version Failed!!, return -1 as version");
        version = kVersionUnread;
    }
    return read;
}

}  // namespace

bool ManagedConductor::GetPDVersion(bool bBinFile, const wchar_t* strFilePath,
                                    uint16_t& version) {
    // Converted whatever bBinFile says; only a file read uses it.
    const char* path = pd::ToNarrowString(strFilePath);
    diag::trace("GetPDVersion hub pid:" + std::to_string(state().dwDevInst));

    uint16_t v = 0;  // stays 0 when the hub or the PD device did not open
    bool read = false;
    const pd::PdHandles device = pd::openPdDevice();
    if (device.pd) read = readVersion(bBinFile, device.pd, path, v);
    version = v;
    pd::closePdDevice(device);
    return read;
}

}  // namespace Tolvar
