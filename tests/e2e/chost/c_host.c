/* A C99 host of libtolvar: only the C interface, none of the C++ class. Needs no hub library:
 * it checks the version, the statuses, a sink with its context and what the operations do
 * while the hub library is not bound. */

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "capi/tolvar.h"

static int failures = 0;

#define CHECK(condition)                                                        \
    do {                                                                        \
        if (!(condition)) {                                                     \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                         \
        }                                                                       \
    } while (0)

struct received {
    int count;
    char last[128];
    int terminated;
};

static void TOLVAR_CDECL keep_line(void* context, const char* utf8Line, size_t length) {
    struct received* r = (struct received*)context;
    ++r->count;
    r->terminated = utf8Line[length] == '\0';
    if (length < sizeof r->last) {
        memcpy(r->last, utf8Line, length);
        r->last[length] = '\0';
    }
}

static void TOLVAR_CDECL ignore_progress(int32_t nProgress) { (void)nProgress; }

int main(void) {
    struct received trace = {0, "", 0};
    tolvar_hw_id ids[2];
    uint32_t insts[2] = {7, 7};
    int32_t devCount = -1, found = -1, ok = -1;
    uint16_t version = 0x4242;
    const tolvar_progress_fn progress = ignore_progress;
    (void)progress;

    CHECK(tolvar_version() == TOLVAR_VERSION);
    CHECK(strcmp(tolvar_version_string(), TOLVAR_EXPECTED_VERSION) == 0);

    CHECK(tolvar_OpenDevice(1, NULL) == TOLVAR_E_NULL_ARGUMENT);
    CHECK(strcmp(tolvar_last_error(), "tolvar_OpenDevice: code is null") == 0);

    CHECK(tolvar_SetDebugTraceSink(keep_line, &trace) == TOLVAR_OK);
    CHECK(strcmp(tolvar_last_error(), "") == 0);
    CHECK(tolvar_SetControlMethod(4) == TOLVAR_OK);
    CHECK(trace.count == 1 && trace.terminated);
    CHECK(strcmp(trace.last, "SetControlMethod 4") == 0);

    /* Unbound: nothing is listed and the caller's arrays keep what they hold. */
    wcscpy(ids[0], L"mine");
    wcscpy(ids[1], L"mine too");
    CHECK(tolvar_SearchDevice(ids, 2, insts, 2, &devCount, &found) == TOLVAR_OK);
    CHECK(found == 0 && devCount == -1);
    CHECK(wcscmp(ids[0], L"mine") == 0 && wcscmp(ids[1], L"mine too") == 0);
    CHECK(insts[0] == 7 && insts[1] == 7);

    CHECK(tolvar_GetPDVersion(0, NULL, &version, &ok) == TOLVAR_OK);
    CHECK(ok == 0 && version == 0);
    CHECK(tolvar_SetDebugTraceSink(NULL, NULL) == TOLVAR_OK);

    return failures ? 1 : 0;
}
