// tolvar flash and tolvar verify against the simulated chip.

#include "Harness.h"

#include <algorithm>
#include <fstream>

#include "isp/Crc8.h"

namespace Tolvar::cli::e2e {

namespace {

constexpr uint64_t kMiB = 1 << 20;

struct ChipCase {
    int variant;
    bool fourByte;
};

std::string caseName(const ::testing::TestParamInfo<ChipCase>& info) {
    return "variant" + std::to_string(info.param.variant) + (info.param.fourByte ? "_4byte" : "_3byte");
}

std::vector<std::string> chipArgs(const ChipCase& c) {
    std::vector<std::string> args = {"--variant", std::to_string(c.variant)};
    if (c.fourByte) args.push_back("--4byte");
    return args;
}

std::vector<std::string> protectionArgs(int variant) {
    // Where the simulated board of variants 2 and 4 keeps its pin-share and GPO value registers.
    if (variant == 2 || variant == 4) return {"--pin-share", "0x101C", "--gpo-value", "0x1041"};
    return {};
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// What a run put on standard error besides its progress lines, which a slow run (a loaded or
/// instrumented build) prints off a terminal every few seconds: "Writing bank 3: 192 KiB of
/// 320 KiB (60%), 45.2 KiB/s".
std::string besidesProgress(const std::string& err) {
    const auto isProgress = [](const std::string& line) {
        const size_t colon = line.find(": ");
        return !line.empty() && line[0] >= 'A' && line[0] <= 'Z' && colon != std::string::npos &&
               line.find(" of ", colon) != std::string::npos && line.find("%)", colon) != std::string::npos;
    };
    std::string rest;
    for (size_t start = 0; start < err.size();) {
        const size_t end = std::min(err.find('\n', start), err.size());
        const std::string line = err.substr(start, end - start);
        if (!isProgress(line)) rest += line + "\n";
        start = end + 1;
    }
    return rest;
}

}  // namespace

class EveryChip : public E2e, public ::testing::WithParamInterface<ChipCase> {};

TEST_P(EveryChip, flash_writes_and_proves_every_bank_and_verify_proves_it_again) {
    const ChipCase c = GetParam();
    // On 4-byte flash the image straddles the 16 MiB line, where the fourth address byte starts.
    const uint64_t flashSize = c.fourByte ? 32 * kMiB : kMiB;
    const uint64_t offset = c.fourByte ? 16 * kMiB - 0x10000 : 0x20000;
    configure({{"chip", {{"variant", c.variant}, {"flash_size", flashSize}, {"address_bytes", c.fourByte ? 4 : 3}}}});
    std::vector<uint8_t> image = codeLike(150 * 1024 + 100, static_cast<uint32_t>(c.variant));
    std::fill_n(image.begin() + 0x4000, 0x3000, 0xFF);  // pages the erase leaves as they must be
    const std::string path = file("fw.bin", image);

    const Outcome flashed = tolvar(join({{"flash", path, "--offset", std::to_string(offset), "--mode-mark", "0xFF000",
                                          "--protect", "--flash-size", std::to_string(flashSize)},
                                         chipArgs(c), protectionArgs(c.variant)}));
    ASSERT_EQ(flashed.code, 0) << flashed.err << flashed.out << simLog();
    EXPECT_EQ(count(flashed.out, " proven\n"), 4u) << flashed.out;  // 3 banks and the mode mark
    EXPECT_NE(flashed.out.find("48 skipped"), std::string::npos) << flashed.out;
    EXPECT_NE(flashed.out.find("all 3 banks proven again"), std::string::npos);
    EXPECT_EQ(besidesProgress(flashed.err), "");  // no warning
    EXPECT_EQ(flash(offset, image.size()), image);
    EXPECT_EQ(flash(0xFF000, 2), (std::vector<uint8_t>{0xAA, 0x55}));
    // The rest of each touched bank is erased.
    EXPECT_EQ(flash(offset + image.size(), 16), std::vector<uint8_t>(16, 0xFF));

    // The chip options of the flash, pasted: variants 2 and 4 take their protection registers too.
    const Outcome verified = tolvar(join({{"verify", path, "--offset", std::to_string(offset), "--mode-mark", "0xFF000",
                                           "--flash-size", std::to_string(flashSize)},
                                          chipArgs(c), protectionArgs(c.variant)}));
    EXPECT_EQ(verified.code, 0) << verified.err << verified.out;
    EXPECT_EQ(count(verified.out, " proven\n"), 4u) << verified.out;
}

INSTANTIATE_TEST_SUITE_P(Variants, EveryChip,
                         ::testing::Values(ChipCase{1, false}, ChipCase{2, false}, ChipCase{3, false},
                                           ChipCase{4, false}, ChipCase{1, true}, ChipCase{2, true},
                                           ChipCase{3, true}, ChipCase{4, true}),
                         caseName);

TEST_F(E2e, dry_run_prints_the_plan_and_needs_no_hub_library) {
    std::vector<uint8_t> image = codeLike(2 * 0x10000 + 0x800, 7);
    std::fill_n(image.begin() + 0x10000, 0x10000, 0xFF);
    const std::string path = file("fw.bin", image);
    // The library folder of this run holds no RhHubAPI.dll: a real run stops at once.
    const Outcome dry = tolvar({"flash", path, "--variant", "1", "--dry-run"}, false);
    ASSERT_EQ(dry.code, 0) << dry.err;
    EXPECT_NE(dry.out.find("bank 0 0x000000-0x00FFFF  erase, send 256 pages, skip 0  CRC 0x"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("bank 1 0x010000-0x01FFFF  erase, send 0 pages, skip 256  CRC 0xDE"), std::string::npos);
    EXPECT_NE(dry.out.find("bank 2 0x020000-0x02FFFF  erase, send 8 pages, skip 0"), std::string::npos);
    EXPECT_NE(dry.out.find("3 banks to erase, 264 pages to send, 256 pages skipped"), std::string::npos);
    EXPECT_NE(dry.out.find("Nothing was touched (--dry-run)."), std::string::npos);
    EXPECT_FALSE(stateSaved());
    const Outcome one = tolvar({"flash", file("page.bin", codeLike(0x100, 3)), "--variant", "1", "--dry-run"}, false);
    EXPECT_NE(one.out.find("erase, send 1 page, skip 0"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("  1 bank to erase, 1 page to send, 0 pages skipped"), std::string::npos) << one.out;

    const nlohmann::json plan = tolvar({"flash", path, "--variant", "1", "--dry-run", "--json"}, false).json();
    EXPECT_EQ(plan["ok"], true);
    EXPECT_EQ(plan["pages_to_send"], 264);
    EXPECT_EQ(plan["banks"][1]["crc"], 0xDE);

    const Outcome real = tolvar({"flash", path, "--variant", "1"}, false);
    EXPECT_EQ(real.code, 3);
    EXPECT_EQ(real.err, "tolvar: cannot load the hub library RhHubAPI.dll: put it beside libtolvar.so, "
                        "or name it with --hub-library (--verbose shows why it failed)\n");
    EXPECT_FALSE(stateSaved());
}

TEST_F(E2e, a_bank_hit_by_a_dropped_burst_is_erased_and_written_again_then_proven) {
    // With this seed a page of the first bank is lost on the way to the chip, and none of the
    // pages of its second attempt or of the second bank.
    configure({{"faults", {{"burst_drop_rate", 0.002}, {"seed", 1}}}});
    const std::vector<uint8_t> image = codeLike(2 * 0x10000, 3);
    const std::string path = file("fw.bin", image);
    const Outcome run = tolvar({"flash", path, "--variant", "1", "--json"});
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    const nlohmann::json doc = run.json();
    int retried = 0;
    for (const auto& bank : doc["banks"]) {
        EXPECT_EQ(bank["proven"], true);
        if (bank["attempts"] == 2) {
            ++retried;
            EXPECT_EQ(bank["first_attempt"]["step"], "verify");
        }
    }
    EXPECT_EQ(retried, 1) << doc.dump(2);
    EXPECT_EQ(doc["banks"][0]["attempts"], 2);
    EXPECT_EQ(flash(0, image.size()), image);
}

TEST_F(E2e, json_reports_every_bank_with_its_checks) {
    configure({{"chip", {{"variant", 3}}}});
    const std::vector<uint8_t> image = codeLike(0x10000 + 0x100, 5);
    const nlohmann::json doc = tolvar({"--json", "flash", file("fw.bin", image), "--variant", "3"}).json();
    EXPECT_EQ(doc["command"], "flash");
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["exit_code"], 0);
    EXPECT_EQ(doc["hub"]["instance"], kHub);
    ASSERT_EQ(doc["banks"].size(), 2u);
    EXPECT_EQ(doc["banks"][1]["pages_written"], 1);
    EXPECT_EQ(doc["banks"][1]["pages_skipped"], 0);
    EXPECT_EQ(doc["banks"][0]["proven_at_end"], true);
    const auto& check = doc["banks"][0]["checks"][0];
    EXPECT_EQ(check["first"], 0);
    EXPECT_EQ(check["last"], 0xFFFF);
    EXPECT_EQ(check["read"], check["expected"]);
    EXPECT_EQ(doc["reset_confirmed"], true);
}

TEST_F(E2e, banks_whose_crc_is_zero_are_proven_by_ranges_that_cannot_read_zero) {
    // Banks 2 and 3 hold nothing but 0x00, whose CRC is 0 over any range, and nothing known lies
    // before them: their proofs lean on a byte next to the zeros that the chip reads first.
    // Bank 4 holds data whose CRC is 0: it is proven in two halves.
    std::vector<uint8_t> image(2 * 0x10000, 0x00);
    std::vector<uint8_t> data = codeLike(0x10000, 9);
    data.back() = crc8(std::span<const uint8_t>(data).first(0xFFFF));
    image.insert(image.end(), data.begin(), data.end());
    const std::string path = file("fw.bin", image);
    const Outcome dry = tolvar({"flash", path, "--offset", "0x20000", "--variant", "1", "--dry-run"});
    EXPECT_NE(dry.out.find("bank 2 0x020000-0x02FFFF  erase, send 256 pages, skip 0  0x00 only; CRC anchored at run "
                           "time on the byte before 0x020000-0x02FFFF, else proven once bank 3 is written"),
              std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("bank 4 0x040000-0x04FFFF  erase, send 256 pages, skip 0  CRC 0x"), std::string::npos);
    EXPECT_NE(dry.out.find(" over 0x040100-0x04FFFF"), std::string::npos) << dry.out;

    const Outcome run = tolvar({"flash", path, "--offset", "0x20000", "--variant", "1", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json doc = run.json();
    EXPECT_EQ(doc["banks"][0]["checks"][0]["anchor"], true);   // the byte at 0x1FFFF
    EXPECT_EQ(doc["banks"][0]["checks"][0]["first"], 0x1FFFF);
    EXPECT_EQ(doc["banks"][2]["checks"].size(), 2u);
    for (const auto& bank : doc["banks"]) {
        for (const auto& check : bank["checks"]) {
            if (check["anchor"] == false) {
                EXPECT_NE(check["expected"], 0) << bank.dump();
            }
        }
    }
    EXPECT_EQ(flash(0x20000, image.size()), image);
    EXPECT_EQ(tolvar({"verify", path, "--offset", "0x20000", "--variant", "1"}).code, 0);
}

TEST_F(E2e, a_bank_of_zeros_before_a_bank_the_job_writes_is_proven_once_that_bank_is_written) {
    // Bank 0 holds only zeros and nothing lies before it; the byte past its zeros is the first of
    // bank 1, which the job is still to write. Flashed a second time, that byte still holds the
    // 0x00 of the first job when bank 0 is proven: the proof must wait for bank 1's data.
    std::vector<uint8_t> image(0x10000 + 1, 0x00);
    for (int i = 0; i < 1000; ++i) image.push_back(static_cast<uint8_t>(i % 255 + 1));
    const std::string path = file("fw.bin", image);
    for (int run = 0; run < 2; ++run) {
        const Outcome flashed = tolvar({"flash", path, "--variant", "1", "--flash-size", "1M", "--json"});
        ASSERT_EQ(flashed.code, 0) << "run " << run << ": " << flashed.err;
        const nlohmann::json doc = flashed.json();
        EXPECT_EQ(doc["banks"][0]["proven"], true);
        EXPECT_EQ(doc["banks"][0]["attempts"], 1);
        EXPECT_EQ(doc["banks"][0]["proven_after_bank"], 1);
        // Bank 0's check reaches the first non-zero byte of bank 1, at 0x10001.
        EXPECT_EQ(doc["banks"][0]["checks"].back()["last"], 0x10001) << doc["banks"][0].dump();
        EXPECT_EQ(doc.contains("escalation"), false);
        EXPECT_EQ(flash(0, image.size()), image);
    }
    const Outcome text = tolvar({"flash", path, "--variant", "1", "--flash-size", "1M"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("bank 1 0x010000-0x01FFFF  4 pages written, 0 skipped  CRC 0x"), std::string::npos);
    EXPECT_NE(text.out.find("bank 0 0x000000-0x00FFFF  256 pages written, 0 skipped  CRC 0x"), std::string::npos);
    EXPECT_NE(text.out.find(" proven once bank 1 was written\n"), std::string::npos) << text.out;
    EXPECT_LT(text.out.find("bank 1 0x"), text.out.find("bank 0 0x"));
    const Outcome dry = tolvar({"flash", path, "--variant", "1", "--flash-size", "1M", "--dry-run"});
    EXPECT_NE(dry.out.find("bank 0 0x000000-0x00FFFF  erase, send 256 pages, skip 0  0x00 only; proven once bank 1 "
                           "is written"), std::string::npos) << dry.out;
}

TEST_F(E2e, thorough_proves_every_bank_over_ranges_that_split_its_pages) {
    // Data, a bank of zeros between data, and a last bank partly 0xFF.
    std::vector<uint8_t> image = codeLike(3 * 0x10000 + 0x2345, 11);
    std::fill_n(image.begin() + 0x10000, 0x10000, 0x00);
    std::fill_n(image.begin() + 0x2000, 0x800, 0x00);
    const std::string path = file("fw.bin", image);
    const Outcome run = tolvar({"flash", path, "--variant", "1", "--mode-mark", "0x3F000", "--thorough", "--json"});
    ASSERT_EQ(run.code, 0) << run.err << simLog();
    const nlohmann::json doc = run.json();
    EXPECT_EQ(doc["thorough"], true);
    EXPECT_EQ(doc.contains("escalation"), false);
    ASSERT_EQ(doc["banks"].size(), 4u);
    for (const auto& bank : doc["banks"]) {
        EXPECT_EQ(bank["proven_at_end"], true) << bank.dump();
        EXPECT_GE(bank["page_checks"], 256) << bank.dump();
        for (const auto& check : bank["checks"]) EXPECT_NE(check["read"], 0) << bank.dump();
    }
    EXPECT_EQ(doc["banks"][1]["page_checks"], 256);  // zeros: one reach to non-zero data per page
    EXPECT_EQ(doc["mode_mark"]["proven"], true);
    EXPECT_EQ(flash(0, image.size()), image);

    const Outcome text = tolvar({"flash", path, "--variant", "1", "--thorough"});
    ASSERT_EQ(text.code, 0) << text.err;
    // 257 ranges a bank of data (a few more where a range's CRC is 0), 256 for the bank of zeros.
    size_t ranges = 0;
    for (const auto& bank : doc["banks"]) ranges += bank["page_checks"].get<size_t>();
    EXPECT_NE(text.out.find("all 4 banks proven again after the last write, also over " + std::to_string(ranges) +
                            " ranges that split their pages\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Done: 4 bank(s) written and proven by CRC, also over ranges that split every page; "
                            "chip reset.\n"), std::string::npos) << text.out;

    const Outcome verified = tolvar({"verify", path, "--variant", "1", "--thorough"});
    EXPECT_EQ(verified.code, 0) << verified.err;
    EXPECT_NE(verified.out.find("bank 0 0x000000-0x00FFFF  CRC 0x"), std::string::npos);
    EXPECT_NE(verified.out.find(" and 257 ranges that split its pages proven\n"), std::string::npos) << verified.out;
}

TEST_F(E2e, ranges_that_split_the_pages_see_an_error_the_crc_of_the_bank_cannot_and_skip_matching_says_so) {
    // Bank 1 holds the image but for bytes 400 and 908 of it, changed so that the bank's CRC
    // stays: 0x5A at 400, and at 908 the change that cancels it. They lie in two of the ranges
    // that split the pages.
    const std::vector<uint8_t> image = codeLike(2 * 0x10000, 12);
    const std::string path = file("fw.bin", image);
    std::vector<uint8_t> other = image;
    other[0x10000 + 400] ^= 0x5A;
    other[0x10000 + 908] ^= crc8Fill(0x00, 908 - 400 - 1, crc8Fill(0x5A, 1));
    ASSERT_EQ(crc8(std::span<const uint8_t>(other).subspan(0x10000, 0x10000)),
              crc8(std::span<const uint8_t>(image).subspan(0x10000, 0x10000)));
    ASSERT_EQ(tolvar({"flash", file("other.bin", other), "--variant", "1", "--quiet"}).code, 0);

    EXPECT_EQ(tolvar({"verify", path, "--variant", "1"}).code, 0);  // what one CRC a bank cannot see
    const Outcome thorough = tolvar({"verify", path, "--variant", "1", "--thorough"});
    EXPECT_EQ(thorough.code, 1) << thorough.out;
    EXPECT_NE(thorough.out.find("bank 1 0x010000-0x01FFFF  DIFFERS: CRC 0x"), std::string::npos) << thorough.out;
    EXPECT_NE(thorough.out.find(" over 0x010180-0x01027F, expected 0x"), std::string::npos) << thorough.out;
    EXPECT_NE(thorough.err.find("tolvar: 1 of 2 bank(s) do not hold the image (first: bank 1"), std::string::npos);

    const std::string log = (dir_ / "history.jsonl").string();
    const Outcome rewritten = tolvar({"--log", log, "flash", path, "--variant", "1", "--skip-matching", "--json"});
    ASSERT_EQ(rewritten.code, 0) << rewritten.err;
    const nlohmann::json doc = rewritten.json();
    EXPECT_EQ(doc["banks"][0]["matched"], true);
    EXPECT_EQ(doc["banks"][1]["matched"], false);
    EXPECT_EQ(doc["banks"][1]["attempts"], 1);
    EXPECT_EQ(doc["written"], 1);
    EXPECT_EQ(doc["left_alone"], 1);
    EXPECT_EQ(doc["proof"], "default");  // the bank written got the default proof
    EXPECT_EQ(flash(0, image.size()), image);

    // Run again, it writes nothing and says so, in its last line and in the history.
    const Outcome again = tolvar({"--log", log, "flash", path, "--variant", "1", "--skip-matching"});
    ASSERT_EQ(again.code, 0) << again.err;
    const std::string done = "Done: 0 bank(s) written, 2 left alone (already holding the image, proven over ranges "
                             "that split every page); chip reset.";
    EXPECT_NE(again.out.find(done + "\n"), std::string::npos) << again.out;
    std::ifstream history(log);
    std::string line, last;
    while (std::getline(history, line)) last = line;
    const nlohmann::json record = nlohmann::json::parse(last);
    EXPECT_EQ(record["message"], done);
    EXPECT_EQ(record["written"], 0);
    EXPECT_EQ(record["left_alone"], 2);
    EXPECT_EQ(record["proof"], "thorough");
}

TEST_F(E2e, thorough_rewrites_a_bank_whose_error_the_crc_of_the_bank_cannot_see) {
    // With this seed, the bursts of the first write of bank 0 are damaged so that the bank's CRC
    // reads right all the same; those of the second write arrive whole.
    configure({{"faults", {{"burst_corrupt_rate", 0.25}, {"seed", 888}}}});
    std::vector<uint8_t> image(4096);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7 + 1);
    const std::string path = file("fw.bin", image);

    // What one CRC a bank cannot see: the job reports the bank proven, and it is not.
    const Outcome plain = tolvar({"flash", path, "--variant", "1"});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_NE(flash(0, image.size()), image);

    std::filesystem::remove_all(dir_ / "state");
    const Outcome run = tolvar({"flash", path, "--variant", "1", "--thorough", "--json"});
    ASSERT_EQ(run.code, 0) << run.err;
    const nlohmann::json doc = run.json();
    EXPECT_EQ(doc["banks"][0]["attempts"], 2);
    EXPECT_EQ(doc["banks"][0]["first_attempt"]["step"], "final-verify");
    EXPECT_EQ(doc["banks"][0]["proven_at_end"], true);
    EXPECT_EQ(flash(0, image.size()), image);

    std::filesystem::remove_all(dir_ / "state");
    const Outcome text = tolvar({"flash", path, "--variant", "1", "--thorough"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find(": an error the CRC of the whole bank cannot see; erased and written again\n"),
              std::string::npos) << text.out;
    EXPECT_NE(text.out.find("bank 0 proven again after the last write, also over 257 ranges that split its pages\n"),
              std::string::npos) << text.out;
}

TEST_F(E2e, a_second_attempt_escalates_the_job_to_the_thorough_proof) {
    // As in the test of a dropped burst: a page of bank 0 is lost on the first attempt.
    configure({{"faults", {{"burst_drop_rate", 0.002}, {"seed", 1}}}});
    const std::vector<uint8_t> image = codeLike(2 * 0x10000, 3);
    const std::string path = file("fw.bin", image);
    const Outcome run = tolvar({"flash", path, "--variant", "1", "--json"});
    ASSERT_EQ(run.code, 0) << run.err << run.out;
    const nlohmann::json doc = run.json();
    EXPECT_EQ(doc["banks"][0]["attempts"], 2);
    EXPECT_EQ(doc["thorough"], true);
    EXPECT_EQ(doc["escalation"].get<std::string>().rfind("bank 0 needed a second attempt (CRC 0x", 0), 0u)
        << doc["escalation"];
    for (const auto& bank : doc["banks"]) {
        EXPECT_EQ(bank["proven_at_end"], true);
        EXPECT_GE(bank["page_checks"], 128);
    }
    EXPECT_EQ(flash(0, image.size()), image);

    configure({{"faults", {{"burst_drop_rate", 0.002}, {"seed", 1}}}});
    const Outcome text = tolvar({"flash", path, "--variant", "1"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("bank 0 needed a second attempt (CRC 0x"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("; so every bank is proven again, also over ranges that split its pages\n"),
              std::string::npos) << text.out;
    EXPECT_NE(text.out.find("all 2 banks proven again after the last write, also over "), std::string::npos);

    // Without a sign of trouble, the job keeps to the CRC of each bank.
    configure();
    const nlohmann::json calm = tolvar({"flash", path, "--variant", "1", "--json"}).json();
    EXPECT_EQ(calm["thorough"], false);
    EXPECT_EQ(calm["banks"][0]["page_checks"], nullptr);
}

TEST_F(E2e, an_image_past_the_end_of_a_smaller_flash_is_refused_or_caught_when_its_addresses_wrap) {
    // The simulated part has 1 MiB. Told nothing of its size, a job may not go past the first
    // MiB; told a size larger than the part, bank 16 lands on bank 0, and the proofs see it.
    const std::string image = file("fw.bin", codeLike(kMiB + 0x8000, 4));
    const Outcome untold = tolvar({"flash", image, "--variant", "1"});
    EXPECT_EQ(untold.code, 2) << untold.out;
    EXPECT_NE(untold.err.find("reaches 0x107FFF, beyond the first 1 MiB, and the size of the part was not given"),
              std::string::npos) << untold.err;
    EXPECT_EQ(flash(0, 16), std::vector<uint8_t>(16, 0xFF));  // nothing touched

    const Outcome wrong = tolvar({"flash", image, "--variant", "1", "--flash-size", "2M"});
    EXPECT_EQ(wrong.code, 1) << wrong.out;
    EXPECT_NE(wrong.err.find("tolvar: bank 0 changed after later banks were written (CRC 0x"), std::string::npos)
        << wrong.err;

    // A small image, a part smaller than it is said to be: the banks outside the image show it.
    const Outcome outside = tolvar({"flash", file("small.bin", codeLike(0x4000, 5)), "--variant", "1", "--offset",
                                    "0x100000", "--flash-size", "2M"});
    EXPECT_EQ(outside.code, 1) << outside.out;
    EXPECT_NE(outside.err.find("bank(s) 0 to 15, outside the image, no longer read as before the job"),
              std::string::npos) << outside.err;
}

TEST_F(E2e, verify_names_the_banks_that_differ) {
    const std::vector<uint8_t> image = codeLike(3 * 0x10000, 6);
    const std::string path = file("fw.bin", image);
    ASSERT_EQ(tolvar({"flash", path, "--variant", "1", "--quiet"}).code, 0);
    std::vector<uint8_t> changed = image;
    changed[0x12345] ^= 0x01;
    changed[0x2FFFF] ^= 0x80;
    const Outcome run = tolvar({"verify", file("other.bin", changed), "--variant", "1"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("bank 0 0x000000-0x00FFFF  CRC 0x"), std::string::npos);
    EXPECT_NE(run.out.find("bank 1 0x010000-0x01FFFF  DIFFERS: CRC 0x"), std::string::npos);
    EXPECT_NE(run.err.find("tolvar: 2 of 3 bank(s) do not hold the image (first: bank 1, CRC 0x"), std::string::npos) << run.err;
}

}  // namespace Tolvar::cli::e2e
