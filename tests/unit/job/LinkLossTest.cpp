// A hub that stops answering: noticed within a few calls, confirmed by opening it again, and
// reported as gone rather than after a long poll.

#include <functional>

#include "tests/unit/job/PortFixture.h"

namespace Tolvar::testing {

namespace {

using job::PortStatus;

const Lines kHubDoesNotOpen{"OpenHub 1 -> null", "sleep 100", "OpenHub 1 -> null", "sleep 100",
                            "OpenHub 1 -> null", "sleep 100"};

}  // namespace

TEST_F(PortTest, a_hub_unplugged_mid_run_is_gone_after_four_failed_calls) {
    job::ConductorPort& port = preparedPort();
    hub().accessesUntilUnplugged = 9;  // the first page goes through

    const job::ProgramResult result = port.programPages(0x050000, pages(3), {});

    EXPECT_EQ(result.status, PortStatus::Gone);
    EXPECT_EQ(result.pagesDone, 1u);
    const Lines tail(hub().events.begin() + 9, hub().events.end());
    EXPECT_EQ(tail, concat({{"W 65 01 -> fail", "W 65 01 -> fail", "W 65 01 -> fail",
                             "W 65 01 -> fail"},
                            kHubDoesNotOpen}));
}

namespace {

struct LossCase {
    const char* name;
    bool checked;
    uint32_t successCode;
    int accessesBeforeUnplug;
    std::function<PortStatus(job::ConductorPort&)> request;
};
TOLVAR_PRINTS_CASE_NAME(LossCase)

PortStatus crcOfBank5(job::ConductorPort& p) { return p.crc(0x050000, 0x05FFFF).status; }
PortStatus eraseBank5(job::ConductorPort& p) { return p.eraseBank(5).status; }

const LossCase kLossCases[] = {
    {"during_the_crc_poll", true, 0, 13, crcOfBank5},
    {"during_the_erase_poll", true, 0, 9, eraseBank5},
    {"during_the_crc_poll_with_results_not_trusted", true, 1, 13, crcOfBank5},
    {"before_a_mode_mark", true, 0, 0, [](job::ConductorPort& p) {
         return p.writeModeMark(0x05F000).status;
     }},
    {"before_a_reset", true, 0, 0, [](job::ConductorPort& p) { return p.reset().status; }},
    // The conductor's erase reads a failed poll as done, and its CRC check then fails.
    {"during_the_conductors_erase", false, 0, 3, eraseBank5},
};

class LinkLossTest : public PortTest, public ::testing::WithParamInterface<LossCase> {};

}  // namespace

TEST_P(LinkLossTest, is_gone_without_waiting_out_a_poll) {
    const LossCase& c = GetParam();
    hub().successCode = c.successCode;
    job::ConductorPort& port = preparedPort({1, false, 0, 0, false}, c.checked);
    hub().accessesUntilUnplugged = c.accessesBeforeUnplug;

    EXPECT_EQ(c.request(port), PortStatus::Gone);

    // The open attempts sleep 300 ms in all; a poll waited out would sleep seconds.
    EXPECT_LT(sleptMs(), 400u);
    EXPECT_EQ(Lines(hub().events.end() - 6, hub().events.end()), kHubDoesNotOpen);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkLossTest, ::testing::ValuesIn(kLossCases), CaseName{});

TEST_F(PortTest, hub_present_sets_the_speed_and_opens_the_hub_again) {
    job::ConductorPort port(conductor, {1, 1, true});

    EXPECT_TRUE(port.hubPresent());
    hub().openHubResults = {false, false, false};
    EXPECT_FALSE(port.hubPresent());
    hub().i2cConfigResults = {1, 1, 1};
    EXPECT_TRUE(port.hubPresent()) << "a hub whose I2C set-up fails is still there";

    EXPECT_EQ(Lines(hub().events.begin(), hub().events.begin() + 3),
              Lines({"OpenHub 1 -> H2", "ChangeMCUClk 1", "I2CConfig H2 94 1 01"}));
}

}  // namespace Tolvar::testing
