/*
 * Checks a PD firmware update from the conductor's call down to the fake hub library: result code,
 * traces, order of calls, path and progress relay. An update opens a hub and a PD of its own,
 * lowers a GPIO if one is set, updates, raises the GPIO and closes both handles. The closing reset
 * goes through the hub that OpenDevice opened, and a pause ends the call after failures as well.
 * Progress travels from the library through a stored function pointer to the host, possibly on a
 * thread of the library.
 */
#include <mutex>
#include <thread>

#include "conductor/ConductorState.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/TrafficLines.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The host's progress function is a plain C function; what it receives is kept here.
struct HostProgress {
    // Guards both lists, because the library may report from a thread other than the test's.
    std::mutex mutex;
    std::vector<int32_t> values;
    std::vector<std::thread::id> threads;
};

// One instance for the whole process, since a plain function has no object to write to. Tests must
// clear it themselves.
HostProgress& host() {
    static HostProgress received;
    return received;
}

// Value and thread are added under one lock, so equal positions in the two lists belong to the
// same report.
void hostProgress(int32_t nProgress) {
    std::lock_guard lock(host().mutex);
    host().values.push_back(nProgress);
    host().threads.push_back(std::this_thread::get_id());
}

// UpdatePD takes the host function as an integer; 0 stands for no function.
const intptr_t kHost = reinterpret_cast<intptr_t>(&hostProgress);

/// What every UpdatePD past the conversion ends with: the reset of the chip behind the hub
/// from OpenDevice, and the pause.
const Lines kResetAndPause{"R EE -> 00", "W EE 02", "sleep 15000"};

class UpdatePdTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        bindAndOpen();  // OpenDevice holds H1; UpdatePD opens H2 of its own
        detail::state().dwDevInst = 5;
        // The received progress outlives each test, so it is emptied here.
        std::lock_guard lock(host().mutex);
        host().values.clear();
        host().threads.clear();
    }

    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<int32_t> hostValues() {
        std::lock_guard lock(host().mutex);
        return host().values;
    }
};

// --- Results, traces and calls -----------------------------------------------------------------

struct UpdateCase {
    const char* name;
    // -1 leaves the GPIO alone; 0 is a real pin, which the gpio_0 case keeps apart from "none".
    int32_t gpioIndex;
    bool hubOpens;
    bool pdOpens;
    // Answers to the SetGPIO calls in order: {true, false} lets the lowering succeed and the
    // raising fail. Empty means that both succeed.
    std::deque<bool> gpioResults;
    bool updateSucceeds;
    // 0 for success, 1 when the hub does not open, 2 when the PD does not open, 3 when the update
    // fails.
    int32_t result;
    Lines traces;  ///< after "UpdatePD hub pid:5"
    Lines calls;   ///< before the reset and the pause
};
TOLVAR_PRINTS_CASE_NAME(UpdateCase)

const Lines kOpen{"OpenHub 5 -> H2", "OpenPDByHub H2 AC -> P1"};
const Lines kClose{"CloseDev P1", "CloseDev H2"};
const Lines kUpdate = concat({kOpen, {"UpdateDev P1"}, kClose});
// The last number is the level: 0 before the update, 1 after it.
const Lines kUpdateGpio2 =
    concat({kOpen, {"SetGPIO P1 2 0 0", "UpdateDev P1", "SetGPIO P1 2 0 1"}, kClose});

// A GPIO that cannot be switched is only traced: the update still runs and the result stays 0. The
// GPIO is raised again even when lowering it or the update itself failed, so the calls are the
// same kUpdateGpio2 in all these cases.
const UpdateCase kUpdateCases[] = {
    {"no_gpio", -1, true, true, {}, true, 0, {"Update PD Success."}, kUpdate},
    {"gpio_0", 0, true, true, {}, true, 0, {"Set GPIO4 to low", "Update PD Success."},
     concat({kOpen, {"SetGPIO P1 0 0 0", "UpdateDev P1", "SetGPIO P1 0 0 1"}, kClose})},
    {"gpio_2", 2, true, true, {}, true, 0, {"Set GPIO4 to low", "Update PD Success."},
     kUpdateGpio2},
    {"hub_does_not_open", 2, false, true, {}, true, 1, {"fn_RH_OpenHub Failed!!"},
     {"OpenHub 5 -> null"}},
    {"pd_does_not_open", 2, true, false, {}, true, 2, {"fn_RH_OpenPDByHub Failed!!"},
     {"OpenHub 5 -> H2", "OpenPDByHub H2 AC -> null", "CloseDev H2"}},
    {"lowering_gpio_fails", 2, true, true, {false}, true, 0,
     {"Set GPIO4 to low", "Failed to set gpio4 to low\n", "Update PD Success."}, kUpdateGpio2},
    {"update_fails", 2, true, true, {}, false, 3, {"Set GPIO4 to low", "Update PD Fail."},
     kUpdateGpio2},
    {"update_fails_without_gpio", -1, true, true, {}, false, 3, {"Update PD Fail."}, kUpdate},
    {"raising_gpio_fails", 2, true, true, {true, false}, true, 0,
     {"Set GPIO4 to low", "Update PD Success.", "Failed to restore gpio\n"}, kUpdateGpio2},
};

class UpdatePdCaseTest : public UpdatePdTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdatePdCaseTest, result_traces_calls_reset_and_pause) {
    const UpdateCase& c = GetParam();
    detail::state().gpioIndex = c.gpioIndex;
    // The fixture has already opened its device by now, so this refusal meets UpdatePD's own
    // OpenHub.
    if (!c.hubOpens) hub().openHubResults = {false};
    hub().openPdResult = c.pdOpens;
    hub().setGpioResults = c.gpioResults;
    hub().updateResult = c.updateSucceeds;

    EXPECT_EQ(conductor.UpdatePD(L"fw.bin", kHost), c.result);
    EXPECT_EQ(traces(), concat({{"UpdatePD hub pid:5"}, c.traces}));
    EXPECT_EQ(hub().events, concat({c.calls, kResetAndPause}));
    // The host function is stored only when the update call is reached.
    const bool updated = c.hubOpens && c.pdOpens;
    // On an early failure the pointer keeps its initial null, so a host function is not left
    // registered for an update that did not happen.
    EXPECT_EQ(detail::state().pProgressCB.load(), updated ? &hostProgress : nullptr);
    EXPECT_EQ(hub().paths, updated ? Lines{"fw.bin"} : Lines{});
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdatePdCaseTest, ::testing::ValuesIn(kUpdateCases), CaseName{});

TEST_F(UpdatePdTest, unbound_library_is_not_called_and_counts_as_hub_not_opened) {
    conductor.UnloadRTKLib();
    clearRecord();
    EXPECT_EQ(conductor.UpdatePD(L"fw.bin", kHost), 1);
    EXPECT_THAT(traces(), ElementsAre("UpdatePD hub pid:0", "fn_RH_OpenHub Failed!!"));
    // Unloading drops the hub from OpenDevice as well, so the closing reset has nothing to write
    // to and only the pause remains.
    EXPECT_THAT(hub().events, ElementsAre("sleep 15000"));
    EXPECT_EQ(detail::state().pProgressCB.load(), nullptr);
}

// Loading the library again without opening a device separates the two hubs: the update works
// through its own, while the reset finds none.
TEST_F(UpdatePdTest, closing_reset_makes_no_call_without_a_hub_from_OpenDevice) {
    conductor.UnloadRTKLib();
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    // Unloading cleared the instance, so it is set again to match the "OpenHub 5" in kUpdate.
    detail::state().dwDevInst = 5;
    clearRecord();
    EXPECT_EQ(conductor.UpdatePD(L"fw.bin", 0), 0);
    EXPECT_EQ(hub().events, concat({kUpdate, {"sleep 15000"}}));
}

TEST_F(UpdatePdTest, path_reaches_the_hub_library_in_the_narrow_encoding) {
    const std::pair<const wchar_t*, const char*> paths[] = {
        {L"C:\\fw\\pd.bin", "C:\\fw\\pd.bin"},
        {L"/fw/\u00e9\u4e2d\U0001F600.bin", "/fw/\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80.bin"},
        {L"a\xD800.bin", "a?.bin"},  // no exact counterpart: the default character
        {L"", ""},
        {nullptr, "<null>"},
    };
    for (const auto& [wide, narrow] : paths) {
        // Emptied each round, so that every path is compared alone. The null path arrives as null,
        // recorded as "<null>", and does not fail the update.
        hub().paths.clear();
        EXPECT_EQ(conductor.UpdatePD(wide, 0), 0);
        EXPECT_THAT(hub().paths, ElementsAre(narrow));
    }
}

// --- Progress relay ----------------------------------------------------------------------------

TEST_F(UpdatePdTest, progress_is_written_and_passed_on_unchanged) {
    // A negative value and one above 100 show that nothing is clamped on the way.
    hub().progressReports = {42, -7, 0, 250};
    EXPECT_EQ(conductor.UpdatePD(L"fw.bin", kHost), 0);
    EXPECT_THAT(consoleLines(),
                ElementsAre("pro:42%", "callback to .net:42%", "pro:-7%", "callback to .net:-7%",
                            "pro:0%", "callback to .net:0%", "pro:250%",
                            "callback to .net:250%"));
    EXPECT_THAT(hostValues(), ElementsAre(42, -7, 0, 250));
}

TEST_F(UpdatePdTest, without_a_host_function_only_the_progress_lines_are_written) {
    hub().progressReports = {42};
    EXPECT_EQ(conductor.UpdatePD(L"fw.bin", 0), 0);
    EXPECT_THAT(consoleLines(), ElementsAre("pro:42%"));
    EXPECT_THAT(hostValues(), IsEmpty());
}

TEST_F(UpdatePdTest, a_later_update_without_a_host_function_stops_the_relay) {
    hub().progressReports = {42};
    conductor.UpdatePD(L"fw.bin", kHost);
    // This empties the console record but not the host's list, so the 42 expected below is the one
    // from the first update.
    clearRecord();
    conductor.UpdatePD(L"fw.bin", 0);
    EXPECT_THAT(consoleLines(), ElementsAre("pro:42%"));
    EXPECT_THAT(hostValues(), ElementsAre(42));
    EXPECT_EQ(detail::state().pProgressCB.load(), nullptr);
}

TEST_F(UpdatePdTest, progress_from_a_thread_of_the_library_reaches_the_host_on_that_thread) {
    hub().progressReports = {42};
    hub().progressFromOtherThread = true;
    EXPECT_EQ(conductor.UpdatePD(L"fw.bin", kHost), 0);
    EXPECT_THAT(consoleLines(), ElementsAre("pro:42%", "callback to .net:42%"));
    // The lists are read directly here: calling hostValues() would lock the same non-recursive
    // mutex a second time.
    std::lock_guard lock(host().mutex);
    EXPECT_THAT(host().values, ElementsAre(42));
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(host().threads.size(), 1u);
    EXPECT_NE(host().threads[0], std::this_thread::get_id());
}

}  // namespace

}  // namespace Tolvar::testing
