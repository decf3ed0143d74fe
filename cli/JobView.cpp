#include "cli/JobView.h"

#include <chrono>
#include <memory>

#include "cli/Numbers.h"

namespace Tolvar::cli {

namespace {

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

nlohmann::json bankJson(const job::BankReport& bank, bool verify, bool thorough) {
    nlohmann::json entry = {{"bank", bank.bank}, {"first", bank.first}, {"last", bank.last}, {"proven", bank.proven},
                            {"checks", checksJson(bank.checks)}, {"seconds", bank.seconds}};
    if (thorough || bank.pageChecks) entry["page_checks"] = bank.pageChecks;
    if (verify) return entry;
    entry["pages_written"] = bank.matched ? 0 : bank.pagesWritten;
    entry["pages_skipped"] = bank.pagesSkipped;
    entry["attempts"] = bank.attempts;
    entry["matched"] = bank.matched;
    entry["erase_left_out"] = bank.eraseLeftOut;
    nlohmann::json failed = nlohmann::json::array();
    for (const job::FailedAttempt& f : bank.failedAttempts) {
        failed.push_back({{"step", job::stepName(f.step)}, {"problem", f.problem}});
    }
    entry["failed_attempts"] = failed;
    if (!failed.empty()) entry["first_attempt"] = failed.front();
    if (bank.waitingFor) entry["waiting_for_bank"] = *bank.waitingFor;
    if (bank.provenAfter) entry["proven_after_bank"] = *bank.provenAfter;
    if (bank.provenAtEnd) entry["proven_at_end"] = *bank.provenAtEnd;
    return entry;
}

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
        if (c.first != job::bankFirst(proof.bank) || c.last != job::bankLast(proof.bank)) {
            text += " over " + rangeText(c.first, c.last);
        }
    }
    return text;
}

}  // namespace

namespace {

/// --events: each event as one JSON line; progress at most ten times a second.
job::JobControl eventLines(Console& console) {
    job::JobControl control;
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    control.listener = [&console, last](const job::Event& e) {
        if (e.kind == job::EventKind::Progress) {
            const auto now = std::chrono::steady_clock::now();
            if (e.done < e.total && now - *last < std::chrono::milliseconds(100)) return;
            *last = now;
        }
        nlohmann::json line = {{"event", job::eventName(e.kind)}, {"phase", job::phaseName(e.phase)}};
        if (e.bank) line["bank"] = *e.bank;
        if (e.kind == job::EventKind::Progress || e.kind == job::EventKind::PhaseStarted) {
            line["done"] = e.done;
            line["total"] = e.total;
        }
        if (!e.text.empty()) line["text"] = e.text;
        if (e.report) line["report"] = bankJson(*e.report, false, e.report->pageChecks > 0);
        if (e.kind == job::EventKind::Warning) console.doc()["warnings"].push_back(e.text);
        if (e.kind == job::EventKind::Note && e.text.rfind("Done: ", 0) == 0) console.history().summary(e.text);
        console.event(line);
    };
    control.stopRequested = [&console] { return console.stopRequested(); };
    return control;
}

}  // namespace

job::JobControl jobControl(Console& console) {
    if (console.options().events) return eventLines(console);
    job::JobControl control;
    auto total = std::make_shared<uint64_t>(0);
    auto started = std::make_shared<bool>(false);
    control.listener = [&console, total, started](const job::Event& e) {
        Progress& progress = console.progress();
        switch (e.kind) {
            case job::EventKind::PhaseStarted:
                if (!*started) {
                    progress.start(e.total);
                    *started = true;
                }
                progress.phase(e.text);
                break;
            case job::EventKind::Progress:
                if (e.total != *total) {
                    *total = e.total;
                    progress.start(e.total);
                }
                progress.set(e.done);
                break;
            case job::EventKind::Warning:
                console.warn(e.text);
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
    return control;
}

void describeReport(Console& console, const job::FlashReport& report) {
    nlohmann::json& doc = console.doc();
    doc["image"] = {{"path", report.imageName}, {"size", report.imageSize}, {"offset", report.offset}};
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
        if (!report.verify) doc["mode_mark"]["bank_proven"] = report.modeMark->bankProven;
    }
    if (report.survey) {
        nlohmann::json changed = nlohmann::json::array();
        for (const auto& [first, last] : report.survey->changed) changed.push_back({{"first_bank", first}, {"last_bank", last}});
        doc["survey"] = {{"banks", report.survey->banks}, {"reads", report.survey->reads}, {"changed", changed}};
    }
    if (!report.verify) {
        doc["protection_requested"] = report.protectionRequested;
        doc["protected"] = report.protectionConfirmed;
    }
    doc["reset_requested"] = report.resetRequested;
    doc["reset"] = report.resetConfirmed;
    const job::LinkReport& link = report.link;
    doc["link"] = {{"results_trusted", link.resultsTrusted}, {"read_back", link.readBack},
                   {"lean_writes", link.leanWrites}, {"accesses_failed", link.accessesFailed},
                   {"accesses_repeated", link.accessesRepeated}, {"hub_calls", link.hubCalls},
                   {"notes", link.notes}};
    doc["seconds"] = report.seconds;
}

void showPlan(Console& console, const job::JobPlan& plan, const job::FlashRequest& request) {
    const job::FlashReport& r = plan.report;
    console.say("Plan: " + r.imageName + ", " + std::to_string(r.imageSize) + " bytes at " + address(r.offset) +
                ", variant " + std::to_string(r.variant) + ", " + (r.fourByte ? "4-byte" : "3-byte") + " flash " +
                (r.flashSizeGiven ? "of " + byteSize(r.flashSize) : "(" + byteSize(r.flashSize) + " addressable)"));
    nlohmann::json banks = nlohmann::json::array();
    for (const job::PlannedBank& planned : plan.banks) {
        const job::BankPlan& bank = planned.bank;
        console.say("  bank " + std::to_string(bank.index) + " " + rangeText(bank.first(), bank.last()) +
                    "  erase, send " + std::to_string(bank.pages.size()) + " pages, skip " +
                    std::to_string(bank.pagesSkipped) + "  " + checksText(planned.proof));
        nlohmann::json checks = nlohmann::json::array();
        for (const job::CrcCheck& c : planned.proof.checks) {
            checks.push_back({{"first", c.first}, {"last", c.last}, {"expected", c.expected}});
        }
        banks.push_back({{"bank", bank.index},
                         {"first", bank.first()},
                         {"last", bank.last()},
                         {"pages_to_send", bank.pages.size()},
                         {"pages_skipped", bank.pagesSkipped},
                         {"crc", bank.crc},
                         {"checks", checks},
                         {"anchors", planned.proof.anchors}});
        if (planned.proof.waitsFor) banks.back()["waits_for_bank"] = *planned.proof.waitsFor;
    }
    console.say("  " + std::to_string(plan.banks.size()) + " banks to erase, " + std::to_string(r.pagesToSend) +
                " pages to send, " + std::to_string(r.pagesSkipped) + " pages skipped (all 0xFF); a bank whose CRC "
                "and that of its first half read blank is written without its erase");
    console.say(std::string("  after the last write, ") +
                (request.thorough ? "every bank proven again, also over " + std::to_string(job::kSplittingChecks) +
                                        " ranges that split its pages"
                                  : "every bank proven again, and the banks outside the image read as before"));
    console.say(std::string("  then") + (request.modeMark ? " the mode mark at " + address(*request.modeMark) + "," : "") +
                (request.protect ? " write protection back on," : "") + " chip reset");
    console.say("Nothing was touched (--dry-run).");
    nlohmann::json& doc = console.doc();
    doc["image"] = {{"path", r.imageName}, {"size", r.imageSize}, {"offset", r.offset}};
    doc["variant"] = r.variant;
    doc["four_byte"] = r.fourByte;
    doc["flash_size"] = r.flashSize;
    doc["banks"] = banks;
    doc["pages_to_send"] = r.pagesToSend;
    doc["pages_skipped"] = r.pagesSkipped;
    if (request.modeMark) doc["mode_mark"] = {{"address", *request.modeMark}};
    doc["protect"] = request.protect;
}

}  // namespace Tolvar::cli
