// The hubs as a host finds them: the device list, the library's life cycle, handles, the I2C
// master set-up, the configuration, the timing of calls and the statistics.

#include <chrono>
#include <cstring>

#include "hublib/DeviceInfo.h"
#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

namespace layout = Tolvar::hublib::device_info;

using WorldTest = SimTest;

// Drives the simulator library through its exported calls and checks what a host would see: return
// codes, raw bytes of device records, error texts and counters. The tests build on a shared
// fixture: start() puts a configuration in force and initialises the library, and openHub() then
// fills the handle `hub` that later calls pass. Success is not one value throughout: the library
// calls and LoadConfigText differ, and I2C calls return 0 when they work and a small code for each
// kind of refusal.
uint32_t u32At(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// Joins two bytes, low byte first, into each UTF-16 unit and stops at the first unit whose bytes
// are both zero. One zero byte does not end the text: 'U' is stored as 55 00. Nothing bounds the
// loop, so the field must hold its terminator.
std::u16string textAt(const uint8_t* p) {
    std::u16string text;
    for (; p[0] || p[1]; p += 2) text.push_back(static_cast<char16_t>(p[0] | p[1] << 8));
    return text;
}

TEST_F(WorldTest, default_world_lists_one_selectable_hub_and_one_of_another_type) {
    ASSERT_EQ(sim().LoadConfigText(R"({"time_scale": 0, "persist": false})"), 0);
    ASSERT_EQ(sim().InitLib(), 1);
    void* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(sim().ListAllHubDev(&list, &count), 1);
    ASSERT_EQ(count, 2u);
    const auto* records = static_cast<const uint8_t*>(list);
    // Records lie back to back in one block, so the second starts kRecordSize bytes after the
    // first.
    const uint8_t* second = records + layout::kRecordSize;
    EXPECT_EQ(u32At(records + layout::kInstOffset), kHub);
    EXPECT_EQ(textAt(records + layout::kHwIdOffset), u"USB\\VID_FFFF&PID_5411\\TOLVAR-SIM-101");
    EXPECT_EQ(textAt(records + layout::kPathOffset), u"\\\\?\\usb#vid_ffff&pid_5411#TOLVAR-SIM-101");
    EXPECT_EQ(u32At(records + layout::kLevelOffset), 2u);
    EXPECT_EQ(u32At(records + layout::kDevTypeOffset), 2u);
    EXPECT_EQ(u32At(second + layout::kInstOffset), kPlainHub);
    EXPECT_EQ(u32At(second + layout::kDevTypeOffset), 1u);
    sim().FreeDevList(list);
}

TEST_F(WorldTest, configured_hub_texts_arrive_as_utf16) {
    start({{"hubs", {{{"inst", 7}, {"hw_id", "HUB-\u00e9-\U0001F600"}, {"path", "p"}, {"level", -3}}}}});
    void* list = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(sim().ListAllHubDev(&list, &count), 1);
    ASSERT_EQ(count, 1u);
    const auto* record = static_cast<const uint8_t*>(list);
    // U+1F600 lies outside the 16-bit range and must arrive as the surrogate pair D83D DE00, while
    // U+00E9 stays one unit.
    EXPECT_EQ(textAt(record + layout::kHwIdOffset), u"HUB-\u00e9-\U0001F600");
    // The level is read as unsigned bytes, so -3 arrives as FFFFFFFD and needs the cast back to a
    // signed value.
    EXPECT_EQ(static_cast<int32_t>(u32At(record + layout::kLevelOffset)), -3);
    sim().FreeDevList(list);
}

TEST_F(WorldTest, calls_before_init_and_after_uninit_fail) {
    ASSERT_EQ(sim().LoadConfigText(config().dump().c_str()), 0);
    void* list = nullptr;
    uint32_t count = 0;
    uint8_t byte = 0;
    // Captures by reference, so the second run passes the handle that openHub() obtained in
    // between. That stale handle must still give 1, the answer of a library that is not
    // initialised, and not the 2 that a refused handle gives while it runs.
    const auto everyCallFails = [&] {
        EXPECT_EQ(sim().ListAllHubDev(&list, &count), 0);
        EXPECT_EQ(sim().OpenHub(kHub), nullptr);
        EXPECT_NE(sim().ChangeMCUClk(1), 0u);
        EXPECT_EQ(sim().I2CWrite(hub, 0x64, &byte, 1), 1u);
        EXPECT_EQ(sim().UnInitLib(), 0);
    };
    everyCallFails();
    start();
    openHub();
    EXPECT_EQ(sim().ChangeMCUClk(1), 0u);
    EXPECT_EQ(sim().I2CWrite(hub, 0x64, &byte, 1), 0u);
    EXPECT_EQ(sim().UnInitLib(), 1);
    everyCallFails();
}

TEST_F(WorldTest, only_the_chip_slave_answers_and_the_buffer_stays_untouched) {
    start();
    struct Case { uint32_t inst; bool configure; uint8_t slave; uint32_t result; };
    const Case cases[] = {
        {kHub, true, kChip, 0}, {kHub, false, kChip, 3}, {kHub, true, 0x96, 3},
        {kPlainHub, true, kChip, 3},  // no chip behind the plain hub
    };
    for (const Case& c : cases) {
        // Each case opens its own handle. The second expects 3 because no slave was set on it,
        // which also shows that the first case's I2CConfig ended with its handle.
        void* h = sim().OpenHub(c.inst);
        ASSERT_NE(h, nullptr);
        if (c.configure) {
            ASSERT_EQ(sim().I2CConfig(h, c.slave, 1, 0), 0u);
        }
        // 0xA5 is a marker: a failed read must leave it in place, and a successful read of this
        // register replaces it with 0x10.
        uint8_t byte = 0xA5;
        EXPECT_EQ(sim().I2CRead(h, 0xE3, &byte, 1), c.result) << c.inst << " slave " << int(c.slave);
        EXPECT_EQ(byte, c.result == 0 ? 0x10 : 0xA5);
        sim().CloseDev(h);
    }
}

TEST_F(WorldTest, closed_and_foreign_handles_are_refused) {
    start();
    openHub();
    uint8_t byte = 0;
    // The address of a local variable is a valid pointer that the library did not hand out, so the
    // refusal must come from looking the handle up and not from a null check.
    int foreign = 0;
    EXPECT_EQ(sim().I2CRead(&foreign, 0x6F, &byte, 1), 2u);
    // Opened while the hub is still open; the same call after CloseDev must return null.
    void* pd = sim().OpenPDByHub(hub, 0xAC);
    EXPECT_EQ(sim().I2CRead(pd, 0x6F, &byte, 1), 2u);  // a PD handle is no hub
    sim().CloseDev(hub);
    EXPECT_EQ(sim().I2CRead(hub, 0x6F, &byte, 1), 2u);
    EXPECT_EQ(sim().OpenPDByHub(hub, 0xAC), nullptr);
}

TEST_F(WorldTest, bad_configurations_are_refused_and_the_world_in_force_stays) {
    start({{"chip", {{"variant", 3}}}});
    openHub();
    struct Case { const char* json; const char* message; };
    // Each text breaks one rule, so the message shows which check fired. 33554432 is a power of
    // two (2^25) and passes the size rule, but three address bytes reach only 2^24, so the address
    // rule must refuse it.
    const Case cases[] = {
        {R"({"time_scal": 1})", "unknown key config.time_scal"},
        {R"({"chip": {"variant": 5}})", "chip.variant must lie between 1 and 4"},
        {R"({"chip": {"flash_size": 100000}})", "chip.flash_size must be a power of two"},
        {R"({"chip": {"flash_size": 33554432, "address_bytes": 3}})", "needs address_bytes 4"},
        {R"({"hubs": [{"inst": 1}, {"inst": 1}]})", "hubs[1].inst 1 is used twice"},
        {R"({"faults": {"stuck_busy": "erase"}})", "faults.stuck_busy must be none"},
        {R"({"hubs": [{"inst": 1, "hw_id": 5}]})", "hubs[0].hw_id must be a text"},
        {R"({"hubs": [{"inst": 1, "plugged": "no"}]})", "hubs[0].plugged must be true or false"},
        {R"({"hubs": [{"inst": 1, "faults": {"open_failure": 1}}]})", "unknown key hubs[0].faults.open_failure"},
        {R"({"hubs": [{"inst": 1, "faults": []}]})", "hubs[0].faults must be an object"},
        {R"({"faults": {"success_code": 5}})", "faults.success_code cannot be 5"},
        {"{", "not valid JSON"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim().LoadConfigText(c.json), -1) << c.json;
        EXPECT_NE(std::string(sim().LastError()).find(c.message), std::string::npos)
            << sim().LastError();
    }
    // The world in force still runs, with its handle and its RTK3 chip.
    EXPECT_TRUE(chip(3).enterIsp());
}

TEST_F(WorldTest, unreadable_environment_configuration_fails_init) {
    start();
    stop();  // the session's end forgets its configuration: none is in force
    setenv("RHHUB_SIM_CONFIG", (dir / "missing.json").c_str(), 1);
    // These checks are EXPECT and not ASSERT so that control reaches unsetenv: the environment
    // belongs to the whole process, and later tests would inherit the bad path.
    EXPECT_EQ(sim().InitLib(), 0);
    EXPECT_NE(std::string(sim().LastError()).find("missing.json"), std::string::npos);
    unsetenv("RHHUB_SIM_CONFIG");
}

TEST_F(WorldTest, every_call_costs_its_latency_and_bus_time) {
    start({{"time_scale", 1}, {"timing", {{"call_latency_ms", 2}}}});
    openHub();
    // Drops the calls made by start() and openHub(), so that the exact counts below cover the five
    // writes alone.
    sim().ResetStats();
    uint8_t byte = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) sim().I2CWrite(hub, 0x64, &byte, 1);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    // Speed code 0 is 100 kHz: slave address, register and data byte, 9 bit times each.
    const double perWrite = 2.0 + 3 * 9 / 100.0;
    using Ms = std::chrono::duration<double, std::milli>;
    // Only a lower bound holds for real time, since a sleeping thread may wake late; the modelled
    // idealMs is compared exactly instead.
    EXPECT_GE(std::chrono::duration_cast<Ms>(elapsed).count(), 5 * perWrite);
    const RhSimStats s = stats();
    EXPECT_NEAR(s.idealMs, 5 * perWrite, 1e-9);
    EXPECT_EQ(s.calls.RH_I2CWrite, 5u);
    EXPECT_EQ(s.bytesWritten, 5u);
    EXPECT_EQ(s.timeScale, 1.0);
}

TEST_F(WorldTest, statistics_count_calls_bytes_and_modelled_work) {
    start();
    openHub();
    // Reset comes before prepare(), whose status write is part of the expected counts and of the
    // busy time.
    sim().ResetStats();
    ChipHost c = chip();
    c.prepare();
    c.erase(0);
    c.program(0, pattern(256, 1));
    c.crc(0, 0xFFFF);
    const RhSimStats s = stats();
    EXPECT_EQ(s.blocksErased, 1u);
    EXPECT_EQ(s.pagesProgrammed, 1u);
    EXPECT_EQ(s.statusWrites, 1u);
    EXPECT_EQ(s.crcRuns, 1u);
    EXPECT_EQ(s.ruleBreaks, 0u);
    // A lower bound, because commands and register values are written over the same bus as the 256
    // data bytes.
    EXPECT_GE(s.bytesWritten, 256u);
    // Busy: status write 10, erase 150, page 0.7, CRC of one bank 3 ms; the ideal time adds
    // the ISP entry and every call's latency and bus time.
    EXPECT_NEAR(s.busyMs, 10 + 150 + 0.7 + 3, 1e-9);
    const uint64_t calls = s.calls.RH_I2CWrite + s.calls.RH_I2CRead;
    // Counts 1 ms of latency for each I2C call; the comparison is strict because bus time comes on
    // top.
    EXPECT_GT(s.idealMs, s.busyMs + 5 + calls * 1.0);
}

}  // namespace
}  // namespace RhSimTest
