// The flash job: erase, write and prove each bank; prove every bank again after the last write;
// the banks outside the image unchanged; then the mode mark, the protection and the reset.

#include <algorithm>
#include <chrono>
#include <cstring>

#include "isp/Crc8.h"
#include "job/Engine.h"
#include "job/JobContext.h"
#include "job/Recovery.h"
#include "job/Text.h"
#include "platform/Sleep.h"

namespace Tolvar::job {

namespace {

using detail::Checked;
using detail::Reporter;

constexpr uint8_t kErasedMarkCrc = 0x24;  // CRC-8 of 0xFF 0xFF
constexpr uint8_t kModeMarkCrc = 0x36;    // CRC-8 of 0xAA 0x55
// Banks that one CRC covers in the passes over many banks: 4 MiB, which a chip far slower than
// the simulated one still checksums within the CRC poll's 25 s.
constexpr uint32_t kBanksPerRun = 64;

using Clock = std::chrono::steady_clock;

std::string bankName(uint32_t bank) { return "bank " + std::to_string(bank); }

/// The advice for a link that lost transfers.
Wording checkTheLink() { return "check the wiring and " + Wording(Term::Speed, "the I2C speed") + ", then flash again"; }

std::string bankRange(uint32_t bank) {
    return bankName(bank) + " " + rangeText(bankFirst(bank), bankLast(bank));
}

/// The CRC-8 by which writing the mode mark over 0xFF 0xFF at `mark` changes the CRC of the
/// range [first, last] that holds it: CRC-8 with no initial value is linear, so the new CRC is
/// the old one XOR the CRC of the difference, which is zero but for the mark's two bytes.
uint8_t markDelta(uint64_t mark, uint64_t last) {
    const uint8_t difference[2] = {0xAA ^ 0xFF, 0x55 ^ 0xFF};
    return crc8Fill(0x00, last - (mark + 1), crc8(difference));
}

/// Runs of at most `kBanksPerRun` banks over [first, last].
std::vector<std::pair<uint32_t, uint32_t>> runsOf(uint32_t first, uint32_t last) {
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint64_t b = first; b <= last; b += kBanksPerRun) {
        runs.emplace_back(static_cast<uint32_t>(b),
                          static_cast<uint32_t>(std::min<uint64_t>(last, b + kBanksPerRun - 1)));
    }
    return runs;
}

class FlashJob {
public:
    FlashJob(ChipPort& port, const FlashRequest& request, const Checked& checked, Reporter& events,
             JobReport& report)
        : port_(port), request_(request), checked_(checked), expected_(*checked.expected),
          plan_(checked.plan), events_(events), report_(report), states_(plan_.banks.size()),
          settlement_(Settlement::none(expected_.banks())) {}

    void prepare();
    ChipSetup setup() const;
    void checkModeMarkSpot();
    void survey();
    void writeBanks();
    void proveAgain();
    void writeModeMark();
    void surveyAgain();
    void protectAndReset();
    /// The interruption of a wait by a stop request, worded for what the job was doing.
    JobError interrupted() const;
    /// The account of the job for its last line.
    std::string doneLine() const;

private:
    /// One attempt at a bank, or one proof of it: proven, waiting for a later bank, or failed.
    struct Attempt {
        Step step = Step::None;  // None: proven, or waiting
        PortStatus status = PortStatus::Done;
        std::string problem;
        ProofResult proof;
        bool failed() const { return step != Step::None; }
        bool waiting() const { return !failed() && proof.waitingFor.has_value(); }
    };
    struct BankState {
        std::vector<AttemptFailure> failures;
        bool reprepared = false;  // the chip was prepared again for this bank
        ProofResult lastProof;
        Clock::duration time{};
    };

    BankReport& bankReport(size_t at) { return report_.banks[at]; }
    void checkStop(Step step, const std::string& doing, std::optional<uint32_t> bank);
    static JobError interruption(Step step, const std::string& doing, std::optional<uint32_t> bank);
    /// Before the first erase of a bank: its CRC and that of its first 32 KiB but one byte read
    /// erased, so the erase can be left out.
    bool readsBlank(size_t at);
    /// The chip's CRC of a range; a hub that is gone ends the job, a CRC that could not be read
    /// counts as 0 (which no check accepts) with the reason kept for the message.
    uint8_t readCrc(uint64_t first, uint64_t last);
    Attempt attempt(size_t at);
    Attempt writePages(size_t at);
    Attempt prove(size_t at);
    bool matches(size_t at);
    /// Takes what an attempt at the bank came to: proven, waiting, or failed, which the
    /// recovery policy answers with another attempt or the end of the job.
    void settle(size_t at, Attempt result);
    /// The settlement's steps. The attempt's proof, kept in the report whatever it came to.
    void keepProof(size_t at, const Attempt& result);
    /// A bank of zeros whose proof needs the bank past them written first.
    void awaitLaterBank(size_t at, const Attempt& result);
    /// A proven bank: settled, and its account line sent.
    void accept(size_t at, const Attempt& result);
    /// A failed attempt in the bank's record, and what the recovery policy decides on.
    AttemptFailure recordFailedAttempt(size_t at, const Attempt& result);
    /// Whether the job now goes on with the conductor's own page write (and the bank is tried
    /// again so): a chip that does not keep its program set-up between pages.
    bool fallsBackToSeedPages(size_t at, RetryVerdict verdict);
    /// Gives the bank up as `verdict` says, or makes it ready for another attempt: the chip
    /// prepared again where its protection may not be lifted, the job escalated.
    void prepareRetry(size_t at, const Attempt& result, const AttemptFailure& failure, RetryVerdict verdict);
    void proveWaiting();
    void escalate(const std::string& reason);
    void proveAgainByRuns();
    void proveThoroughly();
    [[noreturn]] void fail(Step step, std::optional<uint32_t> bank, const std::string& doing, Wording message,
                           bool gone = false);
    [[noreturn]] void giveUp(size_t at, const Attempt& result, RetryVerdict verdict);
    /// A bank proven earlier in the job reads otherwise at the final pass (`problem` says how).
    [[noreturn]] void changedSinceProven(size_t at, const std::string& problem);

    ChipPort& port_;
    const FlashRequest& request_;
    const Checked& checked_;
    const ExpectedFlash& expected_;
    const FlashPlan& plan_;
    Reporter& events_;
    JobReport& report_;
    std::vector<BankState> states_;
    Settlement settlement_;
    std::vector<size_t> waiting_;  // positions in the plan, ascending
    size_t lastWritten_ = 0;
    std::optional<size_t> firstWritten_;  // the first bank whose pages the job sent
    std::optional<size_t> escalatedBy_;   // the bank whose second attempt escalated the job
    bool fellBack_ = false;
    std::string crcProblem_;
    // The survey: each run of banks outside the job with the CRC it read before the first erase.
    struct SurveyRun {
        uint32_t first;
        uint32_t last;
        uint8_t crc;
    };
    std::vector<SurveyRun> surveyRuns_;
    uint8_t markSpotCrc_ = kErasedMarkCrc;
};

void FlashJob::fail(Step step, std::optional<uint32_t> bank, const std::string& doing, Wording message,
                    bool gone) {
    if (gone || !port_.hubPresent()) {
        throw JobError(Outcome::NoDevice,
                       "the hub stopped answering while " + doing + ": plug it in again and " + runAgain() +
                           "; the flash is incomplete",
                       step, bank);
    }
    throw JobError(Outcome::DeviceFault, std::move(message), step, bank);
}

JobError FlashJob::interruption(Step step, const std::string& doing, std::optional<uint32_t> bank) {
    if (step == Step::Protect || step == Step::Reset) {
        return JobError(Outcome::Interrupted,
                        "interrupted while " + doing + ": every bank is written and proven, but the write protection "
                        "is not back on and the chip not reset; " + runAgain(),
                        step, bank);
    }
    return JobError(Outcome::Interrupted,
                    "interrupted while " + doing + ": the flash is incomplete; " + runAgain(), step,
                    bank);
}

void FlashJob::checkStop(Step step, const std::string& doing, std::optional<uint32_t> bank) {
    if (events_.stopRequested()) throw interruption(step, doing, bank);
}

std::string FlashJob::doneLine() const {
    const uint32_t written = report_.banksWritten();
    const uint32_t leftAlone = report_.banksLeftAlone();
    const std::string alone = std::to_string(leftAlone) +
                              " left alone (already holding the image, proven over ranges that split every page)";
    std::string line = "Done: " + std::to_string(written) + " bank(s) written";
    if (written > 0) {
        line += std::string(" and proven by CRC") + (report_.thorough ? ", also over ranges that split every page" : "");
    }
    if (leftAlone > 0) line += ", " + alone;
    if (const uint32_t erases = report_.erasesLeftOut(); erases > 0) {
        line += ", " + std::to_string(erases) + " erase(s) left out (those banks read blank)";
    }
    return line + (plan_.modeMark ? ", mode mark proven" : "") +
           (report_.resetConfirmed ? "; chip reset." : "; chip reset requested.");
}

JobError FlashJob::interrupted() const {
    const std::optional<uint32_t> bank = events_.currentBank();
    const std::string name = bank ? bankName(*bank) : "a bank";
    switch (events_.currentPhase()) {
        case Phase::Preparing: return interruption(Step::EnterIsp, "preparing the chip", bank);
        case Phase::Surveying: return interruption(Step::Survey, "reading the banks outside the image", bank);
        case Phase::Erasing: return interruption(Step::Erase, "erasing " + name, bank);
        case Phase::Writing: return interruption(Step::Write, "writing " + name, bank);
        case Phase::Verifying: return interruption(Step::Verify, "proving " + name, bank);
        case Phase::FinalPass: return interruption(Step::FinalVerify, "proving the banks again", bank);
        case Phase::ModeMark: return interruption(Step::ModeMark, "writing the mode mark", bank);
        case Phase::Protecting: return interruption(Step::Protect, "turning the write protection back on", bank);
        case Phase::Resetting: return interruption(Step::Reset, "resetting the chip", bank);
    }
    return interruption(Step::None, "flashing", bank);
}

uint8_t FlashJob::readCrc(uint64_t first, uint64_t last) {
    const CrcResult r = port_.crc(first, last);
    if (r.status == PortStatus::Gone) {
        const auto bank = static_cast<uint32_t>(first / kBankSize);
        fail(Step::Verify, bank, "reading the CRC of " + rangeText(first, last), {}, true);
    }
    if (r.status != PortStatus::Done) {
        crcProblem_ = "the CRC over " + rangeText(first, last) + " could not be read (" + r.detail + ")";
        return 0;
    }
    return r.crc;
}

ChipSetup FlashJob::setup() const {
    ChipSetup setup;
    setup.variant = request_.variant;
    setup.fourByte = request_.fourByte;
    setup.pinShare = request_.pinShare.value_or(0);
    setup.gpoValue = request_.gpoValue.value_or(0);
    setup.unprotect = true;
    return setup;
}

void FlashJob::prepare() {
    events_.phase(Phase::Preparing, "Preparing");
    events_.changing(report_.hub);  // the preparation lifts the write protection
    const PrepareResult prepared = port_.prepare(setup());
    if (!prepared.ok()) throw JobError(prepared.outcome, prepared.message, prepared.step);
    const size_t segments = expected_.dataRanges().size();
    events_.note("Flashing " + request_.imageName + " (" + byteSize(expected_.imageSize()) +
                 (segments > 1 ? " in " + std::to_string(segments) + " segments from " : " at ") +
                 address(expected_.offset()) + ") through hub " + std::to_string(report_.hub.instance) +
                 ", variant " + std::to_string(request_.variant) + ", " + (request_.fourByte ? "4-byte" : "3-byte") +
                 " flash");
    for (const BankPlan& bank : plan_.banks) {
        if (!bank.erasedOutside.empty()) events_.note(erasedOutsideText(bank));
    }
}

void FlashJob::checkModeMarkSpot() {
    const uint64_t mark = *plan_.modeMark;
    const auto bank = static_cast<uint32_t>(mark / kBankSize);
    if (expected_.touches(bank)) return;  // its bank is erased by the job
    markSpotCrc_ = readCrc(mark, mark + 1);
    if (markSpotCrc_ == kErasedMarkCrc || markSpotCrc_ == kModeMarkCrc) return;
    fail(Step::ModeMark, bank, "reading the place of the mode mark",
         "the two bytes at " + address(mark) + " where the mode mark goes are not blank (CRC " + hex(markSpotCrc_, 2) +
             ", blank reads 0x24): erase bank " + std::to_string(bank) + " first or choose another address");
}

void FlashJob::survey() {
    // The banks of the part that the job leaves alone, before anything is erased: read again
    // at the end, they show that no write of the job landed outside its banks (an address past
    // the end of a part smaller than it was said to be wraps around onto its start).
    const uint64_t partEnd = checked_.flashSizeGiven
                                 ? checked_.geometry.flashSize
                                 : std::min(checked_.geometry.flashSize, kReachWithoutPartSize);
    const auto partBanks = static_cast<uint32_t>(partEnd / kBankSize);
    SurveyReport survey;
    survey.banks = partBanks - static_cast<uint32_t>(plan_.banks.size());
    // Before, between and after the runs of banks the image touches.
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    uint32_t next = 0;
    const auto outside = [&](uint32_t first, uint32_t end) {
        for (const auto& run : runsOf(first, end - 1)) runs.push_back(run);
    };
    for (const auto& [first, last] : expected_.touchedRuns()) {
        if (first > next) outside(next, std::min(first, partBanks));
        next = last + 1;
    }
    if (next < partBanks) outside(next, partBanks);
    if (plan_.modeMark && !expected_.touches(static_cast<uint32_t>(*plan_.modeMark / kBankSize))) {
        // The mark's bank alone too: after the mark it is proven whole from this CRC.
        const auto markBank = static_cast<uint32_t>(*plan_.modeMark / kBankSize);
        runs.emplace_back(markBank, markBank);
    }
    if (!runs.empty()) {
        events_.phase(Phase::Surveying, "Reading the banks outside the image");
        for (const auto& [first, last] : runs) {
            checkStop(Step::Survey, "reading the banks outside the image", first);
            crcProblem_.clear();
            const uint8_t crc = readCrc(bankFirst(first), bankLast(last));
            if (!crcProblem_.empty()) {
                fail(Step::Survey, first, "reading the banks outside the image",
                     "banks " + std::to_string(first) + " to " + std::to_string(last) + ": " + crcProblem_ +
                         "; nothing was written: " + checkTheLink());
            }
            surveyRuns_.push_back({first, last, crc});
            ++survey.reads;
        }
    }
    report_.survey = survey;
}

void FlashJob::surveyAgain() {
    if (surveyRuns_.empty()) return;
    events_.phase(Phase::FinalPass, "Reading the banks outside the image again");
    SurveyReport& survey = *report_.survey;
    for (const SurveyRun& run : surveyRuns_) {
        uint8_t expected = run.crc;
        const uint64_t first = bankFirst(run.first);
        const uint64_t last = bankLast(run.last);
        if (plan_.modeMark && *plan_.modeMark >= first && *plan_.modeMark <= last && markSpotCrc_ == kErasedMarkCrc) {
            expected ^= markDelta(*plan_.modeMark, last);
        }
        crcProblem_.clear();
        const uint8_t read = readCrc(first, last);
        ++survey.reads;
        if (read != expected || !crcProblem_.empty()) survey.changed.emplace_back(run.first, run.last);
        if (run.first == run.last && plan_.modeMark && *plan_.modeMark / kBankSize == run.first && report_.modeMark) {
            report_.modeMark->bankProven = read == expected && crcProblem_.empty();
        }
    }
    if (survey.changed.empty()) {
        if (survey.banks > 0) {
            events_.note("the " + std::to_string(survey.banks) + " bank(s) outside the image read as before the job");
        }
        return;
    }
    std::string banks;
    for (const auto& [first, last] : survey.changed) {
        if (!banks.empty()) banks += ", ";
        banks += first == last ? std::to_string(first) : std::to_string(first) + " to " + std::to_string(last);
    }
    const uint32_t firstChanged = survey.changed.front().first;
    fail(Step::Survey, firstChanged, "reading the banks outside the image",
         "bank(s) " + banks + ", outside the image, no longer read as before the job: a write landed outside the "
         "image's banks; most likely the part is smaller than " + Wording(Term::FlashSize, "the size given") +
             " says and its addresses wrap around, "
         "or the bus is unreliable; check the part's size, then flash again");
}

bool FlashJob::matches(size_t at) {
    // Its own CRC and the ranges that split its pages, as a thorough proof after the last write.
    const uint32_t bank = plan_.banks[at].index;
    events_.phase(Phase::Verifying, "Comparing bank " + std::to_string(bank), bank);
    ProofOptions options;
    options.thorough = true;
    crcProblem_.clear();
    const ProofResult result =
        runProof(planProof(expected_, bank, settlement_, checked_.geometry, options),
                 [this](uint64_t first, uint64_t last) { return readCrc(first, last); });
    if (!result.proven) return false;
    BankReport& entry = bankReport(at);
    entry.matched = entry.proven = true;
    detail::recordProof(result, entry);
    states_[at].lastProof = result;
    settlement_.settle(bank);
    events_.bank(EventKind::BankSkipped, entry,
                 bankRange(bank) + "  already holds the image (" + detail::provenText(result) + "); left alone");
    return true;
}

bool FlashJob::readsBlank(size_t at) {
    const uint32_t bank = plan_.banks[at].index;
    events_.phase(Phase::Erasing, "Reading whether bank " + std::to_string(bank) + " is blank", bank);
    // The shorter range first: the chip checksums it in half the time, and it tells old data as
    // often.
    crcProblem_.clear();
    if (readCrc(bankFirst(bank), bankFirst(bank) + kBlankPart - 1) != kErasedPartCrc || !crcProblem_.empty()) {
        return false;
    }
    return readCrc(bankFirst(bank), bankLast(bank)) == kErasedBankCrc && crcProblem_.empty();
}

FlashJob::Attempt FlashJob::attempt(size_t at) {
    const BankPlan& bank = plan_.banks[at];
    BankReport& entry = bankReport(at);
    const Clock::time_point start = Clock::now();
    uint64_t done = 0;
    for (size_t i = 0; i < at; ++i) done += plan_.banks[i].imageBytes;
    events_.progress(done, expected_.imageSize());
    checkStop(Step::Erase, "erasing " + bankName(bank.index), bank.index);
    lastWritten_ = at;
    ++entry.attempts;
    // A bank that reads blank already is written without an erase. Should its proof then fail
    // (old data that read blank, 1 time in 65,536; or a transfer lost on the way), the next
    // attempt erases it.
    entry.eraseLeftOut = entry.attempts == 1 && readsBlank(at);
    Attempt result;
    if (!entry.eraseLeftOut) {
        events_.phase(Phase::Erasing, "Erasing " + bankName(bank.index), bank.index);
        if (const PortResult erased = port_.eraseBank(bank.index); !erased.ok()) {
            result = {Step::Erase, erased.status, erased.detail.empty() ? "the erase did not finish" : erased.detail, {}};
        }
    }
    if (!result.failed()) {
        result = writePages(at);
        if (!result.failed() && !bank.pages.empty() && !firstWritten_) firstWritten_ = at;
        if (!result.failed()) {
            if (bank.pages.empty()) {
                // Nothing was written, and the bank's CRC and that of its first 32 KiB but one
                // byte have just read erased, by the erase or before it.
                result.proof.proven = true;
                result.proof.results.push_back({{bank.first(), bank.last(), kErasedBankCrc}, kErasedBankCrc});
                CrcCheck part{bank.first(), bank.first() + kBlankPart - 1, kErasedPartCrc};
                part.blankPart = true;
                result.proof.results.push_back({part, kErasedPartCrc});
            } else {
                result = prove(at);
            }
        }
    }
    if (result.failed() && entry.eraseLeftOut) result.problem += " (written without an erase: the bank read blank)";
    states_[at].time += Clock::now() - start;
    return result;
}

FlashJob::Attempt FlashJob::writePages(size_t at) {
    const BankPlan& bank = plan_.banks[at];
    events_.phase(Phase::Writing, "Writing " + bankName(bank.index), bank.index);
    std::vector<uint8_t> run;
    run.reserve(kBankSize);
    const auto afterPage = [this](uint64_t page) {
        events_.advance(expected_.imageBytesIn(page, page + kPageSize - 1));
        return !events_.stopRequested();
    };
    for (size_t i = 0; i < bank.pages.size();) {
        // A run of consecutive pages goes to the port in one request.
        const uint64_t first = bank.pages[i];
        run.clear();
        uint8_t page[kPageSize];
        size_t j = i;
        for (; j < bank.pages.size() && bank.pages[j] == first + (j - i) * kPageSize; ++j) {
            pageBytes(expected_, bank.pages[j], page);
            run.insert(run.end(), page, page + kPageSize);
        }
        const ProgramResult written = port_.programPages(first, run, afterPage);
        if (written.status == PortStatus::Stopped) {
            throw JobError(Outcome::Interrupted,
                           "interrupted while writing " + bankName(bank.index) +
                               ": the flash is incomplete; " + runAgain(),
                           Step::Write, bank.index);
        }
        if (written.status != PortStatus::Done) {
            const uint64_t failedAt = first + written.pagesDone * kPageSize;
            return {Step::Write, written.status,
                    written.status == PortStatus::NotDone
                        ? "the chip did not finish programming the page at " + address(failedAt)
                        : "the page at " + address(failedAt) + " could not be sent (" + written.detail + ")",
                    {}};
        }
        i = j;
    }
    return {};
}

FlashJob::Attempt FlashJob::prove(size_t at) {
    const uint32_t bank = plan_.banks[at].index;
    checkStop(Step::Verify, "proving " + bankName(bank), bank);
    events_.phase(Phase::Verifying, "Verifying " + bankName(bank), bank);
    crcProblem_.clear();
    const ProofResult result = runProof(planProof(expected_, bank, settlement_, checked_.geometry),
                                        [this](uint64_t first, uint64_t last) { return readCrc(first, last); });
    if (!result.proven && !result.waitingFor) {
        return {Step::Verify, PortStatus::Done, crcProblem_.empty() ? result.problem : crcProblem_, result};
    }
    return {Step::None, PortStatus::Done, {}, result};
}

void FlashJob::changedSinceProven(size_t at, const std::string& problem) {
    const uint32_t bank = plan_.banks[at].index;
    const std::string name = bankName(bank);
    if (at == lastWritten_) {
        fail(Step::FinalVerify, bank, "verifying " + name,
             name + " no longer reads as it did when it was proven, with nothing written since (" + problem +
                 "): the bus or the flash is unreliable; flash again");
    }
    // Written before later banks: a later write landed in it.
    fail(Step::FinalVerify, bank, "verifying " + name,
         name + " changed after later banks were written (" + problem +
             "): most likely the flash is smaller than the image reaches and its addresses wrap around; " +
             Wording(Term::GivePartSize, "give the part's size"));
}

void FlashJob::escalate(const std::string& reason) {
    if (report_.escalation) return;
    report_.escalation = reason;
}

void FlashJob::giveUp(size_t at, const Attempt& result, RetryVerdict verdict) {
    const BankPlan& bank = plan_.banks[at];
    const std::string name = bankRange(bank.index);
    const uint32_t attempts = bankReport(at).attempts;
    Wording message = name + ": " + result.problem;
    switch (verdict) {
        case RetryVerdict::GiveUpSameCrc:
            message += ", the same wrong CRC twice; the flash may be worn or the bus noisy; flash again or "
                       "replace the part";
            break;
        case RetryVerdict::GiveUpErased:
            message += "; it still reads erased, so the flash refused the writes; " +
                       detail::protectionHint(request_.variant);
            break;
        default:
            message += attempts == 2 ? ", twice; " : " (" + std::to_string(attempts) + " attempts); ";
            if (result.step == Step::Erase) {
                message += "the flash is still write-protected or worn; " + detail::protectionHint(request_.variant);
            } else if (result.step == Step::Write) {
                message += checkTheLink();
            } else {
                message += "the flash may be worn or the bus noisy; flash again or replace the part";
            }
    }
    const Step step = result.step;
    const char* doing = step == Step::Erase ? "erasing " : step == Step::Write ? "writing " : "verifying ";
    fail(step, bank.index, doing + bankName(bank.index), message, verdict == RetryVerdict::GiveUpGone);
}

void FlashJob::settle(size_t at, Attempt result) {
    for (;;) {
        keepProof(at, result);
        if (result.waiting()) {
            awaitLaterBank(at, result);
            return;
        }
        if (!result.failed()) {
            accept(at, result);
            return;
        }
        const AttemptFailure failure = recordFailedAttempt(at, result);
        const RetryVerdict verdict =
            decideRetry(states_[at].failures, failure, bankReport(at).attempts, request_.attempts);
        states_[at].failures.push_back(failure);
        if (!fallsBackToSeedPages(at, verdict)) prepareRetry(at, result, failure, verdict);
        result = attempt(at);
    }
}

void FlashJob::keepProof(size_t at, const Attempt& result) {
    BankState& state = states_[at];
    BankReport& entry = bankReport(at);
    state.lastProof = result.proof;
    detail::recordProof(result.proof, entry);
    entry.seconds = std::chrono::duration<double>(state.time).count();
}

void FlashJob::awaitLaterBank(size_t at, const Attempt& result) {
    // Proven as soon as the bank past its zeros is (proveWaiting).
    bankReport(at).waitingFor = result.proof.waitingFor;
    waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), at), at);
}

void FlashJob::accept(size_t at, const Attempt& result) {
    const BankPlan& bank = plan_.banks[at];
    BankReport& entry = bankReport(at);
    entry.proven = true;
    settlement_.settle(bank.index);
    if (entry.waitingFor) {
        entry.provenAfter = entry.waitingFor;
        entry.waitingFor.reset();
    }
    std::string line = bankRange(bank.index) + "  " + std::to_string(bank.pages.size()) + " pages written, " +
                       std::to_string(bank.pagesSkipped) + " skipped" +
                       (entry.eraseLeftOut ? ", erase left out (it read blank)" : "") + "  " +
                       detail::provenText(result.proof) + " proven";
    if (entry.provenAfter) line += " once bank " + std::to_string(*entry.provenAfter) + " was written";
    if (!entry.failedAttempts.empty()) {
        line += entry.attempts == 2 ? " (on the second attempt: " + entry.failedAttempts.front().problem +
                                          " the first time)"
                                    : " (on attempt " + std::to_string(entry.attempts) + ")";
    }
    events_.bank(EventKind::BankProven, entry, line);
}

AttemptFailure FlashJob::recordFailedAttempt(size_t at, const Attempt& result) {
    AttemptFailure failure;
    failure.step = result.step;
    failure.status = result.status;
    if (result.step == Step::Verify && !result.proof.results.empty()) {
        const CheckResult& last = result.proof.results.back();
        failure.checkFirst = last.check.first;
        failure.checkLast = last.check.last;
        failure.wrongRead = last.actual;
        // The range reads as the erase left it: the pages sent did not land.
        const uint8_t erased = crc8Fill(kErased, last.check.last - last.check.first + 1);
        failure.readsErased = !last.anchor && last.actual == erased && last.check.expected != erased;
    }
    bankReport(at).failedAttempts.push_back({result.step, result.problem});
    if (result.status != PortStatus::Gone && !port_.hubPresent()) failure.status = PortStatus::Gone;
    return failure;
}

bool FlashJob::fallsBackToSeedPages(size_t at, RetryVerdict verdict) {
    // A chip that does not keep its program set-up between pages takes all pages but the first
    // of a run in the lean sequence as nothing, the same way every time: when the first bank so
    // written reads the same wrong CRC twice on a link that showed no failures, the rest of the
    // job goes out with the conductor's own page write. A lost transfer reads otherwise the
    // second time, and an erased bank is write protection.
    const LinkReport link = port_.link();
    if (verdict != RetryVerdict::GiveUpSameCrc || fellBack_ || !link.leanWrites || link.accessesFailed != 0 ||
        firstWritten_ != at || !port_.useSeedPageWrites()) {
        return false;
    }
    fellBack_ = true;
    if (escalatedBy_ == at) {
        // Not a sign of an unreliable link after all.
        report_.escalation.reset();
        escalatedBy_.reset();
    }
    const uint32_t bank = plan_.banks[at].index;
    events_.warning(bankName(bank) + " read the same wrong CRC twice after the lean page sequence on a link that "
                    "showed no failures: the chip does not keep its program set-up between pages; the job goes on "
                    "with the conductor's own page write");
    return true;
}

void FlashJob::prepareRetry(size_t at, const Attempt& result, const AttemptFailure& failure, RetryVerdict verdict) {
    const uint32_t bank = plan_.banks[at].index;
    BankState& state = states_[at];
    // The chip's preparation goes through the conductor's own sequences, which cannot tell a
    // register write that was lost: a chip that refuses an erase or the pages, or refuses alike
    // twice, may never have had its protection lifted, so it is prepared again before the next
    // attempt, and a bank is given up only once that was tried.
    const bool mayBeProtected = result.step == Step::Erase || failure.readsErased || refusesAlike(verdict);
    if (verdict != RetryVerdict::Retry && (!refusesAlike(verdict) || state.reprepared)) giveUp(at, result, verdict);
    if (mayBeProtected) {
        state.reprepared = true;
        const PrepareResult again = port_.prepare(setup());
        if (!again.ok()) throw JobError(again.outcome, again.message, again.step, bank);
    }
    if (!report_.escalation) escalatedBy_ = at;
    escalate(bankName(bank) + " needed a second attempt (" + result.problem + ")");
    events_.bank(EventKind::BankRetried, bankReport(at),
                 bankRange(bank) + "  " + result.problem + "; erased and written again");
}

void FlashJob::proveWaiting() {
    // Nearest the proven bank first, so that each proof reaches over banks already proven.
    std::vector<size_t> banks;
    banks.swap(waiting_);
    for (auto it = banks.rbegin(); it != banks.rend(); ++it) settle(*it, prove(*it));
}

void FlashJob::writeBanks() {
    for (size_t at = 0; at < plan_.banks.size(); ++at) {
        const BankPlan& bank = plan_.banks[at];
        BankReport& entry = report_.banks.emplace_back();
        entry.bank = bank.index;
        entry.first = bank.first();
        entry.last = bank.last();
        entry.pagesWritten = static_cast<uint32_t>(bank.pages.size());
        entry.pagesSkipped = bank.pagesSkipped;
        entry.erasedOutside = bank.erasedOutside;
    }
    uint64_t done = 0;
    for (size_t at = 0; at < plan_.banks.size(); ++at) {
        if (!(request_.skipMatching && matches(at))) settle(at, attempt(at));
        if (bankReport(at).proven && !waiting_.empty()) proveWaiting();
        done += plan_.banks[at].imageBytes;
        events_.progress(done, expected_.imageSize());
    }
    // Past the last bank lies no bank the job writes, so no proof is left waiting.
    if (!waiting_.empty()) {
        const uint32_t bank = plan_.banks[waiting_.front()].index;
        fail(Step::Verify, bank, "verifying " + bankName(bank),
             bankName(bank) + " was never proven: its proof waited for a bank that was not; flash again");
    }
}

void FlashJob::proveAgain() {
    // Accesses that the hub library reported as failed (and that were made again) are a sign of
    // an unreliable link too: it may have damaged transfers that no result showed.
    if (const uint64_t failed = port_.link().accessesFailed; failed > 0 && port_.link().resultsTrusted) {
        escalate("the hub library reported " + std::to_string(failed) + " failed access(es) during the job");
    }
    if (report_.thorough || report_.escalation) {
        proveThoroughly();
        return;
    }
    proveAgainByRuns();
    if (report_.escalation) proveThoroughly();
}

void FlashJob::proveAgainByRuns() {
    // Each bank was proven right after it was written. Proving them all once more, the last one
    // too, shows that no later write landed in an earlier bank and that what was proven still
    // reads so. One CRC over a run of banks shows that none of them changed, at the cost of one
    // bank's poll; a run that reads otherwise, or whose CRC is 0 and so proves nothing, is
    // proven bank by bank, which also names the bank.
    events_.progress(0, expected_.imageSize());
    events_.phase(Phase::FinalPass, "Verifying all banks");
    const auto all = Settlement::all();
    std::vector<CrcCheck> runs;
    for (const auto& [first, last] : expected_.touchedRuns()) {
        for (const CrcCheck& run : bankRuns(expected_, first, last, kBanksPerRun)) runs.push_back(run);
    }
    size_t position = 0;  // in the plan, whose banks the runs cover in order
    for (const CrcCheck& run : runs) {
        checkStop(Step::FinalVerify, "proving the banks again", static_cast<uint32_t>(run.first / kBankSize));
        crcProblem_.clear();
        const uint8_t read = run.expected != 0 ? readCrc(run.first, run.last) : 0;
        const bool unchanged = run.expected != 0 && read == run.expected;
        for (uint64_t at = run.first; at < run.last; at += kBankSize, ++position) {
            const BankPlan& bank = plan_.banks[position];
            if (!unchanged) {
                crcProblem_.clear();
                const ProofResult result =
                    runProof(planProof(expected_, bank.index, all, checked_.geometry),
                             [this](uint64_t f, uint64_t l) { return readCrc(f, l); });
                if (!result.proven) {
                    bankReport(position).provenAtEnd = false;
                    changedSinceProven(position, crcProblem_.empty() ? result.problem : crcProblem_);
                }
            }
            bankReport(position).provenAtEnd = true;
            events_.advance(bank.imageBytes);
        }
        if (run.expected != 0 && !unchanged) {
            // Each bank of the run proved right on its own: the run's CRC was misread.
            escalate("the CRC over " + rangeText(run.first, run.last) + " read " + hex(read, 2) + ", not " +
                     hex(run.expected, 2) + ", though each of its banks then proved right");
        }
    }
    events_.note(plan_.banks.size() > 1 ? "all " + std::to_string(plan_.banks.size()) +
                                              " banks proven again after the last write"
                                        : bankName(plan_.banks.front().index) + " proven again after the last write");
}

void FlashJob::proveThoroughly() {
    // After the last write, every bank by its own checks and the ranges that split its pages. A
    // bank whose own CRC reads right while such a range does not holds an error that its CRC
    // could not see, most likely since its own write: it is erased and written again, as a bank
    // that fails its first proof is, and since that write comes after the other banks' proofs,
    // they are all proven again.
    report_.thorough = true;
    if (report_.escalation && !request_.thorough) {
        events_.note(*report_.escalation + "; so every bank is proven again, also over ranges that split its pages");
    }
    const auto all = Settlement::all();
    ProofOptions options;
    options.thorough = true;
    size_t splitting = 0;
    for (bool again = true; again;) {
        again = false;
        splitting = 0;
        events_.progress(0, expected_.imageSize());
        events_.phase(Phase::FinalPass, "Verifying all banks page by page");
        for (size_t at = 0; at < plan_.banks.size() && !again; ++at) {
            const BankPlan& bank = plan_.banks[at];
            const std::string name = bankName(bank.index);
            checkStop(Step::FinalVerify, "proving " + name + " again", bank.index);
            crcProblem_.clear();
            const ProofResult result = runProof(planProof(expected_, bank.index, all, checked_.geometry, options),
                                                [this](uint64_t f, uint64_t l) { return readCrc(f, l); });
            BankReport& entry = bankReport(at);
            detail::recordProof(result, entry);
            splitting += entry.pageChecks;
            entry.provenAtEnd = result.proven;
            if (result.proven) {
                events_.advance(bank.imageBytes);
                continue;
            }
            const std::string problem = crcProblem_.empty() ? result.problem : crcProblem_;
            if (!result.failedSplittingPages()) changedSinceProven(at, problem);
            AttemptFailure failure;
            failure.step = Step::FinalVerify;
            const bool gone = !port_.hubPresent();
            if (gone) failure.status = PortStatus::Gone;
            const RetryVerdict verdict = decideRetry(states_[at].failures, failure, entry.attempts, request_.attempts);
            if (verdict != RetryVerdict::Retry) {
                fail(Step::FinalVerify, bank.index, "verifying " + name,
                     name + ": " + problem + ", though the CRC of the whole bank reads right" +
                         (entry.attempts >= 2 ? ", after it was written " + std::to_string(entry.attempts) + " times"
                                              : "") +
                         "; the flash may be worn or the bus noisy; flash again or replace the part",
                     gone);
            }
            states_[at].failures.push_back(failure);
            entry.failedAttempts.push_back({Step::FinalVerify, problem});
            events_.bank(EventKind::BankRetried, entry,
                         name + " " + rangeText(bank.first(), bank.last()) + "  " + problem +
                             ": an error the CRC of the whole bank cannot see; erased and written again");
            entry.proven = false;
            settlement_.unsettle(bank.index);
            settle(at, attempt(at));
            again = true;
        }
    }
    const std::string ranges = std::to_string(splitting) + " ranges that split " +
                               (plan_.banks.size() > 1 ? "their" : "its") + " pages";
    events_.note((plan_.banks.size() > 1 ? "all " + std::to_string(plan_.banks.size()) + " banks"
                                         : bankName(plan_.banks.front().index)) +
                 " proven again after the last write, also over " + ranges);
}

void FlashJob::writeModeMark() {
    const uint64_t mark = *plan_.modeMark;
    const auto bank = static_cast<uint32_t>(mark / kBankSize);
    checkStop(Step::ModeMark, "writing the mode mark", bank);
    events_.phase(Phase::ModeMark, "Writing the mode mark", bank);
    ModeMarkReport& entry = report_.modeMark.emplace();
    entry.address = mark;
    const PortResult written = port_.writeModeMark(mark);
    if (written.status == PortStatus::Gone) fail(Step::ModeMark, bank, "writing the mode mark", {}, true);
    if (!written.ok()) {
        fail(Step::ModeMark, bank, "writing the mode mark",
             "the chip did not finish programming the mode mark at " + address(mark) +
                 (written.status == PortStatus::NotDone ? "" : " (" + written.detail + ")") +
                 "; the image itself is written and proven: flash again with " +
                 Wording(Term::ModeMark, "the mode mark"));
    }
    crcProblem_.clear();
    entry.read = readCrc(mark, mark + 1);
    entry.proven = entry.read == kModeMarkCrc;
    if (!entry.proven) {
        fail(Step::ModeMark, bank, "writing the mode mark",
             "the mode mark at " + address(mark) + " reads back CRC " + hex(entry.read, 2) +
                 ", not 0x36 (0xAA 0x55); the image itself is written and proven");
    }
    if (report_.thorough) {
        // One CRC-8 cannot tell all 65,536 values of two bytes apart; the CRC of one byte is
        // that byte's alone.
        for (const uint64_t at : {mark, mark + 1}) {
            const uint8_t value = kModeMark[at - mark];
            const uint8_t read = readCrc(at, at);
            if (read != crc8Fill(value, 1)) {
                entry.proven = false;
                fail(Step::ModeMark, bank, "writing the mode mark",
                     "the mode mark byte at " + address(at) + " reads back CRC " + hex(read, 2) + ", not " +
                         hex(crc8Fill(value, 1), 2) + " (" + hex(value, 2) + "), though the CRC of both bytes " +
                         "reads right; the image itself is written and proven: flash again with " +
                         Wording(Term::ModeMark, "the mode mark"));
            }
        }
    }
    if (expected_.touches(bank)) {
        // The bank as the mark leaves it: the image, the mark and 0xFF around them. A mark that
        // wrote stale bytes beside its own two shows here.
        const ExpectedFlash marked(expected_.imageBytes(bankFirst(bank), kBankSize), bankFirst(bank), mark);
        crcProblem_.clear();
        const ProofResult result = runProof(planProof(marked, bank, Settlement::all(), checked_.geometry),
                                            [this](uint64_t f, uint64_t l) { return readCrc(f, l); });
        entry.bankProven = result.proven;
        if (!result.proven) {
            fail(Step::ModeMark, bank, "writing the mode mark",
                 bankName(bank) + " does not read as the image and the mode mark at " + address(mark) + " make it (" +
                     (crcProblem_.empty() ? result.problem : crcProblem_) +
                     "): the mark was programmed with other bytes beside it; flash again");
        }
    }
    events_.note("mode mark 0xAA 0x55 at " + address(mark) + "  CRC 0x36 proven" +
                 (report_.thorough ? ", and each byte by its own CRC" : ""));
}

void FlashJob::protectAndReset() {
    if (request_.protect) {
        checkStop(Step::Protect, "turning the write protection back on", std::nullopt);
        events_.phase(Phase::Protecting, "Protecting");
        const PortResult protectedNow = port_.setProtection(true);
        report_.protectionRequested = true;
        if (protectedNow.status == PortStatus::Gone) fail(Step::Protect, std::nullopt, "turning the write protection back on", {}, true);
        if (!protectedNow.ok()) {
            throw JobError(Outcome::DeviceFault,
                           "the image is written and proven, but the flash did not take the write that turns its "
                           "write protection back on; run the flash again with " +
                               Wording(Term::Protect, "the write protection asked for"),
                           Step::Protect);
        }
        report_.protectionConfirmed = protectedNow.confirmed;
        events_.note(protectedNow.confirmed ? "write protection back on"
                                            : "write protection requested (the chip cannot show that it took it)");
    }
    events_.phase(Phase::Resetting, "Resetting");
    // Once the reset is asked for, its short wait for the chip to show it is not cut off.
    platform::StoppableWaits unstoppable({});
    const PortResult reset = port_.reset();
    report_.resetRequested = true;
    if (!reset.ok() && reset.status != PortStatus::Gone) {
        throw JobError(Outcome::DeviceFault,
                       "the image is written and proven, but the chip did not take the reset (" + reset.detail +
                           "); power the board off and on to start it",
                       Step::Reset);
    }
    report_.resetConfirmed = reset.ok() && reset.confirmed;
}

}  // namespace

namespace detail {

void runFlash(ChipPort& port, const FlashRequest& request, const Checked& checked, Reporter& events,
              JobReport& report) {
    report.pagesToSend = checked.plan.pagesToSend;
    report.pagesSkipped = checked.plan.pagesSkipped;
    FlashJob job(port, request, checked, events, report);
    // Every wait of the job, the conductor's own included, looks at the stop request.
    platform::StoppableWaits stoppable([&events] { return events.stopRequested(); });
    try {
        job.prepare();
        if (checked.plan.modeMark) job.checkModeMarkSpot();
        job.survey();
        job.writeBanks();
        job.proveAgain();
        if (checked.plan.modeMark) job.writeModeMark();
        job.surveyAgain();
        job.protectAndReset();
    } catch (const platform::WaitStopped&) {
        throw job.interrupted();
    }
    events.note(job.doneLine());
}

}  // namespace detail

JobReport flashOn(ChipPort& port, const FlashRequest& request, const JobControl& control, const HubInfo& hub) {
    JobReport report;
    report.hub = hub;
    detail::Reporter events(control);
    detail::runJob(report, [&] {
        const Checked checked = detail::checkRequest(request, false, report);
        detail::runFlash(port, request, checked, events, report);
    });
    report.link = port.link();
    return report;
}

JobPlan planFlash(const FlashRequest& request) {
    JobPlan plan;
    plan.report.dryRun = true;
    try {
        const detail::Checked checked = detail::checkRequest(request, false, plan.report);
        plan.report.pagesToSend = checked.plan.pagesToSend;
        plan.report.pagesSkipped = checked.plan.pagesSkipped;
        // As the job proves each bank: after the banks before it, before those after it.
        Settlement settlement = Settlement::none(checked.expected->banks());
        for (const BankPlan& bank : checked.plan.banks) {
            settlement.settle(bank.index);
            plan.banks.push_back({bank, planProof(*checked.expected, bank.index, settlement, checked.geometry)});
        }
    } catch (const JobError& error) {
        detail::recordFailure(plan.report, error);
    } catch (const std::bad_alloc&) {
        detail::recordFailure(plan.report, JobError(Outcome::BadInput, "not enough memory for the image; use a smaller image"));
    }
    return plan;
}

}  // namespace Tolvar::job
