// A minimal real RhHubAPI.dll for the tests of the real loader. Every export succeeds and
// appends its name to a journal that the test reads through FAKEHUB_Journal.

#include <cstdint>
#include <string>

#if defined(_WIN32)
// C linkage keeps the names unmangled, so that a loader can look them up by their plain text.
#define FAKEHUB_EXPORT extern "C" __declspec(dllexport)
#else
// Keeps the symbols exported even when the build hides symbols by default.
#define FAKEHUB_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {
// Grows for as long as the library stays loaded; nothing here clears it.
std::string journal;
// Separates names by one space, with none in front: "RH_InitLib RH_OpenHub".
void note(const char* name) {
    if (!journal.empty()) journal += ' ';
    journal += name;
}
// Only its address matters, as a handle that is not null.
char hub;
}  // namespace

// The pointer holds only until the next export appends to the journal. This call leaves no entry
// itself.
FAKEHUB_EXPORT const char* FAKEHUB_Journal() { return journal.c_str(); }

FAKEHUB_EXPORT uint8_t RH_InitLib() { note("RH_InitLib"); return 1; }
FAKEHUB_EXPORT uint8_t RH_UnInitLib() { note("RH_UnInitLib"); return 1; }
FAKEHUB_EXPORT uint8_t RH_ConfigLog2(uint8_t, int32_t) { note("RH_ConfigLog2"); return 1; }
// Reports success with an empty list: a null pointer and a count of 0.
FAKEHUB_EXPORT uint8_t RH_ListAllHubDev(void** list, uint32_t* count) {
    note("RH_ListAllHubDev");
    *list = nullptr;
    *count = 0;
    return 1;
}
FAKEHUB_EXPORT void RH_FreeDevList(void*) { note("RH_FreeDevList"); }
FAKEHUB_EXPORT void* RH_OpenHub(uint32_t) { note("RH_OpenHub"); return &hub; }
FAKEHUB_EXPORT void RH_CloseDev(void*) { note("RH_CloseDev"); }
#if !defined(FAKEHUB_WITHOUT_CHANGE_MCU_CLK)
// Success is 0 for the exports returning uint32_t, but 1 for those returning uint8_t.
FAKEHUB_EXPORT uint32_t RH_ChangeMCUClk(uint8_t) { note("RH_ChangeMCUClk"); return 0; }
#endif
FAKEHUB_EXPORT uint32_t RH_I2CConfig(void*, uint8_t, uint8_t, uint8_t) {
    note("RH_I2CConfig");
    return 0;
}
FAKEHUB_EXPORT uint32_t RH_I2CWrite(void*, uint32_t, uint8_t*, uint16_t) {
    note("RH_I2CWrite");
    return 0;
}
// Sets just the first byte, whatever length is asked for.
FAKEHUB_EXPORT uint32_t RH_I2CRead(void*, uint32_t, uint8_t* data, uint16_t) {
    note("RH_I2CRead");
    *data = 0;
    return 0;
}
FAKEHUB_EXPORT void* RH_OpenPDByHub(void*, uint8_t) { note("RH_OpenPDByHub"); return &hub; }
FAKEHUB_EXPORT uint8_t RH_SetGPIO(void*, int32_t, uint8_t, uint8_t) {
    note("RH_SetGPIO");
    return 1;
}
FAKEHUB_EXPORT uint8_t RH_UpdateDev(void*, const char*, void (*)(int32_t)) {
    note("RH_UpdateDev");
    return 1;
}
FAKEHUB_EXPORT uint8_t RH_ReadDevVersion(void*, uint16_t* version) {
    note("RH_ReadDevVersion");
    *version = 1;
    return 1;
}
FAKEHUB_EXPORT uint8_t RH_ReadBinVersion(void*, const char*, uint16_t* version) {
    note("RH_ReadBinVersion");
    *version = 1;
    return 1;
}
