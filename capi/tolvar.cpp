/*
 * Exposes the methods of one shared ManagedConductor as plain C functions. An entry point usually
 * wraps its call in action, when nothing is handed back, or in withResult, when the result goes to
 * an out-parameter. Both turn exceptions into a status, so the status says whether the call ran,
 * while the conductor's own answer arrives in ok, code, crc, loaded or found. A host therefore
 * tests the status first and reads the out-parameter only after TOLVAR_OK. The two sink setters
 * call free functions instead, with cSink adapting the C callback.
 */
#include "capi/tolvar.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capi/Guard.h"
#include "conductor/ManagedConductor.h"

using Tolvar::ManagedConductor;
using Tolvar::capi::action;
using Tolvar::capi::guarded;
using Tolvar::capi::requireArray;
using Tolvar::capi::requirePointers;
using Tolvar::capi::withResult;

namespace {

// The class keeps no data of its own, so one instance serves every call.
ManagedConductor conductor;

// Two steps are needed because # does not expand its argument: used directly, it would give the
// text "TOLVAR_VERSION_MAJOR" instead of the number behind it.
#define TOLVAR_TEXT_(x) #x
#define TOLVAR_TEXT(x) TOLVAR_TEXT_(x)
// The pieces are joined by the compiler, so versions 1, 2 and 3 would give "1.2.3". The macros
// must stay bare numbers: a suffix or parentheses would show up in the text.
constexpr const char kVersionText[] = TOLVAR_TEXT(TOLVAR_VERSION_MAJOR) "." TOLVAR_TEXT(
    TOLVAR_VERSION_MINOR) "." TOLVAR_TEXT(TOLVAR_VERSION_PATCH);
#undef TOLVAR_TEXT
#undef TOLVAR_TEXT_

/// Hands each line to a C sink as a NUL-terminated copy. The line may come from the hub
/// library's thread during a PD update, where nothing may be thrown, so a long line that cannot
/// be copied for want of memory is dropped.
Tolvar::LineSink cSink(tolvar_line_sink sink, void* context) {
    // A null callback becomes an empty LineSink, not a lambda that would call through null.
    if (!sink) return {};
    // The callback must not throw: on the short path nothing stands between it and noexcept, which
    // would end the process. The context is kept as a bare pointer, so the host has to keep its
    // target alive while the sink is installed.
    return [sink, context](std::string_view line) noexcept {
        char shortLine[256];
        // Strictly less, to leave room for the NUL: 255 characters fill the buffer exactly, and
        // 256 go to the copy below. Lines that fit need no allocation and so cannot be lost to a
        // lack of memory.
        if (line.size() < sizeof shortLine) {
            // A string_view need not end in a NUL, so its data cannot be given to the C callback
            // directly.
            std::memcpy(shortLine, line.data(), line.size());
            shortLine[line.size()] = '\0';
            sink(context, shortLine, line.size());
            return;
        }
        try {
            const std::string copy(line);
            sink(context, copy.c_str(), copy.size());
        } catch (...) {
        }
    };
}

// An identifier is read up to its first NUL, so it never holds one: an element that still holds
// this marker after SearchDevice was not filled.
const std::wstring kUnfilled(1, L'\0');

// Cuts an identifier to the capacity less one, so that the NUL always fits: one of exactly
// TOLVAR_HW_ID_CAPACITY characters loses its last. Characters of out after the NUL keep their old
// values.
void copyIdentifier(const std::wstring& id, tolvar_hw_id& out) {
    const size_t length = std::min(id.size(), size_t{TOLVAR_HW_ID_CAPACITY - 1});
    std::copy_n(id.data(), length, out);
    out[length] = L'\0';
}

}  // namespace

extern "C" {

// Neither version call goes through guarded, so asking for the version leaves the thread's
// last-error message in place.
uint32_t TOLVAR_CDECL tolvar_version(void) { return TOLVAR_VERSION; }

// The text has static storage: the host must not free it and may keep the pointer.
const char* TOLVAR_CDECL tolvar_version_string(void) { return kVersionText; }

// --- Diagnostics -------------------------------------------------------------------------------

tolvar_status TOLVAR_CDECL tolvar_SetDebugTraceSink(tolvar_line_sink sink, void* context) {
    // Capturing by reference is fine here, since action runs the lambda before it returns; what
    // stays installed is the sink built by cSink, which holds its own copies of both values.
    return action("tolvar_SetDebugTraceSink",
                  [&] { Tolvar::SetDebugTraceSink(cSink(sink, context)); });
}

tolvar_status TOLVAR_CDECL tolvar_SetConsoleSink(tolvar_line_sink sink, void* context) {
    return action("tolvar_SetConsoleSink", [&] { Tolvar::SetConsoleSink(cSink(sink, context)); });
}

// --- Binding ---------------------------------------------------------------------------------------

tolvar_status TOLVAR_CDECL tolvar_LoadRTKLib(int32_t bEnableDbg, int32_t* loaded) {
    // A load that fails without an exception still returns TOLVAR_OK, with 0 in *loaded;
    // tolvar_HubLibraryLoadError gives the reason.
    return withResult("tolvar_LoadRTKLib", loaded, "loaded",
                      [&] { return conductor.LoadRTKLib(bEnableDbg != 0); });
}

tolvar_status TOLVAR_CDECL tolvar_UnloadRTKLib(void) {
    return action("tolvar_UnloadRTKLib", [] { conductor.UnloadRTKLib(); });
}

tolvar_status TOLVAR_CDECL tolvar_Release(void) {
    return action("tolvar_Release", [] { conductor.Release(); });
}

// --- Settings ----------------------------------------------------------------------------------------

tolvar_status TOLVAR_CDECL tolvar_SetControlMethod(int32_t scalarControl) {
    // Passed on as a number, unlike the flag in tolvar_SetIs4ByteFlash, where every nonzero value
    // counts as true.
    return action("tolvar_SetControlMethod", [&] { conductor.SetControlMethod(scalarControl); });
}

tolvar_status TOLVAR_CDECL tolvar_SetIs4ByteFlash(int32_t is4ByteFlash) {
    return action("tolvar_SetIs4ByteFlash", [&] { conductor.SetIs4ByteFlash(is4ByteFlash != 0); });
}

tolvar_status TOLVAR_CDECL tolvar_SetI2CSpeedType(int32_t type) {
    return action("tolvar_SetI2CSpeedType", [&] { conductor.SetI2CSpeedType(type); });
}

tolvar_status TOLVAR_CDECL tolvar_SetGPIOIndex(int32_t index) {
    return action("tolvar_SetGPIOIndex", [&] { conductor.SetGPIOIndex(index); });
}

tolvar_status TOLVAR_CDECL tolvar_SetDeviceId(uint32_t hwInst) {
    return action("tolvar_SetDeviceId", [&] { conductor.SetDeviceId(hwInst); });
}

// --- Hubs --------------------------------------------------------------------------------------------

tolvar_status TOLVAR_CDECL tolvar_SearchDevice(tolvar_hw_id* hwID, size_t hwIDCount,
                                               uint32_t* hwInst, size_t hwInstCount,
                                               int32_t* devCount, int32_t* found) {
    constexpr const char* kName = "tolvar_SearchDevice";
    // Uses guarded directly because withResult handles a single out-parameter and this call has
    // four.
    return guarded(kName, [&]() -> tolvar_status {
        // An array may be null when its count is 0, so a host can ask for only the identifiers,
        // only the instances, or neither. The two single pointers are required in every case.
        if (const tolvar_status s = requireArray(kName, hwID, hwIDCount, "hwID")) return s;
        if (const tolvar_status s = requireArray(kName, hwInst, hwInstCount, "hwInst")) return s;
        if (const tolvar_status s =
                requirePointers(kName, {{devCount, "devCount"}, {found, "found"}})) {
            return s;
        }
        // The search fills copies, handed back only once it has returned: a search that
        // fails on the way leaves every out-parameter as it was.
        std::vector<std::wstring> ids(hwIDCount, kUnfilled);
        // Starts from the host's values, so elements that the search does not touch are copied
        // back unchanged. A null array with count 0 makes an empty vector.
        std::vector<uint32_t> insts(hwInst, hwInst + hwInstCount);
        // The count goes in as well as out, so the host has to set *devCount before the call.
        int32_t count = *devCount;
        const bool listed = conductor.SearchDevice(ids, insts, count);
        for (size_t i = 0; i < ids.size(); ++i) {
            // An element still holding the marker is skipped, which leaves the host's buffer for
            // it as it was. An empty identifier differs from the marker, so it is copied and
            // clears its buffer to an empty string.
            if (ids[i] != kUnfilled) copyIdentifier(ids[i], hwID[i]);
        }
        std::copy(insts.begin(), insts.end(), hwInst);
        *devCount = count;
        *found = listed;
        return TOLVAR_OK;
    });
}

tolvar_status TOLVAR_CDECL tolvar_OpenDevice(uint32_t hwInst, int32_t* code) {
    // TOLVAR_OK here does not mean that the hub opened: what OpenDevice returned is in *code and
    // has to be looked at too.
    return withResult("tolvar_OpenDevice", code, "code",
                      [&] { return conductor.OpenDevice(hwInst); });
}

// --- Variant dispatch -----------------------------------------------------------------------------------

tolvar_status TOLVAR_CDECL tolvar_EnterISP(int32_t* ok) {
    return withResult("tolvar_EnterISP", ok, "ok", [] { return conductor.EnterISP(); });
}

tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue(void) {
    return action("tolvar_SetDefaultValue", [] { conductor.SetDefaultValue(); });
}

tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable(int32_t pinShare, int32_t gpoValue) {
    return action("tolvar_HWWriteProtectionDisable",
                  [&] { conductor.HWWriteProtectionDisable(pinShare, gpoValue); });
}

tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection(int32_t enable, int32_t* ok) {
    // The flag chooses between the two directions, and *ok reports on the one asked for: after a
    // call with enable 0, a 1 is about disabling.
    return withResult("tolvar_SWWriteProtection", ok, "ok",
                      [&] { return conductor.SWWriteProtection(enable != 0); });
}

// --- Flash operations ------------------------------------------------------------------------------------

tolvar_status TOLVAR_CDECL tolvar_BankErase(int32_t bankIndex, int32_t* ok) {
    return withResult("tolvar_BankErase", ok, "ok",
                      [&] { return conductor.BankErase(bankIndex); });
}

tolvar_status TOLVAR_CDECL tolvar_WriteData(int32_t startAddress1, int32_t startAddress2,
                                            int32_t startAddress3, const uint8_t* BufArray,
                                            size_t length, int32_t* ok) {
    constexpr const char* kName = "tolvar_WriteData";
    // Can run outside guarded because requireArray throws nothing and records its own error. It
    // also means that a null BufArray is reported ahead of a null ok.
    if (const tolvar_status s = requireArray(kName, BufArray, length, "BufArray")) return s;
    return withResult(kName, ok, "ok", [&] {
        // The span only refers to the host's buffer, without a copy, so the buffer must stay valid
        // and unchanged until the call returns. Length 0 with a null pointer gives an empty span.
        return conductor.WriteData(startAddress1, startAddress2, startAddress3,
                                   std::span<const uint8_t>(BufArray, length));
    });
}

tolvar_status TOLVAR_CDECL tolvar_SwitchMode(int32_t userMode, uint8_t address, uint8_t flag1,
                                             uint8_t flag2, int32_t* ok) {
    return withResult("tolvar_SwitchMode", ok, "ok",
                      [&] { return conductor.SwitchMode(userMode != 0, address, flag1, flag2); });
}

tolvar_status TOLVAR_CDECL tolvar_ReadCRC(int32_t startAddress1, int32_t startAddress2,
                                          int32_t startAddress3, int32_t endAddress1,
                                          int32_t endAddress2, int32_t endAddress3, int32_t* crc) {
    // The value read goes to *crc and is not judged here; comparing it with an expected one is
    // left to the host.
    return withResult("tolvar_ReadCRC", crc, "crc", [&] {
        return conductor.ReadCRC(startAddress1, startAddress2, startAddress3, endAddress1,
                                 endAddress2, endAddress3);
    });
}

tolvar_status TOLVAR_CDECL tolvar_Reset(void) {
    return action("tolvar_Reset", [] { conductor.Reset(); });
}

tolvar_status TOLVAR_CDECL tolvar_ResetAll(void) {
    return action("tolvar_ResetAll", [] { conductor.ResetAll(); });
}

// --- PD firmware -----------------------------------------------------------------------------------------

tolvar_status TOLVAR_CDECL tolvar_UpdatePD(const wchar_t* str, tolvar_progress_fn progress,
                                           int32_t* code) {
    return withResult("tolvar_UpdatePD", code, "code", [&] {
        // The conductor takes the callback's address as an integer, which drops its type: the
        // compiler can no longer check the signature or calling convention past this point, so
        // progress must really be a tolvar_progress_fn.
        return conductor.UpdatePD(str, reinterpret_cast<intptr_t>(progress));
    });
}

tolvar_status TOLVAR_CDECL tolvar_GetPDVersion(int32_t bBinFile, const wchar_t* strFilePath,
                                               uint16_t* version, int32_t* ok) {
    constexpr const char* kName = "tolvar_GetPDVersion";
    // withResult tests only ok, and the lambda dereferences version, so version has to be tested
    // before.
    if (const tolvar_status s = requirePointers(kName, {{version, "version"}})) return s;
    return withResult(kName, ok, "ok", [&] {
        return conductor.GetPDVersion(bBinFile != 0, strFilePath, *version);
    });
}

// --- The variant sequences themselves ---------------------------------------------------------------------

tolvar_status TOLVAR_CDECL tolvar_EnterISP_RTK1(int32_t* ok) {
    // The sequence is fixed by the function's name here, where tolvar_EnterISP leaves the choice
    // to the conductor. The same holds for the other functions with an _RTK suffix.
    return withResult("tolvar_EnterISP_RTK1", ok, "ok", [] { return conductor.EnterISP_RTK1(); });
}

tolvar_status TOLVAR_CDECL tolvar_EnterISP_RTK2(int32_t* ok) {
    return withResult("tolvar_EnterISP_RTK2", ok, "ok", [] { return conductor.EnterISP_RTK2(); });
}

tolvar_status TOLVAR_CDECL tolvar_EnterISP_RTK3(int32_t* ok) {
    return withResult("tolvar_EnterISP_RTK3", ok, "ok", [] { return conductor.EnterISP_RTK3(); });
}

tolvar_status TOLVAR_CDECL tolvar_EnterISP_RTK4(int32_t* ok) {
    return withResult("tolvar_EnterISP_RTK4", ok, "ok", [] { return conductor.EnterISP_RTK4(); });
}

tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue_RTK1(void) {
    return action("tolvar_SetDefaultValue_RTK1", [] { conductor.SetDefaultValue_RTK1(); });
}

tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue_RTK2(void) {
    return action("tolvar_SetDefaultValue_RTK2", [] { conductor.SetDefaultValue_RTK2(); });
}

tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue_RTK3(void) {
    return action("tolvar_SetDefaultValue_RTK3", [] { conductor.SetDefaultValue_RTK3(); });
}

tolvar_status TOLVAR_CDECL tolvar_SetDefaultValue_RTK4(void) {
    return action("tolvar_SetDefaultValue_RTK4", [] { conductor.SetDefaultValue_RTK4(); });
}

tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable_RTK1(void) {
    // This variant takes no pin or register values, unlike the three that follow, so a host that
    // picks a variant itself cannot call all four alike.
    return action("tolvar_HWWriteProtectionDisable_RTK1",
                  [] { conductor.HWWriteProtectionDisable_RTK1(); });
}

tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable_RTK2(int32_t pinShare,
                                                                int32_t gpoValue) {
    return action("tolvar_HWWriteProtectionDisable_RTK2",
                  [&] { conductor.HWWriteProtectionDisable_RTK2(pinShare, gpoValue); });
}

tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable_RTK3(int32_t pinShare,
                                                                int32_t gpoValue) {
    return action("tolvar_HWWriteProtectionDisable_RTK3",
                  [&] { conductor.HWWriteProtectionDisable_RTK3(pinShare, gpoValue); });
}

tolvar_status TOLVAR_CDECL tolvar_HWWriteProtectionDisable_RTK4(int32_t pinShare,
                                                                int32_t gpoValue) {
    return action("tolvar_HWWriteProtectionDisable_RTK4",
                  [&] { conductor.HWWriteProtectionDisable_RTK4(pinShare, gpoValue); });
}

tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection_RTK1(int32_t enable, int32_t* ok) {
    return withResult("tolvar_SWWriteProtection_RTK1", ok, "ok",
                      [&] { return conductor.SWWriteProtection_RTK1(enable != 0); });
}

tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection_RTK2(int32_t enable, int32_t* ok) {
    return withResult("tolvar_SWWriteProtection_RTK2", ok, "ok",
                      [&] { return conductor.SWWriteProtection_RTK2(enable != 0); });
}

tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection_RTK3(int32_t enable, int32_t* ok) {
    return withResult("tolvar_SWWriteProtection_RTK3", ok, "ok",
                      [&] { return conductor.SWWriteProtection_RTK3(enable != 0); });
}

tolvar_status TOLVAR_CDECL tolvar_SWWriteProtection_RTK4(int32_t enable, int32_t is4Byte,
                                                         int32_t* ok) {
    return withResult("tolvar_SWWriteProtection_RTK4", ok, "ok", [&] {
        // Only this variant is told the addressing width as an argument of the call. Both flags
        // are compared with 0, so a value such as 2 counts as true.
        return conductor.SWWriteProtection_RTK4(enable != 0, is4Byte != 0);
    });
}

}  // extern "C"
