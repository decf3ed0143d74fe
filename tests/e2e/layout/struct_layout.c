/* Prints the layout of the C interface's structs as this compiler lays them out, for the tests
 * of hosts that declare them again in another language (the Python and .NET packages): one line
 * per field, "struct field offset size", after a line "struct - 0 sizeof" for the struct. */

#include <stddef.h>
#include <stdio.h>

#include "capi/tolvar.h"

/* The "- 0" stands in the field and offset columns, so that struct lines and field lines both have
   four words and can be split the same way. The cast is needed because %u takes an unsigned int,
   while sizeof gives a size_t, which is wider on 64-bit platforms. */
#define STRUCT(type) printf("%s - 0 %u\n", #type, (unsigned)sizeof(type))
/* The null pointer is never followed: sizeof does not evaluate its operand and only uses the type
   of the field. Padding shows as a gap between lines: a field at offset 0 with size 4, followed by
   one at offset 8, has four bytes of padding after it. */
#define FIELD(type, field)                                                  \
    printf("%s %s %u %u\n", #type, #field, (unsigned)offsetof(type, field), \
           (unsigned)sizeof(((type*)0)->field))

/* The field lists are kept by hand. Renaming or removing a field in the header stops this program
   from compiling, but a field added there compiles without a line here, and may not even change
   the sizeof when it fits into padding. Add its FIELD line together with the field. */
int main(void) {
    STRUCT(tolvar_flash_request);
    FIELD(tolvar_flash_request, struct_size);
    FIELD(tolvar_flash_request, image);
    FIELD(tolvar_flash_request, image_size);
    FIELD(tolvar_flash_request, image_name);
    FIELD(tolvar_flash_request, offset);
    FIELD(tolvar_flash_request, variant);
    FIELD(tolvar_flash_request, four_byte);
    FIELD(tolvar_flash_request, flash_size);
    FIELD(tolvar_flash_request, pin_share);
    FIELD(tolvar_flash_request, gpo_value);
    FIELD(tolvar_flash_request, speed);
    FIELD(tolvar_flash_request, device_kind);
    FIELD(tolvar_flash_request, device_instance);
    FIELD(tolvar_flash_request, device_text);
    FIELD(tolvar_flash_request, mode_mark);
    FIELD(tolvar_flash_request, protect);
    FIELD(tolvar_flash_request, thorough);
    FIELD(tolvar_flash_request, skip_matching);
    FIELD(tolvar_flash_request, attempts);
    FIELD(tolvar_flash_request, wait_lock_seconds);
    FIELD(tolvar_flash_request, segments);
    FIELD(tolvar_flash_request, segment_count);

    STRUCT(tolvar_image_segment);
    FIELD(tolvar_image_segment, address);
    FIELD(tolvar_image_segment, data);
    FIELD(tolvar_image_segment, size);

    /* This name is also the beginning of tolvar_image_segment, so a reader of the output has to
       compare the whole first word of a line, not a prefix. */
    STRUCT(tolvar_image);
    FIELD(tolvar_image, format);
    FIELD(tolvar_image, segments);
    FIELD(tolvar_image, segment_count);
    FIELD(tolvar_image, size);
    FIELD(tolvar_image, entry);

    STRUCT(tolvar_event);
    FIELD(tolvar_event, struct_size);
    FIELD(tolvar_event, kind);
    FIELD(tolvar_event, kind_name);
    FIELD(tolvar_event, phase_name);
    FIELD(tolvar_event, bank);
    FIELD(tolvar_event, done);
    FIELD(tolvar_event, total);
    FIELD(tolvar_event, text);

    STRUCT(tolvar_check);
    FIELD(tolvar_check, first);
    FIELD(tolvar_check, last);
    FIELD(tolvar_check, expected);
    FIELD(tolvar_check, read);
    FIELD(tolvar_check, splits_pages);

    /* Fields such as bank, first, last and attempts occur in more than one struct, which is why
       each line repeats the struct's name: the field name alone would not identify it. */
    STRUCT(tolvar_bank_report);
    FIELD(tolvar_bank_report, bank);
    FIELD(tolvar_bank_report, first);
    FIELD(tolvar_bank_report, last);
    FIELD(tolvar_bank_report, pages_written);
    FIELD(tolvar_bank_report, pages_skipped);
    FIELD(tolvar_bank_report, attempts);
    FIELD(tolvar_bank_report, proven);
    FIELD(tolvar_bank_report, matched);
    FIELD(tolvar_bank_report, proven_at_end);
    FIELD(tolvar_bank_report, page_checks);
    FIELD(tolvar_bank_report, check_count);
    FIELD(tolvar_bank_report, checks);
    FIELD(tolvar_bank_report, seconds);

    STRUCT(tolvar_flash_report);
    FIELD(tolvar_flash_report, struct_size);
    FIELD(tolvar_flash_report, bank_size);
    FIELD(tolvar_flash_report, banks);
    FIELD(tolvar_flash_report, banks_capacity);
    FIELD(tolvar_flash_report, bank_count);
    FIELD(tolvar_flash_report, outcome);
    FIELD(tolvar_flash_report, outcome_name);
    FIELD(tolvar_flash_report, step);
    FIELD(tolvar_flash_report, step_code);
    FIELD(tolvar_flash_report, bank);
    FIELD(tolvar_flash_report, message);
    FIELD(tolvar_flash_report, hub_instance);
    FIELD(tolvar_flash_report, thorough);
    FIELD(tolvar_flash_report, escalated);
    FIELD(tolvar_flash_report, mode_mark_proven);
    FIELD(tolvar_flash_report, protection_requested);
    FIELD(tolvar_flash_report, protection_confirmed);
    FIELD(tolvar_flash_report, reset_requested);
    FIELD(tolvar_flash_report, reset_confirmed);
    FIELD(tolvar_flash_report, results_trusted);
    FIELD(tolvar_flash_report, lean_writes);
    FIELD(tolvar_flash_report, accesses_failed);
    FIELD(tolvar_flash_report, hub_calls);
    FIELD(tolvar_flash_report, seconds);
    FIELD(tolvar_flash_report, written);
    FIELD(tolvar_flash_report, left_alone);
    FIELD(tolvar_flash_report, erases_left_out);
    FIELD(tolvar_flash_report, proof);
    /* The exit code is 0 whatever the layout is; comparing the numbers is left to the reader of
       the output. */
    return 0;
}
