// tolvar devices: the hubs the hub library lists, the one a command takes without --device, and
// with --long what their PD devices and chips tell without being changed.

#include "cli/DevicesCommand.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/Session.h"

namespace Tolvar::cli {

namespace {

// The underscore is needed because `long` is a C++ keyword.
struct DevicesOptions {
    bool long_ = false;
};

constexpr size_t kIndent = 41;  // where the identifier starts in a row

/// Looks at a selectable hub for --long: its line of text and its keys in the document.
void describeLook(Console& console, Session& session, const job::HubRecord& hub, nlohmann::json& entry) {
    // Both keys are set to null first, so every early return below still leaves an entry with the
    // same keys.
    entry["pd_version"] = nullptr;
    entry["chip"] = nullptr;
    if (!hub.selectable()) return;
    const job::HubLook look = session.hubs().look(hub);
    const std::string indent(kIndent, ' ');
    // A busy hub is no failure: the warning reaches the document, the row says why, and the
    // listing goes on to the next hub.
    if (look.busy) {
        console.warn("hub " + std::to_string(hub.instance) + " is busy (" + *look.busy +
                     "): its PD device and chip were not looked at");
        console.answer(indent + "busy: " + *look.busy);
        return;
    }
    // Stored before the test for an opened hub, since the PD version can be known even when the
    // chip cannot be reached.
    if (look.pdVersion) entry["pd_version"] = *look.pdVersion;
    std::string text = look.pdVersion ? "PD firmware " + hex(*look.pdVersion, 4) : "PD device does not answer";
    if (!look.opened) {
        console.answer(indent + text + "; the hub does not open for the chip");
        return;
    }
    // `isp_mode` has three states: true, false, and null when the register did not read.
    entry["chip"] = {{"answers", look.chipAnswers},
                     {"isp_mode", look.ispMode ? nlohmann::json(*look.ispMode) : nlohmann::json(nullptr)}};
    // The order matters: the mode is dereferenced only after the branch before it has ruled out a
    // missing value.
    if (!look.chipAnswers) text += "; the hub's I2C master did not take the chip's address 0x94";
    else if (!look.ispMode) text += "; chip at 0x94, its ISP control register does not read";
    else if (*look.ispMode) text += "; chip at 0x94 in ISP mode: a job ended before its reset ('tolvar reset' ends it)";
    else text += "; chip at 0x94, running (not in ISP mode)";
    console.answer(indent + text);
}

void runDevices(Console& console, const DevicesOptions& options) {
    Session session(console);
    const std::vector<job::HubRecord> hubs = session.listHubs();
    // The conductor selects the last selectable hub in list order.
    const auto selected = std::find_if(hubs.rbegin(), hubs.rend(), [](const job::HubRecord& h) { return h.selectable(); });
    nlohmann::json list = nlohmann::json::array();
    console.answer("index  instance  type  level  selected  identifier / path");
    for (const job::HubRecord& hub : hubs) {
        // Compares addresses, not contents, so the loop must go over `hubs` itself by reference; a
        // copied record would never match.
        const bool isSelected = selected != hubs.rend() && &*selected == &hub;
        nlohmann::json entry = {{"index", hub.index}, {"hw_id", hub.hwId}, {"path", hub.path}, {"level", hub.level},
                                {"instance", hub.instance}, {"type", hub.type}, {"selectable", hub.selectable()},
                                {"selected", isSelected}};
        // The widths in the format are minimums. Even with 32-bit numbers at their longest the row
        // takes 60 characters and the closing null, which fits.
        char row[64];
        std::snprintf(row, sizeof row, "%5u  %8u  %4d  %5d  %-8s  ", hub.index, hub.instance, hub.type, hub.level,
                      isSelected ? "yes" : hub.selectable() ? "-" : "(no)");
        // The identifier is made printable for the row, while the document keeps it as it came.
        console.answer(row + job::printable(hub.hwId));
        if (!hub.path.empty()) console.answer(std::string(kIndent, ' ') + job::printable(hub.path));
        if (options.long_) describeLook(console, session, hub, entry);
        list.push_back(entry);
    }
    console.doc()["hubs"] = list;
    // Checked after the listing, so the rows and the document are complete even when the command
    // fails. An empty list ends here too, as "none of the 0 hub(s)".
    if (selected == hubs.rend()) {
        throw Failure(ExitCode::NoDevice, "none of the " + std::to_string(hubs.size()) +
                                              " hub(s) is of the type the chip is reached through (" +
                                              std::to_string(job::kSelectableDevType) + ")");
    }
}

}  // namespace

Command devicesCommand() {
    return makeCommand<DevicesOptions>(
        "devices", "List the hubs the hub library sees",
        [](CLI::App& app, DevicesOptions& o) {
            app.add_flag("-l,--long", o.long_,
                         "Also what each hub's PD device and chip tell without being changed: the PD firmware's "
                         "version, whether the chip answers and is in ISP mode (a hub another job holds is left "
                         "alone)");
        },
        runDevices);
}

}  // namespace Tolvar::cli
