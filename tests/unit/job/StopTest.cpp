// A stop request reaches a job inside every wait, the conductor's own included: a chip stuck busy
// in any step ends the job as interrupted within one look at the request, and the waits that
// are not stopped sleep as before.

#include <functional>

#include "job/Engine.h"
#include "tests/unit/job/PortFixture.h"

namespace Tolvar::testing {

namespace {

constexpr uint64_t kStopAtMs = 1000;  // of the fake clock, when the stop is asked for

struct StuckCase {
    const char* name;
    std::function<void(FakeHubLibrary&)> stuck;
    bool verify;
    job::Step step;
    const char* message;
};
TOLVAR_PRINTS_CASE_NAME(StuckCase)

const StuckCase kStuckCases[] = {
    {"isp_entry", [](FakeHubLibrary& h) { h.script(0x6F, {0x00}); }, false, job::Step::EnterIsp,
     "interrupted while preparing the chip: the flash is incomplete; start the same job again"},
    {"status_write_that_lifts_the_protection", [](FakeHubLibrary& h) { h.script(0x60, {0x01}); }, false,
     job::Step::EnterIsp, "interrupted while preparing the chip: the flash is incomplete; start the same job again"},
    {"crc_of_the_banks_outside_the_image", [](FakeHubLibrary& h) { h.script(0x6F, {kCrcRunning}); }, false,
     job::Step::Survey,
     "interrupted while reading the banks outside the image: the flash is incomplete; start the same job again"},
    {"erase", [](FakeHubLibrary& h) {
         h.script(0x60, {0x00});  // the conductor's status write in the preparation
         h.scriptRun(0x60, 0x01, 1);
     },
     false, job::Step::Erase, "interrupted while erasing bank 0: the flash is incomplete; start the same job again"},
    {"crc_of_a_verify", [](FakeHubLibrary& h) { h.script(0x6F, {kCrcRunning}); }, true, job::Step::Verify,
     "interrupted while verifying: nothing was changed; start the same job again"},
};

class StuckChipTest : public PortTest, public ::testing::WithParamInterface<StuckCase> {};

/// One page at the start of a 1 MiB variant-1 part.
job::FlashRequest onePage() {
    job::FlashRequest request;
    request.image = pages(1);
    request.variant = 1;
    request.flashSize = 1 << 20;
    return request;
}

}  // namespace

TEST_P(StuckChipTest, ends_as_interrupted_within_a_tenth_of_a_second_of_the_stop) {
    const StuckCase& c = GetParam();
    c.stuck(hub());
    job::ConductorPort port(conductor, {1, 0, true});
    job::JobControl control;
    control.stopRequested = [this] { return sleptMs() >= kStopAtMs; };

    const job::JobReport report =
        c.verify ? job::verifyOn(port, onePage(), control) : job::flashOn(port, onePage(), control);

    EXPECT_EQ(report.outcome, job::Outcome::Interrupted) << report.message;
    EXPECT_EQ(report.step, c.step);
    EXPECT_EQ(report.message, c.message);
    EXPECT_GE(sleptMs(), kStopAtMs);
    EXPECT_LE(sleptMs(), kStopAtMs + 100);
    EXPECT_FALSE(report.resetRequested);  // a half-written image must not start
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckChipTest, ::testing::ValuesIn(kStuckCases), CaseName{});

TEST_F(PortTest, a_wait_that_is_not_stopped_asks_the_clock_for_the_same_sleeps) {
    // The conductor's ISP entry at its first poll: 50 ms, then 100 ms sleeps; no slices.
    hub().script(0x6F, {0x00, 0x00, 0x00, kIdle});
    job::ConductorPort port(conductor, {1, 0, true});
    job::JobControl control;
    control.stopRequested = [] { return false; };

    EXPECT_NE(job::flashOn(port, onePage(), control).step, job::Step::EnterIsp);

    Lines sleeps;
    for (const std::string& e : hub().events) {
        if (e.rfind("sleep ", 0) == 0 && sleeps.size() < 3) sleeps.push_back(e);
    }
    EXPECT_EQ(sleeps, Lines({"sleep 50", "sleep 100", "sleep 100"}));
}

}  // namespace Tolvar::testing
