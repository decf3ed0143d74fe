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
    if (proof.waitsFor) {
        const std::string later = "proven once bank " + std::to_string(*proof.waitsFor) + " is written";
        if (proof.anchors.empty()) return "0x00 only; " + later;
        return "0x00 only; CRC anchored at run time on the byte before " +
               rangeText(proof.zeroRunFirst, proof.zeroRunLast) + ", else " + later;
    }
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

/// The account of a proven check list, for the line of a bank: "CRC 0x3A" or two of them, and
/// how many ranges that split its pages read right.
std::string provenText(const ProofResult& result) {
    std::string text;
    size_t splitting = 0;
    for (const CheckResult& r : result.results) {
        if (r.anchor) continue;
        if (r.check.splitsPages) {
            ++splitting;
            continue;
        }
        if (!text.empty()) text += " + ";
        text += hex(r.actual, 2);
    }
    return "CRC " + text + (splitting ? " and " + std::to_string(splitting) + " ranges that split its pages" : "");
}

std::string protectionHint(int variant) {
    return usesRegisterNumbers(variant) ? "check --variant, --pin-share and --gpo-value"
                                        : "check --variant";
}

class FlashJob {
public:
    FlashJob(Console& console, Session& session, const ImageInput& input, const FlashPlan& plan, bool thorough)
        : console_(console), session_(session), mc_(session.conductor()), input_(input),
          expected_(*input.expected), plan_(plan), readCrc_(chipCrc(mc_)), thorough_(thorough),
          states_(plan.banks.size()) {}

    void writeBanks();
    /// After the last write: proves the banks again, each with the ranges that split its pages
    /// when asked for or when the job has shown that the link is unreliable.
    void proveAgain();
    void writeModeMark();
    void checkModeMarkSpot();
    /// Whether the banks are proven with the ranges that split their pages.
    bool thorough() const { return thorough_ || escalation_.has_value(); }

private:
    struct Attempt {
        std::string step;  // empty: proven, or waiting for a later bank
        std::string problem;
        ProofResult proof;
        bool waiting() const { return step.empty() && proof.waitingFor.has_value(); }
    };
    /// What the job has done to one bank of the plan.
    struct BankState {
        int attempts = 0;
        std::optional<Attempt> first;  // the attempt before the last one
        Attempt last;
        bool proven = false;
        std::optional<uint32_t> waitedFor;  // the bank whose writing its proof waited for
    };

    size_t position(uint32_t bank) const { return bank - plan_.banks.front().index; }
    /// The bank being proven, and the banks of the job already proven.
    SettledBanks settledFor(uint32_t bank) const;
    /// The banks of the job not proven yet, but for the one being proven.
    SettledBanks pendingFor(uint32_t bank) const;
    /// Erases the bank, sends its pages and proves it.
    Attempt attempt(size_t at);
    Attempt prove(size_t at);
    /// Takes what an attempt on the bank at `at` came to: proven, waiting for a later bank, or
    /// wrong, which the first time earns one more erase and write.
    void settle(size_t at, Attempt result);
    /// Proves the banks that wait, now that another bank is proven.
    void proveWaiting();
    /// The bank's entry in the JSON document.
    void record(size_t at);
    /// Notes a sign that the link is unreliable; every bank is then proven the thorough way.
    void escalate(const std::string& reason);
    void proveAgainByRuns();
    void proveBankAgain(const BankPlan& bank);
    void proveThoroughly();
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
    bool thorough_;
    std::optional<std::string> escalation_;
    std::vector<BankState> states_;
    std::vector<size_t> waiting_;  // positions in the plan, ascending
    size_t lastWritten_ = 0;       // position of the bank written last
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

SettledBanks FlashJob::settledFor(uint32_t bank) const {
    return [this, bank](uint32_t b) { return b == bank || (expected_.touches(b) && states_[position(b)].proven); };
}

SettledBanks FlashJob::pendingFor(uint32_t bank) const {
    return [this, bank](uint32_t b) { return b != bank && expected_.touches(b) && !states_[position(b)].proven; };
}

FlashJob::Attempt FlashJob::attempt(size_t at) {
    const BankPlan& bank = plan_.banks[at];
    Progress& progress = console_.progress();
    const std::string name = "bank " + std::to_string(bank.index);
    uint64_t done = 0;
    for (size_t i = 0; i < at; ++i) done += plan_.banks[i].imageBytes;
    progress.set(done);
    progress.phase("Erasing " + name);
    lastWritten_ = at;
    if (!mc_.BankErase(static_cast<int32_t>(bank.index))) {
        return {"erase", "the erase did not leave it blank (its CRC did not read 0xDE)", {}};
    }
    progress.phase("Writing " + name);
    uint8_t page[kPageSize];
    for (uint64_t pageAt : bank.pages) {
        pageBytes(expected_, pageAt, page);
        if (!mc_.WriteData(static_cast<int32_t>(pageAt >> 16), static_cast<int32_t>((pageAt >> 8) & 0xFF),
                           static_cast<int32_t>(pageAt & 0xFF), page)) {
            return {"write", "the chip did not finish programming the page at " + address(pageAt), {}};
        }
        progress.advance(std::min(kPageSize, expected_.imageEnd() - pageAt));
    }
    if (bank.pages.empty() && bank.crc == kErasedBankCrc) {
        // Nothing was written, and BankErase has just read the bank's CRC as 0xDE.
        ProofResult erased;
        erased.proven = true;
        erased.results.push_back({{bank.first(), bank.last(), kErasedBankCrc}, kErasedBankCrc});
        return {{}, {}, erased};
    }
    return prove(at);
}

FlashJob::Attempt FlashJob::prove(size_t at) {
    const uint32_t bank = plan_.banks[at].index;
    console_.progress().phase("Verifying bank " + std::to_string(bank));
    ProofOptions options;
    options.pending = pendingFor(bank);
    const ProofResult result = runProof(planProof(expected_, bank, settledFor(bank), input_.geometry, options), readCrc_);
    if (!result.proven && !result.waitingFor) return {"verify", result.problem, result};
    return {{}, {}, result};
}

std::string doingText(const std::string& step, uint32_t bank) {
    const char* doing = step == "erase" ? "erasing" : step == "write" ? "writing" : "verifying";
    return std::string(doing) + " bank " + std::to_string(bank);
}

void FlashJob::record(size_t at) {
    const BankPlan& bank = plan_.banks[at];
    const BankState& state = states_[at];
    nlohmann::json& banks = console_.doc()["banks"];
    nlohmann::json entry = at < banks.size() && banks[at].is_object() ? banks[at] : nlohmann::json::object();
    entry.update({{"bank", bank.index},
                  {"first", bank.first()},
                  {"last", bank.last()},
                  {"pages_written", bank.pages.size()},
                  {"pages_skipped", bank.pagesSkipped},
                  {"attempts", state.attempts},
                  {"proven", state.proven},
                  {"checks", checksJson(state.last.proof)}});
    if (state.first) entry["first_attempt"] = {{"step", state.first->step}, {"problem", state.first->problem}};
    entry.erase("waiting_for_bank");
    if (state.last.waiting()) entry["waiting_for_bank"] = *state.last.proof.waitingFor;
    else if (state.waitedFor) entry["proven_after_bank"] = *state.waitedFor;
    banks[at] = entry;
}

void FlashJob::escalate(const std::string& reason) {
    if (escalation_) return;
    escalation_ = reason;
    console_.doc()["escalation"] = reason;
}

void FlashJob::settle(size_t at, Attempt result) {
    const BankPlan& bank = plan_.banks[at];
    BankState& state = states_[at];
    const std::string name = "bank " + std::to_string(bank.index) + " " + rangeText(bank.first(), bank.last());
    for (;;) {
        state.last = result;
        if (result.waiting()) {
            // Proven as soon as the bank past its zeros is (proveWaiting).
            state.waitedFor = result.proof.waitingFor;
            waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), at), at);
            record(at);
            return;
        }
        if (result.step.empty()) {
            state.proven = true;
            record(at);
            console_.say(name + "  " + std::to_string(bank.pages.size()) + " pages written, " +
                         std::to_string(bank.pagesSkipped) + " skipped  " + provenText(result.proof) + " proven" +
                         (state.waitedFor ? " once bank " + std::to_string(*state.waitedFor) + " was written" : "") +
                         (state.first ? " (on the second attempt: " + state.first->problem + " the first time)" : ""));
            return;
        }
        // A hub that is gone is not worth a second attempt; one that answers gets one more
        // erase and write before the job gives up on the bank.
        const bool gone = state.attempts < 2 && !session_.hubStillThere();
        if (state.attempts >= 2 || gone) {
            record(at);
            const bool firstAtEnd = state.first && state.first->step == "final-verify";
            std::string message = name + ": " + result.problem +
                                  (firstAtEnd ? " when written again (the first write read wrong over a range that "
                                                "splits its pages); "
                                              : ", twice; ");
            if (result.step == "erase") {
                message += "the flash is still write-protected or worn; " + protectionHint(input_.chip.variant);
            } else if (result.step == "write") {
                message += "check the wiring and --speed, then flash again";
            } else if (result.proof.results.size() == 1 && result.proof.results[0].actual == kErasedBankCrc) {
                message += "it still reads erased, so the flash refused the writes; " +
                           protectionHint(input_.chip.variant);
            } else {
                message += "the flash may be worn or the bus noisy; flash again or replace the part";
            }
            fail(result.step, bank.index, doingText(result.step, bank.index), message, gone);
        }
        escalate("bank " + std::to_string(bank.index) + " needed a second attempt (" + result.problem + ")");
        state.first = result;
        state.attempts = 2;
        result = attempt(at);
    }
}

void FlashJob::proveWaiting() {
    // Nearest the proven bank first, so that each proof reaches over banks already proven.
    std::vector<size_t> banks;
    banks.swap(waiting_);
    for (auto it = banks.rbegin(); it != banks.rend(); ++it) settle(*it, prove(*it));
}

void FlashJob::writeBanks() {
    Progress& progress = console_.progress();
    progress.start(expected_.imageSize());
    console_.doc()["banks"] = nlohmann::json::array();
    uint64_t done = 0;
    for (size_t at = 0; at < plan_.banks.size(); ++at) {
        states_[at].attempts = 1;
        settle(at, attempt(at));
        if (states_[at].proven && !waiting_.empty()) proveWaiting();
        done += plan_.banks[at].imageBytes;
        progress.set(done);
    }
    // Past the last bank lies no bank the job writes, so no proof is left waiting.
    if (!waiting_.empty()) {
        const uint32_t bank = plan_.banks[waiting_.front()].index;
        fail("verify", bank, "verifying bank " + std::to_string(bank),
             "bank " + std::to_string(bank) + " was never proven: its proof waited for a bank that was not; "
             "flash again");
    }
}

void FlashJob::proveAgain() {
    if (thorough()) {
        proveThoroughly();
        return;
    }
    proveAgainByRuns();
    if (thorough()) proveThoroughly();
}

void FlashJob::proveAgainByRuns() {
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
        const uint8_t read = run.expected != 0 ? readCrc_(run.first, run.last) : 0;
        const bool unchanged = run.expected != 0 && read == run.expected;
        for (uint64_t at = run.first; at < run.last; at += kBankSize) {
            const BankPlan& bank = plan_.banks[at / kBankSize - first];
            if (!unchanged) proveBankAgain(bank);
            console_.doc()["banks"][bank.index - first]["proven_at_end"] = true;
            progress.advance(bank.imageBytes);
        }
        if (run.expected != 0 && !unchanged) {
            // Each bank of the run proved right on its own: the run's CRC was misread.
            escalate("the CRC over " + rangeText(run.first, run.last) + " read " + hex(read, 2) + ", not " +
                     hex(run.expected, 2) + ", though each of its banks then proved right");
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

void FlashJob::proveThoroughly() {
    // After the last write, every bank (the last too) by its own checks and the ranges that
    // split its pages. A bank whose own CRC reads right while such a range does not holds an
    // error that its CRC could not see, most likely since its own write: it is erased and
    // written once more, as a bank that fails its first proof is, and since that write comes
    // after the other banks' proofs, they are all proven again.
    Progress& progress = console_.progress();
    if (escalation_ && !thorough_) {
        console_.say(*escalation_ + "; so every bank is proven again, also over ranges that split its pages");
    }
    const SettledBanks all = [](uint32_t) { return true; };
    ProofOptions options;
    options.thorough = true;
    size_t splitting = 0;
    for (bool again = true; again;) {
        again = false;
        splitting = 0;
        progress.start(expected_.imageSize());
        progress.phase("Verifying all banks page by page");
        for (size_t at = 0; at < plan_.banks.size() && !again; ++at) {
            const BankPlan& bank = plan_.banks[at];
            const ProofResult result = runProof(planProof(expected_, bank.index, all, input_.geometry, options), readCrc_);
            nlohmann::json& entry = console_.doc()["banks"][at];
            entry["page_checks"] = splittingChecksPassed(result);
            splitting += splittingChecksPassed(result);
            entry["proven_at_end"] = result.proven;
            if (result.proven) {
                progress.advance(bank.imageBytes);
                continue;
            }
            const std::string name = "bank " + std::to_string(bank.index);
            if (!result.failedSplittingPages()) {
                if (at == lastWritten_) {
                    fail("final-verify", bank.index, "verifying " + name,
                         name + " no longer reads as it did when it was proven, with nothing written since (" +
                             result.problem + "): the bus or the flash is unreliable; flash again");
                }
                fail("final-verify", bank.index, "verifying " + name,
                     name + " changed after later banks were written (" + result.problem +
                         "): most likely the flash is smaller than the image reaches and its addresses wrap "
                         "around; give the part's size with --flash-size");
            }
            BankState& state = states_[at];
            if (state.attempts >= 2 || !session_.hubStillThere()) {
                fail("final-verify", bank.index, "verifying " + name,
                     name + ": " + result.problem + ", though the CRC of the whole bank reads right" +
                         (state.attempts >= 2 ? ", after it was written twice" : "") +
                         "; the flash may be worn or the bus noisy; flash again or replace the part",
                     state.attempts < 2);
            }
            console_.say(name + " " + rangeText(bank.first(), bank.last()) + "  " + result.problem +
                         ": an error the CRC of the whole bank cannot see; erased and written again");
            state.first = Attempt{"final-verify", result.problem, result};
            state.attempts = 2;
            state.proven = false;
            settle(at, attempt(at));
            again = true;
        }
    }
    const std::string ranges = std::to_string(splitting) + " ranges that split " +
                               (plan_.banks.size() > 1 ? "their" : "its") + " pages";
    console_.say((plan_.banks.size() > 1 ? "all " + std::to_string(plan_.banks.size()) + " banks"
                                         : "bank " + std::to_string(plan_.banks.front().index)) +
                 " proven again after the last write, also over " + ranges);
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
    if (thorough()) {
        // One CRC-8 cannot tell all 65,536 values of two bytes apart; the CRC of one byte is
        // that byte's alone.
        for (const uint64_t at : {mark, mark + 1}) {
            const uint8_t value = kModeMark[at - mark];
            const uint8_t read = readCrc_(at, at);
            if (read != crc8Fill(value, 1)) {
                console_.doc()["mode_mark"]["proven"] = false;
                fail("mode-mark", bank, "writing the mode mark",
                     "the mode mark byte at " + address(at) + " reads back CRC " + hex(read, 2) + ", not " +
                         hex(crc8Fill(value, 1), 2) + " (" + hex(value, 2) + "), though the CRC of both bytes " +
                         "reads right; the image itself is written and proven: flash again with --mode-mark");
            }
        }
        console_.say("mode mark 0xAA 0x55 at " + address(mark) + "  CRC 0x36 proven, and each byte by its own CRC");
        return;
    }
    console_.say("mode mark 0xAA 0x55 at " + address(mark) + "  CRC 0x36 proven");
}

void printPlan(Console& console, const ImageInput& input, const FlashPlan& plan, bool thorough) {
    const ExpectedFlash& e = *input.expected;
    console.say("Plan: " + input.path + ", " + std::to_string(e.imageSize()) + " bytes at " +
                address(e.offset()) + ", variant " + std::to_string(input.chip.variant) + ", " +
                (input.geometry.fourByte ? "4-byte" : "3-byte") + " flash " +
                (input.flashSizeGiven ? "of " + byteSize(input.geometry.flashSize)
                                      : "(" + byteSize(input.geometry.flashSize) + " addressable)"));
    nlohmann::json banks = nlohmann::json::array();
    for (const BankPlan& bank : plan.banks) {
        // As the job proves each bank: after the banks before it, before those after it.
        ProofOptions options;
        options.pending = [&](uint32_t b) { return b > bank.index && e.touches(b); };
        const ProofPlan proof =
            planProof(e, bank.index, [&](uint32_t b) { return b <= bank.index; }, input.geometry, options);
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
        if (proof.waitsFor) banks.back()["waits_for_bank"] = *proof.waitsFor;
    }
    console.say("  " + std::to_string(plan.banks.size()) + " banks to erase, " + std::to_string(plan.pagesToSend) +
                " pages to send, " + std::to_string(plan.pagesSkipped) + " pages skipped (all 0xFF)");
    console.say(std::string("  after the last write, ") +
                (thorough ? "every bank proven again, also over " + std::to_string(kPageSplitChecks) +
                                " ranges that split its pages"
                          : "the banks before the last proven again"));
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

/// The start of every job on the chip: choose the hub, open it and put the chip in ISP mode.
HubRecord prepareChip(Console& console, Session& session, const ImageInput& input) {
    Progress& progress = console.progress();
    progress.start(0);
    progress.phase("Preparing");
    const HubRecord hub = session.select(input.device);
    describeHub(console, hub);
    session.open(hub, input.chip.speed);
    session.enterIsp(input.chip);
    return hub;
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
    doc["thorough"] = options.thorough;
    if (options.dryRun) {
        printPlan(console, input, plan, options.thorough);
        if (plan.modeMark) doc["mode_mark"] = {{"address", *plan.modeMark}};
        doc["protect"] = options.protect;
        console.say(std::string("  then") + (plan.modeMark ? " the mode mark at " + address(*plan.modeMark) + "," : "") +
                    (options.protect ? " write protection back on," : "") + " chip reset");
        console.say("Nothing was touched (--dry-run).");
        return;
    }

    Session session(console);
    Progress& progress = console.progress();
    const HubRecord hub = prepareChip(console, session, input);
    session.unprotect(pinShare, gpoValue);
    console.say("Flashing " + input.path + " (" + byteSize(input.expected->imageSize()) + " at " +
                address(input.offset) + ") through hub " + std::to_string(hub.instance) + ", variant " +
                std::to_string(input.chip.variant) + ", " + (input.geometry.fourByte ? "4-byte" : "3-byte") + " flash");

    FlashJob job(console, session, input, plan, options.thorough);
    if (plan.modeMark) job.checkModeMarkSpot();
    job.writeBanks();
    job.proveAgain();
    doc["thorough"] = job.thorough();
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
                (job.thorough() ? ", also over ranges that split every page" : "") +
                (plan.modeMark ? ", mode mark proven" : "") + "; chip reset.");
}

void runVerify(Console& console, const ImageOptions& options) {
    ImageInput input = readImageInput(options, "verify", true);
    const ExpectedFlash& expected = *input.expected;
    if (input.modeMark) checkModeMarkOnImage(expected, *input.modeMark);
    describeJob(console, input);
    Session session(console);
    Progress& progress = console.progress();
    prepareChip(console, session, input);

    const CrcReader readCrc = chipCrc(session.conductor());
    ProofOptions proofOptions;
    proofOptions.thorough = options.thorough;
    console.doc()["thorough"] = options.thorough;
    progress.start(expected.imageSize());
    nlohmann::json banks = nlohmann::json::array();
    std::optional<uint32_t> firstBad;
    std::string firstProblem;
    uint32_t bad = 0;
    for (uint32_t bank = expected.firstBank(); bank <= expected.lastBank(); ++bank) {
        progress.phase("Verifying bank " + std::to_string(bank));
        const ProofResult result =
            runProof(planProof(expected, bank, [](uint32_t) { return true; }, input.geometry, proofOptions), readCrc);
        banks.push_back({{"bank", bank}, {"first", bankFirst(bank)}, {"last", bankLast(bank)},
                         {"proven", result.proven}, {"checks", checksJson(result)}});
        if (options.thorough) banks.back()["page_checks"] = splittingChecksPassed(result);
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
        if (options.thorough) {
            // Each byte by its own CRC too: one CRC-8 cannot tell all values of two bytes apart.
            for (const uint64_t at : {*input.modeMark, *input.modeMark + 1}) {
                markBad = markBad || readCrc(at, at) != crc8Fill(kModeMark[at - *input.modeMark], 1);
            }
        }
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
