/* A C99 host that flashes and verifies an image on the simulator through tolvar_flash and
 * tolvar_verify, follows their events and reads their reports. */

#include <stdio.h>
#include <string.h>

#include "capi/tolvar.h"

static int failures = 0;

#define CHECK(condition)                                                            \
    do {                                                                            \
        if (!(condition)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                             \
        }                                                                           \
    } while (0)

struct seen {
    int proven;
    int phases;
    uint64_t last_done;
    uint64_t stop_after; /* ask to stop once this many bytes are done; 0: never */
};

static int32_t TOLVAR_CDECL follow(void* context, const tolvar_event* event) {
    struct seen* s = (struct seen*)context;
    CHECK(event->struct_size == sizeof *event);
    if (event->kind == TOLVAR_EVENT_BANK_PROVEN) ++s->proven;
    if (event->kind == TOLVAR_EVENT_PHASE) ++s->phases;
    if (event->kind == TOLVAR_EVENT_PROGRESS) s->last_done = event->done;
    return s->stop_after != 0 && s->last_done >= s->stop_after;
}

static uint8_t image[0x18000];

static void write_text(const char* path, const char* text) {
    FILE* f = fopen(path, "wb");
    fputs(text, f);
    fclose(f);
}

/* An Intel HEX file with data in banks 2 and 5, loaded, flashed and verified: the banks between
 * are left alone. The same file with a bad checksum is refused, naming its line. */
static int image_file_jobs(void) {
    static const char* hex = ":020000040002F8\n:10000000000102030405060708090A0B0C0D0E0F78\n"
                             ":020000040005F5\n:10001000101112131415161718191A1B1C1D1E1F68\n:00000001FF\n";
    const tolvar_image* loaded = NULL;
    tolvar_flash_request request;
    tolvar_flash_report report;
    tolvar_bank_report banks[4];
    const int before = failures;

    write_text("c-host.hex", hex);
    CHECK(tolvar_load_image("c-host.hex", NULL, 0, 0x100000, &loaded) == TOLVAR_OK && loaded != NULL);
    if (!loaded) return failures - before;
    CHECK(strcmp(loaded->format, "ihex") == 0 && loaded->segment_count == 2 && loaded->size == 32);
    CHECK(loaded->segments[0].address == 0x20000 && loaded->segments[1].address == 0x50010);
    CHECK(loaded->segments[1].data[0] == 0x10 && loaded->entry == -1);

    tolvar_flash_request_init(&request);
    request.segments = loaded->segments;
    request.segment_count = loaded->segment_count;
    request.image_name = "c-host.hex";
    request.variant = 1;
    request.flash_size = 0x100000;
    CHECK(tolvar_flash_report_init(&report, banks, 4) == TOLVAR_OK);
    CHECK(tolvar_flash(&request, NULL, NULL, &report) == TOLVAR_OK);
    CHECK(report.outcome == TOLVAR_OUTCOME_OK);
    CHECK(report.bank_count == 2 && banks[0].bank == 2 && banks[1].bank == 5);
    CHECK(tolvar_verify(&request, NULL, NULL, &report) == TOLVAR_OK && report.outcome == TOLVAR_OUTCOME_OK);
    tolvar_free_image(loaded);
    tolvar_free_image(NULL);

    write_text("c-host-bad.hex", ":020000040002F8\n:10000000000102030405060708090A0B0C0D0E0F79\n:00000001FF\n");
    loaded = (const tolvar_image*)&before; /* not left as it was */
    CHECK(tolvar_load_image("c-host-bad.hex", "auto", 0, 0, &loaded) == TOLVAR_E_INVALID_ARGUMENT);
    CHECK(strstr(tolvar_last_error(), "c-host-bad.hex line 2: its checksum is 0x79") == tolvar_last_error());
    CHECK(loaded == NULL);
    CHECK(tolvar_load_image("c-host.hex", "hex", 0, 0, &loaded) == TOLVAR_E_INVALID_ARGUMENT);
    CHECK(tolvar_load_image("c-host.hex", NULL, 0, 0, NULL) == TOLVAR_E_NULL_ARGUMENT);
    /* Read as raw, the file's text is the image. */
    CHECK(tolvar_load_image("c-host.hex", "raw", 0x10000, 0, &loaded) == TOLVAR_OK);
    CHECK(loaded->segment_count == 1 && loaded->segments[0].address == 0x10000 && loaded->segments[0].data[0] == ':');
    tolvar_free_image(loaded);
    return failures - before;
}

int main(void) {
    tolvar_flash_request request;
    tolvar_flash_report report;
    tolvar_bank_report banks[3];
    struct wide_bank {
        tolvar_bank_report bank;
        uint64_t later[2];
    } wide[3];
    struct seen seen;
    int32_t loaded = 0;
    size_t i;

    for (i = 0; i < sizeof image; ++i) image[i] = (uint8_t)(i * 7 + (i >> 8));
    /* Bound by the host, the hub library stays bound from one job to the next. */
    CHECK(tolvar_LoadRTKLib(0, &loaded) == TOLVAR_OK && loaded == 1);

    CHECK(tolvar_flash_request_init(&request) == TOLVAR_OK);
    CHECK(request.struct_size == sizeof request);
    CHECK(request.pin_share == -1 && request.mode_mark == -1 && request.device_kind == TOLVAR_DEVICE_DEFAULT);
    request.image = image;
    request.image_size = sizeof image;
    request.image_name = "c-host.bin";
    request.variant = 1;
    request.flash_size = 0x100000;
    request.mode_mark = 0xF0000;

    memset(banks, 0x5A, sizeof banks);
    /* Room for fewer than the job's banks: the rest is never written. */
    CHECK(tolvar_flash_report_init(&report, banks, 1) == TOLVAR_OK);
    CHECK(report.struct_size == sizeof report && report.bank_size == sizeof banks[0]);
    CHECK(report.outcome == -1 && report.bank == -1 && strcmp(report.message, "") == 0);
    memset(&seen, 0, sizeof seen);
    CHECK(tolvar_flash(&request, follow, &seen, &report) == TOLVAR_OK);
    CHECK(report.outcome == TOLVAR_OUTCOME_OK);
    CHECK(strcmp(report.outcome_name, "ok") == 0 && strcmp(report.message, "") == 0);
    CHECK(report.bank_count == 2 && report.bank == -1 && report.step_code == TOLVAR_STEP_NONE);
    CHECK(banks[0].bank == 0 && banks[0].proven == 1 && banks[0].attempts == 1 && banks[0].pages_written == 256);
    CHECK(banks[0].check_count >= 1 && banks[0].checks[0].expected == banks[0].checks[0].read);
    CHECK(banks[1].bank == 0x5A5A5A5Au); /* past the capacity: untouched */
    CHECK(report.mode_mark_proven == 1 && report.reset_requested == 1);
    CHECK(report.hub_instance == 101);
    CHECK(seen.proven == 2 && seen.phases > 4 && seen.last_done == sizeof image);

    /* Bank reports of a newer, larger layout: written at the host's stride, the fields this
     * library does not know set to 0, nothing past the job's banks. */
    memset(wide, 0x5A, sizeof wide);
    CHECK(tolvar_flash_report_init_sized(&report, sizeof report, &wide[0].bank, 3, sizeof wide[0]) == TOLVAR_OK);
    memset(&seen, 0, sizeof seen);
    CHECK(tolvar_verify(&request, follow, &seen, &report) == TOLVAR_OK);
    CHECK(report.outcome == TOLVAR_OUTCOME_OK && seen.proven == 2 && report.bank_count == 2);
    CHECK(wide[0].bank.bank == 0 && wide[1].bank.bank == 1 && wide[1].bank.proven == 1);
    CHECK(wide[0].later[0] == 0 && wide[1].later[1] == 0);
    CHECK(wide[2].bank.bank == 0x5A5A5A5Au);

    CHECK(tolvar_flash_report_init(&report, banks, 3) == TOLVAR_OK);

    /* A flash that does not hold the image: the report names the bank. */
    image[0x12345] ^= 0x01;
    CHECK(tolvar_verify(&request, NULL, NULL, &report) == TOLVAR_OK);
    CHECK(report.outcome == TOLVAR_OUTCOME_DEVICE_FAULT && report.bank == 1);
    CHECK(strcmp(report.step, "verify") == 0 && report.step_code == TOLVAR_STEP_VERIFY);
    CHECK(strstr(report.message, "1 of 2 bank(s) do not hold the image (first: bank 1") == report.message);
    CHECK(banks[0].proven == 1 && banks[1].proven == 0);

    /* The event callback asks to stop: the job ends between two pages. */
    request.mode_mark = -1;
    memset(&seen, 0, sizeof seen);
    seen.stop_after = 0x1000;
    CHECK(tolvar_flash(&request, follow, &seen, &report) == TOLVAR_OK);
    CHECK(report.outcome == TOLVAR_OUTCOME_INTERRUPTED && report.bank == 0);
    CHECK(strstr(report.message, "interrupted while writing bank 0") == report.message);
    CHECK(report.reset_requested == 0);

    /* Bad input touches nothing and says why. */
    request.variant = 7;
    CHECK(tolvar_flash(&request, NULL, NULL, &report) == TOLVAR_OK);
    CHECK(report.outcome == TOLVAR_OUTCOME_BAD_INPUT && strstr(report.message, "variant 7 is not a chip variant") != NULL);
    CHECK(tolvar_flash(NULL, NULL, NULL, &report) == TOLVAR_E_NULL_ARGUMENT);
    CHECK(strcmp(tolvar_status_name(TOLVAR_E_NULL_ARGUMENT), "null-argument") == 0);

    CHECK(image_file_jobs() == 0);

    CHECK(tolvar_Release() == TOLVAR_OK);
    if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
    return failures != 0;
}
