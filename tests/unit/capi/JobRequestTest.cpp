/*
 * Checks how tolvar_flash and tolvar_verify take their request and report structs. The fixture
 * prepares both with the init functions, and each test then spoils a field or a size and looks at
 * the status, the last-error text and the report. A refused argument shows in the returned status,
 * whereas a job that was taken but has bad input returns TOLVAR_OK and tells so in report.outcome.
 * Structs larger or smaller than the library's own stand for hosts built with another header. A
 * last test covers the status names.
 */
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capi/tolvar.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::IsEmpty;

// The request of the first version that carried its size ends at its last field, without the
// padding a compiler may add after it.
constexpr uint32_t kFirstRequestSize =
    offsetof(tolvar_flash_request, wait_lock_seconds) + sizeof(uint32_t);

const uint8_t kImage[16] = {1, 2, 3};

class JobArgumentTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        // The init functions must run before the fields are set, since they fill in struct_size
        // and the defaults, such as -1 for pin_share and mode_mark. Assertions stop the set-up
        // here because a half-prepared struct would make each later refusal ambiguous.
        ASSERT_EQ(tolvar_flash_request_init(&request), TOLVAR_OK);
        request.image = kImage;
        request.image_size = sizeof kImage;
        request.variant = 1;
        ASSERT_EQ(tolvar_flash_report_init(&report, banks, 2), TOLVAR_OK);
    }

    tolvar_flash_request request{};
    // The report refers to this array by pointer, so the two live side by side in the fixture for
    // the whole test.
    tolvar_bank_report banks[2]{};
    tolvar_flash_report report{};
};

// --- Fields that stand for a choice, and texts a choice needs ------------------------------------

struct ChoiceCase {
    const char* name;
    // Applied to the request the fixture prepared, so that the choice it changes is the one reason
    // for a refusal.
    std::function<void(tolvar_flash_request&)> set;
    std::string message;  // after "tolvar_flash: " or "tolvar_verify: "
};
TOLVAR_PRINTS_CASE_NAME(ChoiceCase)

const char kNeedsId[] = "TOLVAR_DEVICE_ID needs the text to look for in the hubs' identifiers";

// The values sit just outside the accepted ranges where there is a range: -2 is one below the -1
// that means none, 0x10000 is 65535 + 1, and speed 256 is 255 + 1. A size of kFirstRequestSize - 4
// would cut off wait_lock_seconds, the last field of the smallest whole request. A size may exceed
// the library's own, as a later test shows, but 0xDEADBEEF, printed as 3735928559, is refused.
std::vector<ChoiceCase> choiceCases() {
    return {
        {"device_kind_below", [](auto& r) { r.device_kind = -1; },
         "request->device_kind -1 is not a TOLVAR_DEVICE_* kind (0 to 3)"},
        {"device_kind_beyond", [](auto& r) { r.device_kind = 77; },
         "request->device_kind 77 is not a TOLVAR_DEVICE_* kind (0 to 3)"},
        {"device_text_null_for_id", [](auto& r) { r.device_kind = TOLVAR_DEVICE_ID; },
         std::string("request->device_text is null; ") + kNeedsId},
        {"device_text_empty_for_id",
         [](auto& r) {
             // An empty text is refused like a null one, but with its own wording, so the host can
             // tell which of the two it passed.
             r.device_kind = TOLVAR_DEVICE_ID;
             r.device_text = "";
         },
         std::string("request->device_text is empty; ") + kNeedsId},
        {"device_text_null_for_path", [](auto& r) { r.device_kind = TOLVAR_DEVICE_PATH; },
         "request->device_text is null; TOLVAR_DEVICE_PATH needs the text to look for in the hubs' "
         "paths"},
        {"pin_share_below_none", [](auto& r) { r.pin_share = -2; },
         "request->pin_share -2 is neither an indirect register number (0 to 65535) nor -1 (none)"},
        {"gpo_value_beyond", [](auto& r) { r.gpo_value = 0x10000; },
         "request->gpo_value 65536 is neither an indirect register number (0 to 65535) nor -1 "
         "(none)"},
        {"speed_below", [](auto& r) { r.speed = -1; },
         "request->speed -1 is not an I2C speed code (0 to 255)"},
        {"speed_beyond", [](auto& r) { r.speed = 256; },
         "request->speed 256 is not an I2C speed code (0 to 255)"},
        {"mode_mark_below_none", [](auto& r) { r.mode_mark = -2; },
         "request->mode_mark -2 is neither a flash address nor -1 (no mode mark)"},
        {"mode_mark_lowest", [](auto& r) { r.mode_mark = INT64_MIN; },
         "request->mode_mark -9223372036854775808 is neither a flash address nor -1 (no mode "
         "mark)"},
        {"request_size_unset", [](auto& r) { r.struct_size = 0; },
         "request->struct_size 0 is not the size of a tolvar_flash_request; prepare the request "
         "with tolvar_flash_request_init"},
        {"request_size_too_small", [](auto& r) { r.struct_size = kFirstRequestSize - 4; },
         "request->struct_size " + std::to_string(kFirstRequestSize - 4) +
             " is not the size of a tolvar_flash_request; prepare the request with "
             "tolvar_flash_request_init"},
        {"request_size_garbage", [](auto& r) { r.struct_size = 0xDEADBEEF; },
         "request->struct_size 3735928559 is not the size of a tolvar_flash_request; prepare the "
         "request with tolvar_flash_request_init"},
    };
}

class ChoiceTest : public JobArgumentTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(ChoiceTest, is_refused_as_an_invalid_argument_before_the_job_runs) {
    GetParam().set(request);
    // Both functions share one signature, which lets the braced list form a single element type;
    // the pairs hold the names as const char*, so their different lengths do not matter. The same
    // spoiled request goes through both, and the name becomes the prefix of the expected message.
    for (const auto& [function, run] :
         {std::pair{"tolvar_flash", &tolvar_flash}, std::pair{"tolvar_verify", &tolvar_verify}}) {
        EXPECT_EQ(run(&request, nullptr, nullptr, &report), TOLVAR_E_INVALID_ARGUMENT) << function;
        EXPECT_EQ(tolvar_last_error(), std::string(function) + ": " + GetParam().message);
        EXPECT_EQ(report.outcome, -1) << "the report stays as prepared";
    }
    // Neither the hub nor the trace channel may show activity, which proves that the check comes
    // before the first step of the job.
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_THAT(traces(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Fields, ChoiceTest, ::testing::ValuesIn(choiceCases()), CaseName{});

TEST_F(JobArgumentTest, none_and_every_kind_with_its_text_are_taken) {
    // Refused by the engine for the variant, not here: the request was read whole.
    request.variant = 7;
    // These are the edges that must still be accepted: 65535 and 0 for the register numbers, 255
    // for the speed code and 0 as the lowest flash address.
    request.pin_share = 0xFFFF;
    request.gpo_value = 0;
    request.speed = 255;
    request.mode_mark = 0;
    for (const int32_t kind :
         {TOLVAR_DEVICE_DEFAULT, TOLVAR_DEVICE_INSTANCE, TOLVAR_DEVICE_ID, TOLVAR_DEVICE_PATH}) {
        request.device_kind = kind;
        // The ID and PATH kinds are refused without a text. The comparison gives one to the ID
        // kind and to those numbered above it, and null to the rest.
        request.device_text = kind >= TOLVAR_DEVICE_ID ? "BENCH-1" : nullptr;
        // TOLVAR_OK means only that the arguments were accepted. The assertion ends the loop on a
        // refusal, because the report would then still hold the values from before the call.
        ASSERT_EQ(tolvar_flash(&request, nullptr, nullptr, &report), TOLVAR_OK)
            << tolvar_last_error();
        EXPECT_EQ(report.outcome, TOLVAR_OUTCOME_BAD_INPUT) << kind;
        EXPECT_EQ(report.step_code, TOLVAR_STEP_INPUT);
        EXPECT_STREQ(report.step, "input");
    }
}

// --- Structs that grow ------------------------------------------------------------------------

TEST_F(JobArgumentTest, a_request_from_a_newer_header_is_read_while_its_new_fields_are_zero) {
    // Imitates a host whose header has two more fields at the end. The known part comes first, so
    // a pointer to it is also the address of the larger struct, and the braces start `later` at
    // zero.
    struct Newer {
        tolvar_flash_request known;
        uint64_t later[2];
    } newer{};
    // The init function gets the host's size and must store that in struct_size, not the library's
    // own, since the later calls learn from it how far the request reaches.
    ASSERT_EQ(tolvar_flash_request_init_sized(&newer.known, sizeof newer), TOLVAR_OK);
    EXPECT_EQ(newer.known.struct_size, sizeof newer);
    EXPECT_EQ(newer.known.mode_mark, -1);
    newer.known.image = kImage;
    newer.known.image_size = sizeof kImage;
    newer.known.variant = 9;
    ASSERT_EQ(tolvar_verify(&newer.known, nullptr, nullptr, &report), TOLVAR_OK);
    EXPECT_EQ(report.outcome, TOLVAR_OUTCOME_BAD_INPUT);

    // Sets the last of the unknown fields and leaves the first at zero, so the search for nonzero
    // bytes has to run to the end of the host's struct to notice it.
    newer.later[1] = 1;
    EXPECT_EQ(tolvar_verify(&newer.known, nullptr, nullptr, &report), TOLVAR_E_INVALID_ARGUMENT);
    EXPECT_EQ(
        tolvar_last_error(),
        "tolvar_verify: the request sets fields this library does not know (the request has " +
            std::to_string(sizeof newer) + " bytes, libtolvar " + TOLVAR_VERSION_TEXT + " knows " +
            std::to_string(sizeof(tolvar_flash_request)) +
            "); use the libtolvar the host was compiled for, or a newer one");
}

TEST_F(JobArgumentTest, init_writes_nothing_past_the_size_it_is_given) {
    // Eight bytes more than the library's own struct, aligned for it. The 0xEE fill makes a write
    // beyond the stated size visible, be it in padding, in later fields or behind the struct.
    alignas(tolvar_flash_request) unsigned char buffer[sizeof(tolvar_flash_request) + 8];
    std::memset(buffer, 0xEE, sizeof buffer);
    auto* shorter = reinterpret_cast<tolvar_flash_request*>(buffer);
    ASSERT_EQ(tolvar_flash_request_init_sized(shorter, kFirstRequestSize), TOLVAR_OK);
    EXPECT_EQ(shorter->struct_size, kFirstRequestSize);
    EXPECT_EQ(shorter->pin_share, -1);
    for (size_t i = kFirstRequestSize; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0xEE) << i;

    // A request of that size is a whole one.
    shorter->image = kImage;
    shorter->image_size = sizeof kImage;
    ASSERT_EQ(tolvar_verify(shorter, nullptr, nullptr, &report), TOLVAR_OK);
    EXPECT_EQ(report.outcome, TOLVAR_OUTCOME_BAD_INPUT);  // variant 0

    // One byte less cuts into the last field, so kFirstRequestSize is the smallest size accepted
    // here.
    EXPECT_EQ(tolvar_flash_request_init_sized(shorter, kFirstRequestSize - 1),
              TOLVAR_E_INVALID_ARGUMENT);
    EXPECT_EQ(tolvar_last_error(), "tolvar_flash_request_init_sized: struct_size " +
                                       std::to_string(kFirstRequestSize - 1) +
                                       " is not the size of a tolvar_flash_request");
}

TEST_F(JobArgumentTest, a_report_is_written_only_as_far_as_the_hosts_struct_reaches) {
    struct Newer {
        tolvar_flash_report known;
        uint64_t later;
    } newer;
    // Fills the struct with a pattern so that the zero expected in `later` must come from the init
    // call. With no banks and a count of 0, a bank_size of 0 is accepted.
    std::memset(&newer, 0x5A, sizeof newer);
    ASSERT_EQ(tolvar_flash_report_init_sized(&newer.known, sizeof newer, nullptr, 0, 0), TOLVAR_OK);
    EXPECT_EQ(newer.later, 0u) << "a field this library does not know reads 0";
    EXPECT_EQ(newer.known.outcome, -1);
    EXPECT_EQ(newer.known.mode_mark_proven, -1);
    EXPECT_STREQ(newer.known.step, "");
    newer.later = 42;  // as a newer library might have left it
    request.variant = 0;
    // The job fills in the known fields and must leave the rest alone; clearing the whole host
    // struct again would turn the 42 into 0.
    ASSERT_EQ(tolvar_flash(&request, nullptr, nullptr, &newer.known), TOLVAR_OK);
    EXPECT_EQ(newer.known.outcome, TOLVAR_OUTCOME_BAD_INPUT);
    EXPECT_EQ(newer.later, 42u);
}

TEST_F(JobArgumentTest, a_report_needs_its_sizes) {
    // Zeroed and filled by hand instead of by the init function, so struct_size stays 0 and the
    // call is refused even though the banks are set.
    tolvar_flash_report bare{};
    bare.banks = banks;
    bare.banks_capacity = 2;
    EXPECT_EQ(tolvar_flash(&request, nullptr, nullptr, &bare), TOLVAR_E_INVALID_ARGUMENT);
    EXPECT_STREQ(tolvar_last_error(),
                 "tolvar_flash: report->struct_size 0 is not the size of a tolvar_flash_report; "
                 "prepare the report with tolvar_flash_report_init");
    // The fixture's report is otherwise complete, so the wrong element size is the sole cause.
    // Stepping through the host's array depends on it.
    report.bank_size = 8;
    EXPECT_EQ(tolvar_verify(&request, nullptr, nullptr, &report), TOLVAR_E_INVALID_ARGUMENT);
    EXPECT_STREQ(tolvar_last_error(),
                 "tolvar_verify: report->bank_size 8 is not the size of a tolvar_bank_report; "
                 "prepare the report with tolvar_flash_report_init");
    // A bank_size of 0 is refused once there are banks to describe, unlike in the call for a
    // report without banks.
    EXPECT_EQ(tolvar_flash_report_init_sized(&bare, sizeof bare, banks, 2, 0),
              TOLVAR_E_INVALID_ARGUMENT);
    EXPECT_STREQ(
        tolvar_last_error(),
        "tolvar_flash_report_init_sized: bank_size 0 is not the size of a tolvar_bank_report");
    // A null array with a count above 0 is a null argument, not an invalid one; the two statuses
    // are kept apart.
    EXPECT_EQ(tolvar_flash_report_init_sized(&bare, sizeof bare, nullptr, 2, sizeof banks[0]),
              TOLVAR_E_NULL_ARGUMENT);
    EXPECT_STREQ(tolvar_last_error(),
                 "tolvar_flash_report_init_sized: banks is null but its count is 2");
    EXPECT_EQ(tolvar_flash_report_init_sized(&bare, 16, nullptr, 0, 0), TOLVAR_E_INVALID_ARGUMENT);
    EXPECT_THAT(hub().events, IsEmpty());
}

// --- Status names -------------------------------------------------------------------------------

TEST(StatusNameTest, names_every_status_and_leaves_the_last_error) {
    // Fails on purpose to leave a message, which the name lookups below must not clear or replace.
    EXPECT_EQ(tolvar_OpenDevice(1, nullptr), TOLVAR_E_NULL_ARGUMENT);
    const std::vector<std::pair<tolvar_status, std::string>> names = {
        {TOLVAR_OK, "ok"},
        {TOLVAR_E_NULL_ARGUMENT, "null-argument"},
        {TOLVAR_E_INVALID_ARGUMENT, "invalid-argument"},
        {TOLVAR_E_OUT_OF_RANGE, "out-of-range"},
        {TOLVAR_E_OUT_OF_MEMORY, "out-of-memory"},
        {TOLVAR_E_INTERNAL, "internal"},
        {6, "unknown"},
        {-1, "unknown"},
    };
    // The values 6 and -1 lie outside the named statuses and must still yield a text, so a host
    // can print whatever status it holds.
    for (const auto& [status, name] : names) EXPECT_EQ(tolvar_status_name(status), name) << status;
    EXPECT_STREQ(tolvar_last_error(), "tolvar_OpenDevice: code is null");
}

}  // namespace

}  // namespace Tolvar::testing
