/*
 * Checks which status and last-error text the C functions give back when something fails beneath
 * them. A steered text conversion and a switchable array allocator force the conversion failures
 * of the PD operations, and both are put back after each case. The last-error text is shown to
 * belong to the calling thread and to survive plain queries. The final part throws straight into
 * capi::guarded, without a device, and compares the resulting status and text.
 */
#include <climits>
#include <stdexcept>
#include <string>
#include <thread>

#include "capi/Guard.h"
#include "capi/tolvar.h"
#include "platform/NarrowText.h"
#include "tests/support/ArrayAllocations.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/SteeredNarrowText.h"

namespace Tolvar::testing {

namespace {

using ::testing::IsEmpty;

// --- Conversion errors of the PD operations ------------------------------------------------------

const char kCannotConvert[] =
    "Conversion from WideChar to MultiByte failed.  Please check the content of the string "
    "and/or locale settings.";

struct ConversionFailure {
    const char* name;
    // Handed to the steered conversion together with `written`. INT_MAX is just under 2 GiB and so
    // crosses the 1 GiB threshold at which `arrays` takes effect, while 0 and 3 do not.
    int size;
    int written;
    HugeArrays arrays;
    tolvar_status status;
    std::string message;
};
TOLVAR_PRINTS_CASE_NAME(ConversionFailure)

const ConversionFailure kConversionFailures[] = {
    {"cannot_be_sized", 0, 0, HugeArrays::real, TOLVAR_E_INVALID_ARGUMENT, kCannotConvert},
    {"nothing_converted", 3, 0, HugeArrays::real, TOLVAR_E_INVALID_ARGUMENT, kCannotConvert},
    {"buffer_refused", INT_MAX, 0, HugeArrays::refused, TOLVAR_E_OUT_OF_MEMORY, "Out of memory."},
    {"size_beyond_int_max", INT_MAX, 0, HugeArrays::pretended, TOLVAR_E_OUT_OF_RANGE,
     "Size of string exceeds INT_MAX."},
};

class ConversionErrorTest : public ConductorTest,
                            public ::testing::WithParamInterface<ConversionFailure> {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        // Binding and opening come before the conversion is steered, so the set-up runs with the
        // ordinary conversion and allocator.
        bindAndOpen();
        const ConversionFailure& c = GetParam();
        steered = {c.size, c.written};
        platform::setNarrowText(&kSteered);
        setHugeArrays(c.arrays);
    }
    void TearDown() override {
        // googletest runs TearDown even after a fatal failure in the test body, so both switches
        // are undone in either case, before the base class tears down.
        setHugeArrays(HugeArrays::real);
        platform::setNarrowText(nullptr);
        ConductorTest::TearDown();
    }
};

TEST_P(ConversionErrorTest, update_returns_the_status_and_message_and_writes_no_code) {
    int32_t code = 77;
    EXPECT_EQ(tolvar_UpdatePD(L"fw.bin", nullptr, &code), GetParam().status);
    EXPECT_EQ(tolvar_last_error(), GetParam().message);
    EXPECT_EQ(code, 77);
    EXPECT_THAT(hub().events, IsEmpty());  // no hub call, no reset, no pause
}

TEST_P(ConversionErrorTest, version_query_returns_the_status_and_writes_no_version) {
    // The path is converted for the device query (0) as well as for the file query (1), so both
    // must fail alike and leave the two out-parameters at their start values.
    for (int32_t bBinFile : {1, 0}) {
        uint16_t version = 0x4242;
        int32_t ok = 77;
        EXPECT_EQ(tolvar_GetPDVersion(bBinFile, L"fw.bin", &version, &ok), GetParam().status);
        EXPECT_EQ(tolvar_last_error(), GetParam().message);
        EXPECT_EQ(version, 0x4242);
        EXPECT_EQ(ok, 77);
    }
    EXPECT_THAT(hub().events, IsEmpty());
}

TEST_P(ConversionErrorTest, the_next_successful_call_empties_the_message) {
    int32_t code = 0;
    ASSERT_NE(tolvar_UpdatePD(L"fw.bin", nullptr, &code), TOLVAR_OK);
    ASSERT_STRNE(tolvar_last_error(), "");
    // Brings back the ordinary conversion while the allocator mode stays as the case set it; the
    // buffer for this short path is far below 1 GiB and is not affected.
    platform::setNarrowText(nullptr);
    EXPECT_EQ(tolvar_UpdatePD(L"fw.bin", nullptr, &code), TOLVAR_OK);
    EXPECT_STREQ(tolvar_last_error(), "");
    EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, ConversionErrorTest, ::testing::ValuesIn(kConversionFailures),
                         CaseName{});

TEST(LastError, is_kept_per_thread) {
    ASSERT_EQ(tolvar_LoadRTKLib(0, nullptr), TOLVAR_E_NULL_ARGUMENT);
    std::string seenElsewhere = "unset";
    std::thread([&] {
        seenElsewhere = tolvar_last_error();
        // Fails in the other thread to leave a message there. If the store were shared, it would
        // replace the LoadRTKLib text that is checked after the join.
        tolvar_ReadCRC(0, 0, 0, 0, 0, 0, nullptr);
    }).join();
    EXPECT_EQ(seenElsewhere, "");
    EXPECT_STREQ(tolvar_last_error(), "tolvar_LoadRTKLib: loaded is null");
}

TEST(LastError, version_and_load_error_queries_leave_it_alone) {
    ASSERT_EQ(tolvar_SetDebugTraceSink(nullptr, nullptr), TOLVAR_OK);
    ASSERT_EQ(tolvar_OpenDevice(1, nullptr), TOLVAR_E_NULL_ARGUMENT);
    EXPECT_EQ(tolvar_version(), TOLVAR_VERSION);
    EXPECT_STREQ(tolvar_version_string(), TOLVAR_VERSION_TEXT);
    tolvar_HubLibraryLoadError();
    EXPECT_STREQ(tolvar_last_error(), "tolvar_OpenDevice: code is null");
}

// --- Everything else that may be raised inside the library ------------------------------------------

struct Raised {
    const char* name;
    void (*raise)();
    tolvar_status status;
    // The texts of invalid_argument and out_of_range come back bare, while length_error,
    // runtime_error and a thrown int gain the name given to guarded as a prefix.
    std::string message;
};
TOLVAR_PRINTS_CASE_NAME(Raised)

const Raised kRaised[] = {
    {"invalid_argument", [] { throw std::invalid_argument("bad text"); },
     TOLVAR_E_INVALID_ARGUMENT, "bad text"},
    {"out_of_range", [] { throw std::out_of_range("too long"); }, TOLVAR_E_OUT_OF_RANGE,
     "too long"},
    {"length_error", [] { throw std::length_error("vector too long"); }, TOLVAR_E_OUT_OF_RANGE,
     "tolvar_Probe: vector too long"},
    {"bad_alloc", [] { throw std::bad_alloc(); }, TOLVAR_E_OUT_OF_MEMORY, "Out of memory."},
    {"bad_array_new_length", [] { throw std::bad_array_new_length(); }, TOLVAR_E_OUT_OF_MEMORY,
     "Out of memory."},
    {"runtime_error", [] { throw std::runtime_error("hub gone"); }, TOLVAR_E_INTERNAL,
     "tolvar_Probe: hub gone"},
    {"not_an_exception_class", [] { throw 42; }, TOLVAR_E_INTERNAL,
     "tolvar_Probe: unknown exception"},
};

class GuardTest : public ::testing::TestWithParam<Raised> {};

TEST_P(GuardTest, turns_what_is_raised_into_a_status_and_message) {
    const Raised& r = GetParam();
    EXPECT_EQ(capi::guarded("tolvar_Probe", [&]() -> tolvar_status {
                  r.raise();
                  return TOLVAR_OK;
              }),
              r.status);
    EXPECT_EQ(tolvar_last_error(), r.message);
}

INSTANTIATE_TEST_SUITE_P(Exceptions, GuardTest, ::testing::ValuesIn(kRaised), CaseName{});

TEST(Guard, cuts_an_overlong_message_to_its_store) {
    const std::string huge(5000, 'm');
    // The body only throws, so the lambda spells out its return type; it would otherwise be
    // deduced as void. Of the 5000 characters the first 1023 remain.
    capi::guarded("tolvar_Probe", [&]() -> tolvar_status { throw std::out_of_range(huge); });
    EXPECT_EQ(std::string(tolvar_last_error()), huge.substr(0, 1023));
}

}  // namespace

}  // namespace Tolvar::testing
