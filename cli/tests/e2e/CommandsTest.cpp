// Every exit code with its message, and the commands besides flash and verify.

#include "Harness.h"

#include <algorithm>
#include <csignal>

#include "isp/Crc8.h"

namespace Tolvar::cli::e2e {

namespace {

// One row of the failure table. Failures runs it twice, as text and with --json, and expects the
// same exit code and message from both.
struct FailureCase {
    const char* name;
    nlohmann::json sim;              // simulator settings for the case
    std::vector<std::string> args;   // "IMG" stands for a 200 KiB image, "EMPTY" for a 0-byte file
    int code;
    // Only the beginning is compared, so a row may stop before the part of a message that depends
    // on timing or data, such as the step after "while ".
    const char* message;             // the start of the one line on stderr
};

// GoogleTest finds this overload through the namespace of FailureCase and prints the row's name;
// without it a failing test would dump the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Has to stand above kFailures: objects at namespace scope are initialized in the order of the
// file, and the table copies this one.
const nlohmann::json kNone = nlohmann::json::object();

// The exit codes sort the causes: 2 for input refused, 3 for a hub that is missing, does not open
// or goes away, 1 for a job or check that failed on the chip. The addresses follow from IMG being
// 204800 bytes, or 0x32000: placed at 0xF0000 it ends at 0xF0000 + 0x32000 - 1 = 0x121FFF, beyond
// the 0xFFFFF of a 1 MiB part.
const FailureCase kFailures[] = {
    {"missing_image", kNone, {"flash", "absent.bin", "--variant", "1"}, 2,
     "cannot read image 'absent.bin': No such file or directory; check the path"},
    {"zero_length_image", kNone, {"flash", "EMPTY", "--variant", "1"}, 2, "image 'empty.bin' is empty (0 bytes)"},
    {"image_over_the_flash", kNone, {"flash", "IMG", "--variant", "1", "--flash-size", "1M", "--offset", "0xF0000"}, 2,
     "image 'img.bin' (204800 bytes) at 0x0F0000 ends at 0x121FFF, beyond the 1 MiB flash (--flash-size)"},
    {"image_over_3_byte_addresses", kNone, {"flash", "IMG", "--variant", "1", "--offset", "0xFF0000"}, 2,
     "image 'img.bin' (204800 bytes) at 0xFF0000 ends at 0x01021FFF, beyond the 16 MiB that 3-byte addresses reach"},
    {"unaligned_offset", kNone, {"flash", "IMG", "--variant", "1", "--offset", "0x1200"}, 2,
     "--offset 0x1200 is not on a 64 KiB bank boundary"},
    {"unknown_variant", kNone, {"flash", "IMG", "--variant", "7"}, 2, "--variant 7 is not a chip variant; use 1, 2, 3 or 4"},
    {"malformed_number", kNone, {"crc", "0", "0xFG", "--variant", "1"}, 2, "END '0xFG' is not a number"},
    {"unknown_option", kNone, {"flash", "IMG", "--variant", "1", "--colour"}, 2, "The following argument was not expected: --colour"},
    {"no_command", kNone, {}, 2, "choose a command"},
    {"mode_mark_on_data", kNone, {"flash", "IMG", "--variant", "1", "--mode-mark", "0x100"}, 2,
     "the image has data at 0x000100, where --mode-mark 0x100 would go"},
    {"no_hub", {{"hubs", nlohmann::json::array()}}, {"flash", "IMG", "--variant", "1"}, 3, "no hub found"},
    {"no_selectable_hub", {{"hubs", {{{"inst", 5}, {"dev_type", 1}}}}}, {"devices"}, 3,
     "none of the 1 hub(s) is of the type the chip is reached through (2)"},
    {"unknown_device", kNone, {"crc", "0", "255", "--variant", "1", "--device", "7"}, 3, "no selectable hub has instance 7"},
    {"hub_does_not_open", {{"faults", {{"open_failures", 100}}}}, {"flash", "IMG", "--variant", "1"}, 3,
     "hub 101 does not open"},
    // The chip is an RTK3, taken for an RTK1: the RTK1 release leaves its write-protect pin as it
    // was, and a blank part stays blank.
    {"writes_refused_wrong_variant", {{"chip", {{"variant", 3}}}}, {"flash", "IMG", "--variant", "1"}, 1,
     "bank 0 0x000000-0x00FFFF: CRC 0xDE over 0x000000-0x00FFFF, expected 0x"},
    {"disconnect_in_the_middle", {{"faults", {{"disconnect_after_calls", 2500}}}}, {"flash", "IMG", "--variant", "1"}, 3,
     "the hub stopped answering while "},
    {"chip_stuck_busy", {{"faults", {{"stuck_busy", "program"}}}}, {"flash", "IMG", "--variant", "1"}, 1,
     "bank 0 0x000000-0x00FFFF: the chip did not finish programming the page at 0x000000 (3 attempts); check the "
     "wiring and --speed"},
    {"crc_other_than_expected", kNone, {"crc", "0", "0xFFFF", "--variant", "1", "--expect", "0x12"}, 1,
     "CRC 0x000000-0x00FFFF reads 0xDE, expected 0x12"},
};

class Failures : public E2e, public ::testing::WithParamInterface<FailureCase> {};

}  // namespace

TEST_P(Failures, exit_with_their_code_and_one_line_on_stderr) {
    const FailureCase& c = GetParam();
    configure(c.sim);
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        // Cuts the test directory and the separator off the path, so the tool gets the bare name
        // and its messages can be compared with the fixed 'img.bin' of the table.
        if (arg == "IMG") arg = file("img.bin", codeLike(200 * 1024, 1)).substr(dir_.string().size() + 1);
        if (arg == "EMPTY") arg = file("empty.bin", {}).substr(dir_.string().size() + 1);
    }
    const Outcome run = tolvar(args);
    EXPECT_EQ(run.code, c.code) << run.err << run.out;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(run.err.rfind(std::string("tolvar: ") + c.message, 0), 0u) << run.err;
    // A single newline means that the message is all there is on stderr, with no usage text,
    // warning or progress line around it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;

    // The same command again, now for the JSON document. Its error field carries the message
    // without the "tolvar: " in front, and its exit_code has to agree with the code of the text
    // run.
    args.push_back("--json");
    const nlohmann::json doc = tolvar(args).json();
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["exit_code"], c.code);
    EXPECT_EQ(doc["error"].get<std::string>().rfind(c.message, 0), 0u) << doc.dump(2);
}

// The row's name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Failures, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2e, an_erase_refused_because_a_protection_step_was_skipped_fails_on_a_written_part) {
    // Each chip first holds an image; then the step that releases its hardware write protection
    // is the wrong one: another variant's, or a pin-share register that is not the board's.
    struct Case {
        int chip;
        // The right command writes the image with the chip's own variant and registers; the wrong
        // one then has to be refused by the chip and reported by the tool.
        std::vector<std::string> right, wrong;
        const char* message;
    } cases[] = {
        {3, {"flash", "img.bin", "--variant", "3"}, {"flash", "img.bin", "--variant", "1"},
         "tolvar: bank 0 0x000000-0x00FFFF: the erase did not take: its CRC read 0x53, not 0xDE (blank), twice; "
         "the flash is still write-protected or worn; check --variant\n"},
        {2, {"flash", "img.bin", "--variant", "2", "--pin-share", "0x101C", "--gpo-value", "0x1041"},
         {"erase", "0", "--variant", "2", "--pin-share", "0x1010", "--gpo-value", "0x1041"},
         "tolvar: bank 0 0x000000-0x00FFFF: the erase did not take: its CRC read 0x53, not 0xDE (blank); the "
         "flash is still write-protected or worn; check --variant, --pin-share and --gpo-value\n"},
    };
    // The image goes on first because a refused erase of a blank bank would read 0xDE just like
    // one that took. On written data the CRC stays at 0x53, the image's own, and gives the refusal
    // away. The flash job reports reading it twice, the erase command once, and the advice names
    // the registers only where the variant uses them.
    for (const Case& c : cases) {
        configure({{"chip", {{"variant", c.chip}}}});
        file("img.bin", codeLike(0x10000, 5));
        // ASSERT ends the whole test if the preparation fails, since the refusal checked next
        // would mean nothing on a part that holds no data.
        ASSERT_EQ(tolvar(c.right).code, 0);
        const Outcome run = tolvar(c.wrong);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, c.message);
        EXPECT_EQ(flash(0, 0x10000), codeLike(0x10000, 5));  // untouched
    }
}

TEST_F(E2e, a_refused_erase_over_old_data_whose_crc_reads_blank_did_not_take) {
    // Bank 3 holds old data whose CRC is the erased bank's, 0xDE: code, or one page over and over
    // (which reads blank over the bank's first half as well). The chip is a variant-1 part, which
    // refuses the erases of variant 3's sequences.
    std::vector<uint8_t> code = codeLike(0x10000, 8);
    // With all other bytes fixed, each value of the last byte gives a different CRC-8, so one of
    // the 256 must give 0xDE. The condition looks at the value set in the round before, which
    // leaves 255 to the ASSERT below.
    for (unsigned last = 0; last < 256 && crc8(code) != kErasedBankCrc; ++last) code.back() = static_cast<uint8_t>(last);
    std::vector<uint8_t> page = codeLike(0x100, 6), pages(0x10000);
    // Here the changed byte occurs in all 256 copies of the page, so the whole bank is rebuilt and
    // its CRC taken anew for each try.
    for (unsigned last = 0; last < 256 && crc8(pages) != kErasedBankCrc; ++last) {
        page.back() = static_cast<uint8_t>(last);
        for (size_t i = 0; i < pages.size(); ++i) pages[i] = page[i % page.size()];
    }
    for (const std::vector<uint8_t>& old : {code, pages}) {
        ASSERT_EQ(crc8(old), kErasedBankCrc);
        // Variant 1 matches the chip, so this write takes, in the second round also over the data
        // of the first.
        ASSERT_EQ(tolvar({"flash", file("old.bin", old), "--variant", "1", "--offset", "0x30000", "--quiet"}).code, 0);

        const Outcome erase = tolvar({"erase", "3", "--variant", "3"});
        EXPECT_EQ(erase.code, 1) << erase.out;
        EXPECT_EQ(erase.err.rfind("tolvar: bank 3 0x030000-0x03FFFF: the erase did not take: its CRC read 0xDE, but "
                                  "0x", 0),
                  0u)
            << erase.err;
        // The second look covers 0x030000 to 0x037FFE, which is 0x7FFF bytes, one short of half
        // the bank. A repeated page that reads blank over the bank and over its exact half still
        // differs from 0xF3 there.
        EXPECT_NE(erase.err.find(" over 0x030000-0x037FFE, not 0xF3 (blank), so it still holds data; the flash is "
                                 "still write-protected or worn; check --variant\n"),
                  std::string::npos)
            << erase.err;

        // An image of nothing but 0xFF expects the CRC 0xDE, which the old data also gives.
        // Comparing the bank's CRC with the image's would therefore pass, and only the check of
        // the erase can catch the refusal.
        const Outcome blank = tolvar({"flash", file("blank.bin", std::vector<uint8_t>(0x10000, 0xFF)), "--variant",
                                      "3", "--offset", "0x30000"});
        EXPECT_EQ(blank.code, 1) << blank.out;
        EXPECT_NE(blank.err.find("bank 3 0x030000-0x03FFFF: the erase did not take: its CRC read 0xDE, but 0x"),
                  std::string::npos)
            << blank.err;
        // Read after both commands, so it covers the erase and the flash alike.
        EXPECT_EQ(flash(0x30000, 0x10000), old);
    }
}

// The mark goes into bank 15 while the image goes into bank 0. The blank check of the mark's two
// bytes has to come before the first erase, or a refusal would leave the board with its old image
// gone.
TEST_F(E2e, a_mode_mark_over_old_data_is_refused_before_anything_is_erased) {
    const std::vector<uint8_t> old = codeLike(0x10000, 4);
    ASSERT_EQ(tolvar({"flash", file("old.bin", old), "--variant", "1", "--offset", "0xF0000", "--quiet"}).code, 0);
    const Outcome run = tolvar({"flash", file("new.bin", codeLike(0x8000, 5)), "--variant", "1", "--mode-mark", "0xF0010"});
    EXPECT_EQ(run.code, 1);
    // The message is compared up to the CRC, whose value depends on the generated data.
    EXPECT_EQ(run.err.rfind("tolvar: the two bytes at 0x0F0010 where the mode mark goes are not blank (CRC 0x", 0), 0u)
        << run.err;
    EXPECT_EQ(flash(0, 16), std::vector<uint8_t>(16, 0xFF));  // bank 0 neither erased nor written
    EXPECT_EQ(flash(0xF0000, old.size()), old);
}

TEST_F(E2e, a_disconnect_names_the_step_and_the_bank) {
    // At about four calls a page, 700 calls are enough for at most some 175 of the 256 pages in
    // bank 0, so the hub is lost during the writing of that bank.
    configure({{"faults", {{"disconnect_after_calls", 700}}}});
    const nlohmann::json doc = tolvar({"flash", file("img.bin", codeLike(200 * 1024, 1)), "--variant", "1", "--json"}).json();
    EXPECT_EQ(doc["exit_code"], 3);
    EXPECT_EQ(doc["step"], "write");
    EXPECT_EQ(doc["bank"], 0);  // about four hub calls a page: the hub goes in the first bank
    EXPECT_EQ(doc["banks"][0]["proven"], false);
}

TEST_F(E2e, devices_lists_every_hub_and_the_one_selected) {
    const Outcome run = tolvar({"devices"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The simulator's default pair is hub 101, which can be selected, and hub 102, which cannot.
    // That is why the tests that configure no hubs can leave out --device.
    EXPECT_NE(run.out.find("    0       101     2      2  yes       USB\\VID_FFFF&PID_5411\\TOLVAR-SIM-101"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("    1       102     1      1  (no)      "), std::string::npos) << run.out;
    const nlohmann::json doc = tolvar({"devices", "--json"}).json();
    ASSERT_EQ(doc["hubs"].size(), 2u);
    EXPECT_EQ(doc["hubs"][0]["selected"], true);
    EXPECT_EQ(doc["hubs"][0]["path"], "\\\\?\\usb#vid_ffff&pid_5411#TOLVAR-SIM-101");
    EXPECT_EQ(doc["hubs"][1]["selectable"], false);
}

// Sets up three hubs in different states: 7 with a chip left in ISP mode by a failed flash, 9 with
// no chip, and 11 held by a running job. The listing has to tell them apart and still end with
// code 0.
TEST_F(E2e, devices_long_tells_the_pd_version_and_the_chip_without_changing_them) {
    configure({{"time_scale", 0.05},
               {"hubs", {{{"inst", 7}, {"faults", {{"stuck_busy", "program"}}}}, {{"inst", 9}, {"chip", false}}, {{"inst", 11}}}},
               {"timing", {{"pd_update_ms", 400000}}}});
    // A flash that failed left its chip in ISP mode; another job holds hub 11.
    EXPECT_EQ(tolvar({"flash", file("img.bin", codeLike(0x1000, 5)), "--variant", "1", "--device", "7"}).code, 1);
    // The long pd_update_ms set above keeps this job running in a second process while the
    // listings below are made.
    Running holder(*this, {"--events", "pd", "update", firmware("pd.bin", 0x0300), "--device", "11"});
    // The first progress event shows that the job has begun its work on hub 11. Listing earlier
    // could find the hub still free and make the test depend on timing.
    ASSERT_TRUE(holder.waitFor("\"event\":\"progress\""));

    const Outcome run = tolvar({"devices", "--long"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("PD firmware 0x0100; chip at 0x94 in ISP mode: a job ended before its reset"),
              std::string::npos) << run.out;
    EXPECT_NE(run.out.find("busy: process " + std::to_string(holder.pid()) + " is running a job on it"),
              std::string::npos) << run.out;
    const nlohmann::json doc = tolvar({"devices", "--long", "--json"}).json();
    ASSERT_EQ(doc["hubs"].size(), 3u) << doc.dump(1);
    EXPECT_EQ(doc["hubs"][0]["pd_version"], 0x0100);
    // Compares the whole object, so an added field would fail here as well.
    EXPECT_EQ(doc["hubs"][0]["chip"], (nlohmann::json{{"answers", true}, {"isp_mode", true}}));
    EXPECT_EQ(doc["hubs"][1]["chip"]["isp_mode"], nullptr) << doc["hubs"][1];  // no chip behind it
    EXPECT_EQ(doc["hubs"][2]["chip"], nullptr);                                // busy: not looked at
    EXPECT_EQ(doc["warnings"].size(), 1u);
    // SIGKILL cannot be handled, so the holder ends at once without completing its update.
    holder.signal(SIGKILL);
    holder.finish();

    // Looking changed nothing: the chip is still in ISP mode until a reset.
    EXPECT_EQ(tolvar({"devices", "--long", "--json"}).json()["hubs"][0]["chip"]["isp_mode"], true);
    // Names its hub because a reset changes the chip and is refused when several hubs could be
    // meant. Of the commands here it is the one that takes the chip out of ISP mode, as the next
    // listing confirms.
    ASSERT_EQ(tolvar({"reset", "--device", "7"}).code, 0);
    EXPECT_EQ(tolvar({"devices", "--long", "--json"}).json()["hubs"][0]["chip"]["isp_mode"], false);
}

TEST_F(E2e, with_two_hubs_device_chooses_and_only_a_job_that_reads_takes_the_last_selectable) {
    // Both hubs can be selected, which makes every command without --device ambiguous.
    configure({{"hubs", {{{"inst", 7}}, {{"inst", 9}}}}});
    const std::string image = file("img.bin", codeLike(0x1000, 2));
    const Outcome chosen = tolvar({"flash", image, "--variant", "1", "--device", "7"});
    ASSERT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_EQ(flash(0, 0x1000, 7), codeLike(0x1000, 2));
    // Hub 9 must still be blank: this shows that --device 7 was followed, and the verify without
    // --device further down depends on it.
    EXPECT_EQ(flash(0, 16, 9), std::vector<uint8_t>(16, 0xFF));
    // A job that changes a chip does not guess which board is meant.
    for (const std::vector<std::string>& changing :
         {std::vector<std::string>{"erase", "0", "--variant", "1", "-q"}, {"flash", image, "--variant", "1"},
          {"reset"}}) {
        // The refusal comes with code 2, as bad input, and lists the candidates so that the user
        // can pick one.
        const Outcome refused = tolvar(changing);
        EXPECT_EQ(refused.code, 2) << changing[0] << ": " << refused.err;
        EXPECT_NE(refused.err.find("2 selectable hubs and no --device: choose the board with --device INST, id:TEXT or "
                                   "path:TEXT; the candidates: 7 (USB\\VID_FFFF&PID_5411\\TOLVAR-SIM-7"),
                  std::string::npos) << refused.err;
    }
    // Hub 7 still holds the image, so the refused erase of bank 0 did not reach it.
    EXPECT_EQ(flash(0, 0x1000, 7), codeLike(0x1000, 2));
    const Outcome fallback = tolvar({"verify", image, "--variant", "1"});
    // The failure tells which hub was read: hub 7 holds the image and would have given 0, hub 9 is
    // blank and gives 1.
    EXPECT_EQ(fallback.code, 1) << fallback.err;  // hub 9 holds nothing
    EXPECT_NE(fallback.err.find("tolvar: 2 selectable hubs; using instance 9 (choose one with --device)\n"),
              std::string::npos) << fallback.err;
    // The selectors: an instance, a part of the identifier, a part of the path.
    struct Selector {
        // Text selectors match a part of the name, and id:sim-7 finds TOLVAR-SIM-7 although the
        // case differs. A text that fits both hubs is an input error with code 2; one that fits
        // none means that no such hub is there, code 3.
        const char* device;
        int code;
        const char* message;
    } selectors[] = {
        {"id:sim-7", 0, ""},
        {"path:#TOLVAR-SIM-7", 0, ""},
        {"id:TOLVAR-SIM", 2, "2 selectable hubs have an identifier holding 'TOLVAR-SIM': 7 ("},
        {"id:BENCH", 3, "no selectable hub has an identifier holding 'BENCH'; 'tolvar devices' lists the hubs"},
        {"8", 3, "no selectable hub has instance 8"},
    };
    for (const Selector& c : selectors) {
        const Outcome run = tolvar({"verify", image, "--variant", "1", "--device", c.device});
        EXPECT_EQ(run.code, c.code) << c.device << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.device << ": " << run.err;
    }
}

TEST_F(E2e, crc_erase_and_reset_on_the_chip) {
    // Variant 4 is written and erased with the two register options, while the crc command below
    // reads the chip without them.
    configure({{"chip", {{"variant", 4}}}});
    const std::vector<uint8_t> image = codeLike(0x10000, 8);
    ASSERT_EQ(tolvar({"flash", file("img.bin", image), "--variant", "4", "--pin-share", "0x101C", "--gpo-value",
                      "0x1041", "--quiet"}).code, 0);
    const Outcome crc = tolvar({"crc", "0", "0xFFFF", "--variant", "4", "--quiet"});
    EXPECT_EQ(crc.code, 0) << crc.err;
    char expected[64];
    std::snprintf(expected, sizeof expected, "CRC 0x000000-0x00FFFF: 0x%02X\n", crc8(image));
    // The whole of stdout is compared: --quiet leaves the CRC line, which is the result asked for.
    EXPECT_EQ(crc.out, expected);
    const Outcome erased = tolvar({"erase", "0", "--variant", "4", "--pin-share", "0x101C", "--gpo-value", "0x1041"});
    EXPECT_EQ(erased.code, 0) << erased.err;
    // An erase is proven by two CRCs, 0xDE over the whole bank and 0xF3 over its first 0x7FFF
    // bytes, because old data can happen to have the CRC of a blank bank.
    EXPECT_NE(erased.out.find("bank 0 0x000000-0x00FFFF  erased, CRC 0xDE and 0xF3 over 0x000000-0x007FFE proven"),
              std::string::npos)
        << erased.out;
    // A CRC that matches --expect gives 0; the failure table holds the opposite case, which gives
    // 1.
    EXPECT_EQ(tolvar({"crc", "0", "0xFFFF", "--variant", "4", "--expect", "0xDE"}).code, 0);
    EXPECT_EQ(tolvar({"reset"}).code, 0);
    // With --all the one command goes through three steps, and its line names them: the hub
    // re-opened, ISP mode entered, the chip reset.
    const Outcome all = tolvar({"reset", "--all", "--variant", "4"});
    EXPECT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.out, "reset requested through hub 101 (hub re-opened, ISP mode entered, chip reset)\n");
}

TEST_F(E2e, pd_update_shows_the_hub_librarys_progress_and_proves_the_new_version) {
    const std::string fw = firmware("pd.fw", 0x0203);
    const Outcome before = tolvar({"pd", "version"});
    EXPECT_EQ(before.out, "PD firmware 0x0100 (running on the device)\n");
    // With --file the version comes out of the firmware file, so it already reads 0x0203 while the
    // device still runs 0x0100.
    EXPECT_EQ(tolvar({"pd", "version", "--file", fw}).out, "PD firmware 0x0203 (in " + fw + ")\n");

    const Outcome update = tolvar({"pd", "update", fw, "--gpio", "2"});
    ASSERT_EQ(update.code, 0) << update.err;
    // Progress goes to standard error, the account of the work to standard output.
    for (int p = 10; p <= 100; p += 10) {
        EXPECT_NE(update.err.find("Updating PD firmware: " + std::to_string(p) + "%"), std::string::npos) << update.err;
    }
    // Keeping progress out of stdout lets a caller store or pipe the account without the passing
    // percentages.
    EXPECT_EQ(update.out.find("Updating PD firmware: "), std::string::npos) << update.out;
    EXPECT_NE(update.out.find("Done: the PD device now runs 0x0203, read back from the device."), std::string::npos);
    // Asked by a new process, so the new version was kept by the simulated device and is not just
    // repeated from the update.
    EXPECT_EQ(tolvar({"pd", "version"}).out, "PD firmware 0x0203 (running on the device)\n");
    const nlohmann::json doc = tolvar({"pd", "version", "--json"}).json();
    EXPECT_EQ(doc["version"], 0x0203);
    EXPECT_EQ(doc["command"], "pd version");
}

TEST_F(E2e, a_failed_pd_update_and_a_file_that_is_no_firmware) {
    configure({{"faults", {{"pd_update_fail_at", 40}}}});
    const Outcome failed = tolvar({"pd", "update", firmware("pd.fw", 0x0300)});
    EXPECT_EQ(failed.code, 1);
    // The error is the last line, after the progress lines.
    const size_t line = failed.err.rfind("tolvar: the PD device refused the update from ");
    ASSERT_NE(line, std::string::npos) << failed.err;
    // The first newline after the start of the message is also the last character of stderr, so
    // the error is one line with nothing after it.
    EXPECT_EQ(failed.err.find('\n', line), failed.err.size() - 1) << failed.err;
    // The file can be read but holds generated code in which the hub library finds no version.
    // That counts as bad input, code 2, unlike the refused update above, which gives 1.
    const Outcome notFirmware = tolvar({"pd", "update", file("img.bin", codeLike(4096, 1))});
    EXPECT_EQ(notFirmware.code, 2);
    EXPECT_EQ(notFirmware.err, "tolvar: the hub library cannot read a version from '" + (dir_ / "img.bin").string() +
                                   "': it is not a PD firmware file this hub takes\n");
}

// On a terminal the bar and the account share one screen, so the bar has to be cleared before a
// lasting line is printed.
TEST_F(E2e, a_terminal_gets_one_bar_redrawn_in_place) {
    const Outcome run = tolvarOnTerminal({"flash", file("img.bin", codeLike(3 * 0x10000, 3)), "--variant", "1"});
    EXPECT_EQ(run.code, 0) << run.out;
    // Carriage return goes back to the first column and ESC [ K clears to the end of the line, so
    // a shorter bar leaves no rest of a longer one.
    EXPECT_NE(run.out.find("\r\x1b[K"), std::string::npos);
    EXPECT_NE(run.out.find(" [####"), std::string::npos) << run.out;
    // Three banks of 0x10000 bytes are numbered 0 to 2, each with 256 pages of 256 bytes; the
    // account of the last one must still be there after the redrawing.
    EXPECT_NE(run.out.find("bank 2 0x020000-0x02FFFF  256 pages written"), std::string::npos);
}

TEST_F(E2e, paths_in_any_script_are_taken_and_json_stays_valid_utf8_for_names_that_are_not) {
    // Names in UTF-8 outside any ANSI code page, and one that is not UTF-8 at all: on POSIX a
    // file name is bytes, so the tool opens it; the JSON document shows it with U+FFFD.
    const std::vector<uint8_t> image = codeLike(0x10000 + 0x300, 13);
    for (const std::string name : {"pd-\xC3\xA9.bin", "\xE5\x9B\xBA\xE4\xBB\xB6.bin", "fw-\xFF\xFE.bin"}) {
        const std::string path = file(name, image);
        const Outcome flashed = tolvar({"flash", path, "--variant", "1", "--json"});
        ASSERT_EQ(flashed.code, 0) << name << ": " << flashed.err;
        const nlohmann::json doc = flashed.json();
        const std::string shown = doc["image"]["path"];
        EXPECT_EQ(shown.substr(shown.size() - 4), ".bin");
        // Only the name that is not UTF-8 begins with f. Its invalid bytes cannot be shown in JSON
        // and are replaced; the other names must come back unchanged, together with their
        // directory.
        if (name[0] == 'f') {
            EXPECT_NE(shown.find("fw-\xEF\xBF\xBD"), std::string::npos) << shown;  // U+FFFD
        } else {
            EXPECT_EQ(shown, path);
        }
        // The original bytes of the name are used again, not the form shown in the document, which
        // would name another file.
        const Outcome verified = tolvar({"verify", path, "--variant", "1"});
        EXPECT_EQ(verified.code, 0) << name << ": " << verified.err;
        EXPECT_NE(verified.out.find("Verified: all 2 bank(s) hold the image"), std::string::npos);
        EXPECT_EQ(flash(0, image.size()), image);
    }
    // The firmware tool of the simulator names its file in UTF-8 as well.
    const std::string fw = firmware("pd-\xC3\xA9.fw", 0x0204);
    EXPECT_EQ(tolvar({"pd", "version", "--file", fw}).out, "PD firmware 0x0204 (in " + fw + ")\n");

    // Errors and parse errors with such bytes: one line, exit 2, and a document that parses.
    const Outcome missing = tolvar({"--json", "verify", (dir_ / "gone-\xFF.bin").string(), "--variant", "1"});
    EXPECT_EQ(missing.code, 2);
    // The path is replaced inside the error text too, since an invalid byte there would make the
    // entire document unreadable.
    EXPECT_NE(missing.json()["error"].get<std::string>().find("gone-\xEF\xBF\xBD.bin"), std::string::npos);
    // This argument fails while the command line is parsed, before any command runs, and the
    // answer still has to be JSON.
    const Outcome stray = tolvar({"--json", "devices", "\xC0\xFF"});
    EXPECT_EQ(stray.code, 2);
    EXPECT_EQ(stray.json()["ok"], false);
    // Flash opens a file whose name is not UTF-8, but pd update refuses one. The message is about
    // the name, so it is refused before the three bytes in the file matter.
    const Outcome notUtf8 = tolvar({"--json", "pd", "update", file("pd-\xFF.fw", {1, 2, 3})});
    EXPECT_EQ(notUtf8.code, 2);
    EXPECT_NE(notUtf8.json()["error"].get<std::string>().find("is not valid UTF-8 text"), std::string::npos);
}

TEST_F(E2e, verbose_shows_the_librarys_lines_on_stderr_and_version_help_answer) {
    const Outcome verbose = tolvar({"--verbose", "devices"});
    EXPECT_EQ(verbose.code, 0);
    EXPECT_NE(verbose.err.find("[trace] fn_RH_UnInitLib UnIniting....\n"), std::string::npos);
    // Without --verbose the library's trace lines are dropped and stderr stays empty.
    EXPECT_EQ(tolvar({"devices"}).err, "");
    // TOLVAR_E2E_VERSION has to be a string literal, as it is joined to its neighbours at compile
    // time; the tool and this test must be built with the same version.
    EXPECT_EQ(tolvar({"--version"}).out, "tolvar " TOLVAR_E2E_VERSION "\n");
    const Outcome help = tolvar({"flash", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--dry-run"), std::string::npos);
}

}  // namespace Tolvar::cli::e2e
