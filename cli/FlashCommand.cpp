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

/// The image as the JSON document shows it beside the report: its format.
void describeFormat(Console& console, job::ImageFormat format) {
    console.doc()["image"]["format"] = std::string(job::imageFormatName(format));
}

/// Runs the job with the library's lines caught for --verbose, and renders its report.
void runJob(Console& console, const ImageRequest& input, bool verify) {
    const job::FlashRequest& request = input.request;
    SetDebugTraceSink([&console](std::string_view line) { console.libraryLine("trace", line); });
    SetConsoleSink([&console](std::string_view line) { console.libraryLine("hub", line); });
    job::JobControl control = jobControl(console);
    if (console.history().active()) {
        // The start line names the image the job is about to write.
        control.beforeChange = [&console, &input, recordStart = control.beforeChange](const job::HubInfo& hub) {
            console.history().file(input.request.imageName, input.file());
            recordStart(hub);
        };
    }
    const job::FlashReport report =
        verify ? job::verify(request, control, jobOptions(console)) : job::flash(request, control, jobOptions(console));
    SetDebugTraceSink({});
    SetConsoleSink({});
    describeReport(console, report);
    describeFormat(console, input.format);
    if (!verify) console.doc()["protect"] = request.protect;  // what was asked, as the plan says it
    if (console.history().active()) {
        console.history().hub(report.hub);
        console.history().banks(console.doc()["banks"]);
        console.history().flashed(report);
    }
    console.progress().finish();
    if (!report.ok()) throw Failure(report);
}

}  // namespace

void runFlash(Console& console, const ImageOptions& options) {
    ImageRequest input = imageRequest(options, "flash");
    input.request.waitLockSeconds = console.options().waitLockSeconds;
    nlohmann::json& doc = console.doc();
    doc["dry_run"] = options.dryRun;
    if (options.dryRun) {
        const job::JobPlan plan = job::planFlash(input.request);
        if (!plan.report.ok()) throw Failure(plan.report);
        doc["thorough"] = options.thorough;
        showPlan(console, plan, input.request, input.format);
        describeFormat(console, input.format);
        return;
    }
    console.history().start("flash", console.options().historyLog);
    runJob(console, input, false);
}

void runVerify(Console& console, const ImageOptions& options) {
    ImageRequest input = imageRequest(options, "verify");
    input.request.waitLockSeconds = console.options().waitLockSeconds;
    runJob(console, input, true);
}

}  // namespace Tolvar::cli
