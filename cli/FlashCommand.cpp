// tolvar flash and tolvar verify: the options become a request to the flash engine, whose
// events and report the tool renders.

#include "cli/FlashCommand.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "cli/Failure.h"
#include "cli/JobView.h"
#include "cli/Numbers.h"
#include "cli/Options.h"
#include "cli/PackageInput.h"
#include "cli/PdUpdate.h"
#include "cli/Session.h"
#include "diag/Diagnostics.h"
#include "job/Jobs.h"

namespace Tolvar::cli {

namespace {

// One object per command goes both to addImageOptions, when the options are declared, and to
// imageRequest, when their values are read. Keep it shared, so that what the command line offers
// and what the request is built for cannot drift apart.
const ChipUse kFlashUse(job::Access::Changes, true);
const ChipUse kVerifyUse(job::Access::ReadOnly);

/// verify: an image with its chip options, or a package that gives both.
struct VerifyOptions {
    ImageOptions image;
    std::string package;  // empty: IMAGE and the chip options
    std::vector<std::string> trust;
    bool allowUnsigned = false;
};

// Used only by runJob. runVerifyPackage hands the engine a port of its own and passes no
// JobOptions.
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
    // Shared by flash and verify. The history branches depend on history().active(), and of the
    // two callers only runFlash starts the history.
    const job::FlashRequest& request = input.request;
    SetDebugTraceSink([&console](std::string_view line) { console.libraryLine("trace", line); });
    SetConsoleSink([&console](std::string_view line) { console.libraryLine("hub", line); });
    job::JobControl control = jobControl(console);
    if (console.history().active()) {
        // The start line names the image the job is about to write.
        control.beforeChange = [&console, &input, recordStart = control.beforeChange](const job::HubInfo& hub) {
            // recordStart is a copy of the handler that jobControl installed, taken before the
            // assignment replaces it, so the wrapper ends by calling the earlier handler and not
            // itself. The image has to be named before that call. The references to console and
            // input stay valid because the job runs to its end inside runJob.
            console.history().file(input.request.imageName, input.file());
            recordStart(hub);
        };
    }
    const job::JobReport report =
        verify ? job::verify(request, control, jobOptions(console)) : job::flash(request, control, jobOptions(console));
    SetDebugTraceSink({});
    SetConsoleSink({});
    describeReport(console, report);
    describeFormat(console, input.format);
    if (!verify) console.doc()["protect"] = request.protect;  // what was asked, as the plan says it
    if (console.history().active()) {
        console.history().hub(report.hub);
        // The bank list is read back from the document, and nothing in runJob fills that key
        // itself, so this has to stay after describeReport.
        console.history().banks(console.doc()["banks"]);
        console.history().flashed(report);
    }
    console.progress().finish();
    // The throw comes last on purpose: a failed job has by now left its report in the document
    // and, when active, in the history, and the progress display is finished. The Failure takes
    // its exit code from the report's outcome.
    if (!report.ok()) throw Failure(report);
}

// A dry run and a real run build the same request, so the plan shows what the job would be given.
// They part at planFlash: a dry run returns before the history is started and before runJob is
// reached.
void runFlash(Console& console, const ImageOptions& options) {
    ImageRequest input = imageRequest(options, "flash", kFlashUse);
    // The lock wait is one of the console's options, not one of ImageOptions, so imageRequest
    // cannot fill it in from what it is given.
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
    // Has to come before runJob, which looks at history().active() to decide whether to record.
    // Input that imageRequest refuses has already thrown by now and starts no history.
    console.history().start("flash", console.options().historyLog);
    runJob(console, input, false);
}

/// With --package the package says the image and the chip; the options that would say them
/// again are refused rather than silently left out.
void refuseImageOptions(const VerifyOptions& options) {
    // Collects every clashing option before it throws, so one message names them all. --device and
    // --thorough are not in the list because runVerifyPackage uses them alongside the package.
    const ImageOptions& i = options.image;
    const ChipOptions& c = i.chip;
    // Options whose unset state is not simply empty or false are compared with a
    // default-constructed ImageOptions. Giving --speed its default value therefore counts as not
    // giving it.
    const ImageOptions defaults;
    std::vector<std::string> given;
    if (!i.image.empty()) given.push_back("IMAGE");
    for (const auto& [name, set] : {std::pair{"--variant", !c.variant.empty()}, {"--4byte", c.fourByte},
                                    {"--speed", c.speed != defaults.chip.speed}, {"--flash-size", !c.flashSize.empty()},
                                    {"--pin-share", !c.pinShare.empty()}, {"--gpo-value", !c.gpoValue.empty()},
                                    {"--format", i.format != defaults.format}, {"--offset", i.offset != defaults.offset},
                                    {"--mode-mark", !i.modeMark.empty()}}) {
        if (set) given.push_back(name);
    }
    if (given.empty()) return;
    std::string list;
    // Joins the names as a sentence would: IMAGE, --speed and --offset become "IMAGE, --speed and
    // --offset". The last name gets " and ", those between get a comma, and a single name gets
    // neither.
    for (size_t n = 0; n < given.size(); ++n) list += (n == 0 ? "" : n + 1 == given.size() ? " and " : ", ") + given[n];
    throw badInput("verify --package takes the image and the chip's settings from the package: leave out " + list);
}

/// The PD firmware the package carries, against the version the device runs; null in the
/// document for a package without one.
void provePdVersion(Console& console, Session& session, const package::Manifest& m, const job::HubRecord& hub) {
    // Call it only once the image has been proven, since its failure message says that the image
    // holds. It returns normally when the versions agree or the package has no PD firmware, and
    // throws otherwise.
    nlohmann::json& doc = console.doc();
    doc["pd"] = nullptr;
    if (!m.pd) return;
    const uint16_t running = readPdVersion(session, nullptr, {});
    // Written before the comparison can throw, so the document of a failed check still shows both
    // versions and "holds" as false.
    doc["pd"] = {{"expected", m.pd->version}, {"running", running}, {"holds", running == m.pd->version}};
    if (running != m.pd->version) {
        // There is no job report to take an outcome from here, so the exit code and the step name
        // are given by hand. DeviceFault is exit code 1, which the help of --package promises for
        // a board that differs.
        throw Failure(ExitCode::DeviceFault,
                      "hub " + std::to_string(hub.instance) + ": the image holds, but the PD device runs " +
                          hex(running, 4) + ", not the package's " + hex(m.pd->version, 4) + "; install the package",
                      "pd-version");
    }
    console.say("PD firmware " + hex(running, 4) + " runs on the device, as the package has it");
}

/// verify --package DIR: the board behind the hub the package is for holds what an install of
/// the package leaves there (the image, the mode mark, the PD firmware's version).
void runVerifyPackage(Console& console, const VerifyOptions& options) {
    // Clashing options are refused before the package is loaded, and the package, the request and
    // --device are all worked out before a Session exists. Bad input thus ends the command before
    // a hub is opened.
    refuseImageOptions(options);
    const package::Package pkg = loadPackage(options.package, trustOptions(options.trust, options.allowUnsigned));
    const package::Manifest& m = pkg.manifest;
    PackageImage image = packageImage(pkg, options.package);
    // Copied out now because image is moved into packageRequest on the next line, while the format
    // is still needed for the document after the job.
    const job::ImageFormat format = image.format;
    job::FlashRequest request = packageRequest(pkg, options.package, std::move(image));
    // The option can only add the thorough proof; leaving it out does not switch off one that the
    // package's request already asks for.
    request.thorough = request.thorough || options.image.thorough;
    request.waitLockSeconds = console.options().waitLockSeconds;
    const job::HubSelector selector = deviceOption(options.image.chip.device);
    console.doc()["package"] = {{"name", m.name}, {"version", m.version}};
    console.doc()["pd"] = nullptr;  // not read until the image holds

    Session session(console);
    console.progress().start(0);
    console.progress().phase("Preparing");
    // packageHub settles which hub is meant, from the package and --device. The hub is then opened
    // by that instance number, so the proof runs on exactly the hub that was chosen.
    job::HubSelector exact;
    exact.kind = job::HubSelector::Kind::Instance;
    exact.instance = packageHub(session, pkg, selector).instance;
    const job::HubRecord hub = session.open(exact, job::Access::ReadOnly, request.waitLockSeconds, request.speed);
    // The job runs over the session's own conductor through verifyOn, which leaves the session in
    // hand for the PD version read afterwards. The port is declared after the session and so is
    // destroyed before it.
    const std::unique_ptr<job::ChipPort> port =
        job::makeConductorPort(session.conductor(), {hub.instance, request.speed, true});
    const job::JobReport report = job::verifyOn(*port, request, jobControl(console), hub.info());
    describeReport(console, report);
    describeFormat(console, format);
    console.progress().finish();
    // The package, not options, gave the job's settings: the engine's plain words name them.
    if (!report.ok()) throw Failure(report, Words::Plain);
    // Throws on a mismatch, so the closing "Done" line is reached only when both the image and any
    // PD firmware version agree.
    provePdVersion(console, session, m, hub);
    console.say("Done: hub " + std::to_string(hub.instance) + " holds package " + m.name + " " + m.version + ".");
}

// The package branch comes first, so the checks below see only a plain IMAGE run. There --trust
// and --allow-unsigned have no signature to apply to, and they are refused instead of being
// ignored.
void runVerify(Console& console, const VerifyOptions& options) {
    if (!options.package.empty()) return runVerifyPackage(console, options);
    if (options.image.image.empty()) {
        throw badInput("verify needs an IMAGE to prove, or --package DIR to prove the board against a package");
    }
    if (!options.trust.empty() || options.allowUnsigned) {
        throw badInput("--trust and --allow-unsigned go with --package DIR, whose signature they check");
    }
    ImageRequest input = imageRequest(options.image, "verify", kVerifyUse);
    input.request.waitLockSeconds = console.options().waitLockSeconds;
    runJob(console, input, true);
}

/// The options of an image and its chip, as flash and verify take them.
void addImageOptions(CLI::App& command, ImageOptions& image, const ChipUse& use) {
    // Holds only the options whose help reads the same for both commands. --mode-mark and
    // --thorough are declared by each command, because flash writes or adds what verify merely
    // proves.
    addChipOptions(command, image.chip, use);
    addFormatOption(command, image.format,
                    "How to read IMAGE: auto (the default: by its content), raw (its bytes as they are), ihex, "
                    "srec or elf (data at the addresses the file gives)");
    command.add_option("--offset", image.offset,
                       "Flash address of a raw image's first byte; for the other formats, how far their addresses "
                       "move. On a 64 KiB bank boundary")
        ->type_name("ADDR");
}

constexpr const char* kImageHelp = "Image file: raw binary, Intel HEX, Motorola S-record or ELF";

}  // namespace

// makeCommand ties the options struct, the function that declares its options and the function
// that runs it together; the values parsed into ImageOptions are what runFlash receives.
Command flashCommand() {
    Command command = makeCommand<ImageOptions>(
        "flash", "Write an image bank by bank, proving each bank by CRC",
        [](CLI::App& app, ImageOptions& o) {
            app.add_option("IMAGE", o.image, kImageHelp)->required()->type_name("");
            addImageOptions(app, o, kFlashUse);
            app.add_option("--mode-mark", o.modeMark, "After the image: write the mode mark 0xAA 0x55 here")
                ->type_name("ADDR");
            app.add_flag("--protect", o.protect, "After the image: turn the software write protection back on");
            app.add_flag("--dry-run", o.dryRun, "Print the plan and touch nothing");
            app.add_flag("--thorough", o.thorough,
                         "After the last write, prove every bank also over 257 ranges that split its pages (from "
                         "the middle of each page to the middle of the next): sees errors the CRC of a whole bank "
                         "cannot, costs about 257 short CRC reads a bank; done anyway once the job needs a second "
                         "attempt");
            app.add_flag("--skip-matching", o.skipMatching,
                         "Leave alone a bank that already holds its part of the image (its CRC and the ranges that "
                         "split its pages): a rerun after an interrupted job redoes only what is left");
            app.add_option("--retries", o.retries,
                           "Attempts at a bank that does not prove before the job gives up (default 8)")
                ->type_name("N");
        },
        runFlash);
    // Set here and not in verifyCommand: flash records its job, while neither path of verify
    // starts a history.
    command.usesHistory = true;
    return command;
}

Command verifyCommand() {
    return makeCommand<VerifyOptions>(
        "verify", "Prove by CRC that the flash holds an image, or that a board holds a package",
        [](CLI::App& app, VerifyOptions& o) {
            // Not marked required, unlike in flash, because --package can stand in for it.
            // runVerify makes the check instead and names both choices in its message.
            app.add_option("IMAGE", o.image.image, std::string(kImageHelp) + "; not with --package")->type_name("");
            addImageOptions(app, o.image, kVerifyUse);
            app.add_option("--mode-mark", o.image.modeMark, "Also prove the mode mark 0xAA 0x55 here")->type_name("ADDR");
            app.add_flag("--thorough", o.image.thorough,
                         "Prove every bank also over 257 ranges that split its pages (about 257 short CRC reads a "
                         "bank)");
            app.add_option("--package", o.package,
                           "Prove the board against this package instead: its image, mode mark and PD firmware "
                           "version, on the hub it is for (the only one attached, or --device); exit 0 when the "
                           "board holds it, 1 when it differs")
                ->type_name("DIR");
            addTrustOptions(app, o.trust, o.allowUnsigned, "With --package: ");
        },
        runVerify);
}

}  // namespace Tolvar::cli
