// tolvar pd update and tolvar pd version.

#include "cli/PdCommands.h"

#include <limits>

#include <CLI/CLI.hpp>

#include "cli/ImageFile.h"
#include "cli/Numbers.h"
#include "cli/Options.h"
#include "cli/PdUpdate.h"
#include "cli/Session.h"

namespace Tolvar::cli {

namespace {

// Both commands share this struct, but each binds only its own options. A field bound by the other
// command keeps its default, so pd version leaves gpio empty and both flags false.
struct PdOptions {
    std::string device;
    std::string file;  // update: the firmware; version: empty for the device's own version
    std::string gpio;  // update: empty for none
    bool allowOlder = false;      // update: install a file older than what the device runs
    bool allowReinstall = false;  // update: flash the version the device runs again
};

std::string versionText(uint16_t version) { return hex(version, 4); }

void runPdVersion(Console& console, const PdOptions& options) {
    const auto device = deviceOption(options.device);
    std::wstring path;
    if (!options.file.empty()) {
        ImageFile file(options.file, "firmware file");  // refuses a missing or empty file here
        path = widePath(options.file);
    }
    Session session(console);
    session.take(device, job::Access::ReadOnly, console.options().waitLockSeconds);
    // The hub library reads the version in both cases, so a hub is taken even when --file is
    // given. A null path is what makes readPdVersion ask the device instead of the file.
    const uint16_t version = readPdVersion(session, options.file.empty() ? nullptr : &path, options.file);
    console.doc()["version"] = version;
    console.doc()["source"] = options.file.empty() ? "device" : "file";
    if (!options.file.empty()) console.doc()["file"] = options.file;
    console.answer("PD firmware " + versionText(version) +
                   (options.file.empty() ? " (running on the device)" : " (in " + options.file + ")"));
}


void runPdUpdate(Console& console, const PdOptions& options) {
    const auto device = deviceOption(options.device);
    // Without --gpio this stays -1, which updatePd hands to SetGPIOIndex unchanged. With it, the
    // int32_t maximum is given as the limit so that the narrowing cast keeps the number.
    int32_t gpio = -1;
    if (!options.gpio.empty()) {
        gpio = static_cast<int32_t>(numberOption("--gpio", options.gpio, std::numeric_limits<int32_t>::max()));
    }
    // Read before the history starts and the hub is taken, so an unreadable file ends the command
    // before either. The bytes go to the history only; the plan and the update work from the path.
    const std::vector<uint8_t> bytes = ImageFile(options.file, "firmware file").read();
    const std::wstring path = widePath(options.file);

    console.history().start("pd update", console.options().historyLog);
    console.history().file(options.file, bytes);
    Session session(console);
    Progress& progress = console.progress();
    // A zero total means there is nothing to count yet, so the progress shows "Preparing..."
    // without a bar.
    progress.start(0);
    progress.phase("Preparing");
    const job::HubRecord hub = session.take(device, job::Access::Changes, console.options().waitLockSeconds);
    console.doc()["file"] = options.file;
    // The update ends with a chip reset on the hub opened for register access.
    session.open(hub, 0);
    // This throws when the decision is Refuse, so past this line the plan is either to skip or to
    // update.
    const PdPlan plan = planPdUpdate(console, session, path, options.file, options.allowOlder, options.allowReinstall);
    // Nothing is flashed here, so the version after is the one before. It is recorded in this
    // branch because updatePd, which otherwise records it, is not reached.
    if (plan.decision.step == package::PdStep::Skip) {
        progress.finish();
        console.doc()["version_after"] = plan.before;
        console.history().summary("Nothing to do: " + plan.decision.message + ".");
        console.answer("Nothing to do: " + plan.decision.message + ".");
        return;
    }
    // Returns only if the device reports plan.fileVersion and throws otherwise, so the line below
    // can claim success without another check.
    const uint16_t after = updatePd(console, session, hub, path, options.file, gpio, plan);
    const std::string done = "Done: the PD device now runs " + versionText(after) + ", read back from the device.";
    console.history().summary(done);
    console.say(done);
}

}  // namespace

Command pdUpdateCommand() {
    Command command = makeCommand<PdOptions>(
        "pd update", "Update the PD firmware from a file",
        [](CLI::App& app, PdOptions& o) {
            app.add_option("FILE", o.file, "PD firmware file")->required()->type_name("");
            app.add_option("--gpio", o.gpio, "GPIO held low during the update (default: none)")->type_name("N");
            addDeviceOption(app, o.device, defaultHub(job::Access::Changes));
            app.add_flag("--allow-older", o.allowOlder, "Install a file older than the device runs");
            app.add_flag("--allow-reinstall", o.allowReinstall, "Flash the version the device runs again");
        },
        runPdUpdate);
    // runPdUpdate starts and fills the history; runPdVersion does not touch it.
    command.usesHistory = true;
    return command;
}

Command pdVersionCommand() {
    return makeCommand<PdOptions>(
        "pd version", "Print the PD firmware version",
        [](CLI::App& app, PdOptions& o) {
            app.add_option("--file", o.file, "The version recorded in this firmware file instead")->type_name("FILE");
            addDeviceOption(app, o.device, defaultHub(job::Access::ReadOnly));
        },
        runPdVersion);
}

}  // namespace Tolvar::cli
