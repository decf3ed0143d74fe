/*
 * Checks that trace and console text reaches C callbacks set through the C API. SetUp installs one
 * function, receive, for both channels and tells them apart only by the context pointer, so each
 * line lands in trace or in console. The tests then drive tolvar_ calls against the fixture's fake
 * hub library and compare the collected lines. A null sink hands the channel back to its default
 * writer.
 */
#include <mutex>
#include <string>
#include <vector>

#include "capi/tolvar.h"
#include "conductor/ManagedConductor.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// What a C sink received through its context pointer.
struct Received {
    // Progress lines may come from a thread of the hub library, so receive writes lines and
    // allTerminated under this lock.
    std::mutex mutex;
    std::vector<std::string> lines;
    bool allTerminated = true;  ///< every line had a NUL right after its length
};

void TOLVAR_CDECL receive(void* context, const char* utf8Line, size_t length) {
    auto* received = static_cast<Received*>(context);
    std::lock_guard lock(received->mutex);
    received->lines.emplace_back(utf8Line, length);
    // Reading one element past length relies on the rule under test, that a NUL follows the line.
    // The flag is only ever cleared here, so one bad line among many still shows at the end of a
    // test.
    if (utf8Line[length] != '\0') received->allTerminated = false;
}

class SinkTest : public ConductorTest {
protected:
    void SetUp() override {
        // The base comes first: its own sinks must be in place before these replace them.
        ConductorTest::SetUp();
        ASSERT_EQ(tolvar_SetDebugTraceSink(receive, &trace), TOLVAR_OK);
        ASSERT_EQ(tolvar_SetConsoleSink(receive, &console), TOLVAR_OK);
    }

    Received trace;
    Received console;
};

TEST_F(SinkTest, each_channel_reaches_its_own_sink_with_its_own_context) {
    tolvar_SetControlMethod(3);
    tolvar_SetIs4ByteFlash(1);
    int32_t loaded = 0;
    ASSERT_EQ(tolvar_LoadRTKLib(0, &loaded), TOLVAR_OK);
    DeviceListBuilder().add(7, u"hub-\u00e9", u"p", 0, 2).installInto(hub());
    int32_t devCount = 0, found = 0;
    // With no arrays and capacities of 0 the search still succeeds: hub 7 is listed and selected,
    // and the trace says it did not fit.
    ASSERT_EQ(tolvar_SearchDevice(nullptr, 0, nullptr, 0, &devCount, &found), TOLVAR_OK);

    EXPECT_THAT(trace.lines,
                ElementsAre("SetControlMethod 3", "SetIs4ByteFlash True",
                            "SearchDevice: hub 0 left out of the caller's arrays, which hold 0 "
                            "identifiers and 0 instances"));
    EXPECT_THAT(console.lines,
                ElementsAre("Device count:1", "Index:0", "hwID:hub-\xc3\xa9", "Path:p", "Level:0",
                            "dwInst:7", "DevType:2", "Get dwDevInst:7", "Free Device Memory"));
    EXPECT_TRUE(trace.allTerminated);
    EXPECT_TRUE(console.allTerminated);
    EXPECT_THAT(traces(), IsEmpty());  // the fixture's own sinks were replaced
    EXPECT_THAT(consoleLines(), IsEmpty());
}

TEST_F(SinkTest, a_long_line_arrives_whole_and_terminated) {
    int32_t loaded = 0;
    ASSERT_EQ(tolvar_LoadRTKLib(0, &loaded), TOLVAR_OK);
    DeviceListBuilder().add(7, std::u16string(1024, u'I'), u"", 0, 2).installInto(hub());
    int32_t devCount = 0, found = 0;
    ASSERT_EQ(tolvar_SearchDevice(nullptr, 0, nullptr, 0, &devCount, &found), TOLVAR_OK);
    ASSERT_GE(console.lines.size(), 3u);
    EXPECT_EQ(console.lines[2], "hwID:" + std::string(1024, 'I'));
    EXPECT_TRUE(console.allTerminated);
}

TEST_F(SinkTest, a_line_feed_of_the_message_stays_in_the_line) {
    bindAndOpen();
    tolvar_SetGPIOIndex(2);
    // The first GPIO call succeeds and the second, which puts the pin back, fails. The update
    // still reports TOLVAR_OK, and the failure shows only as a trace line.
    hub().setGpioResults = {true, false};
    trace.lines.clear();
    int32_t code = -1;
    ASSERT_EQ(tolvar_UpdatePD(L"fw.bin", nullptr, &code), TOLVAR_OK);
    EXPECT_THAT(trace.lines, ElementsAre("UpdatePD hub pid:0", "Set GPIO4 to low",
                                         "Update PD Success.", "Failed to restore gpio\n"));
}

TEST_F(SinkTest, progress_lines_from_a_thread_of_the_hub_library_reach_the_sink) {
    bindAndOpen();
    hub().progressReports = {0, 100};
    hub().progressFromOtherThread = true;
    int32_t code = -1;
    ASSERT_EQ(tolvar_UpdatePD(L"fw.bin", nullptr, &code), TOLVAR_OK);
    std::lock_guard lock(console.mutex);
    EXPECT_THAT(console.lines, ElementsAre("pro:0%", "pro:100%"));
}

TEST_F(SinkTest, a_null_sink_restores_the_default_writer) {
    // A context passed beside a null sink must not keep the old receiver: SetControlMethod below
    // would otherwise add a line to trace.
    ASSERT_EQ(tolvar_SetDebugTraceSink(nullptr, &trace), TOLVAR_OK);
    ASSERT_EQ(tolvar_SetConsoleSink(nullptr, nullptr), TOLVAR_OK);
    tolvar_SetControlMethod(2);
    // The console's default writer is standard output on every platform.
    ::testing::internal::CaptureStdout();
    GetUpdateProgress(42);
    const std::string written = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(trace.lines, IsEmpty());
    EXPECT_THAT(console.lines, IsEmpty());
    EXPECT_THAT(written, ::testing::StartsWith("pro:42%"));
}

}  // namespace

}  // namespace Tolvar::testing
