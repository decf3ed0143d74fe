/*
 * Checks the conversion of wide strings to the narrow encoding and who owns the result.
 * ToNarrowString returns a pointer into a text held by the conductor's context, and the next call
 * frees that text, so a caller must not keep the pointer across conversions. The first half uses
 * the platform's own conversion; the second installs a steered one through platform::setNarrowText
 * to reach sizes and counts that real text would not give. The last tests follow each failure out
 * through UpdatePD and GetPDVersion.
 */
#include "pd/NarrowString.h"

#include <climits>
#include <functional>
#include <new>
#include <stdexcept>

#include "conductor/ConductorState.h"
#include "platform/NarrowText.h"
#include "tests/support/ArrayAllocations.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/SteeredNarrowText.h"

namespace Tolvar::testing {

namespace {

using ::testing::IsEmpty;
using pd::ToNarrowString;

// The context must exist already; in these tests a call to ToNarrowString comes first. The
// reference is to the live list, so it shows later changes.
const std::vector<std::unique_ptr<char[]>>& contextTexts() {
    return detail::state().context->texts;
}

// --- Conversion with the platform's own encoding -------------------------------------------------

struct ConversionCase {
    const char* name;
    std::wstring wide;
    std::string narrow;
};
TOLVAR_PRINTS_CASE_NAME(ConversionCase)

std::vector<ConversionCase> conversionCases() {
    std::vector<ConversionCase> cases{
        {"ascii", L"C:\\fw\\pd_v1.2.bin", "C:\\fw\\pd_v1.2.bin"},
        {"e_acute", L"caf\u00e9", "caf\xC3\xA9"},
        {"cjk", L"\u4e2d", "\xE4\xB8\xAD"},
        // one code point where wchar_t has 32 bits, a surrogate pair where it has 16
        {"emoji", L"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone_high_surrogate", {L'a', static_cast<wchar_t>(0xD800), L'z'}, "a?z"},
        {"lone_low_surrogate", {static_cast<wchar_t>(0xDC00)}, "?"},
        {"reversed_pair", {static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)}, "??"},
        {"empty", L"", ""},
    };
    // A 16-bit wchar_t cannot hold 0x110000, so the case exists only where the type has 32 bits.
    if constexpr (sizeof(wchar_t) == 4) {
        cases.push_back({"beyond_unicode", {L'x', static_cast<wchar_t>(0x110000)}, "x?"});
    }
    return cases;
}

class NarrowStringTest : public ConductorTest {};

class NarrowConversionTest : public NarrowStringTest,
                             public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(NarrowConversionTest, converts_to_utf8_owned_by_the_context) {
    const ConversionCase& c = GetParam();
    const char* narrow = ToNarrowString(c.wide.c_str());
    ASSERT_NE(narrow, nullptr);
    EXPECT_EQ(std::string(narrow), c.narrow);
    // One text, at the very address that was returned: the caller gets a borrowed pointer, not a
    // copy of its own.
    ASSERT_EQ(contextTexts().size(), 1u);
    EXPECT_EQ(contextTexts()[0].get(), narrow);
}

INSTANTIATE_TEST_SUITE_P(Texts, NarrowConversionTest, ::testing::ValuesIn(conversionCases()),
                         CaseName{});

// The first conversion gives the context a text to lose; without it an empty list would prove
// nothing.
TEST_F(NarrowStringTest, null_gives_null_and_a_context_owning_nothing) {
    ToNarrowString(L"before");
    EXPECT_EQ(ToNarrowString(nullptr), nullptr);
    ASSERT_NE(detail::state().context, nullptr);
    EXPECT_THAT(contextTexts(), IsEmpty());
}

// Every round starts from a fresh "one", so the release is checked for a non-empty, an empty and a
// null successor alike.
TEST_F(NarrowStringTest, each_conversion_frees_the_text_of_the_previous_one) {
    const wchar_t* const next[] = {L"two", L"", nullptr};
    for (const wchar_t* text : next) {
        const char* previous = ToNarrowString(L"one");
        watchRelease(previous);
        const char* narrow = ToNarrowString(text);
        EXPECT_TRUE(watchedReleased()) << (text ? "text" : "null");
        EXPECT_EQ(contextTexts().size(), text ? 1u : 0u);
        if (text) {
            EXPECT_EQ(contextTexts()[0].get(), narrow);
        }
    }
    // Ends the watch, so that later releases are not matched against an old address.
    watchRelease(nullptr);
}

// --- Failures, through a conversion primitive that tests steer -----------------------------------

class SteeredNarrowTest : public NarrowStringTest {
protected:
    // The steered answers are shared between tests, so they are reset before the conversion is
    // installed.
    void SetUp() override {
        NarrowStringTest::SetUp();
        steered = {};
        platform::setNarrowText(&kSteered);
    }
    // The conversion and the array allocation are replaced for the whole process. Both go back to
    // the real ones here, or later tests would run on the steered ones.
    void TearDown() override {
        platform::setNarrowText(nullptr);
        setHugeArrays(HugeArrays::real);
        NarrowStringTest::TearDown();
    }
};

// The first call asks for the size, 3; the second converts into 4 bytes, leaving one for the
// terminating NUL.
TEST_F(SteeredNarrowTest, asks_the_size_then_converts_into_a_buffer_one_byte_longer) {
    steered.size = 3;
    steered.written = 3;
    EXPECT_STREQ(ToNarrowString(L"abc"), "xxx");
    EXPECT_EQ(steered.lastLength, 3);
    EXPECT_EQ(steered.lastCapacity, 4);
}

// The capacity of 1 is the NUL alone. A size of 0 is an error only for a text that is not empty,
// as cannot_be_sized shows.
TEST_F(SteeredNarrowTest, an_empty_text_needs_no_bytes) {
    EXPECT_STREQ(ToNarrowString(L""), "");
    EXPECT_EQ(steered.lastLength, 0);
    EXPECT_EQ(steered.lastCapacity, 1);
}

const std::string kInvalid =
    "invalid_argument: Conversion from WideChar to MultiByte failed.  Please check the content "
    "of the string and/or locale settings.";

// What the steered primitive answers and the exception that must follow. With size 3 the buffer
// has 4 bytes, so a written count of 4 leaves no place for the NUL. With size INT_MAX the extra
// byte no longer fits an int: a refused allocation gives bad_alloc, and only a pretended one gets
// as far as the out_of_range check.
struct FailureCase {
    const char* name;
    int size;
    int written;
    HugeArrays arrays;
    std::string raised;
};
TOLVAR_PRINTS_CASE_NAME(FailureCase)

const FailureCase kFailures[] = {
    {"cannot_be_sized", 0, 0, HugeArrays::real, kInvalid},
    {"nothing_converted", 3, 0, HugeArrays::real, kInvalid},
    {"no_room_left_for_the_nul", 3, 4, HugeArrays::real, kInvalid},
    {"negative_count", 3, -1, HugeArrays::real, kInvalid},
    {"buffer_refused", INT_MAX, 0, HugeArrays::refused, "bad_alloc"},
    {"size_beyond_int_max", INT_MAX, 0, HugeArrays::pretended,
     "out_of_range: Size of string exceeds INT_MAX."},
};

// Turns the exception into text so that type and message are compared together. A call that
// returns normally gives "nothing"; an exception of another type passes through and fails the
// test.
std::string raisedBy(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::bad_alloc&) {
        return "bad_alloc";
    }
    return "nothing";
}

class ConversionFailureTest : public SteeredNarrowTest,
                              public ::testing::WithParamInterface<FailureCase> {
protected:
    void SetUp() override {
        SteeredNarrowTest::SetUp();
        // The hub is bound and opened before the failure is set up, so the failure meets only the
        // call under test.
        bindAndOpen();
        const FailureCase& c = GetParam();
        steered.size = c.size;
        steered.written = c.written;
        setHugeArrays(c.arrays);
    }
};

TEST_P(ConversionFailureTest, raises_and_frees_the_previous_text) {
    // The previous text needs a conversion that works, so the platform's own is put back for this
    // one call.
    platform::setNarrowText(nullptr);
    const char* previous = ToNarrowString(L"one");
    platform::setNarrowText(&kSteered);
    watchRelease(previous);

    EXPECT_EQ(raisedBy([] { ToNarrowString(L"fw.bin"); }), GetParam().raised);
    // The old text is gone even though no new one replaced it, so a pointer from before a failed
    // conversion is dangling.
    EXPECT_TRUE(watchedReleased());
    EXPECT_THAT(contextTexts(), IsEmpty());
    watchRelease(nullptr);
}

// The path is converted before anything else: even the closing reset and the long pause of
// UpdatePD do not take place.
TEST_P(ConversionFailureTest, passes_out_of_update_before_any_hub_call_or_pause) {
    EXPECT_EQ(raisedBy([this] { conductor.UpdatePD(L"fw.bin", 0); }), GetParam().raised);
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_THAT(traces(), IsEmpty());
}

TEST_P(ConversionFailureTest, passes_out_of_version_query_leaving_version_unwritten) {
    // The path is converted for a device query too, although the device read makes no use of it.
    // The version keeps 0x4242, unlike after a hub that does not open, where it becomes 0.
    for (bool bBinFile : {true, false}) {
        uint16_t version = 0x4242;
        EXPECT_EQ(raisedBy([&] { conductor.GetPDVersion(bBinFile, L"fw.bin", version); }),
                  GetParam().raised);
        EXPECT_EQ(version, 0x4242);
    }
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_THAT(traces(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Failures, ConversionFailureTest, ::testing::ValuesIn(kFailures),
                         CaseName{});

}  // namespace

}  // namespace Tolvar::testing
