// tolvar install: the whole update a package describes, on the hub it is for: the image
// flashed and proven through the flash engine, the mode mark, the protection, the reset, then
// the PD firmware unless the device runs its version already.

#include "cli/InstallCommand.h"

#include <fstream>
#include <memory>
#include <random>

#include <CLI/CLI.hpp>

#include "cli/Failure.h"
#include "cli/JobView.h"
#include "cli/Numbers.h"
#include "cli/Options.h"
#include "cli/PackageInput.h"
#include "cli/PdUpdate.h"
#include "cli/Session.h"
#include "cli/System.h"
#include "job/Jobs.h"
#include "package/Downgrade.h"
#include "package/Error.h"
#include "package/History.h"
#include "package/Package.h"
#include "package/Paths.h"

namespace Tolvar::cli {

namespace {

struct InstallOptions {
    std::string folder;
    std::string device;
    std::vector<std::string> trust;
    bool allowUnsigned = false;
    bool allowOlder = false;
    bool allowReinstall = false;
    bool dryRun = false;
};

/// "2025-01-31 09:12:03Z" of a time the history gives as "2025-01-31T09:12:03.120Z".
std::string shownTime(const std::string& time) {
    const std::string text = job::printable(time);
    return text.size() >= 19 && text[10] == 'T' ? text.substr(0, 10) + " " + text.substr(11, 8) + "Z" : text;
}

/// The image's downgrade guard: refuses a package older than the one the history says the
/// board had installed last, unless `allowOlder`. Returns whether the board has this version
/// already, whose banks then need no writing where they hold their part.
bool sameAsInstalled(Console& console, const job::HubRecord& hub, const package::Manifest& m, bool allowOlder) {
    nlohmann::json& doc = console.doc();
    doc["installed_before"] = nullptr;
    if (hub.hwId.empty()) return false;  // nothing to know the board by
    std::optional<package::Installed> before;
    try {
        before = package::lastInstalled(historyFile(console.options().historyLog), hub.hwId);
    } catch (const package::Error& e) {
        if (!allowOlder) throw badInput(std::string(e.what()) + "; or pass --allow-older to install without looking");
        console.say(std::string("Not checked for an older package (--allow-older): ") + e.what());
        return false;
    }
    if (!before) return false;
    doc["installed_before"] = {{"name", before->name}, {"version", before->version}, {"end", before->end}};
    const std::string board = "hub " + std::to_string(hub.instance) + " (" + job::printable(hub.hwId) + ")";
    const std::string had = job::printable(before->name) + " " + job::printable(before->version) +
                            (before->end.empty() ? "" : ", installed " + shownTime(before->end));
    const auto order = package::compareVersions(m.version, before->version);
    if (order == 0) {
        console.say(board + " has " + had + ": banks that hold their part of the image already are left alone, as "
                    "with --skip-matching");
        return true;
    }
    if (order < 0) {
        if (!allowOlder) {
            throw badInput(board + " has " + had + ", newer than this package's " + m.version +
                           "; --allow-older to install the older one");
        }
        console.say("Installing the older " + m.name + " " + m.version + " over " + had + " (--allow-older)");
    }
    return false;
}

/// The PD firmware's bytes, proven by their checksum, in a file of this process's own for the
/// hub library to read: the package's file could be changed between the check and the read.
class PrivateCopy {
public:
    explicit PrivateCopy(const std::vector<uint8_t>& bytes) {
        std::random_device random;
        const std::filesystem::path base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 8 && folder_.empty(); ++attempt) {
            const std::filesystem::path candidate = base / ("tolvar-pd-" + std::to_string(random()) + std::to_string(random()));
            std::error_code error;
            if (std::filesystem::create_directory(candidate, error)) folder_ = candidate;
        }
        if (folder_.empty()) throw Failure(ExitCode::DeviceFault, "cannot make a private folder for the PD firmware");
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        file_ = folder_ / "pd-firmware.bin";
        std::ofstream out(file_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw Failure(ExitCode::DeviceFault, "cannot write the PD firmware's private copy");
    }
    ~PrivateCopy() {
        std::error_code error;
        std::filesystem::remove_all(folder_, error);
    }
    std::string path() const {
        const std::u8string text = file_.u8string();
        return std::string(text.begin(), text.end());
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path file_;
};

void runInstall(Console& console, const InstallOptions& options) {
    const package::Package pkg = loadPackage(options.folder, trustOptions(options.trust, options.allowUnsigned));
    const package::Manifest& m = pkg.manifest;
    PackageImage image = packageImage(pkg, options.folder);
    const job::ImageFormat format = image.format;
    job::FlashRequest request = packageRequest(pkg, options.folder, std::move(image));
    request.waitLockSeconds = console.options().waitLockSeconds;
    const job::HubSelector selector = deviceOption(options.device);
    nlohmann::json& doc = console.doc();
    doc["package"] = {{"name", m.name}, {"version", m.version}};
    doc["dry_run"] = options.dryRun;
    // The image's placement and chip settings make a job, or nothing is touched.
    const job::JobPlan plan = job::planFlash(request);
    // The package, not options, gave the job's settings: the engine's plain words name them.
    if (!plan.report.ok()) throw Failure(plan.report, Words::Plain);
    if (options.dryRun) {
        for (const std::string& line : describePackage(pkg)) console.say(line);
        showPlan(console, plan, request, format);
        return;
    }

    console.history().start("install", console.options().historyLog);
    console.history().package(m.name, m.version);
    console.history().file(options.folder + "/" + m.image.file, m.image.sha256);
    if (m.pd) console.history().file(options.folder + "/" + m.pd->file, m.pd->sha256);

    Session session(console);
    Progress& progress = console.progress();
    progress.start(0);
    progress.phase("Preparing");
    const job::HubRecord chosen = packageHub(session, pkg, selector);
    console.history().hub(chosen.info());  // a refusal from here on concerns this board
    request.skipMatching = sameAsInstalled(console, chosen, m, options.allowOlder);
    job::HubSelector exact;
    exact.kind = job::HubSelector::Kind::Instance;
    exact.instance = chosen.instance;
    const job::HubRecord hub = session.open(exact, job::Access::Changes, request.waitLockSeconds, request.speed);

    // The PD update's decision comes first: a refused one leaves the chip as it was.
    std::optional<PrivateCopy> pdCopy;
    std::optional<PdPlan> pdPlan;
    std::wstring pdPath;
    if (m.pd) {
        pdCopy.emplace(pkg.pdFirmware);
        pdPath = widePath(pdCopy->path());
        pdPlan = planPdUpdate(console, session, pdPath, options.folder + "/" + m.pd->file, options.allowOlder,
                              options.allowReinstall);
        if (pdPlan->fileVersion != m.pd->version) {
            throw badInput("package " + m.name + ": the hub library reads version " + hex(pdPlan->fileVersion, 4) +
                           " from its PD firmware, the manifest says " + hex(m.pd->version, 4) + "; make the package again");
        }
    }

    console.say("Installing " + m.name + " " + m.version + " on hub " + std::to_string(hub.instance) + " (" +
                job::printable(hub.hwId) + ")");
    const std::unique_ptr<job::ChipPort> port =
        job::makeConductorPort(session.conductor(), {hub.instance, request.speed, true});
    const job::JobReport report = job::flashOn(*port, request, jobControl(console), hub.info());
    describeReport(console, report);
    doc["protect"] = request.protect;  // what the package asks, as the plan says it
    console.history().banks(doc["banks"]);
    console.history().flashed(report);
    if (!report.ok()) throw Failure(report, Words::Plain);

    std::string pdText = "no PD firmware";
    if (m.pd) {
        if (pdPlan->decision.step == package::PdStep::Skip) {
            doc["version_after"] = pdPlan->before;
            console.history().pd(std::nullopt, pdPlan->before);
            pdText = "PD firmware left as it is: " + pdPlan->decision.message;
            console.say(pdText);
        } else {
            const uint16_t after = updatePd(console, session, hub, pdPath, options.folder + "/" + m.pd->file,
                                            m.pd->gpio.value_or(-1), *pdPlan);
            pdText = "PD firmware " + hex(after, 4) + " read back from the device";
        }
    }
    const std::string done = "Done: " + m.name + " " + m.version + " installed on hub " + std::to_string(hub.instance) +
                             ": " + std::to_string(report.banks.size()) + " bank(s) proven" +
                             (report.proofName() == "thorough" ? " (thorough proof)" : "") +
                             (report.modeMark ? ", mode mark proven" : "") + "; " + pdText + ".";
    console.history().summary(done);
    console.say(done);
}

}  // namespace

Command installCommand() {
    Command command = makeCommand<InstallOptions>(
        "install", "The whole update of a package on the hub it is for: the image flashed and proven, then the PD "
                   "firmware",
        [](CLI::App& app, InstallOptions& o) {
            app.add_option("DIR", o.folder, "The package folder")->required()->type_name("");
            addDeviceOption(app, o.device, "the only attached hub the package is for");
            addTrustOptions(app, o.trust, o.allowUnsigned);
            app.add_flag("--allow-older", o.allowOlder,
                         "Install also when the history says the board has a newer package, or the PD device runs "
                         "newer firmware");
            app.add_flag("--allow-reinstall", o.allowReinstall,
                         "Update the PD firmware also when the device runs its version already");
            app.add_flag("--dry-run", o.dryRun, "Print what the install would do and touch nothing");
        },
        runInstall);
    command.usesHistory = true;
    return command;
}

}  // namespace Tolvar::cli
