/*
 * Connects the flash engine to the console: its events while a job runs, its report afterwards,
 * and its plan for a dry run. jobControl() supplies the callbacks, which either print and move the
 * progress meter or, with --events, emit JSON lines. describeReport() and showPlan() fill the
 * console's JSON document, and the small helpers above them keep banks, checks and ranges in the
 * same form wherever they appear. The callbacks also feed the job history, so that its start line
 * is written before the device changes.
 */
#include "cli/JobView.h"

#include <chrono>
#include <memory>

#include "cli/Numbers.h"
#include "cli/OptionWords.h"

namespace Tolvar::cli {

namespace {

// A check without an expected value is an anchor: its CRC was read to serve as a reference, so
// "expected" is null and "anchor" true.
nlohmann::json checksJson(const std::vector<job::CheckRecord>& checks) {
    nlohmann::json list = nlohmann::json::array();
    for (const job::CheckRecord& c : checks) {
        list.push_back({{"first", c.first},
                        {"last", c.last},
                        {"expected", c.expected ? nlohmann::json(*c.expected) : nlohmann::json(nullptr)},
                        {"read", c.read},
                        {"anchor", !c.expected}});
    }
    return list;
}

nlohmann::json rangesJson(const std::vector<job::AddressRange>& ranges) {
    nlohmann::json list = nlohmann::json::array();
    for (const job::AddressRange& r : ranges) list.push_back({{"first", r.first}, {"last", r.last}});
    return list;
}

nlohmann::json imageJson(const job::JobReport& r) {
    return {{"path", r.imageName}, {"size", r.imageSize}, {"offset", r.offset}, {"segments", rangesJson(r.segments)}};
}

/// Where the image's data lies, for the plan's first line: "at 0x010000", or "in 3 segments: ...".
std::string placementText(const job::JobReport& r) {
    // With at most one segment the offset says it all. Beyond that the ranges are listed, but no
    // more than eight: an image of 11 segments shows eight and ends with "and 3 more".
    if (r.segments.size() <= 1) return "at " + address(r.offset);
    constexpr size_t kShown = 8;
    std::string text = "in " + std::to_string(r.segments.size()) + " segments: ";
    for (size_t i = 0; i < r.segments.size() && i < kShown; ++i) {
        text += (i ? ", " : "") + rangeText(r.segments[i].first, r.segments[i].last);
    }
    if (r.segments.size() > kShown) text += " and " + std::to_string(r.segments.size() - kShown) + " more";
    return text;
}

/// A bank of a flash or verify report, as the document, the events and the history give it: the
/// same keys for either job, null where the job has no such value (a verify writes nothing).
nlohmann::json bankJson(const job::BankReport& bank, bool verify, bool thorough) {
    const auto orNull = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
    nlohmann::json entry = {{"bank", bank.bank}, {"first", bank.first}, {"last", bank.last}, {"proven", bank.proven},
                            {"checks", checksJson(bank.checks)}, {"seconds", bank.seconds}};
    // Zero is kept as a number only for a thorough job, where it means that no page checks were
    // made; otherwise zero becomes null, as the count does not apply.
    entry["page_checks"] = thorough || bank.pageChecks ? nlohmann::json(bank.pageChecks) : nlohmann::json(nullptr);
    entry["waits_for_bank"] = orNull(bank.waitingFor);
    entry["proven_after_bank"] = orNull(bank.provenAfter);
    entry["proven_at_end"] = orNull(bank.provenAtEnd);
    for (const char* key : {"pages_written", "pages_skipped", "attempts", "matched", "erase_left_out", "erased_outside",
                            "failed_attempts", "first_attempt"}) {
        entry[key] = nullptr;
    }
    if (verify) return entry;
    // A matched bank was left as it was, so it counts no written pages whatever the report's own
    // counter holds.
    entry["pages_written"] = bank.matched ? 0 : bank.pagesWritten;
    entry["pages_skipped"] = bank.pagesSkipped;
    entry["attempts"] = bank.attempts;
    entry["matched"] = bank.matched;
    entry["erase_left_out"] = bank.eraseLeftOut;
    entry["erased_outside"] = rangesJson(bank.erasedOutside);
    nlohmann::json failed = nlohmann::json::array();
    for (const job::FailedAttempt& f : bank.failedAttempts) {
        failed.push_back({{"step", job::stepName(f.step)}, {"problem", f.problem}});
    }
    entry["failed_attempts"] = failed;
    // Repeats the first entry of failed_attempts under a key of its own; without a failure it
    // stays the null set above.
    if (!failed.empty()) entry["first_attempt"] = failed.front();
    return entry;
}

// Says in words how a bank will be proven, trying the cases from weakest to strongest evidence. A
// bank that waits for another comes first, with or without an anchor to try before that; then one
// that has only anchors; and last the ordinary bank, whose expected CRCs are known beforehand and
// can be listed.
std::string checksText(const job::ProofPlan& proof) {
    if (proof.waitsFor) {
        const std::string later = "proven once bank " + std::to_string(*proof.waitsFor) + " is written";
        if (proof.anchors.empty()) return "0x00 only; " + later;
        return "0x00 only; CRC anchored at run time on the byte before " +
               rangeText(proof.zeroRunFirst, proof.zeroRunLast) + ", else " + later;
    }
    if (!proof.anchors.empty()) {
        return "0x00 only; CRC anchored at run time on a byte next to " + rangeText(proof.zeroRunFirst, proof.zeroRunLast);
    }
    std::string text;
    for (const job::CrcCheck& c : proof.checks) {
        if (!text.empty()) text += ", ";
        text += "CRC " + hex(c.expected, 2);
        // The range is named only when the check covers less than the whole bank, so the usual
        // single check reads just "CRC" and its two digits.
        if (c.first != job::bankFirst(proof.bank) || c.last != job::bankLast(proof.bank)) {
            text += " over " + rangeText(c.first, c.last);
        }
    }
    return text;
}

}  // namespace

namespace {

/// The job is about to change the chip behind `hub`: the history's start line names it.
void recordStart(Console& console, const job::HubInfo& hub) {
    // Commands that never started a history pass through here without leaving a line. For the
    // others the hub must be set before changing(), which copies the record as it stands into the
    // start line.
    if (!console.history().active()) return;
    console.history().hub(hub);
    console.changing();
}

/// --events: each event as one JSON line; progress at most ten times a second.
job::JobControl eventLines(Console& console) {
    job::JobControl control;
    // Held by shared pointer so that copies of the listener go on throttling against one and the
    // same time.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    control.listener = [&console, last](const job::Event& e) {
        if (e.kind == job::EventKind::Progress) {
            const auto now = std::chrono::steady_clock::now();
            // The last event of a total passes whatever the clock says, so a reader sees the count
            // reach its end. The time moves on only when an event passes: after one at 0 ms, one
            // at 60 ms is dropped and one at 110 ms goes out.
            if (e.done < e.total && now - *last < std::chrono::milliseconds(100)) return;
            *last = now;
        }
        nlohmann::json line = {{"event", job::eventName(e.kind)}, {"phase", job::phaseName(e.phase)}};
        if (e.bank) line["bank"] = *e.bank;
        if (e.kind == job::EventKind::Progress || e.kind == job::EventKind::PhaseStarted) {
            line["done"] = e.done;
            line["total"] = e.total;
        }
        // An event that carries a wording is told in the terms of the command-line options; the
        // plain text is used only when there is none.
        const std::string text = e.wording.empty() ? e.text : optionWords(e.wording);
        if (!text.empty()) line["text"] = text;
        if (e.report) line["report"] = bankJson(*e.report, false, e.report->pageChecks > 0);
        // Kept in the final document as well as in the event line, so a reader of the document
        // alone still gets the warnings.
        if (e.kind == job::EventKind::Warning) console.doc()["warnings"].push_back(text);
        // rfind with position 0 tests whether the text starts with "Done: ". That note becomes the
        // history's summary, which finish() uses for a job that ends well, so a change of this
        // prefix in the engine must be made here too.
        if (e.kind == job::EventKind::Note && e.text.rfind("Done: ", 0) == 0) console.history().summary(e.text);
        console.event(line);
    };
    control.stopRequested = [&console] { return console.stopRequested(); };
    control.beforeChange = [&console](const job::HubInfo& hub) { recordStart(console, hub); };
    return control;
}

}  // namespace

// The callbacks capture the console by reference, so it must outlive the job that runs with them.
// The counters they share live in shared pointers, because the listener goes on using them after
// this function has returned.
job::JobControl jobControl(Console& console) {
    if (console.options().events) return eventLines(console);
    job::JobControl control;
    auto total = std::make_shared<uint64_t>(0);
    auto started = std::make_shared<bool>(false);
    control.listener = [&console, total, started](const job::Event& e) {
        Progress& progress = console.progress();
        switch (e.kind) {
            case job::EventKind::PhaseStarted:
                // Only the first phase starts the meter; later ones change its label and leave the
                // count where it was.
                if (!*started) {
                    progress.start(e.total);
                    *started = true;
                }
                progress.phase(e.text);
                break;
            case job::EventKind::Progress:
                // The meter is started again only when a progress event brings a total other than
                // the one before, so events with the same total simply move it along.
                if (e.total != *total) {
                    *total = e.total;
                    progress.start(e.total);
                }
                progress.set(e.done);
                break;
            case job::EventKind::Warning:
                console.warn(e.wording.empty() ? e.text : optionWords(e.wording));
                break;
            case job::EventKind::Note:
                if (e.text.rfind("Done: ", 0) == 0) console.history().summary(e.text);
                console.say(e.text);
                break;
            default:
                console.say(e.text);
        }
    };
    control.stopRequested = [&console] { return console.stopRequested(); };
    control.beforeChange = [&console](const job::HubInfo& hub) { recordStart(console, hub); };
    return control;
}

// Works for a failed job as well as a good one, and is meant to run before the outcome is tested:
// install calls it first, hands the "banks" it stored to the history, and only then throws. Keys
// that concern writing are added only for a job that is no verify.
void describeReport(Console& console, const job::JobReport& report) {
    nlohmann::json& doc = console.doc();
    doc["image"] = imageJson(report);
    doc["variant"] = report.variant;
    doc["four_byte"] = report.fourByte;
    doc["flash_size"] = report.flashSize;
    doc["thorough"] = report.thorough;
    const std::string proof = report.proofName();
    doc["proof"] = proof.empty() ? nlohmann::json(nullptr) : nlohmann::json(proof);
    if (!report.verify) {
        doc["written"] = report.banksWritten();
        doc["left_alone"] = report.banksLeftAlone();
        doc["erases_left_out"] = report.erasesLeftOut();
    }
    // Instance 0 means the report names no hub, and the key is then left as the document had it.
    if (report.hub.instance) {
        doc["hub"] = {{"instance", report.hub.instance}, {"hw_id", report.hub.hwId}, {"path", report.hub.path}};
    }
    if (report.escalation) doc["escalation"] = *report.escalation;
    nlohmann::json banks = nlohmann::json::array();
    for (const job::BankReport& bank : report.banks) banks.push_back(bankJson(bank, report.verify, report.thorough));
    doc["banks"] = banks;
    if (report.modeMark) {
        doc["mode_mark"] = {{"address", report.modeMark->address}, {"expected", report.modeMark->expected},
                            {"read", report.modeMark->read}, {"proven", report.modeMark->proven}};
        // Whether the mark's bank was proven is told only of a job that wrote it; a verify has the
        // mark's own address, values and result.
        if (!report.verify) doc["mode_mark"]["bank_proven"] = report.modeMark->bankProven;
    }
    if (report.survey) {
        nlohmann::json changed = nlohmann::json::array();
        // Each pair is an inclusive run of banks, so a single changed bank appears with the same
        // number twice.
        for (const auto& [first, last] : report.survey->changed) changed.push_back({{"first_bank", first}, {"last_bank", last}});
        doc["survey"] = {{"banks", report.survey->banks}, {"reads", report.survey->reads}, {"changed", changed}};
    }
    if (!report.verify) {
        doc["protection_requested"] = report.protectionRequested;
        doc["protection_confirmed"] = report.protectionConfirmed;
    }
    doc["reset_requested"] = report.resetRequested;
    doc["reset_confirmed"] = report.resetConfirmed;
    const job::LinkReport& link = report.link;
    doc["link"] = {{"results_trusted", link.resultsTrusted}, {"read_back", link.readBack},
                   {"lean_writes", link.leanWrites}, {"accesses_failed", link.accessesFailed},
                   {"accesses_repeated", link.accessesRepeated}, {"hub_calls", link.hubCalls},
                   {"notes", link.notes}};
    doc["seconds"] = report.seconds;
}

// Prints the plan for a reader and stores the same facts in the document, from the plan and the
// request alone. No session or hub is involved, and the closing line tells the user that nothing
// was touched, so a caller must return after this without starting the job.
void showPlan(Console& console, const job::JobPlan& plan, const job::FlashRequest& request, job::ImageFormat format) {
    const job::JobReport& r = plan.report;
    const std::string kind = format == job::ImageFormat::Raw ? "" : " (" + std::string(job::imageFormatTitle(format)) + ")";
    console.say("Plan: " + r.imageName + kind + ", " + std::to_string(r.imageSize) + " bytes " + placementText(r) +
                ", variant " + std::to_string(r.variant) + ", " + (r.fourByte ? "4-byte" : "3-byte") + " flash " +
                (r.flashSizeGiven ? "of " + byteSize(r.flashSize) : "(" + byteSize(r.flashSize) + " addressable)"));
    nlohmann::json banks = nlohmann::json::array();
    for (size_t i = 0; i < plan.banks.size(); ++i) {
        const job::PlannedBank& planned = plan.banks[i];
        const job::BankPlan& bank = planned.bank;
        // Tells of the gaps between planned banks, which relies on the plan listing them in
        // ascending order. After bank 2, a next bank of 6 prints "banks 3 to 5" and a next bank of
        // 4 prints "bank 3". Banks before the first planned one or after the last get no line.
        if (i > 0 && plan.banks[i - 1].bank.index + 1 < bank.index) {
            const uint32_t from = plan.banks[i - 1].bank.index + 1;
            const uint32_t to = bank.index - 1;
            console.say(from == to ? "  bank " + std::to_string(from) + " holds none of the image: left alone"
                                   : "  banks " + std::to_string(from) + " to " + std::to_string(to) +
                                         " hold none of the image: left alone");
        }
        console.say("  bank " + std::to_string(bank.index) + " " + rangeText(bank.first(), bank.last()) +
                    "  erase, send " + counted(bank.pages.size(), "page") + ", skip " +
                    std::to_string(bank.pagesSkipped) + "  " + checksText(planned.proof));
        if (!bank.erasedOutside.empty()) console.say("  " + job::erasedOutsideText(bank));
        nlohmann::json checks = nlohmann::json::array();
        for (const job::CrcCheck& c : planned.proof.checks) {
            // A report's keys: nothing read yet.
            checks.push_back({{"first", c.first}, {"last", c.last}, {"expected", c.expected}, {"read", nullptr},
                              {"anchor", false}});
        }
        banks.push_back({{"bank", bank.index},
                         {"first", bank.first()},
                         {"last", bank.last()},
                         {"pages_to_send", bank.pages.size()},
                         {"pages_skipped", bank.pagesSkipped},
                         {"crc", bank.crc},
                         {"checks", checks},
                         {"anchors", planned.proof.anchors},
                         {"erased_outside", rangesJson(bank.erasedOutside)}});
        // Added to the entry just pushed. The key is present for every bank, null when its proof
        // depends on no other, so readers need not test for it.
        banks.back()["waits_for_bank"] =
            planned.proof.waitsFor ? nlohmann::json(*planned.proof.waitsFor) : nlohmann::json(nullptr);
    }
    console.say("  " + counted(plan.banks.size(), "bank") + " to erase, " + counted(r.pagesToSend, "page") +
                " to send, " + counted(r.pagesSkipped, "page") + " skipped (all 0xFF); a bank that reads blank (its "
                "CRC and that of its first 32 KiB but one byte) is written without its erase");
    console.say(std::string("  after the last write, ") +
                (request.thorough ? "every bank proven again, also over " + std::to_string(job::kSplittingChecks) +
                                        " ranges that split its pages"
                                  : "every bank proven again, and the banks outside the image read as before"));
    // Put together in the order the steps are announced: the mode mark if one is asked for, then
    // protection if asked for, and the reset in any case.
    console.say(std::string("  then") + (request.modeMark ? " the mode mark at " + address(*request.modeMark) + "," : "") +
                (request.protect ? " write protection back on," : "") + " chip reset");
    console.say("Nothing was touched (--dry-run).");
    nlohmann::json& doc = console.doc();
    doc["image"] = imageJson(r);
    doc["variant"] = r.variant;
    doc["four_byte"] = r.fourByte;
    doc["flash_size"] = r.flashSize;
    doc["banks"] = banks;
    doc["pages_to_send"] = r.pagesToSend;
    doc["pages_skipped"] = r.pagesSkipped;
    // Only the address is known at this point; the expected and read values join this key in
    // describeReport(), after a real job.
    if (request.modeMark) doc["mode_mark"] = {{"address", *request.modeMark}};
    doc["protect"] = request.protect;
}

}  // namespace Tolvar::cli
