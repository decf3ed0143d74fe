// The C interface of the flash engine's whole jobs: tolvar_flash and tolvar_verify, and the
// requests and reports they take, which grow by fields appended at their end.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "capi/Guard.h"
#include "capi/tolvar.h"
#include "job/Jobs.h"

using Tolvar::capi::failIn;
using Tolvar::capi::guarded;
using Tolvar::capi::requireArray;
using Tolvar::capi::requirePointers;

namespace {

namespace job = Tolvar::job;

// The first request, report and bank report that carried their size ended at these fields. A
// struct of any later version is at least as large; a smaller size is no such struct at all.
constexpr uint32_t kFirstRequestSize =
    offsetof(tolvar_flash_request, wait_lock_seconds) + sizeof(uint32_t);
constexpr uint32_t kFirstReportSize = offsetof(tolvar_flash_report, seconds) + sizeof(double);
constexpr uint32_t kFirstBankSize = offsetof(tolvar_bank_report, seconds) + sizeof(double);
// Far more than these structs will ever need: a larger size is an unset field, and the bytes it
// claims are not read.
constexpr uint32_t kLargestStructSize = 4096;

// The report's step_code is the engine's step.
constexpr std::pair<int, job::Step> kStepCodes[] = {
    {TOLVAR_STEP_NONE, job::Step::None},
    {TOLVAR_STEP_INPUT, job::Step::Input},
    {TOLVAR_STEP_SELECT, job::Step::Select},
    {TOLVAR_STEP_LOCK, job::Step::Lock},
    {TOLVAR_STEP_OPEN, job::Step::Open},
    {TOLVAR_STEP_ENTER_ISP, job::Step::EnterIsp},
    {TOLVAR_STEP_UNPROTECT, job::Step::Unprotect},
    {TOLVAR_STEP_SURVEY, job::Step::Survey},
    {TOLVAR_STEP_ERASE, job::Step::Erase},
    {TOLVAR_STEP_WRITE, job::Step::Write},
    {TOLVAR_STEP_VERIFY, job::Step::Verify},
    {TOLVAR_STEP_FINAL_VERIFY, job::Step::FinalVerify},
    {TOLVAR_STEP_MODE_MARK, job::Step::ModeMark},
    {TOLVAR_STEP_PROTECT, job::Step::Protect},
    {TOLVAR_STEP_RESET, job::Step::Reset},
};
// fillReport casts the engine's step straight to step_code, and this check is what makes that cast
// correct. It covers only the pairs listed above, so a new step needs a row there to be checked.
static_assert(std::all_of(std::begin(kStepCodes), std::end(kStepCodes),
                          [](const auto& c) { return c.first == static_cast<int>(c.second); }),
              "the C step numbers are the engine's");

// The message of the last job on each thread, which the report points into.
thread_local std::string lastMessage;

// Building detail may itself throw for want of memory, so call this only inside a guarded body,
// where that becomes TOLVAR_E_OUT_OF_MEMORY.
tolvar_status invalid(const char* function, const std::string& detail) {
    return failIn(function, TOLVAR_E_INVALID_ARGUMENT, detail.c_str());
}

// Accepts first up to and including 4096. A struct_size left at 0 or holding a huge stray value
// fails here, before any copy or fill uses it as a length.
bool sizeKnown(uint32_t size, uint32_t first) {
    return size >= first && size <= kLargestStructSize;
}

// The fields set to -1 are those where 0 is a real choice: register 0 or flash address 0. For the
// others the zero from the initializer already means unset or off.
tolvar_flash_request defaultRequest() {
    tolvar_flash_request r{};
    r.struct_size = sizeof r;
    r.pin_share = -1;
    r.gpo_value = -1;
    r.mode_mark = -1;
    return r;
}

// The names and texts are empty strings, not null, so a host can print a report that no job has
// filled. Bank 0 and an unproven mode mark (0) are real results, so "none" is -1 for both.
tolvar_flash_report emptyReport() {
    tolvar_flash_report r{};
    r.struct_size = sizeof r;
    r.bank_size = sizeof(tolvar_bank_report);
    r.outcome = -1;
    r.outcome_name = "";
    r.step = "";
    r.bank = -1;
    r.message = "";
    r.mode_mark_proven = -1;
    r.proof = "";
    return r;
}

/// The caller's request as this library knows it: the fields its struct holds, defaults for
/// the fields of this version that it lacks.
tolvar_status readRequest(const char* function, const tolvar_flash_request& in,
                          tolvar_flash_request& out) {
    const uint32_t size = in.struct_size;
    if (!sizeKnown(size, kFirstRequestSize)) {
        return invalid(function,
                       "request->struct_size " + std::to_string(size) +
                           " is not the size of a tolvar_flash_request; prepare the request "
                           "with tolvar_flash_request_init");
    }
    // A host built against a later version hands over a longer struct. That is accepted only while
    // its extra bytes are all 0: if it is 8 bytes longer, those 8 are scanned, and one nonzero
    // byte refuses the request instead of silently ignoring a setting.
    if (size > sizeof out) {
        const auto* tail = reinterpret_cast<const unsigned char*>(&in) + sizeof out;
        if (std::any_of(tail, tail + (size - sizeof out), [](unsigned char b) { return b != 0; })) {
            return invalid(function,
                           "the request sets fields this library does not know (the request has " +
                               std::to_string(size) + " bytes, libtolvar " +
                               tolvar_version_string() + " knows " + std::to_string(sizeof out) +
                               "); use the libtolvar the host was compiled for, or a newer one");
        }
    }
    // The defaults go in first and the caller's bytes over them, so a field past the end of a
    // shorter, older struct keeps its default, such as -1, instead of turning into register 0. The
    // copy also brings the caller's struct_size into out.
    out = defaultRequest();
    std::memcpy(&out, &in, std::min<size_t>(size, sizeof out));
    return TOLVAR_OK;
}

/// Every field that stands for a choice holds one; the engine checks the rest (the variant,
/// the placement of the image) and reports it as the job's bad input.
tolvar_status checkChoices(const char* function, const tolvar_flash_request& r) {
    // A plain range test suffices because the kinds run without gaps from TOLVAR_DEVICE_DEFAULT to
    // TOLVAR_DEVICE_PATH; a new kind must extend the upper bound and the message.
    if (r.device_kind < TOLVAR_DEVICE_DEFAULT || r.device_kind > TOLVAR_DEVICE_PATH) {
        return invalid(function, "request->device_kind " + std::to_string(r.device_kind) +
                                     " is not a TOLVAR_DEVICE_* kind (0 to 3)");
    }
    if (r.device_kind == TOLVAR_DEVICE_ID || r.device_kind == TOLVAR_DEVICE_PATH) {
        const char* kind = r.device_kind == TOLVAR_DEVICE_ID
                               ? "TOLVAR_DEVICE_ID needs the text to look for in "
                                 "the hubs' identifiers"
                               : "TOLVAR_DEVICE_PATH needs the text to look for in "
                                 "the hubs' paths";
        // The null test has to come before the empty test, which reads the first character.
        // requestFrom later assigns this text to a string and relies on both having passed.
        if (!r.device_text)
            return invalid(function, std::string("request->device_text is null; ") + kind);
        if (!*r.device_text)
            return invalid(function, std::string("request->device_text is empty; ") + kind);
    }
    // Both fields obey one rule, so they share a loop, and the name in the pair tells the host
    // which one was wrong. Values -1, 0 and 65535 pass; -2 and 65536 do not.
    for (const auto& [name, value] :
         {std::pair{"pin_share", r.pin_share}, std::pair{"gpo_value", r.gpo_value}}) {
        if (value < -1 || value > 0xFFFF) {
            return invalid(
                function, std::string("request->") + name + " " + std::to_string(value) +
                              " is neither an indirect register number (0 to 65535) nor -1 (none)");
        }
    }
    if (r.speed < 0 || r.speed > 255) {
        return invalid(function, "request->speed " + std::to_string(r.speed) +
                                     " is not an I2C speed code (0 to 255)");
    }
    // Only the lower bound is tested here; no upper limit is applied to the address before the job
    // gets it.
    if (r.mode_mark < -1) {
        return invalid(function, "request->mode_mark " + std::to_string(r.mode_mark) +
                                     " is neither a flash address nor -1 (no mode mark)");
    }
    return TOLVAR_OK;
}

/// The sizes and the array of a report, handed to a job or to tolvar_flash_report_init_sized.
tolvar_status checkReport(const char* function, const tolvar_flash_report& report,
                          bool handedToJob) {
    // For a job the wrong value sits in the host's struct, so the message reads
    // "report->struct_size 12 ..." and adds advice. For the init call the same value is an
    // argument, so it is named plainly and the advice, which would be circular, is left out.
    const std::string field = handedToJob ? "report->" : "";
    const std::string advice =
        handedToJob ? "; prepare the report with tolvar_flash_report_init" : "";
    const auto notASize = [&](const char* name, uint32_t value, const char* type) {
        return invalid(function, field + name + " " + std::to_string(value) +
                                     " is not the size of a " + type + advice);
    };
    if (!sizeKnown(report.struct_size, kFirstReportSize)) {
        return notASize("struct_size", report.struct_size, "tolvar_flash_report");
    }
    // With a capacity of 0 bank_size is not looked at, so a host that wants no bank reports may
    // pass 0 for both and a null array.
    if (report.banks_capacity > 0 && !sizeKnown(report.bank_size, kFirstBankSize)) {
        return notASize("bank_size", report.bank_size, "tolvar_bank_report");
    }
    // The product is formed in 64 bits so that it cannot wrap where size_t has 32: 2,000,000
    // reports of 4096 bytes make 8,192,000,000, above 4,294,967,295, and are refused. writeBanks
    // can then compute its offsets in size_t.
    if (uint64_t{report.banks_capacity} * report.bank_size > SIZE_MAX) {
        return invalid(function, field + "banks_capacity " + std::to_string(report.banks_capacity) +
                                     ": so many bank reports do not fit in memory");
    }
    return requireArray(function, report.banks, report.banks_capacity, "banks");
}

// Copies the image, the segments and the texts, so the job's request holds no pointer into host
// memory. It checks nothing itself: readRequest, the array checks and checkChoices must have
// passed, or the ranges and strings built here could start from null.
job::FlashRequest requestFrom(const tolvar_flash_request& r) {
    job::FlashRequest request;
    request.image.assign(r.image, r.image + r.image_size);
    if (r.image_name) request.imageName = r.image_name;
    request.offset = r.offset;
    request.variant = r.variant;
    request.fourByte = r.four_byte != 0;
    // A zero flash_size, like a zero attempts below, means "not given" and leaves the value that
    // FlashRequest starts with. The fields that use -1 for this are tested with >= 0 instead, so
    // that 0 gets through.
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
            request.device.kind = r.device_kind == TOLVAR_DEVICE_ID ? job::HubSelector::Kind::Id
                                                                    : job::HubSelector::Kind::Path;
            request.device.text = r.device_text;
            break;
        // TOLVAR_DEVICE_DEFAULT lands here and keeps the selector as it was constructed.
        default:
            break;
    }
    if (r.mode_mark >= 0) request.modeMark = static_cast<uint64_t>(r.mode_mark);
    request.protect = r.protect != 0;
    request.thorough = r.thorough != 0;
    request.skipMatching = r.skip_matching != 0;
    if (r.attempts) request.attempts = r.attempts;
    request.waitLockSeconds = r.wait_lock_seconds;
    for (size_t i = 0; i < r.segment_count; ++i) {
        const tolvar_image_segment& s = r.segments[i];
        request.segments.push_back({s.address, std::vector<uint8_t>(s.data, s.data + s.size)});
    }
    return request;
}

void fillBank(const job::BankReport& bank, tolvar_bank_report& out) {
    out = tolvar_bank_report{};
    out.bank = bank.bank;
    out.first = bank.first;
    out.last = bank.last;
    // A matched bank reports 0 pages written, whatever count the engine kept for it.
    out.pages_written = bank.matched ? 0 : bank.pagesWritten;
    out.pages_skipped = bank.pagesSkipped;
    out.attempts = bank.attempts;
    out.proven = bank.proven;
    out.matched = bank.matched;
    // Three states in one integer: -1 when the engine has no answer, otherwise the answer itself.
    // The expected value of each check below uses -1 in the same way.
    out.proven_at_end = bank.provenAtEnd ? *bank.provenAtEnd : -1;
    out.page_checks = bank.pageChecks;
    // The full number of checks, which can exceed the entries stored: the loop stops at
    // TOLVAR_BANK_CHECKS. A reader of checks must stop at the smaller of the two.
    out.check_count = static_cast<uint32_t>(bank.checks.size());
    for (size_t i = 0; i < bank.checks.size() && i < TOLVAR_BANK_CHECKS; ++i) {
        const job::CheckRecord& c = bank.checks[i];
        out.checks[i] = {c.first, c.last, c.expected ? *c.expected : -1, c.read, c.splitsPages};
    }
    out.seconds = bank.seconds;
}

/// Writes each bank report at the caller's stride: the fields this library knows, as far as the
/// caller's struct reaches, and zeros in any later fields it has.
void writeBanks(const job::JobReport& report, const tolvar_flash_report& out) {
    auto* base = reinterpret_cast<unsigned char*>(out.banks);
    // If this library's struct had 100 bytes, a caller's stride of 120 would get 100 bytes copied
    // and 20 zeroed, and a stride of 80 would get the first 80 and nothing zeroed.
    const size_t known = std::min<size_t>(out.bank_size, sizeof(tolvar_bank_report));
    // Banks beyond the caller's capacity are dropped here, while bank_count still gives them all,
    // so a host can tell that its array was too short.
    for (size_t i = 0; i < report.banks.size() && i < out.banks_capacity; ++i) {
        tolvar_bank_report bank;
        // Filled in a local first because the caller's element may be shorter than this struct;
        // filling it in place would run into the next element or past the array.
        fillBank(report.banks[i], bank);
        // The step is the caller's bank_size, not the size of this library's struct, so plain
        // indexing of out.banks would hit the wrong places when the two differ.
        unsigned char* at = base + i * out.bank_size;
        std::memcpy(at, &bank, known);
        std::memset(at + known, 0, out.bank_size - known);
    }
}

void fillReport(const job::JobReport& report, tolvar_flash_report& out) {
    // Has to be set before out.message takes its pointer. The text stays valid until the next job
    // on this thread replaces it, so a host that wants it longer must copy it.
    lastMessage = report.message;
    out.bank_count = static_cast<uint32_t>(report.banks.size());
    out.outcome = static_cast<int32_t>(report.outcome);
    out.outcome_name = job::outcomeName(report.outcome).data();
    out.step = job::stepName(report.step).data();
    out.step_code = static_cast<int32_t>(report.step);
    out.bank = report.bank ? static_cast<int64_t>(*report.bank) : -1;
    out.message = lastMessage.c_str();
    out.hub_instance = report.hub.instance;
    out.thorough = report.thorough;
    out.escalated = report.escalation.has_value();
    // -1 when the report holds no mode mark, 0 when it holds one that was not proven, 1 when it
    // was.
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
    // The name is a local string that dies on return, so the report gets a matching literal
    // instead of a pointer into it. A name other than these two comes out as empty.
    const std::string proof = report.proofName();
    out.proof = proof == "thorough" ? "thorough" : proof == "default" ? "default" : "";
}

/// Fills the caller's report as far as its struct reaches; its later fields keep what
/// tolvar_flash_report_init gave them.
void writeReport(const job::JobReport& report, tolvar_flash_report& caller) {
    const size_t known = std::min<size_t>(caller.struct_size, sizeof(tolvar_flash_report));
    tolvar_flash_report out = emptyReport();
    // Brings in the caller's banks, banks_capacity and bank_size, which writeBanks needs, and its
    // struct_size, which the copy back must not change. The job's results are then laid over them.
    std::memcpy(&out, &caller, known);
    fillReport(report, out);
    writeBanks(report, out);
    // Copies back no more than the caller's struct holds, so an older, shorter report is not
    // overrun.
    std::memcpy(&caller, &out, known);
}

// Without a callback the control stays as constructed: no listener and no stop test.
job::JobControl controlFor(tolvar_event_fn events, void* context) {
    job::JobControl control;
    if (!events) return control;
    // Shared by both lambdas and by any copies of them, so it lives as long as either is held. It
    // is a plain bool, so the two must not run at the same time on different threads.
    auto stop = std::make_shared<bool>(false);
    control.listener = [events, context, stop](const job::Event& e) {
        tolvar_event event{};
        event.struct_size = sizeof event;
        event.kind = static_cast<int32_t>(e.kind);
        event.kind_name = job::eventName(e.kind).data();
        event.phase_name = job::phaseName(e.phase).data();
        event.bank = e.bank ? static_cast<int64_t>(*e.bank) : -1;
        event.done = e.done;
        event.total = e.total;
        // The event and its text exist only during the callback; a host that keeps them must copy
        // them.
        event.text = e.text.c_str();
        // The flag is set and never cleared: one nonzero return asks for a stop even if later
        // events return 0.
        if (events(context, &event) != 0) *stop = true;
    };
    control.stopRequested = [stop] { return *stop; };
    return control;
}

// All checks come before the job starts, so a refused call leaves the report as it was. The status
// tells only whether the job ran: one that ran and failed still returns TOLVAR_OK, with its
// failure in the report's outcome, step and message.
tolvar_status runJob(const char* name, const tolvar_flash_request* request, tolvar_event_fn events,
                     void* context, tolvar_flash_report* report, bool verify) {
    return guarded(name, [&]() -> tolvar_status {
        if (const tolvar_status s =
                requirePointers(name, {{request, "request"}, {report, "report"}}))
            return s;
        tolvar_flash_request r;
        // From here on the checks read r, not the host's struct, because a shorter request may not
        // contain the later fields at all.
        if (const tolvar_status s = readRequest(name, *request, r)) return s;
        if (const tolvar_status s = requireArray(name, r.image, r.image_size, "image")) return s;
        if (const tolvar_status s = requireArray(name, r.segments, r.segment_count, "segments")) return s;
        // Indexing r.segments is allowed only because the line above has refused a null array with
        // a count above 0.
        for (size_t i = 0; i < r.segment_count; ++i) {
            if (const tolvar_status s = requireArray(name, r.segments[i].data, r.segments[i].size, "a segment's data"))
                return s;
        }
        if (const tolvar_status s = checkChoices(name, r)) return s;
        if (const tolvar_status s = checkReport(name, *report, true)) return s;
        const job::FlashRequest jobRequest = requestFrom(r);
        const job::JobControl control = controlFor(events, context);
        writeReport(verify ? job::verify(jobRequest, control) : job::flash(jobRequest, control),
                    *report);
        return TOLVAR_OK;
    });
}

}  // namespace

extern "C" {

tolvar_status TOLVAR_CDECL tolvar_flash_request_init_sized(tolvar_flash_request* request,
                                                           uint32_t struct_size) {
    constexpr const char* kName = "tolvar_flash_request_init_sized";
    return guarded(kName, [&]() -> tolvar_status {
        if (const tolvar_status s = requirePointers(kName, {{request, "request"}})) return s;
        // Tested before the memset, which writes struct_size bytes through the host's pointer.
        if (!sizeKnown(struct_size, kFirstRequestSize)) {
            return invalid(kName, "struct_size " + std::to_string(struct_size) +
                                      " is not the size of a tolvar_flash_request");
        }
        const tolvar_flash_request defaults = defaultRequest();
        // Clears the whole of the host's struct first, so that fields unknown to this library are
        // 0, which is what readRequest demands of them.
        std::memset(request, 0, struct_size);
        std::memcpy(request, &defaults, std::min<size_t>(struct_size, sizeof defaults));
        // The copy has just put this library's own size here; the host's size must replace it, or
        // readRequest would later read a shorter struct past its end.
        request->struct_size = struct_size;
        return TOLVAR_OK;
    });
}

tolvar_status TOLVAR_CDECL tolvar_flash_report_init_sized(tolvar_flash_report* report,
                                                          uint32_t struct_size,
                                                          tolvar_bank_report* banks,
                                                          uint32_t banks_capacity,
                                                          uint32_t bank_size) {
    constexpr const char* kName = "tolvar_flash_report_init_sized";
    return guarded(kName, [&]() -> tolvar_status {
        if (const tolvar_status s = requirePointers(kName, {{report, "report"}})) return s;
        // Built and checked in a local, so a refused size or array leaves the host's report
        // untouched.
        tolvar_flash_report empty = emptyReport();
        empty.struct_size = struct_size;
        empty.bank_size = bank_size;
        empty.banks = banks;
        empty.banks_capacity = banks_capacity;
        if (const tolvar_status s = checkReport(kName, empty, false)) return s;
        // A field appended later reads 0 where this library does not know it.
        std::memset(report, 0, struct_size);
        // The struct_size needs no repair afterwards, since empty already carries the host's
        // value.
        std::memcpy(report, &empty, std::min<size_t>(struct_size, sizeof empty));
        return TOLVAR_OK;
    });
}

tolvar_status TOLVAR_CDECL tolvar_flash(const tolvar_flash_request* request, tolvar_event_fn events,
                                        void* context, tolvar_flash_report* report) {
    return runJob("tolvar_flash", request, events, context, report, false);
}

tolvar_status TOLVAR_CDECL tolvar_verify(const tolvar_flash_request* request,
                                         tolvar_event_fn events, void* context,
                                         tolvar_flash_report* report) {
    return runJob("tolvar_verify", request, events, context, report, true);
}

}  // extern "C"
