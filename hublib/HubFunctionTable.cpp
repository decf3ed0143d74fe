/*
 * Fills a table of function pointers from a loaded hub library by export name, then tells whether
 * the table can be used. Resolving does not stop at an entry that stays null, so the check is a
 * separate step: complete() gives the yes or no, and missingExport() gives a name for the error
 * message. The same sixteen entries appear in all three methods, so a new export has to be added
 * to each.
 */
#include "hublib/HubFunctionTable.h"

#include <utility>

#include "platform/DynamicLibrary.h"

namespace Tolvar::hublib {

namespace {

// Entry is deduced from the table's field, so the cast takes its signature from there; nothing
// checks that signature against the library's real function.
template <typename Entry>
void resolve(void* library, Entry& entry, const char* exportName) {
    entry = reinterpret_cast<Entry>(platform::resolveSymbol(library, exportName));
}

}  // namespace

void HubFunctionTable::resolveFrom(void* library) {
    resolve(library, fn_RH_CloseDev, "RH_CloseDev");
    resolve(library, fn_RH_OpenHub, "RH_OpenHub");
    resolve(library, fn_RH_ListAllHubDev, "RH_ListAllHubDev");
    resolve(library, fn_RH_FreeDevList, "RH_FreeDevList");
    // The field name lacks the 2 of the export; missingExport() reports the export's name,
    // RH_ConfigLog2.
    resolve(library, fn_RH_ConfigLog, "RH_ConfigLog2");
    resolve(library, fn_RH_I2CConfig, "RH_I2CConfig");
    resolve(library, fn_RH_I2CWrite, "RH_I2CWrite");
    resolve(library, fn_RH_I2CRead, "RH_I2CRead");
    resolve(library, fn_RH_UpdateDev, "RH_UpdateDev");
    resolve(library, fn_RH_ReadDevVersion, "RH_ReadDevVersion");
    resolve(library, fn_RH_ReadBinVersion, "RH_ReadBinVersion");
    resolve(library, fn_RH_InitLib, "RH_InitLib");
    resolve(library, fn_RH_UnInitLib, "RH_UnInitLib");
    resolve(library, fn_RH_OpenPDByHub, "RH_OpenPDByHub");
    resolve(library, fn_RH_SetGPIO, "RH_SetGPIO");
    resolve(library, fn_RH_ChangeMCUClk, "RH_ChangeMCUClk");
}

// Returns the first null entry in the order of this list, not of resolveFrom(): with
// RH_OpenPDByHub and RH_SetGPIO both null, it names RH_SetGPIO. The names are string literals, so
// the caller frees nothing.
const char* HubFunctionTable::missingExport() const {
    const std::pair<const void*, const char*> entries[] = {
        {reinterpret_cast<const void*>(fn_RH_CloseDev), "RH_CloseDev"},
        {reinterpret_cast<const void*>(fn_RH_OpenHub), "RH_OpenHub"},
        {reinterpret_cast<const void*>(fn_RH_ListAllHubDev), "RH_ListAllHubDev"},
        {reinterpret_cast<const void*>(fn_RH_FreeDevList), "RH_FreeDevList"},
        {reinterpret_cast<const void*>(fn_RH_ConfigLog), "RH_ConfigLog2"},
        {reinterpret_cast<const void*>(fn_RH_I2CConfig), "RH_I2CConfig"},
        {reinterpret_cast<const void*>(fn_RH_I2CWrite), "RH_I2CWrite"},
        {reinterpret_cast<const void*>(fn_RH_I2CRead), "RH_I2CRead"},
        {reinterpret_cast<const void*>(fn_RH_UpdateDev), "RH_UpdateDev"},
        {reinterpret_cast<const void*>(fn_RH_ReadDevVersion), "RH_ReadDevVersion"},
        {reinterpret_cast<const void*>(fn_RH_ReadBinVersion), "RH_ReadBinVersion"},
        {reinterpret_cast<const void*>(fn_RH_InitLib), "RH_InitLib"},
        {reinterpret_cast<const void*>(fn_RH_UnInitLib), "RH_UnInitLib"},
        {reinterpret_cast<const void*>(fn_RH_SetGPIO), "RH_SetGPIO"},
        {reinterpret_cast<const void*>(fn_RH_ChangeMCUClk), "RH_ChangeMCUClk"},
        {reinterpret_cast<const void*>(fn_RH_OpenPDByHub), "RH_OpenPDByHub"},
    };
    for (const auto& [entry, name] : entries) {
        if (!entry) return name;
    }
    // An empty string, not null, means that no entry is missing.
    return "";
}

bool HubFunctionTable::complete() const {
    return fn_RH_CloseDev && fn_RH_OpenHub && fn_RH_ListAllHubDev && fn_RH_FreeDevList &&
           fn_RH_ConfigLog && fn_RH_I2CWrite && fn_RH_I2CConfig && fn_RH_I2CRead &&
           fn_RH_UpdateDev && fn_RH_ReadDevVersion && fn_RH_ReadBinVersion && fn_RH_InitLib &&
           fn_RH_UnInitLib && fn_RH_SetGPIO && fn_RH_ChangeMCUClk && fn_RH_OpenPDByHub;
}

}  // namespace Tolvar::hublib
