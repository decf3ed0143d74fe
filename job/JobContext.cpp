/*
 * Turns a flash or verify request into checked input for a job, runs the job so that its failures
 * end up in the report, and tells a listener how it goes. checkRequest describes the request in
 * the report, then refuses what cannot work, and last builds the expected flash contents and, for
 * flashing, the plan. Errors travel as exceptions, and runJob turns those it knows into an
 * outcome. Reporter keeps the latest phase and progress, which the events after them carry along.
 * The remaining functions put check results and hints into records and words.
 */
#include "job/JobContext.h"

#include <chrono>

#include "job/Text.h"
#include "platform/Sleep.h"

namespace Tolvar::job::detail {

Checked checkRequest(const FlashRequest& request, bool verify, JobReport& report) {
    // An image that places its data itself comes as segments; a raw one at its offset.
    const bool placed = !request.segments.empty();
    // The report is filled in before the first check that can throw, so a refused request still
    // shows what was asked for.
    report.verify = verify;
    report.imageName = request.imageName;
    report.imageSize = request.image.size();
    report.offset = request.offset;
    if (placed) {
        report.imageSize = 0;
        for (const ImageSegment& s : request.segments) report.imageSize += s.bytes.size();
        // Segments are in ascending order, so the first one holds the lowest address.
        report.offset = request.segments.front().address;
    }
    report.variant = request.variant;
    report.fourByte = request.fourByte;
    report.flashSizeGiven = request.flashSize.has_value();
    report.thorough = request.thorough;

    Checked checked;
    if (request.variant < 1 || request.variant > 4) {
        throw badInput(Wording(Term::Variant, "variant") + " " + std::to_string(request.variant) +
                       " is not a chip variant; use 1, 2, 3 or 4");
    }
    checked.geometry = makeGeometry(request.fourByte, request.flashSize);
    checked.flashSizeGiven = request.flashSize.has_value();
    report.flashSize = checked.geometry.flashSize;
    // A verify job skips this, so register values it was given are not judged here.
    if (!verify) checkProtectionRegisters(request.variant, request.pinShare, request.gpoValue);
    if (!placed && request.image.empty()) {
        throw badInput("image '" + request.imageName + "' is empty; there is nothing to " + (verify ? "verify" : "flash"));
    }
    if (request.attempts == 0) {
        throw badInput(Wording(Term::Attempts, "attempts") + " 0 leaves no attempt at a bank; give 1 or more");
    }
    if (request.modeMark) checkModeMarkPlacement(*request.modeMark, checked.geometry);
    if (placed) {
        checkSegmentPlacement(request.imageName, request.segments, checked.geometry, checked.flashSizeGiven);
    } else {
        checkPlacement(request.imageName, request.image.size(), request.offset, checked.geometry,
                       checked.flashSizeGiven);
    }
    if (!verify) {
        // The last byte, included: 0x200 bytes at offset 0x1000 end at 0x11FF. The check for an
        // empty image above keeps the subtraction from wrapping.
        const uint64_t last = placed ? request.segments.back().last() : request.offset + request.image.size() - 1;
        checkReachWithoutPartSize(last, checked.flashSizeGiven,
                                  "image '" + request.imageName + "' at " + address(report.offset));
        if (request.modeMark) {
            // The limit is tested for the address after the mark's own, so a mark at 0xFFE0 has to
            // have 0xFFE1 within reach as well.
            checkReachWithoutPartSize(*request.modeMark + 1, checked.flashSizeGiven,
                                      "the mode mark at " + address(*request.modeMark));
        }
    }
    // Only verify puts the mark into the expected contents. A flash job builds them without it and
    // hands the mark to planFlash instead.
    const std::optional<uint64_t> mark = verify ? request.modeMark : std::nullopt;
    checked.expected = placed ? std::make_unique<ExpectedFlash>(request.segments, mark)
                              : std::make_unique<ExpectedFlash>(request.image, request.offset, mark);
    report.segments = checked.expected->dataRanges();
    if (verify) {
        if (request.modeMark) checkModeMarkOnImage(*checked.expected, *request.modeMark);
    } else {
        checked.plan = planFlash(*checked.expected, request.modeMark);
    }
    return checked;
}

void recordFailure(JobReport& report, const JobError& error) {
    report.outcome = error.outcome();
    report.step = error.step();
    report.bank = error.bank();
    report.message = error.what();
    report.wording = error.wording();
}

// Exceptions other than these three kinds pass through to the caller, and the report then gets
// neither an outcome nor a time from here.
void runJob(JobReport& report, const std::function<void()>& job) {
    const auto start = std::chrono::steady_clock::now();
    try {
        job();
    } catch (const JobError& error) {
        recordFailure(report, error);
    } catch (const platform::WaitStopped&) {
        // The job's own steps name what they were doing; this is what is left.
        recordFailure(report, JobError(Outcome::Interrupted,
                                       "interrupted: the job stopped while it waited for the chip; " + runAgain()));
    } catch (const std::bad_alloc&) {
        recordFailure(report, JobError(Outcome::BadInput, "not enough memory for the image; use a smaller image"));
    }
    // Taken after the handlers, so a job that failed has its duration recorded too.
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Reporter::send(Event event) {
    // The listener runs within this call, so the job goes on only once it returns; without one the
    // event is dropped.
    if (control_.listener) control_.listener(event);
}

void Reporter::changing(const HubInfo& hub) {
    if (changing_) return;
    // Set before the callback runs, so beforeChange is called at most once for this Reporter, even
    // if it throws.
    changing_ = true;
    if (control_.beforeChange) control_.beforeChange(hub);
}

void Reporter::phase(Phase phase, std::string text, std::optional<uint32_t> bank) {
    // Phase, text and bank must all be the same for the call to be ignored; a new bank in the same
    // phase is sent. phaseSent_ lets the first phase through even if it equals the initial values.
    if (phaseSent_ && phase == phase_ && text == phaseText_ && bank == phaseBank_) return;  // under way already
    phaseSent_ = true;
    phaseText_ = text;
    phaseBank_ = bank;
    phase_ = phase;
    Event e;
    e.kind = EventKind::PhaseStarted;
    e.phase = phase;
    e.bank = bank;
    e.done = done_;
    e.total = total_;
    e.text = std::move(text);
    send(std::move(e));
}

void Reporter::progress(uint64_t done, uint64_t total) {
    // Held to the total, so 120 of 100 is shown as 100 of 100.
    done_ = std::min(done, total);
    total_ = total;
    Event e;
    e.kind = EventKind::Progress;
    e.phase = phase_;
    e.done = done_;
    e.total = total_;
    send(std::move(e));
}

void Reporter::bank(EventKind kind, const BankReport& report, std::string text) {
    Event e;
    e.kind = kind;
    e.phase = phase_;
    e.bank = report.bank;
    e.text = std::move(text);
    // A pointer to the caller's record, not a copy: a listener that wants to keep the values must
    // copy them while it is called.
    e.report = &report;
    send(std::move(e));
}

void Reporter::note(std::string text) {
    Event e;
    e.kind = EventKind::Note;
    e.phase = phase_;
    e.text = std::move(text);
    send(std::move(e));
}

void Reporter::warning(Wording text) {
    Event e;
    e.kind = EventKind::Warning;
    e.phase = phase_;
    // The plain text has to be taken before the wording is moved away in the next line.
    e.text = text.plain();
    e.wording = std::move(text);
    send(std::move(e));
}

void recordProof(const ProofResult& result, BankReport& bank) {
    // Starts afresh, so a second proof of the same bank replaces the records of the first instead
    // of adding to them.
    bank.checks.clear();
    bank.pageChecks = 0;
    for (const CheckResult& r : result.results) {
        // Checks that split pages are only counted when they pass; one that fails gets a full
        // record, so its range and CRC can be seen.
        if (r.check.splitsPages && r.passed()) {
            ++bank.pageChecks;
            continue;
        }
        CheckRecord record;
        record.first = r.check.first;
        record.last = r.check.last;
        // An anchor's record has no expected value, only the one that was read.
        if (!r.anchor) record.expected = r.check.expected;
        record.read = r.actual;
        record.splitsPages = r.check.splitsPages;
        bank.checks.push_back(record);
    }
}

std::string provenText(const ProofResult& result) {
    // Anchors are left out, page-splitting checks are counted, and the rest are written out. Two
    // plain checks A and B, a blank part C and two splitting checks read "CRC A + B, C over
    // first-last and 2 ranges that split its pages".
    std::string text;
    size_t splitting = 0;
    for (const CheckResult& r : result.results) {
        if (r.anchor) continue;
        if (r.check.splitsPages) {
            ++splitting;
            continue;
        }
        if (r.check.blankPart) {
            text += ", " + hex(r.actual, 2) + " over " + rangeText(r.check.first, r.check.last);
            continue;
        }
        if (!text.empty()) text += " + ";
        text += hex(r.actual, 2);
    }
    return "CRC " + text + (splitting ? " and " + std::to_string(splitting) + " ranges that split its pages" : "");
}

Wording protectionHint(int variant) {
    Wording hint = "check " + Wording(Term::Variant, "the chip variant");
    // The two registers are named for variants 2 and 4 only; for the others the hint stops at the
    // variant.
    if (variant == 2 || variant == 4) {
        hint += ", " + Wording(Term::PinShare, "the pin-share register") + " and " +
                Wording(Term::GpoValue, "the GPO value register");
    }
    return hint;
}

}  // namespace Tolvar::job::detail
