// The C interface of the flash engine's whole jobs: tolvar_flash and tolvar_verify.

#include <memory>
#include <string>

#include "capi/Guard.h"
#include "capi/tolvar.h"
#include "job/Jobs.h"

using Tolvar::capi::guarded;
using Tolvar::capi::requireArray;
using Tolvar::capi::requirePointers;

namespace {

namespace job = Tolvar::job;

// The message of the last job on each thread, which the report points into.
thread_local std::string lastMessage;

job::FlashRequest requestFrom(const tolvar_flash_request& r) {
    job::FlashRequest request;
    request.image.assign(r.image, r.image + r.image_size);
    if (r.image_name) request.imageName = r.image_name;
    request.offset = r.offset;
    request.variant = r.variant;
    request.fourByte = r.four_byte != 0;
    if (r.flash_size) request.flashSize = r.flash_size;
    if (r.pin_share >= 0) request.pinShare = r.pin_share;
    if (r.gpo_value >= 0) request.gpoValue = r.gpo_value;
    request.speed = r.speed;
    switch (r.device_kind) {
        case TOLVAR_DEVICE_INSTANCE:
            request.device.kind = job::HubSelector::Kind::Instance;
            request.device.instance = r.device_instance;
            break;
        case TOLVAR_DEVICE_ID:
        case TOLVAR_DEVICE_PATH:
            request.device.kind =
                r.device_kind == TOLVAR_DEVICE_ID ? job::HubSelector::Kind::Id : job::HubSelector::Kind::Path;
            request.device.text = r.device_text ? r.device_text : "";
            break;
        default:
            break;
    }
    if (r.mode_mark >= 0) request.modeMark = static_cast<uint64_t>(r.mode_mark);
    request.protect = r.protect != 0;
    request.thorough = r.thorough != 0;
    request.skipMatching = r.skip_matching != 0;
    if (r.attempts) request.attempts = r.attempts;
    request.waitLockSeconds = r.wait_lock_seconds;
    return request;
}

void fillBank(const job::BankReport& bank, tolvar_bank_report& out) {
    out = tolvar_bank_report{};
    out.bank = bank.bank;
    out.first = bank.first;
    out.last = bank.last;
    out.pages_written = bank.matched ? 0 : bank.pagesWritten;
    out.pages_skipped = bank.pagesSkipped;
    out.attempts = bank.attempts;
    out.proven = bank.proven;
    out.matched = bank.matched;
    out.proven_at_end = bank.provenAtEnd ? *bank.provenAtEnd : -1;
    out.page_checks = bank.pageChecks;
    out.check_count = static_cast<uint32_t>(bank.checks.size());
    for (size_t i = 0; i < bank.checks.size() && i < TOLVAR_BANK_CHECKS; ++i) {
        const job::CheckRecord& c = bank.checks[i];
        out.checks[i] = {c.first, c.last, c.expected ? *c.expected : -1, c.read, c.splitsPages};
    }
    out.seconds = bank.seconds;
}

void fillReport(const job::FlashReport& report, tolvar_flash_report& out) {
    lastMessage = report.message;
    out.bank_count = static_cast<uint32_t>(report.banks.size());
    for (size_t i = 0; i < report.banks.size() && i < out.banks_capacity; ++i) fillBank(report.banks[i], out.banks[i]);
    out.outcome = static_cast<int32_t>(report.outcome);
    out.outcome_name = job::outcomeName(report.outcome).data();
    out.step = job::stepName(report.step).data();
    out.bank = report.bank ? static_cast<int64_t>(*report.bank) : -1;
    out.message = lastMessage.c_str();
    out.hub_instance = report.hub.instance;
    out.thorough = report.thorough;
    out.escalated = report.escalation.has_value();
    out.mode_mark_proven = report.modeMark ? (report.modeMark->proven ? 1 : 0) : -1;
    out.protection_requested = report.protectionRequested;
    out.protection_confirmed = report.protectionConfirmed;
    out.reset_requested = report.resetRequested;
    out.reset_confirmed = report.resetConfirmed;
    out.results_trusted = report.link.resultsTrusted;
    out.lean_writes = report.link.leanWrites;
    out.accesses_failed = report.link.accessesFailed;
    out.hub_calls = report.link.hubCalls;
    out.seconds = report.seconds;
    out.written = report.banksWritten();
    out.left_alone = report.banksLeftAlone();
    out.erases_left_out = report.erasesLeftOut();
    const std::string proof = report.proofName();
    out.proof = proof == "thorough" ? "thorough" : proof == "default" ? "default" : "";
}

job::JobControl controlFor(tolvar_event_fn events, void* context) {
    job::JobControl control;
    if (!events) return control;
    auto stop = std::make_shared<bool>(false);
    control.listener = [events, context, stop](const job::Event& e) {
        tolvar_event event{};
        event.kind = static_cast<int32_t>(e.kind);
        event.kind_name = job::eventName(e.kind).data();
        event.phase_name = job::phaseName(e.phase).data();
        event.bank = e.bank ? static_cast<int64_t>(*e.bank) : -1;
        event.done = e.done;
        event.total = e.total;
        event.text = e.text.c_str();
        if (events(context, &event) != 0) *stop = true;
    };
    control.stopRequested = [stop] { return *stop; };
    return control;
}

tolvar_status runJob(const char* name, const tolvar_flash_request* request, tolvar_event_fn events, void* context,
                     tolvar_flash_report* report, bool verify) {
    return guarded(name, [&]() -> tolvar_status {
        if (const tolvar_status s = requirePointers(name, {{request, "request"}, {report, "report"}})) return s;
        if (const tolvar_status s = requireArray(name, request->image, request->image_size, "image")) return s;
        if (const tolvar_status s = requireArray(name, report->banks, report->banks_capacity, "banks")) return s;
        const job::FlashRequest r = requestFrom(*request);
        const job::JobControl control = controlFor(events, context);
        fillReport(verify ? job::verify(r, control) : job::flash(r, control), *report);
        return TOLVAR_OK;
    });
}

}  // namespace

extern "C" {

void TOLVAR_CDECL tolvar_flash_request_init(tolvar_flash_request* request) {
    if (!request) return;
    *request = tolvar_flash_request{};
    request->pin_share = -1;
    request->gpo_value = -1;
    request->mode_mark = -1;
}

tolvar_status TOLVAR_CDECL tolvar_flash(const tolvar_flash_request* request, tolvar_event_fn events, void* context,
                                        tolvar_flash_report* report) {
    return runJob("tolvar_flash", request, events, context, report, false);
}

tolvar_status TOLVAR_CDECL tolvar_verify(const tolvar_flash_request* request, tolvar_event_fn events, void* context,
                                         tolvar_flash_report* report) {
    return runJob("tolvar_verify", request, events, context, report, true);
}

}  // extern "C"
