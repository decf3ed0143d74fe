// tolvar flash and tolvar verify: the options become a request to the flash engine, whose
// events and report the tool renders.

#include "cli/Commands.h"
#include "cli/Failure.h"
#include "cli/JobView.h"
#include "diag/Diagnostics.h"
#include "job/Jobs.h"

namespace Tolvar::cli {

namespace {

job::JobOptions jobOptions(const Console& console) {
    job::JobOptions options;
    options.hubLibraryLog = console.options().verbose;
    return options;
}

/// Runs the job with the library's lines caught for --verbose, and renders its report.
void runJob(Console& console, const job::FlashRequest& request, bool verify) {
    SetDebugTraceSink([&console](std::string_view line) { console.libraryLine("trace", line); });
    SetConsoleSink([&console](std::string_view line) { console.libraryLine("hub", line); });
    const job::FlashReport report = verify ? job::verify(request, jobControl(console), jobOptions(console))
                                           : job::flash(request, jobControl(console), jobOptions(console));
    SetDebugTraceSink({});
    SetConsoleSink({});
    describeReport(console, report);
    if (console.history().active()) {
        console.history().hub(report.hub);
        if (!report.banks.empty()) console.history().file(request.imageName, request.image);
        console.history().banks(console.doc()["banks"]);
        console.history().flashed(report);
    }
    console.progress().finish();
    if (!report.ok()) throw Failure(report);
}

}  // namespace

void runFlash(Console& console, const ImageOptions& options) {
    job::FlashRequest request = imageRequest(options, "flash");
    request.waitLockSeconds = console.options().waitLockSeconds;
    nlohmann::json& doc = console.doc();
    doc["dry_run"] = options.dryRun;
    if (options.dryRun) {
        const job::JobPlan plan = job::planFlash(request);
        if (!plan.report.ok()) throw Failure(plan.report);
        doc["thorough"] = options.thorough;
        showPlan(console, plan, request);
        return;
    }
    console.history().start("flash", console.options().historyLog);
    runJob(console, request, false);
}

void runVerify(Console& console, const ImageOptions& options) {
    job::FlashRequest request = imageRequest(options, "verify");
    request.waitLockSeconds = console.options().waitLockSeconds;
    runJob(console, request, true);
}

}  // namespace Tolvar::cli
