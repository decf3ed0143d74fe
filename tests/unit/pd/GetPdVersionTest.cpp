/*
 * Checks how the conductor reads a PD version, from a firmware file or from the device, against a
 * fake hub library that records its calls. Each test binds the library and opens a device first,
 * then sets the fake's answers and compares the result, the version written, the traces and the
 * recorded calls. The version separates the failures: 0 when the hub or the PD does not open,
 * 0xFFFF when the read itself fails.
 */
#include <optional>

#include "conductor/ConductorState.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/TrafficLines.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class GetPdVersionTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        bindAndOpen();  // OpenDevice holds H1; GetPDVersion opens H2 of its own
        // The instance shows up in the trace as "hub pid:5" and in the call as "OpenHub 5".
        detail::state().dwDevInst = 5;
    }
};

// The fake's answers for one query, followed by what the caller and the records must show.
struct VersionCase {
    const char* name;
    bool bBinFile;
    bool hubOpens;
    bool pdOpens;
    bool readSucceeds;
    std::optional<uint16_t> written;  ///< what the hub library writes; nullopt: nothing
    bool result;
    uint16_t version;
    Lines traces;  ///< after "GetPDVersion hub pid:5"
    Lines calls;
};
TOLVAR_PRINTS_CASE_NAME(VersionCase)

const Lines kFileRead{"OpenHub 5 -> H2", "OpenPDByHub H2 AC -> P1", "ReadBinVersion P1",
                      "CloseDev P1", "CloseDev H2"};
// The PD handle is closed before the hub it was opened through, and both are closed when the read
// fails too.
const Lines kDeviceRead{"OpenHub 5 -> H2", "OpenPDByHub H2 AC -> P1", "ReadDevVersion P1",
                        "CloseDev P1", "CloseDev H2"};

const VersionCase kVersionCases[] = {
    {"file", true, true, true, true, 0x0203, true, 0x0203, {}, kFileRead},
    {"device", false, true, true, true, 0x0102, true, 0x0102, {}, kDeviceRead},
    {"device_writes_nothing", false, true, true, true, std::nullopt, true, 0, {}, kDeviceRead},
    {"hub_does_not_open", true, false, true, true, 0x0203, false, 0, {"fn_RH_OpenHub Failed!!"},
     {"OpenHub 5 -> null"}},
    {"pd_does_not_open", false, true, false, true, 0x0102, false, 0,
     {"fn_RH_OpenPDByHub Failed!!"},
     {"OpenHub 5 -> H2", "OpenPDByHub H2 AC -> null", "CloseDev H2"}},
    {"file_read_fails", true, true, true, false, 0x0203, false, 0xFFFF,
     {"Read Bin File Version Failed!!, return -1 as version"}, kFileRead},
    {"device_read_fails", false, true, true, false, 0x0102, false, 0xFFFF,
     {"Read Dev Version Failed!!, return -1 as version"}, kDeviceRead},
};

class GetPdVersionCaseTest : public GetPdVersionTest,
                             public ::testing::WithParamInterface<VersionCase> {};

// The calls list shows there is no GPIO call, no reset and no pause.
TEST_P(GetPdVersionCaseTest, result_version_traces_and_calls) {
    const VersionCase& c = GetParam();
    // Set only now, because the fixture's own OpenDevice had to succeed first.
    if (!c.hubOpens) hub().openHubResults = {false};
    hub().openPdResult = c.pdOpens;
    // Both kinds of read get the same answers, so only the recorded calls show which of them was
    // made.
    hub().readBinVersionResult = hub().readDevVersionResult = c.readSucceeds;
    hub().binVersion = hub().devVersion = c.written;

    // No case expects 0x4242, so a version left unwritten fails. In device_writes_nothing the 0
    // must come from GetPDVersion itself, as the library writes nothing.
    uint16_t version = 0x4242;
    EXPECT_EQ(conductor.GetPDVersion(c.bBinFile, L"fw.bin", version), c.result);
    EXPECT_EQ(version, c.version);
    Lines expectedTraces{"GetPDVersion hub pid:5"};
    expectedTraces.insert(expectedTraces.end(), c.traces.begin(), c.traces.end());
    EXPECT_EQ(traces(), expectedTraces);
    EXPECT_EQ(hub().events, c.calls);
    // The library sees a path only in the file read, so a failed open or a device read records
    // none.
    const bool fileRead = c.bBinFile && c.hubOpens && c.pdOpens;
    EXPECT_EQ(hub().paths, fileRead ? Lines{"fw.bin"} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(Cases, GetPdVersionCaseTest, ::testing::ValuesIn(kVersionCases),
                         CaseName{});

// A null path must neither fail the query nor leave a converted text in the context.
TEST_F(GetPdVersionTest, device_version_needs_no_path) {
    uint16_t version = 0;
    EXPECT_TRUE(conductor.GetPDVersion(false, nullptr, version));
    EXPECT_EQ(version, 0x0102);
    EXPECT_THAT(hub().paths, IsEmpty());
    EXPECT_THAT(detail::state().context->texts, IsEmpty());
}

TEST_F(GetPdVersionTest, file_path_reaches_the_hub_library_in_the_narrow_encoding) {
    uint16_t version = 0;
    EXPECT_TRUE(conductor.GetPDVersion(true, L"/fw/\u00e9\u4e2d.bin", version));
    EXPECT_THAT(hub().paths, ElementsAre("/fw/\xC3\xA9\xE4\xB8\xAD.bin"));
    // An empty path is still passed on, as an empty string; the paths of both calls accumulate in
    // the record.
    EXPECT_TRUE(conductor.GetPDVersion(true, L"", version));
    EXPECT_THAT(hub().paths, ElementsAre("/fw/\xC3\xA9\xE4\xB8\xAD.bin", ""));
}

// Unloading also clears the device instance, hence "pid:0" rather than 5. The version is still set
// to 0, as with any hub that does not open.
TEST_F(GetPdVersionTest, unbound_library_is_not_called_and_counts_as_hub_not_opened) {
    conductor.UnloadRTKLib();
    clearRecord();
    uint16_t version = 0x4242;
    EXPECT_FALSE(conductor.GetPDVersion(false, L"fw.bin", version));
    EXPECT_EQ(version, 0);
    EXPECT_THAT(traces(), ElementsAre("GetPDVersion hub pid:0", "fn_RH_OpenHub Failed!!"));
    EXPECT_THAT(hub().events, IsEmpty());
}

}  // namespace

}  // namespace Tolvar::testing
