// A bench whose hubs are plugged in and out while hosts run: rhhub-sim, another process,
// writes the state folder's bench file, and every simulator process sees it at its next
// listing, open or access. An unplugged hub leaves the list and its open handles fail with the
// disconnect result; plugged in again it is a new device, which must be opened anew, and whose
// chip starts from power-on while its flash kept what it was told.

#include <unistd.h>

#include <array>
#include <fstream>

#include "hublib/DeviceInfo.h"
#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

namespace layout = Tolvar::hublib::device_info;

using BenchTest = SimTest;

/// The device instances RH_ListAllHubDev lists now.
std::vector<uint32_t> listed() {
    void* list = nullptr;
    uint32_t count = 0;
    EXPECT_EQ(sim().ListAllHubDev(&list, &count), 1);
    std::vector<uint32_t> insts;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const uint8_t*>(list) + i * layout::kRecordSize + layout::kInstOffset;
        // The instance is stored low byte first: 65 00 00 00 (hex) gives 101. The top byte is
        // widened to unsigned before the shift, so it cannot run into an int's sign bit.
        insts.push_back(p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24);
    }
    sim().FreeDevList(list);
    return insts;
}

// Opens a hub and a PD device behind it, programs a page, then pulls the hub and plugs it in
// again. Each stage checks what the old handles, the list and a new open give.
TEST_F(BenchTest, an_unplugged_hub_leaves_the_list_and_its_handles_fail_until_it_is_opened_anew) {
    configFile();
    start();
    openHub();
    ChipHost c = chip();
    c.prepare();
    c.program(0x2000, pattern(256, 6));
    void* pd = sim().OpenPDByHub(hub, 0xAC);
    std::string out;
    ASSERT_EQ(benchTool("unplug 101", &out), 0) << out;
    EXPECT_EQ(out, "hub 101 unplugged\n");

    // A marker value: the failed read below must leave the caller's buffer alone.
    uint8_t byte = 0x5A;
    EXPECT_EQ(sim().I2CRead(hub, 0x6F, &byte, 1), 6u);
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(sim().I2CWrite(hub, 0x6F, &byte, 1), 6u);
    EXPECT_EQ(sim().I2CConfig(hub, kChip, 1, 0), 6u);
    uint16_t version = 0;
    // Here 0 means failure: the PD handle dies with the hub it was opened through.
    EXPECT_EQ(sim().ReadDevVersion(pd, &version), 0);
    EXPECT_EQ(listed(), std::vector<uint32_t>{kPlainHub});
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_NE(log().find("hub 101: open fails: the hub is not plugged in"), std::string::npos);

    ASSERT_EQ(benchTool("plug 101", &out), 0) << out;
    EXPECT_EQ(out, "hub 101 plugged in\n");
    EXPECT_EQ(listed(), (std::vector<uint32_t>{kHub, kPlainHub}));
    // The handle remembers the plug-in it was opened on, so the hub being back does not revive it.
    EXPECT_EQ(sim().I2CRead(hub, 0x6F, &byte, 1), 6u);  // a re-plug is a new device
    sim().CloseDev(pd);
    sim().CloseDev(hub);
    openHub();
    // The board lost its power: ISP mode and the released protections are gone, the flash is
    // as it was.
    EXPECT_EQ(chip().r(0x6F) & 0x80, 0x00);
    // 0x10 is the power-on value; the bit 0x04 that prepare() sets is gone again.
    EXPECT_EQ(chip().r(0xE3), 0x10);
    std::vector<uint8_t> page(256);
    // Flash is read by hub instance, not through a handle, and must still hold the page programmed
    // before the unplug.
    ASSERT_EQ(sim().ReadFlash(kHub, 0x2000, page.data(), 256), 0);
    EXPECT_EQ(page, pattern(256, 6));
}

// The first process makes no call between the unplug and the child's open, so it has had no
// occasion to notice the loss and let go. The child must get the hub all the same.
TEST_F(BenchTest, a_replugged_hub_opens_elsewhere_while_a_stale_holder_lingers) {
    configFile();
    start();
    openHub();  // held, and never used again by this process
    ASSERT_EQ(benchTool("unplug 101"), 0);
    // The hub is plugged in again before its holder looks, so only the changed plug-in count tells
    // the holder that its handle is stale.
    ASSERT_EQ(benchTool("plug 101"), 0);
    EXPECT_EQ(inChild([&] {
                  start();
                  return sim().OpenHub(kHub) ? 0 : 1;
              }),
              0);
    uint8_t byte = 0;
    // This is the holder's first access since the re-plug, and the one at which it finds its
    // handle dead.
    EXPECT_EQ(sim().I2CRead(hub, 0x6F, &byte, 1), 6u);
}

TEST_F(BenchTest, a_hub_configured_unplugged_waits_for_its_plug) {
    // The same settings go to the file that rhhub-sim reads and to this process. Hub 102 has no
    // "plugged" key and counts as plugged in.
    const nlohmann::json bench = {{"hubs", {{{"inst", 101}, {"plugged", false}}, {{"inst", 102}}}}};
    configFile(bench);
    start(bench);
    EXPECT_EQ(listed(), std::vector<uint32_t>{kPlainHub});
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    std::string out;
    ASSERT_EQ(benchTool("plug 101 102", &out), 0);
    // Plugging in a hub that is already there is no error: the tool says so and still exits with
    // 0.
    EXPECT_EQ(out, "hub 101 plugged in\nhub 102 was already plugged in\n");
    EXPECT_EQ(listed(), (std::vector<uint32_t>{kHub, kPlainHub}));
    EXPECT_NE(sim().OpenHub(kHub), nullptr);
}

TEST_F(BenchTest, rhhub_sim_lists_each_hub_with_its_plug_and_its_holder) {
    configFile();
    start();
    openHub();
    ASSERT_EQ(benchTool("unplug 102"), 0);
    std::string out;
    ASSERT_EQ(benchTool("list", &out), 0);
    // Unlike RH_ListAllHubDev, the tool lists unplugged hubs as well. Hub 101 is open in this very
    // process, hence getpid().
    EXPECT_EQ(out, "101         plugged    USB\\VID_FFFF&PID_5411\\TOLVAR-SIM-101  (open in process " +
                       std::to_string(getpid()) + ")\n"
                   "102         unplugged  USB\\VID_FFFF&PID_0001\\TOLVAR-SIM-ROOT\n");
    ASSERT_EQ(benchTool("list --json", &out), 0);
    const auto doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["state_dir"], (dir / "state").string());
    // "plugs" is 0 because hub 101 has not been re-plugged in this test.
    EXPECT_EQ(doc["hubs"][0], (nlohmann::json{{"inst", 101}, {"hw_id", "USB\\VID_FFFF&PID_5411\\TOLVAR-SIM-101"},
                                             {"plugged", true}, {"plugs", 0}, {"open", true}, {"process", getpid()}}));
    EXPECT_EQ(doc["hubs"][1]["plugged"], false);
    EXPECT_EQ(doc["hubs"][1]["open"], false);
}

TEST_F(BenchTest, rhhub_sim_refuses_what_it_cannot_do_with_one_line) {
    configFile();
    // `code` is the exit status: 2 for a bad command line or an unsuitable configuration, against
    // 1 further down for a bench file that is refused.
    struct Case {
        const char* args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {"plug 999", 2, "rhhub-sim: no hub 999 in the configuration; its hubs: 101, 102\n"},
        {"unplug", 2, "rhhub-sim: INST is required (--help shows the usage)\n"},
        {"unplug 101x", 2, "rhhub-sim: Could not convert: INST = 101x (--help shows the usage)\n"},
        {"frobnicate 101", 2, "rhhub-sim: unknown command frobnicate: give plug INST..., unplug INST... or list"},
        {"", 2, "rhhub-sim: no command: give plug INST..., unplug INST... or list"},
        {"list extra", 2, "rhhub-sim: The following argument was not expected: extra (--help shows the usage)\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(benchTool(c.args, &out), c.code) << c.args << ": " << out;
        // A search rather than a comparison, since some entries give only the start of the
        // message.
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
    }
    // No simulator has run in this test, so the state folder is made here; an ofstream creates no
    // folders.
    std::filesystem::create_directories(dir / "state");
    // Valid JSON of the wrong shape: a hub's entry must be an object, not a string.
    std::ofstream(dir / "state" / "bench") << "{\"hubs\": {\"101\": \"yes\"}}";
    std::string out;
    EXPECT_EQ(benchTool("unplug 101", &out), 1);
    EXPECT_EQ(out, "rhhub-sim: bench file " + (dir / "state" / "bench").string() +
                       " refused: hub 101 must be {\"plugged\": true or false, \"plugs\": a count}; "
                       "remove it to start the bench afresh\n");
    // Without persistence there is no state folder, and so no bench file for the tool to work on.
    configFile({{"persist", false}});
    EXPECT_EQ(benchTool("list", &out), 2);
    EXPECT_NE(out.find("the configuration keeps no state"), std::string::npos) << out;
}

TEST_F(BenchTest, a_damaged_bench_file_is_reported_once_and_the_hubs_stay_as_they_were) {
    configFile();
    start();
    ASSERT_EQ(benchTool("unplug 102"), 0);
    EXPECT_EQ(listed(), std::vector<uint32_t>{kHub});
    // Capturing must begin before the file is damaged, as the first listing after that prints the
    // report.
    StderrCapture err;
    std::ofstream(dir / "state" / "bench") << "{ not json";
    // The last good view stays in force: falling back to the configuration would bring hub 102
    // back into the list.
    EXPECT_EQ(listed(), std::vector<uint32_t>{kHub});
    EXPECT_EQ(listed(), std::vector<uint32_t>{kHub});
    // Two listings met the damaged file, yet the refusal is shown once.
    EXPECT_EQ(occurrences(err.text(), "bench file " + (dir / "state" / "bench").string() + " refused"), 1u)
        << err.text();
    ASSERT_EQ(std::filesystem::remove(dir / "state" / "bench"), true);
    // Removing the file, unlike damaging it, drops the unplug: hub 102 is back.
    EXPECT_EQ(listed(), (std::vector<uint32_t>{kHub, kPlainHub}));  // no file: as configured
}

}  // namespace
}  // namespace RhSimTest
