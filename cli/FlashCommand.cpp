// tolvar flash and tolvar verify.

#include <algorithm>

#include "cli/Commands.h"
#include "cli/Failure.h"
#include "cli/FlashPlan.h"
#include "cli/ImageJob.h"
#include "cli/Numbers.h"
#include "isp/Crc8.h"

namespace Tolvar::cli {

namespace {

constexpr uint8_t kErasedMarkCrc = 0x24;  // CRC-8 of 0xFF 0xFF
constexpr uint8_t kModeMarkCrc = 0x36;    // CRC-8 of 0xAA 0x55
// Banks that the final pass proves with one CRC: 4 MiB, which a chip far slower than the
// simulated one still checksums within the CRC poll's 25 s.
constexpr uint32_t kBanksPerRun = 64;

bool usesRegisterNumbers(int variant) { return variant == 2 || variant == 4; }

/// --pin-share and --gpo-value: indirect register numbers that variants 2 and 4 need.
void protectionRegisters(const ImageOptions& options, int variant, int32_t& pinShare, int32_t& gpoValue) {
    pinShare = gpoValue = 0;
    if (!usesRegisterNumbers(variant)) {
        if (!options.pinShare.empty() || !options.gpoValue.empty()) {
            throw badInput("--pin-share and --gpo-value apply to variants 2 and 4 only; variant " +
                           std::to_string(variant) + " releases its protection at fixed registers");
        }
        return;
    }
    if (options.pinShare.empty() || options.gpoValue.empty()) {
        throw badInput("variant " + std::to_string(variant) + " needs --pin-share and --gpo-value: " +
                       "the indirect register numbers of the board's pin-share and GPO value registers");
    }
    pinShare = static_cast<int32_t>(numberOption("--pin-share", options.pinShare, 0xFFFF));
    gpoValue = static_cast<int32_t>(numberOption("--gpo-value", options.gpoValue, 0xFFFF));
}

std::string checksText(const ProofPlan& proof) {
    if (!proof.anchors.empty()) {
        return "0x00 only; CRC anchored at run time on a byte next to " +
               rangeText(proof.zeroRunFirst, proof.zeroRunLast);
    }
    std::string text;
    for (const CrcCheck& c : proof.checks) {
        if (!text.empty()) text += ", ";
        text += "CRC " + hex(c.expected, 2);
        if (c.first != bankFirst(proof.bank) || c.last != bankLast(proof.bank)) {
            text += " over " + rangeText(c.first, c.last);
        }
    }
    return text;
}

nlohmann::json plannedChecksJson(const ProofPlan& proof) {
    nlohmann::json checks = nlohmann::json::array();
    for (const CrcCheck& c : proof.checks) {
        checks.push_back({{"first", c.first}, {"last", c.last}, {"expected", c.expected}});
    }
    return checks;
}

/// The account of a proven check list, for the line of a bank: "CRC 0x3A" or two of them.
std::string provenText(const ProofResult& result) {
    std::string text;
    for (const CheckResult& r : result.results) {
        if (r.anchor) continue;
        if (!text.empty()) text += " + ";
        text += hex(r.actual, 2);
    }
    return "CRC " + text;
}

std::string protectionHint(int variant) {
    return usesRegisterNumbers(variant) ? "check --variant, --pin-share and --gpo-value"
                                        : "check --variant";
}

class FlashJob {
public:
    FlashJob(Console& console, Session& session, const ImageInput& input, const FlashPlan& plan)
        : console_(console), session_(session), mc_(session.conductor()), input_(input),
          expected_(*input.expected), plan_(plan), readCrc_(chipCrc(mc_)) {}

    void writeBanks();
    void proveAgain();
    void writeModeMark();
    void checkModeMarkSpot();

private:
    struct Attempt {
        std::string step;  // empty: proven
        std::string problem;
        ProofResult proof;
    };
    Attempt attempt(const BankPlan& bank);
    void proveBankAgain(const BankPlan& bank);
    /// Throws: exit 3 when the hub is gone (`gone`, or it no longer opens), else exit 1 with
    /// `message`.
    [[noreturn]] void fail(const std::string& step, std::optional<uint32_t> bank, const std::string& doing,
                           std::string message, bool gone = false);

    Console& console_;
    Session& session_;
    ManagedConductor& mc_;
    const ImageInput& input_;
    const ExpectedFlash& expected_;
    const FlashPlan& plan_;
    CrcReader readCrc_;
    uint64_t done_ = 0;
};

void FlashJob::fail(const std::string& step, std::optional<uint32_t> bank, const std::string& doing,
                    std::string message, bool gone) {
    if (gone || !session_.hubStillThere()) {
        throw Failure(ExitCode::NoDevice,
                      "the hub stopped answering while " + doing +
                          ": plug it in again and run the command again; the flash is incomplete",
                      step, bank);
    }
    throw Failure(ExitCode::DeviceFault, std::move(message), step, bank);
}

FlashJob::Attempt FlashJob::attempt(const BankPlan& bank) {
    Progress& progress = console_.progress();
    const std::string name = "bank " + std::to_string(bank.index);
    progress.set(done_);
    progress.phase("Erasing " + name);
    if (!mc_.BankErase(static_cast<int32_t>(bank.index))) {
        return {"erase", "the erase did not leave it blank (its CRC did not read 0xDE)", {}};
    }
    progress.phase("Writing " + name);
    uint8_t page[kPageSize];
    for (uint64_t at : bank.pages) {
        pageBytes(expected_, at, page);
        if (!mc_.WriteData(static_cast<int32_t>(at >> 16), static_cast<int32_t>((at >> 8) & 0xFF),
                           static_cast<int32_t>(at & 0xFF), page)) {
            return {"write", "the chip did not finish programming the page at " + address(at), {}};
        }
        progress.advance(std::min(kPageSize, expected_.imageEnd() - at));
    }
    progress.phase("Verifying " + name);
    if (bank.pages.empty() && bank.crc == kErasedBankCrc) {
        // Nothing was written, and BankErase has just read the bank's CRC as 0xDE.
        ProofResult erased;
        erased.proven = true;
        erased.results.push_back({{bank.first(), bank.last(), kErasedBankCrc}, kErasedBankCrc});
        return {{}, {}, erased};
    }
    const ProofPlan proof = planProof(expected_, bank.index,
                                      [&](uint32_t b) { return b <= bank.index; }, input_.geometry);
    ProofResult result = runProof(proof, readCrc_);
    if (!result.proven) return {"verify", result.problem, result};
    return {{}, {}, result};
}

std::string doingText(const std::string& step, uint32_t bank) {
    const char* doing = step == "erase" ? "erasing" : step == "write" ? "writing" : "verifying";
    return std::string(doing) + " bank " + std::to_string(bank);
}

void FlashJob::writeBanks() {
    Progress& progress = console_.progress();
    progress.start(expected_.imageSize());
    nlohmann::json& banks = console_.doc()["banks"] = nlohmann::json::array();
    for (const BankPlan& bank : plan_.banks) {
        const uint64_t doneBefore = done_;
        const Attempt first = attempt(bank);
        Attempt last = first;
        int attempts = 1;
        // A hub that is gone is not worth a second attempt; one that answers gets one more
        // erase and write before the job gives up on the bank.
        const bool gone = !first.step.empty() && !session_.hubStillThere();
        if (!first.step.empty() && !gone) {
            done_ = doneBefore;
            last = attempt(bank);
            attempts = 2;
        }
        done_ = doneBefore + bank.imageBytes;
        progress.set(done_);
        nlohmann::json entry = {{"bank", bank.index},
                                {"first", bank.first()},
                                {"last", bank.last()},
                                {"pages_written", bank.pages.size()},
                                {"pages_skipped", bank.pagesSkipped},
                                {"attempts", attempts},
                                {"proven", last.step.empty()},
                                {"checks", checksJson(last.proof)}};
        if (!first.step.empty()) entry["first_attempt"] = {{"step", first.step}, {"problem", first.problem}};
        banks.push_back(entry);
        const std::string name = "bank " + std::to_string(bank.index) + " " + rangeText(bank.first(), bank.last());
        if (!last.step.empty()) {
            std::string message = name + ": " + last.problem + ", twice; ";
            if (last.step == "erase") {
                message += "the flash is still write-protected or worn; " + protectionHint(input_.chip.variant);
            } else if (last.step == "write") {
                message += "check the wiring and --speed, then flash again";
            } else if (last.proof.results.size() == 1 && last.proof.results[0].actual == kErasedBankCrc) {
                message += "it still reads erased, so the flash refused the writes; " +
                           protectionHint(input_.chip.variant);
            } else {
                message += "the flash may be worn or the bus noisy; flash again or replace the part";
            }
            fail(last.step, bank.index, doingText(last.step, bank.index), message, gone);
        }
        console_.say(name + "  " + std::to_string(bank.pages.size()) + " pages written, " +
                     std::to_string(bank.pagesSkipped) + " skipped  " + provenText(last.proof) + " proven" +
                     (attempts > 1 ? " (on the second attempt: " + first.problem + " the first time)" : ""));
    }
}

void FlashJob::proveAgain() {
    // Each bank was proven right after it was written. Proving all but the last once more shows
    // that no later write landed in an earlier bank, as it does when the image reaches past the
    // end of a smaller flash whose addresses wrap around. One CRC over a run of banks shows that
    // none of them changed, at the cost of one bank's poll; a run that reads otherwise, or whose
    // CRC is 0 and so proves nothing, is proven bank by bank, which also names the bank.
    if (plan_.banks.size() < 2) return;
    Progress& progress = console_.progress();
    progress.start(expected_.imageSize() - plan_.banks.back().imageBytes);
    progress.phase("Verifying all banks");
    const uint32_t first = plan_.banks.front().index;
    for (const CrcCheck& run : bankRuns(expected_, first, plan_.banks.back().index - 1, kBanksPerRun)) {
        const bool unchanged = run.expected != 0 && readCrc_(run.first, run.last) == run.expected;
        for (uint64_t at = run.first; at < run.last; at += kBankSize) {
            const BankPlan& bank = plan_.banks[at / kBankSize - first];
            if (!unchanged) proveBankAgain(bank);
            console_.doc()["banks"][bank.index - first]["proven_at_end"] = true;
            progress.advance(bank.imageBytes);
        }
    }
    console_.say("all " + std::to_string(plan_.banks.size()) + " banks proven again after the last write");
}

void FlashJob::proveBankAgain(const BankPlan& bank) {
    const ProofPlan proof = planProof(expected_, bank.index, [](uint32_t) { return true; }, input_.geometry);
    const ProofResult result = runProof(proof, readCrc_);
    if (result.proven) return;
    console_.doc()["banks"][bank.index - plan_.banks.front().index]["proven_at_end"] = false;
    fail("final-verify", bank.index, "verifying bank " + std::to_string(bank.index),
         "bank " + std::to_string(bank.index) + " changed after later banks were written (" + result.problem +
             "): most likely the flash is smaller than the image reaches and its addresses wrap around; " +
             "give the part's size with --flash-size");
}

void FlashJob::checkModeMarkSpot() {
    const uint64_t mark = *plan_.modeMark;
    const auto bank = static_cast<uint32_t>(mark / kBankSize);
    if (expected_.touches(bank)) return;  // its bank is erased by the job
    const uint8_t crc = readCrc_(mark, mark + 1);
    if (crc == kErasedMarkCrc || crc == kModeMarkCrc) return;
    fail("mode-mark", bank, "reading the place of the mode mark",
         "the two bytes at " + address(mark) + " where the mode mark goes are not blank (CRC " + hex(crc, 2) +
             ", blank reads 0x24): erase bank " + std::to_string(bank) + " first ('tolvar erase " +
             std::to_string(bank) + "') or choose another address");
}

void FlashJob::writeModeMark() {
    const uint64_t mark = *plan_.modeMark;
    const auto bank = static_cast<uint32_t>(mark / kBankSize);
    console_.progress().phase("Writing the mode mark");
    if (!mc_.SwitchMode(true, static_cast<uint8_t>(mark >> 16), static_cast<uint8_t>(mark >> 8),
                        static_cast<uint8_t>(mark))) {
        fail("mode-mark", bank, "writing the mode mark",
             "the chip did not finish programming the mode mark at " + address(mark) +
                 "; the image itself is written and proven: flash again with --mode-mark");
    }
    const uint8_t crc = readCrc_(mark, mark + 1);
    console_.doc()["mode_mark"] = {{"address", mark}, {"expected", kModeMarkCrc}, {"read", crc}, {"proven", crc == kModeMarkCrc}};
    if (crc != kModeMarkCrc) {
        fail("mode-mark", bank, "writing the mode mark",
             "the mode mark at " + address(mark) + " reads back CRC " + hex(crc, 2) +
                 ", not 0x36 (0xAA 0x55); the image itself is written and proven");
    }
    console_.say("mode mark 0xAA 0x55 at " + address(mark) + "  CRC 0x36 proven");
}

void printPlan(Console& console, const ImageInput& input, const FlashPlan& plan) {
    const ExpectedFlash& e = *input.expected;
    console.say("Plan: " + input.path + ", " + std::to_string(e.imageSize()) + " bytes at " +
                address(e.offset()) + ", variant " + std::to_string(input.chip.variant) + ", " +
                (input.geometry.fourByte ? "4-byte" : "3-byte") + " flash " +
                (input.flashSizeGiven ? "of " + byteSize(input.geometry.flashSize)
                                      : "(" + byteSize(input.geometry.flashSize) + " addressable)"));
    nlohmann::json banks = nlohmann::json::array();
    for (const BankPlan& bank : plan.banks) {
        const ProofPlan proof = planProof(e, bank.index, [&](uint32_t b) { return b <= bank.index; }, input.geometry);
        console.say("  bank " + std::to_string(bank.index) + " " + rangeText(bank.first(), bank.last()) +
                    "  erase, send " + std::to_string(bank.pages.size()) + " pages, skip " +
                    std::to_string(bank.pagesSkipped) + "  " + checksText(proof));
        banks.push_back({{"bank", bank.index},
                         {"first", bank.first()},
                         {"last", bank.last()},
                         {"pages_to_send", bank.pages.size()},
                         {"pages_skipped", bank.pagesSkipped},
                         {"crc", bank.crc},
                         {"checks", plannedChecksJson(proof)},
                         {"anchors", proof.anchors}});
    }
    console.say("  " + std::to_string(plan.banks.size()) + " banks to erase, " + std::to_string(plan.pagesToSend) +
                " pages to send, " + std::to_string(plan.pagesSkipped) + " pages skipped (all 0xFF)");
    nlohmann::json& doc = console.doc();
    doc["banks"] = banks;
    doc["pages_to_send"] = plan.pagesToSend;
    doc["pages_skipped"] = plan.pagesSkipped;
}

nlohmann::json imageJson(const ImageInput& input) {
    return {{"path", input.path}, {"size", input.expected->imageSize()}, {"offset", input.offset}};
}

void describeJob(Console& console, const ImageInput& input) {
    nlohmann::json& doc = console.doc();
    doc["image"] = imageJson(input);
    doc["variant"] = input.chip.variant;
    doc["four_byte"] = input.geometry.fourByte;
    doc["flash_size"] = input.geometry.flashSize;
}

void describeHub(Console& console, const HubRecord& hub) {
    console.doc()["hub"] = {{"instance", hub.instance}, {"hw_id", hub.hwId}};
}

}  // namespace

void runFlash(Console& console, const ImageOptions& options) {
    ImageInput input = readImageInput(options, "flash", false);
    int32_t pinShare = 0, gpoValue = 0;
    protectionRegisters(options, input.chip.variant, pinShare, gpoValue);
    const FlashPlan plan = planFlash(*input.expected, input.modeMark);
    describeJob(console, input);
    nlohmann::json& doc = console.doc();
    doc["dry_run"] = options.dryRun;
    if (options.dryRun) {
        printPlan(console, input, plan);
        if (plan.modeMark) doc["mode_mark"] = {{"address", *plan.modeMark}};
        doc["protect"] = options.protect;
        console.say(std::string("  then") + (plan.modeMark ? " the mode mark at " + address(*plan.modeMark) + "," : "") +
                    (options.protect ? " write protection back on," : "") + " chip reset");
        console.say("Nothing was touched (--dry-run).");
        return;
    }

    Session session(console);
    Progress& progress = console.progress();
    progress.start(0);
    progress.phase("Preparing");
    const HubRecord hub = session.select(input.device);
    describeHub(console, hub);
    session.open(hub, input.chip.speed);
    session.enterIsp(input.chip);
    session.unprotect(pinShare, gpoValue);
    console.say("Flashing " + input.path + " (" + byteSize(input.expected->imageSize()) + " at " +
                address(input.offset) + ") through hub " + std::to_string(hub.instance) + ", variant " +
                std::to_string(input.chip.variant) + ", " + (input.geometry.fourByte ? "4-byte" : "3-byte") + " flash");

    FlashJob job(console, session, input, plan);
    if (plan.modeMark) job.checkModeMarkSpot();
    job.writeBanks();
    job.proveAgain();
    if (plan.modeMark) job.writeModeMark();
    if (options.protect) {
        progress.phase("Protecting");
        if (!session.conductor().SWWriteProtection(true)) {
            throw Failure(ExitCode::DeviceFault,
                          "the image is written and proven, but the flash did not take the write that "
                          "turns its write protection back on; run the flash again with --protect",
                          "protect");
        }
        console.say("write protection back on");
    }
    doc["protected"] = options.protect;
    session.conductor().Reset();
    doc["reset"] = true;
    progress.finish();
    console.say("Done: " + std::to_string(plan.banks.size()) + " bank(s) written and proven by CRC" +
                (plan.modeMark ? ", mode mark proven" : "") + "; chip reset.");
}

void runVerify(Console& console, const ImageOptions& options) {
    ImageInput input = readImageInput(options, "verify", true);
    const ExpectedFlash& expected = *input.expected;
    if (input.modeMark) checkModeMarkOnImage(expected, *input.modeMark);
    describeJob(console, input);
    Session session(console);
    Progress& progress = console.progress();
    progress.start(0);
    progress.phase("Preparing");
    const HubRecord hub = session.select(input.device);
    describeHub(console, hub);
    session.open(hub, input.chip.speed);
    session.enterIsp(input.chip);

    const CrcReader readCrc = chipCrc(session.conductor());
    progress.start(expected.imageSize());
    nlohmann::json banks = nlohmann::json::array();
    std::optional<uint32_t> firstBad;
    std::string firstProblem;
    uint32_t bad = 0;
    for (uint32_t bank = expected.firstBank(); bank <= expected.lastBank(); ++bank) {
        progress.phase("Verifying bank " + std::to_string(bank));
        const ProofResult result = runProof(planProof(expected, bank, [](uint32_t) { return true; }, input.geometry), readCrc);
        banks.push_back({{"bank", bank}, {"first", bankFirst(bank)}, {"last", bankLast(bank)},
                         {"proven", result.proven}, {"checks", checksJson(result)}});
        const std::string name = "bank " + std::to_string(bank) + " " + rangeText(bankFirst(bank), bankLast(bank));
        if (result.proven) {
            console.say(name + "  " + provenText(result) + " proven");
        } else {
            console.say(name + "  DIFFERS: " + result.problem);
            if (!firstBad) {
                firstBad = bank;
                firstProblem = result.problem;
            }
            ++bad;
        }
        progress.advance(std::min(bankLast(bank) + 1, expected.imageEnd()) - std::max(bankFirst(bank), expected.offset()));
    }
    console.doc()["banks"] = banks;
    bool markBad = false;
    if (input.modeMark && !expected.touches(static_cast<uint32_t>(*input.modeMark / kBankSize))) {
        const uint8_t crc = readCrc(*input.modeMark, *input.modeMark + 1);
        markBad = crc != kModeMarkCrc;
        console.doc()["mode_mark"] = {{"address", *input.modeMark}, {"expected", kModeMarkCrc}, {"read", crc}, {"proven", !markBad}};
        console.say("mode mark at " + address(*input.modeMark) + "  CRC " + hex(crc, 2) + (markBad ? "  DIFFERS from 0x36" : " proven"));
    }
    progress.finish();
    if (firstBad || markBad) {
        if (!session.hubStillThere()) {
            throw Failure(ExitCode::NoDevice, "the hub stopped answering during the verify: plug it in again and verify again",
                          "verify", firstBad);
        }
        // Verifying changed nothing, so the chip may run again whatever it holds.
        session.conductor().Reset();
        const size_t total = banks.size();
        std::string message = firstBad ? std::to_string(bad) + " of " + std::to_string(total) +
                                             " bank(s) do not hold the image (first: bank " + std::to_string(*firstBad) +
                                             ", " + firstProblem + ")"
                                       : "the mode mark at " + address(*input.modeMark) + " is not 0xAA 0x55";
        throw Failure(ExitCode::DeviceFault, message + "; flash the image again", "verify", firstBad);
    }
    session.conductor().Reset();
    console.say("Verified: all " + std::to_string(banks.size()) + " bank(s) hold the image, proven by CRC; chip reset.");
}

}  // namespace Tolvar::cli
