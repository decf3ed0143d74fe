// tolvar crc, erase and reset: single requests to the chip, through the checked chip port.

#include "cli/ChipCommands.h"

#include <memory>
#include <set>

#include <CLI/CLI.hpp>

#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/Options.h"
#include "cli/Session.h"
#include "job/Jobs.h"
#include "job/Proof.h"

namespace Tolvar::cli {

namespace {

// Addresses and the expected CRC stay as typed until runCrc parses them, so that a bad one is
// reported under its option's name. An empty `expect` means that nothing is compared.
struct CrcOptions {
    ChipOptions chip;
    std::string start;
    std::string end;
    std::string expect;
};

// Bank numbers in the order typed, repeats included; runErase sorts them and drops the repeats.
struct EraseOptions {
    ChipOptions chip;
    std::vector<std::string> banks;
};

struct ResetOptions {
    ChipOptions chip;
    bool all = false;
};

// Each of these values serves twice, in declaring the options and in checking them, so the command
// line offers what the run then reads.
const ChipUse kCrcUse(job::Access::ReadOnly);
const ChipUse kEraseUse(job::Access::Changes, true);
/// A reset needs the variant only to enter ISP mode first (--all).
ChipUse resetUse() {
    // The variant starts as not required because the options are declared before it is known
    // whether --all was typed; runReset sets it again from the parsed flag.
    ChipUse use(job::Access::Changes);
    use.variant = false;
    use.variantNote = "; needed with --all";
    return use;
}

/// The chip behind an opened hub, through the checked chip port.
class Chip {
public:
    // Ctrl-C reaches the waits for the chip, too.
    Chip(Session& session, const job::HubRecord& hub, const ChipInput& input, Console& console)
        : port_(job::makeConductorPort(session.conductor(), {hub.instance, input.speed, true},
                                       [&console] { return console.stopRequested(); })),
          input_(input) {}

    // Requests made directly on the port report failure only in their result, so hand each result
    // to check() before relying on it.
    job::ChipPort& port() { return *port_; }

    /// ISP mode and the default values; with `unprotect` the write protection lifted too.
    void prepare(bool unprotect, std::optional<int32_t> pinShare = {}, std::optional<int32_t> gpoValue = {}) {
        job::ChipSetup setup;
        setup.variant = input_.variant;
        setup.fourByte = input_.fourByte;
        // An option that was not given goes to the port as 0, the same as a typed 0.
        setup.pinShare = pinShare.value_or(0);
        setup.gpoValue = gpoValue.value_or(0);
        setup.unprotect = unprotect;
        const job::PrepareResult prepared = port_->prepare(setup);
        // An interruption is told apart first because its message adds that nothing was changed.
        // Any other failure keeps its own message, and its outcome is cast straight to the exit
        // code, so the numbers of job::Outcome and ExitCode must agree.
        if (prepared.outcome == job::Outcome::Interrupted) {
            throw Failure(ExitCode::Interrupted,
                          optionWords(prepared.message) + ": nothing was changed; run the same command again",
                          std::string(job::stepName(prepared.step)));
        }
        if (!prepared.ok()) {
            throw Failure(static_cast<ExitCode>(prepared.outcome), optionWords(prepared.message),
                          std::string(job::stepName(prepared.step)));
        }
    }

    /// Throws for a request that did not go through: exit 3 when the hub is gone, 4 when a
    /// stop cut it short (`stopped` says what that leaves).
    void check(const job::PortResult& result, const std::string& step, const std::string& doing,
               std::optional<uint32_t> bank, const std::string& message, const std::string& stopped = "nothing was changed") {
        if (result.ok()) return;
        // A stop is tested before the hub's presence, so Ctrl-C ends as interrupted even if the
        // hub has gone as well.
        if (result.status == job::PortStatus::Stopped) {
            throw Failure(ExitCode::Interrupted, "interrupted while " + doing + ": " + stopped + "; run the same command again",
                          step, bank);
        }
        // Any other failed result also asks whether the hub is still there: an unplugged hub can
        // show up as a plain failed request, and the advice must then be to plug it in, not to
        // look at the chip.
        if (result.status == job::PortStatus::Gone || !port_->hubPresent()) {
            throw Failure(ExitCode::NoDevice, "the hub stopped answering while " + doing + ": plug it in again and " +
                                                  "run the command again", step, bank);
        }
        // The detail is added for a failed link alone. For other failures the caller puts it into
        // `message` itself where it wants it, as runErase does.
        const bool link = result.status == job::PortStatus::LinkFailed && !result.detail.empty();
        throw Failure(ExitCode::DeviceFault, message + (link ? " (" + result.detail + ")" : ""), step, bank);
    }

    // Throws through check() when the reset fails, so the confirmation is stored only for a reset
    // that went through. Going through and being confirmed are separate: an unconfirmed reset is
    // no error, and the commands then say "requested".
    void reset(const std::string& step) {
        const job::PortResult reset = port_->reset();
        check(reset, step, "resetting the chip", std::nullopt, "the chip did not take the reset: check that it is powered");
        resetConfirmed_ = reset.confirmed;
    }
    bool resetConfirmed() const { return resetConfirmed_; }

private:
    // Made from the session's conductor and holding a callback that refers to the console, so a
    // Chip must be declared after its Session and be gone before it.
    std::unique_ptr<job::ChipPort> port_;
    // A reference, not a copy: the ChipInput must outlive the Chip.
    const ChipInput& input_;
    bool resetConfirmed_ = false;
};

// All input is checked before the session opens, so a bad option never reaches a hub. Then the
// order is open, prepare, read, reset, answer; a failure at any step throws and skips the rest.
void runCrc(Console& console, const CrcOptions& options) {
    const ChipInput input = chipInput(options.chip, "crc", kCrcUse);
    // The highest address there is: a flash of 0x100000 bytes accepts START and END up to 0xFFFFF.
    const uint64_t top = input.geometry.flashSize - 1;
    const uint64_t start = numberOption("START", options.start, top);
    const uint64_t end = numberOption("END", options.end, top);
    // Equal ends pass and name a range of one byte.
    if (end < start) {
        throw badInput("END " + address(end) + " is below START " + address(start) +
                       "; the range is inclusive, START first");
    }
    std::optional<uint8_t> expect;
    if (!options.expect.empty()) {
        // The limit of 0xFF makes the cast to one byte lossless. With 0 refused as well, a CRC
        // that timed out can never count as a match.
        expect = static_cast<uint8_t>(numberOption("--expect", options.expect, 0xFF));
        if (*expect == 0) {
            throw badInput("--expect 0 proves nothing: the chip also answers 0 when its CRC times out");
        }
    }
    Session session(console);
    console.progress().start(0);
    console.progress().phase("Preparing");
    const job::HubRecord hub = session.open(input.device, job::Access::ReadOnly, console.options().waitLockSeconds, input.speed);
    Chip chip(session, hub, input, console);
    chip.prepare(false);
    const job::CrcResult read = chip.port().crc(start, end);
    // A CRC result is a type of its own, so its status and detail are repacked for check().
    chip.check({read.status, read.detail}, "crc", "reading the CRC", std::nullopt, "the chip's CRC could not be read");
    // The reset comes before the answer is printed: if it fails, the command ends here without
    // showing the CRC.
    chip.reset("crc");
    console.progress().finish();
    nlohmann::json& doc = console.doc();
    doc["first"] = start;
    doc["last"] = end;
    doc["crc"] = read.crc;
    std::string line = "CRC " + rangeText(start, end) + ": " + hex(read.crc, 2);
    if (read.crc == 0) line += " (also what the chip answers when its CRC times out)";
    console.answer(line);
    // Compared only after the value was printed and put in the document, so a mismatch still shows
    // what was read. With --expect 0x3A and a reading of 0xDE, the CRC line appears first and the
    // device fault follows.
    if (expect) {
        doc["expected"] = *expect;
        if (read.crc != *expect) {
            throw Failure(ExitCode::DeviceFault,
                          "CRC " + rangeText(start, end) + " reads " + hex(read.crc, 2) + ", expected " + hex(*expect, 2),
                          "crc");
        }
    }
}

void runErase(Console& console, const EraseOptions& options) {
    const ChipInput input = chipInput(options.chip, "erase", kEraseUse);
    if (options.banks.empty()) throw badInput("erase needs the numbers of the banks to erase, such as 'erase 0 1'");
    // A set drops repeats and sorts upwards: 'erase 3 1 3' erases bank 1, then bank 3, and counts
    // two banks.
    std::set<uint32_t> banks;
    for (const std::string& text : options.banks) {
        // With 16 banks the numbers 0 to 15 are accepted.
        banks.insert(static_cast<uint32_t>(numberOption("BANK", text, input.geometry.bankCount() - 1)));
    }
    const std::optional<int32_t> pinShare = input.pinShare, gpoValue = input.gpoValue;
    try {
        // Checking the highest bank covers the others, since they all end below it. Taking the
        // last element needs a set that is not empty, which the refusal of an empty list above
        // ensures.
        job::checkReachWithoutPartSize(job::bankLast(*banks.rbegin()), input.flashSizeGiven,
                                       "erasing bank " + std::to_string(*banks.rbegin()));
    } catch (const job::JobError& error) {
        throw Failure(error);
    }

    // Started once the input has passed its checks, so a refused command line does not begin a job
    // in the history.
    console.history().start("erase", console.options().historyLog);
    Session session(console);
    Progress& progress = console.progress();
    progress.start(0);
    progress.phase("Preparing");
    const job::HubRecord hub = session.open(input.device, job::Access::Changes, console.options().waitLockSeconds, input.speed);
    Chip chip(session, hub, input, console);
    console.changing();  // the preparation lifts the write protection
    chip.prepare(true, pinShare, gpoValue);
    // Progress starts anew, now with a total in bytes: three banks of 64 KiB make 196,608, and
    // each proven bank advances it by 65,536.
    progress.start(banks.size() * job::kBankSize);
    nlohmann::json erased = nlohmann::json::array();
    for (uint32_t bank : banks) {
        // The stop is honoured between banks, too. Every earlier bank has passed check() by then,
        // which is why the message can call them erased.
        if (console.stopRequested()) {
            throw Failure(ExitCode::Interrupted, "interrupted before erasing bank " + std::to_string(bank) +
                                                     ": the banks before it are erased; run the same command again",
                          "erase", bank);
        }
        progress.phase("Erasing bank " + std::to_string(bank));
        const job::PortResult result = chip.port().eraseBank(bank);
        // Recorded before check() can throw, so a bank that failed is also listed, with `proven`
        // false, in both the document and the history.
        erased.push_back({{"bank", bank}, {"first", job::bankFirst(bank)}, {"last", job::bankLast(bank)},
                          {"proven", result.ok()}});
        console.doc()["banks"] = erased;
        console.history().banks(erased);
        // The erase is proven by the bank's CRC and that of its first 32 KiB but one byte reading
        // blank: old data that a refused erase left passes both only about 1 time in 65,536.
        const std::string range = "bank " + std::to_string(bank) + " " + rangeText(job::bankFirst(bank), job::bankLast(bank));
        // The port's own detail is preferred when there is one. The pin-share and GPO advice
        // appears only if that option was given.
        const std::string refused = range + ": " + (result.detail.empty() ? "the erase did not take" : result.detail) +
                                    "; the flash is still write-protected or worn; check --variant" +
                                    (pinShare ? ", --pin-share and --gpo-value" : "");
        // A failed link gets the short text, to which check() adds the detail in brackets;
        // `refused` already contains it. The last argument replaces the default "nothing was
        // changed", which would be untrue for an erase cut short.
        chip.check(result, "erase", "erasing bank " + std::to_string(bank), bank,
                   result.status == job::PortStatus::LinkFailed ? range + ": the erase was not made" : refused,
                   "the bank may be erased in part");
        // The second range is inclusive, hence the minus one: for bank 1 it runs from 0x10000 to
        // 0x17FFE.
        console.say(range + "  erased, CRC 0xDE and " + hex(job::kErasedPartCrc, 2) + " over " +
                    rangeText(job::bankFirst(bank), job::bankFirst(bank) + job::kBlankPart - 1) + " proven");
        progress.advance(job::kBankSize);
    }
    // Reached only when every bank was proven, because a failed or interrupted one throws out of
    // the loop.
    chip.reset("reset");
    progress.finish();
    console.doc()["reset_confirmed"] = chip.resetConfirmed();
    const std::string done = "Done: " + std::to_string(banks.size()) + " bank(s) erased and proven blank; chip reset" +
                             (chip.resetConfirmed() ? "." : " requested.");
    console.history().summary(done);
    console.say(done);
}

void runReset(Console& console, const ResetOptions& options) {
    ChipUse use = resetUse();
    // Makes --variant compulsory exactly when --all was typed. The command is named "reset --all"
    // below for the same reason: a plain reset does not need the variant.
    use.variant = options.all;
    const ChipInput input = chipInput(options.chip, "reset --all", use);
    console.history().start("reset", console.options().historyLog);
    Session session(console);
    const job::HubRecord hub = session.open(input.device, job::Access::Changes, console.options().waitLockSeconds, input.speed);
    console.doc()["all"] = options.all;
    Chip chip(session, hub, input, console);
    // Both ways of resetting change the chip, so the start line is written before they part.
    console.changing();
    if (options.all) {
        // ResetAll gives no answer; entering ISP mode first shows that its steps can succeed.
        chip.prepare(false);
        // Goes to the conductor directly and not through the chip port, so there is no result for
        // check() to judge.
        session.conductor().ResetAll();
        console.doc()["reset_requested"] = true;
        console.doc()["reset_confirmed"] = nullptr;  // ResetAll answers nothing to read back
        console.history().summary("reset requested through hub " + std::to_string(hub.instance) +
                                  " (hub re-opened, ISP mode entered, chip reset)");
        console.say("reset requested through hub " + std::to_string(hub.instance) +
                    " (hub re-opened, ISP mode entered, chip reset)");
        // ResetAll has reset the chip itself, so the single reset below must not follow.
        return;
    }
    chip.reset("reset");
    console.doc()["reset_requested"] = true;
    console.doc()["reset_confirmed"] = chip.resetConfirmed();
    const std::string done = chip.resetConfirmed()
                                 ? "chip reset through hub " + std::to_string(hub.instance) + " (it left ISP mode)"
                                 : "reset requested through hub " + std::to_string(hub.instance);
    console.history().summary(done);
    console.say(done);
}

}  // namespace

Command crcCommand() {
    // makeCommand takes plain function pointers, so these lambdas cannot capture anything; what
    // they need must be at namespace scope.
    return makeCommand<CrcOptions>(
        "crc", "Print the chip's CRC-8 of an inclusive flash range",
        [](CLI::App& app, CrcOptions& o) {
            addChipOptions(app, o.chip, kCrcUse);
            app.add_option("START", o.start, "First address")->required()->type_name("");
            app.add_option("END", o.end, "Last address (inclusive)")->required()->type_name("");
            app.add_option("--expect", o.expect, "Fail (exit 1) unless the CRC is this")->type_name("CRC");
        },
        runCrc);
}

Command eraseCommand() {
    Command command = makeCommand<EraseOptions>(
        "erase", "Erase 64 KiB banks, each proven blank by its CRC",
        [](CLI::App& app, EraseOptions& o) {
            addChipOptions(app, o.chip, kEraseUse);
            app.add_option("BANK", o.banks, "Bank numbers (bank N starts at N x 0x10000)")->required()->type_name("");
        },
        runErase);
    // Set because runErase writes to the history; crc does not and leaves it false.
    command.usesHistory = true;
    return command;
}

Command resetCommand() {
    Command command = makeCommand<ResetOptions>(
        "reset", "Reset the chip",
        [](CLI::App& app, ResetOptions& o) {
            // Declared with the variant optional, since --all is not parsed yet; runReset enforces
            // it afterwards.
            addChipOptions(app, o.chip, resetUse());
            app.add_flag("--all", o.all, "Re-open the hub and enter ISP mode before the reset (needs --variant)");
        },
        runReset);
    command.usesHistory = true;
    return command;
}

}  // namespace Tolvar::cli
