/*
 * Checks how the C interface treats its callers' pointers, buffers and counts. A table of calls,
 * each with one required pointer null, must be refused with an exact message and no effect on the
 * hub, while separate fixtures cover the page buffer of WriteData and the arrays of SearchDevice.
 * Out parameters and arrays are filled with marker values beforehand, so a test can tell an
 * untouched element from a written one. The status reports a refused or aborted call, whereas an
 * operation that ran and failed returns TOLVAR_OK with its result set to 0.
 */
#include <array>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "capi/tolvar.h"
#include "conductor/ConductorState.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// --- Required pointers --------------------------------------------------------------------------

struct NullCase {
    const char* name;
    // Held as a function so that the call runs in the test body, after SetUp, and not while the
    // table is being built.
    std::function<tolvar_status()> call;
    std::string message;
};
TOLVAR_PRINTS_CASE_NAME(NullCase)

int32_t i32 = 0;
uint16_t u16 = 0;
// A full page, matching the count of 256 passed with it, so the null `ok` is the only thing wrong
// in that row.
const uint8_t page[256] = {};
tolvar_hw_id oneId[1];
uint32_t oneInst[1];
// Zeroed and not run through its init function. The verify_report row expects the null report to
// be named all the same.
tolvar_flash_request request{};
tolvar_flash_report report{};

// Each row leaves the other required pointers valid, so the message must name the right one. A
// null array is an error only together with a count above zero, and the message repeats that
// count: 4 for hwID and 2 for hwInst, different so that a mix-up shows. The two init rows expect
// the name of the `_sized` function in their messages.
std::vector<NullCase> nullCases() {
    return {
        {"LoadRTKLib", [] { return tolvar_LoadRTKLib(1, nullptr); },
         "tolvar_LoadRTKLib: loaded is null"},
        {"SearchDevice_devCount",
         [] { return tolvar_SearchDevice(oneId, 1, oneInst, 1, nullptr, &i32); },
         "tolvar_SearchDevice: devCount is null"},
        {"SearchDevice_found",
         [] { return tolvar_SearchDevice(oneId, 1, oneInst, 1, &i32, nullptr); },
         "tolvar_SearchDevice: found is null"},
        {"SearchDevice_hwID", [] { return tolvar_SearchDevice(nullptr, 4, oneInst, 1, &i32, &i32); },
         "tolvar_SearchDevice: hwID is null but its count is 4"},
        {"SearchDevice_hwInst", [] { return tolvar_SearchDevice(oneId, 1, nullptr, 2, &i32, &i32); },
         "tolvar_SearchDevice: hwInst is null but its count is 2"},
        {"OpenDevice", [] { return tolvar_OpenDevice(1, nullptr); },
         "tolvar_OpenDevice: code is null"},
        {"EnterISP", [] { return tolvar_EnterISP(nullptr); }, "tolvar_EnterISP: ok is null"},
        {"SWWriteProtection", [] { return tolvar_SWWriteProtection(1, nullptr); },
         "tolvar_SWWriteProtection: ok is null"},
        {"BankErase", [] { return tolvar_BankErase(0, nullptr); }, "tolvar_BankErase: ok is null"},
        {"WriteData_ok", [] { return tolvar_WriteData(0, 0, 0, page, 256, nullptr); },
         "tolvar_WriteData: ok is null"},
        {"WriteData_buffer", [] { return tolvar_WriteData(0, 0, 0, nullptr, 256, &i32); },
         "tolvar_WriteData: BufArray is null but its count is 256"},
        {"SwitchMode", [] { return tolvar_SwitchMode(1, 0, 0, 0, nullptr); },
         "tolvar_SwitchMode: ok is null"},
        {"ReadCRC", [] { return tolvar_ReadCRC(0, 0, 0, 0, 0xFF, 0xFF, nullptr); },
         "tolvar_ReadCRC: crc is null"},
        {"UpdatePD", [] { return tolvar_UpdatePD(L"fw.bin", nullptr, nullptr); },
         "tolvar_UpdatePD: code is null"},
        {"UpdatePDWithContext",
         [] { return tolvar_UpdatePDWithContext(L"fw.bin", nullptr, &i32, nullptr); },
         "tolvar_UpdatePDWithContext: code is null"},
        {"GetPDVersion_version", [] { return tolvar_GetPDVersion(1, L"fw.bin", nullptr, &i32); },
         "tolvar_GetPDVersion: version is null"},
        {"GetPDVersion_ok", [] { return tolvar_GetPDVersion(1, L"fw.bin", &u16, nullptr); },
         "tolvar_GetPDVersion: ok is null"},
        {"EnterISP_RTK1", [] { return tolvar_EnterISP_RTK1(nullptr); },
         "tolvar_EnterISP_RTK1: ok is null"},
        {"EnterISP_RTK2", [] { return tolvar_EnterISP_RTK2(nullptr); },
         "tolvar_EnterISP_RTK2: ok is null"},
        {"EnterISP_RTK3", [] { return tolvar_EnterISP_RTK3(nullptr); },
         "tolvar_EnterISP_RTK3: ok is null"},
        {"EnterISP_RTK4", [] { return tolvar_EnterISP_RTK4(nullptr); },
         "tolvar_EnterISP_RTK4: ok is null"},
        {"SWWriteProtection_RTK1", [] { return tolvar_SWWriteProtection_RTK1(1, nullptr); },
         "tolvar_SWWriteProtection_RTK1: ok is null"},
        {"SWWriteProtection_RTK2", [] { return tolvar_SWWriteProtection_RTK2(1, nullptr); },
         "tolvar_SWWriteProtection_RTK2: ok is null"},
        {"SWWriteProtection_RTK3", [] { return tolvar_SWWriteProtection_RTK3(1, nullptr); },
         "tolvar_SWWriteProtection_RTK3: ok is null"},
        {"SWWriteProtection_RTK4", [] { return tolvar_SWWriteProtection_RTK4(1, 1, nullptr); },
         "tolvar_SWWriteProtection_RTK4: ok is null"},
        {"flash_request_init", [] { return tolvar_flash_request_init(nullptr); },
         "tolvar_flash_request_init_sized: request is null"},
        {"flash_report_init", [] { return tolvar_flash_report_init(nullptr, nullptr, 0); },
         "tolvar_flash_report_init_sized: report is null"},
        {"flash_request", [] { return tolvar_flash(nullptr, nullptr, nullptr, &report); },
         "tolvar_flash: request is null"},
        {"verify_report", [] { return tolvar_verify(&request, nullptr, nullptr, nullptr); },
         "tolvar_verify: report is null"},
    };
}

class NullArgumentTest : public ConductorTest, public ::testing::WithParamInterface<NullCase> {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        // With the library bound and a hub open, a refusal can't be put down to a missing
        // connection. The check for empty events in the test relies on this step leaving none
        // behind.
        bindAndOpen();
        detail::state().ControlMethod = 1;
    }
};

TEST_P(NullArgumentTest, is_refused_before_anything_runs) {
    EXPECT_EQ(GetParam().call(), TOLVAR_E_NULL_ARGUMENT);
    // `message` is a std::string, so this compares the text and not the addresses.
    EXPECT_EQ(tolvar_last_error(), GetParam().message);
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_THAT(traces(), IsEmpty());
    EXPECT_THAT(consoleLines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Operations, NullArgumentTest, ::testing::ValuesIn(nullCases()),
                         CaseName{});

// --- The page buffer -----------------------------------------------------------------------------

class WriteDataBufferTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        bindAndOpen();
        // Later reads of the register keep answering 0x00, so a repeated poll still sees the final
        // state.
        hub().script(0x6F, {0x10, 0x00});  // ready for data, then programming done
    }
};

TEST_F(WriteDataBufferTest, sends_the_first_256_bytes_of_a_longer_buffer) {
    std::vector<uint8_t> bytes(300);
    // The cast wraps: bytes 0 to 255 count up, then byte 256 is 0 again and byte 299 is 43. Since
    // the first 256 values all differ, a page sent from the wrong offset would not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    // Neither 0 nor 1, so the later check proves that the call stored a result.
    int32_t ok = -1;
    ASSERT_EQ(tolvar_WriteData(0, 1, 0, bytes.data(), bytes.size(), &ok), TOLVAR_OK);
    EXPECT_EQ(ok, 1);
    ASSERT_EQ(hub().bursts.size(), 1u);
    EXPECT_EQ(hub().bursts[0], std::vector<uint8_t>(bytes.begin(), bytes.begin() + 256));
}

// One byte short of a page is already too little. The null buffer passes the argument check here
// because its count is 0. With a count of 256 the same pointer is refused in the table above.
TEST_F(WriteDataBufferTest, a_short_or_empty_buffer_is_a_failed_write_without_traffic) {
    const std::vector<uint8_t> shortPage(255, 0xAB);
    int32_t ok = -1;
    EXPECT_EQ(tolvar_WriteData(0, 0, 0, shortPage.data(), shortPage.size(), &ok), TOLVAR_OK);
    EXPECT_EQ(ok, 0);
    // Set back so that the 0 from the first call can't satisfy the second check.
    ok = -1;
    EXPECT_EQ(tolvar_WriteData(0, 0, 0, nullptr, 0, &ok), TOLVAR_OK);
    EXPECT_EQ(ok, 0);
    EXPECT_THAT(hub().events, IsEmpty());
}

// --- The caller's arrays of SearchDevice ------------------------------------------------------------

std::wstring textOf(const tolvar_hw_id& id) {
    // The search for the NUL ends at the capacity, so an element still filled with 'k' gives a
    // text of full length and no read past the array.
    return std::wstring(id, std::find(id, id + TOLVAR_HW_ID_CAPACITY, L'\0'));
}

class SearchDeviceArraysTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        int32_t loaded = 0;
        // Binds through the C interface and opens no hub, since the search tests only list and
        // select.
        ASSERT_EQ(tolvar_LoadRTKLib(0, &loaded), TOLVAR_OK);
        ASSERT_EQ(loaded, 1);
        // 'k' fills every character, terminator included, so any write into an element is visible.
        // None of the listed hubs uses 99 as its instance.
        for (tolvar_hw_id& id : ids) std::fill(std::begin(id), std::end(id), L'k');
        insts.fill(99);
        // Drops the events of loading, which the test of the oversized count would otherwise find
        // in its list.
        clearRecord();
    }

    /// Two elements more than the search is told of: they must stay as they are.
    std::array<tolvar_hw_id, 4> ids{};
    std::array<uint32_t, 4> insts{};
    int32_t devCount = -1;
    int32_t found = -1;
};

// The last argument of `add` separates selectable hubs (2) from the other one (1). Told of 2
// identifiers and 3 instances, the search writes position 0, skips the unselectable position 1,
// and leaves out position 2, which has room for its instance but not for its identifier. Position
// 3 lies beyond both counts.
TEST_F(SearchDeviceArraysTest, fills_selectable_positions_only_and_never_past_the_counts) {
    DeviceListBuilder()
        .add(10, u"first", u"p0", 0, 2)
        .add(11, u"second", u"p1", 0, 1)
        .add(12, u"third", u"p2", 0, 2)
        .add(13, u"fourth", u"p3", 0, 2)
        .installInto(hub());

    ASSERT_EQ(tolvar_SearchDevice(ids.data(), 2, insts.data(), 3, &devCount, &found), TOLVAR_OK);
    EXPECT_EQ(found, 1);
    // Counts all listed hubs, selectable or not, and isn't limited by the array sizes.
    EXPECT_EQ(devCount, 4);
    EXPECT_EQ(detail::state().dwDevInst, 13u);  // selected, though beyond the arrays
    EXPECT_EQ(textOf(ids[0]), L"first");
    EXPECT_EQ(ids[1][0], L'k');  // not selectable: the caller's content stays, unterminated
    EXPECT_EQ(ids[1][TOLVAR_HW_ID_CAPACITY - 1], L'k');
    for (size_t i : {2u, 3u}) {
        EXPECT_TRUE(std::all_of(std::begin(ids[i]), std::end(ids[i]), [](wchar_t c) {
            return c == L'k';
        })) << i;
    }
    EXPECT_THAT(insts, ElementsAre(10u, 99u, 99u, 99u));  // 12 needs an identifier element too
}

// The NUL lands at index 1024, so an element needs room for 1025 characters. The next element
// follows directly in memory and would show an overrun.
TEST_F(SearchDeviceArraysTest, an_identifier_of_1024_characters_fits_with_its_nul) {
    DeviceListBuilder().add(3, std::u16string(1024, u'I'), u"", 0, 2).installInto(hub());
    ASSERT_EQ(tolvar_SearchDevice(ids.data(), 1, insts.data(), 1, &devCount, &found), TOLVAR_OK);
    EXPECT_EQ(textOf(ids[0]), std::wstring(1024, L'I'));
    EXPECT_EQ(ids[0][1024], L'\0');
    EXPECT_EQ(ids[1][0], L'k');
}

TEST_F(SearchDeviceArraysTest, an_empty_identifier_is_written_as_an_empty_text) {
    DeviceListBuilder().add(3, u"", u"", 0, 2).installInto(hub());
    ASSERT_EQ(tolvar_SearchDevice(ids.data(), 1, insts.data(), 1, &devCount, &found), TOLVAR_OK);
    EXPECT_EQ(ids[0][0], L'\0');
    // Only the terminator is written. The rest of the element is not cleared.
    EXPECT_EQ(ids[0][1], L'k');
    EXPECT_EQ(insts[0], 3u);
}

// A null array with a count of 0 is accepted, and selection doesn't depend on having room to
// report the hub.
TEST_F(SearchDeviceArraysTest, no_arrays_at_all_still_lists_and_selects) {
    DeviceListBuilder().add(7, u"only", u"", 0, 2).installInto(hub());
    ASSERT_EQ(tolvar_SearchDevice(nullptr, 0, nullptr, 0, &devCount, &found), TOLVAR_OK);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(devCount, 1);
    EXPECT_EQ(detail::state().dwDevInst, 7u);
}

TEST_F(SearchDeviceArraysTest, a_failed_listing_leaves_count_and_arrays_alone) {
    // The listing itself reports failure, yet the status is TOLVAR_OK: the outcome is in `found`,
    // the one out parameter written.
    hub().listResult = false;
    ASSERT_EQ(tolvar_SearchDevice(ids.data(), 4, insts.data(), 4, &devCount, &found), TOLVAR_OK);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(devCount, -1);
    EXPECT_EQ(ids[0][0], L'k');
    EXPECT_THAT(insts, ElementsAre(99u, 99u, 99u, 99u));
    // A failed listing also ends the binding, so the library has to be loaded again before further
    // use.
    EXPECT_FALSE(detail::state().bound());
}

TEST_F(SearchDeviceArraysTest, a_search_that_fails_on_the_way_leaves_every_out_parameter) {
    DeviceListBuilder().add(7, u"only", u"", 0, 2).installInto(hub());
    // Memory runs out after the selectable hub went into the arrays.
    SetConsoleSink([](std::string_view line) {
        if (line.starts_with("Get dwDevInst:")) throw std::bad_alloc();
    });
    EXPECT_EQ(tolvar_SearchDevice(ids.data(), 4, insts.data(), 4, &devCount, &found),
              TOLVAR_E_OUT_OF_MEMORY);
    EXPECT_STREQ(tolvar_last_error(), "Out of memory.");
    // Hub 7 had been accepted by then, so results may reach the caller's memory only after the
    // whole search has succeeded.
    EXPECT_EQ(ids[0][0], L'k');
    EXPECT_THAT(insts, ElementsAre(99u, 99u, 99u, 99u));
    EXPECT_EQ(devCount, -1);
    EXPECT_EQ(found, -1);
}

TEST_F(SearchDeviceArraysTest, a_count_too_large_to_mirror_is_refused_before_the_search) {
    // No memory could hold SIZE_MAX identifiers, so the count has to be refused by its value, with
    // its own status and not the one for exhausted memory. The real arrays hold 4 elements, so
    // nothing may be touched on the strength of that count.
    EXPECT_EQ(tolvar_SearchDevice(ids.data(), SIZE_MAX, insts.data(), 4, &devCount, &found),
              TOLVAR_E_OUT_OF_RANGE);
    EXPECT_THAT(std::string(tolvar_last_error()), ::testing::StartsWith("tolvar_SearchDevice: "));
    EXPECT_EQ(found, -1);
    EXPECT_EQ(devCount, -1);
    EXPECT_THAT(hub().events, IsEmpty());
}

}  // namespace

}  // namespace Tolvar::testing
