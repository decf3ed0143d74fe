/* The C interface of the installed libtolvar, found with pkg-config and included as
 * <tolvar/capi/tolvar.h>, on the installed simulator: erases bank 1 and proves it blank by the
 * chip's CRC (0xDE). */

#include <stdio.h>
#include <string.h>

#include <tolvar/capi/tolvar.h>

/* Counts failed checks instead of stopping at the first; the exit code is derived from it at the
   end. */
static int failures = 0;

/* The condition is evaluated exactly once, so the library calls inside it really run once each.
   The do/while wrapper makes the macro a single statement that takes a semicolon. */
#define CHECK(condition)                                                                \
    do {                                                                                \
        if (!(condition)) {                                                             \
            fprintf(stderr, "pkgconfig_host: failed: %s (%s)\n", #condition,            \
                    tolvar_last_error());                                               \
            ++failures;                                                                 \
        }                                                                               \
    } while (0)

/* Discards each console line. The calling convention has to match the one the library uses for its
   callback. */
static void TOLVAR_CDECL quiet(void* context, const char* utf8Line, size_t length) {
    (void)context;
    (void)utf8Line;
    (void)length;
}

int main(void) {
    tolvar_hw_id ids[4];
    uint32_t insts[4] = {0, 0, 0, 0};
    /* code starts at -1 because 0 is the value that OpenDevice must deliver: an untouched variable
       would not pass the check. */
    int32_t loaded = 0, devCount = 0, found = 0, code = -1, ok = 0, crc = 0;

    CHECK(tolvar_version() == TOLVAR_VERSION);
    CHECK(strcmp(tolvar_version_string(), TOLVAR_VERSION_TEXT) == 0);
    CHECK(tolvar_SetConsoleSink(quiet, NULL) == TOLVAR_OK);
    CHECK(tolvar_LoadRTKLib(0, &loaded) == TOLVAR_OK);
    /* Stops here rather than counting on, as the later steps all need the hub library. */
    if (!loaded) {
        fprintf(stderr, "pkgconfig_host: no hub library: %s\n", tolvar_HubLibraryLoadError());
        return 1;
    }
    CHECK(tolvar_SearchDevice(ids, 4, insts, 4, &devCount, &found) == TOLVAR_OK && found);
    CHECK(tolvar_SetControlMethod(1) == TOLVAR_OK);
    CHECK(tolvar_OpenDevice(insts[0], &code) == TOLVAR_OK && code == 0);
    CHECK(tolvar_EnterISP(&ok) == TOLVAR_OK && ok);
    CHECK(tolvar_SetDefaultValue() == TOLVAR_OK);
    CHECK(tolvar_HWWriteProtectionDisable(0, 0) == TOLVAR_OK);
    CHECK(tolvar_SWWriteProtection(0, &ok) == TOLVAR_OK && ok);
    CHECK(tolvar_BankErase(1, &ok) == TOLVAR_OK && ok);
    /* The six bytes are two addresses, high byte first: 0x010000 to 0x01FFFF, the 65536 bytes of
       bank 1. */
    CHECK(tolvar_ReadCRC(0x01, 0x00, 0x00, 0x01, 0xFF, 0xFF, &crc) == TOLVAR_OK && crc == 0xDE);
    CHECK(tolvar_Release() == TOLVAR_OK);
    if (failures == 0) {
        printf("pkgconfig_host: bank 1 proven blank, version %s\n", tolvar_version_string());
    }
    return failures ? 1 : 0;
}
