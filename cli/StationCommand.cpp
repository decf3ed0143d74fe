// tolvar station: a production bench. Every board the hub list shows that the package is for
// gets one install job, in a child process of its own; the person sees a live table on a
// terminal, one line per event in a log, or one JSON object per event.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "capi/tolvar_version.h"
#include "cli/Commands.h"
#include "cli/Documents.h"
#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/PackageCommands.h"
#include "cli/StationCommand.h"
#include "cli/System.h"
#include "job/Hubs.h"
#include "job/Jobs.h"
#include "package/Database.h"
#include "package/Error.h"
#include "package/LineHistory.h"
#include "package/Package.h"
#include "station/Metrics.h"
#include "station/Process.h"
#include "station/Station.h"
#include "web/Dashboard.h"

namespace Tolvar::cli {

namespace {

using station::Clock;
using std::chrono::milliseconds;

constexpr auto kTick = milliseconds(100);  // children read and the table redrawn at most this often
/// How long the station, at its end, tries to send the history's last records.
constexpr auto kLastSending = std::chrono::seconds(10);

std::string fit(std::string text, size_t width) {
    if (text.size() > width) text = text.substr(0, width - 1) + "~";
    text.append(width - text.size(), ' ');
    return text;
}

/// One line of a log for a station event.
std::string eventLine(const nlohmann::json& e) {
    const std::string kind = e.value("event", "");
    const std::string time = e.value("time", "");
    const std::string when = time.size() >= 19 ? time.substr(11, 8) + "  " : "";
    const auto board = [&] {
        return "board " + std::to_string(e.value("board", 0)) + " (hub " + std::to_string(e.value("instance", 0)) + ")";
    };
    if (kind == "station-started") {
        return when + "station for " + e["package"].value("name", "") + " " + e["package"].value("version", "") +
               ", " + std::to_string(e.value("slots", 0)) + " slot(s); waiting for boards";
    }
    if (kind == "board-arrived") return when + board() + " arrived: " + job::printable(e.value("hw_id", ""));
    if (kind == "board-skipped") return when + "hub " + std::to_string(e.value("instance", 0)) + " left alone: " + e.value("reason", "");
    if (kind == "job-started") return when + board() + ": job started in slot " + std::to_string(e.value("slot", 0));
    if (kind == "job-ended") {
        const std::string message = job::printable(e.value("message", ""));
        return when + board() + ": " + e.value("outcome", "") + " (exit " + std::to_string(e.value("exit_code", 0)) + ")" +
               (message.empty() ? "" : ": " + message);
    }
    if (kind == "job-retrying") {
        char after[32];
        std::snprintf(after, sizeof after, "%.0f", e.value("after_seconds", 0.0));
        return when + board() + ": its hub is busy, trying again in " + after + " s: " + job::printable(e.value("message", ""));
    }
    if (kind == "board-left") return when + board() + " left";
    if (kind == "station-stopping") return when + "taking no more boards: " + e.value("reason", "");
    if (kind == "warning") return when + "warning: " + e.value("text", "");
    if (kind == "totals" || kind == "station-ended") {
        const nlohmann::json& t = e.contains("totals") ? e["totals"] : e;
        char text[160];
        std::snprintf(text, sizeof text, "%u passed, %u failed, %u unplugged, %u interrupted; yield %.1f %%, %.0f boards/h",
                      t.value("passed", 0u), t.value("failed", 0u), t.value("unplugged", 0u), t.value("interrupted", 0u),
                      100 * t.value("yield", 0.0), t.value("boards_per_hour", 0.0));
        return when + (kind == "station-ended" ? "station done: " : "") + text;
    }
    return {};  // job-progress: only the table shows it
}

/// The live table on a terminal: redrawn in place, at most ten times a second.
class Table {
public:
    void draw(const nlohmann::json& state) {
        std::string out;
        // Back to the table's first line, then every line drawn anew and cleared to its end.
        if (lines_ > 0) out += "\x1b[" + std::to_string(lines_) + "F";
        size_t lines = 0;
        const auto line = [&](const std::string& text) {
            out += text + "\x1b[K\n";
            ++lines;
        };
        line(fit("slot", 5) + fit("hub", 9) + fit("identifier", 34) + fit("phase", 12) + fit("bank", 5) +
             fit("done", 6) + fit("time", 8) + "result");
        const nlohmann::json& boards = state["boards"];
        const int rows = std::max(1, sys::terminalRows() - 4);
        const size_t first = boards.size() > static_cast<size_t>(rows) ? boards.size() - static_cast<size_t>(rows) : 0;
        for (size_t i = first; i < boards.size(); ++i) {
            const nlohmann::json& b = boards[i];
            const std::string stateName = b.value("state", "");
            std::string result = stateName == "running" || stateName == "waiting" ? "" : stateName;
            const std::string message = job::printable(b.value("message", ""));
            if (!message.empty() && stateName != "passed") result += ": " + message;
            char percent[16];
            std::snprintf(percent, sizeof percent, "%3.0f%%", b.value("percent", 0.0));
            char elapsed[16];
            std::snprintf(elapsed, sizeof elapsed, "%.0fs", b.value("elapsed", 0.0));
            line(fit(b["slot"].is_null() ? "-" : std::to_string(b["slot"].get<int>()), 5) +
                 fit(std::to_string(b.value("instance", 0)), 9) + fit(job::printable(b.value("hw_id", "")), 34) +
                 fit(stateName == "running" ? b.value("phase", "") : stateName, 12) +
                 fit(b["bank"].is_null() ? "" : std::to_string(b["bank"].get<int>()), 5) + fit(percent, 6) +
                 fit(elapsed, 8) + fit(result, static_cast<size_t>(std::max(10, sys::terminalWidth() - 79))));
        }
        line(eventLine({{"event", "totals"}, {"totals", state["totals"]}}) + (state.value("stopping", false) ? "  (stopping)" : ""));
        // Lines left over from a longer table before are cleared, and stay part of it.
        for (; lines < lines_; ++lines) out += "\x1b[K\n";
        lines_ = lines;
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    size_t lines_ = 0;
};

/// --web or --metrics [ADDR:]PORT, given as `text`.
web::DashboardOptions listenOptions(const std::string& option, const std::string& text, bool allowRemote) {
    web::DashboardOptions dashboard;
    dashboard.option = option;
    std::string port = text;
    if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        dashboard.address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (dashboard.address.size() > 2 && dashboard.address.front() == '[' && dashboard.address.back() == ']') {
            dashboard.address = dashboard.address.substr(1, dashboard.address.size() - 2);
        }
        if (dashboard.address.empty()) throw badInput(option + " " + text + " has no address before its ':'");
    }
    dashboard.port = static_cast<uint16_t>(numberOption(option + " port", port, 65535));
    dashboard.allowRemote = allowRemote;
    return dashboard;
}

std::vector<std::string> childArguments(const Console& console, const StationOptions& options,
                                        const std::string& stationName) {
    // The station sends the history to the line's database itself, so that no job waits for it:
    // the jobs keep to the local history, whatever their environment says.
    std::vector<std::string> args = {"install", options.package, "--events", "--station-name", stationName,
                                     "--history-db", ""};
    for (const std::string& key : options.trust) args.insert(args.end(), {"--trust", key});
    if (options.allowUnsigned) args.push_back("--allow-unsigned");
    if (options.allowOlder) args.push_back("--allow-older");
    if (options.allowReinstall) args.push_back("--allow-reinstall");
    if (!console.options().historyLog.empty()) args.insert(args.end(), {"--log", console.options().historyLog});
    if (console.options().hubLibrary) args.insert(args.end(), {"--hub-library", *console.options().hubLibrary});
    return args;
}

}  // namespace

void runStation(Console& console, const StationOptions& options) {
    // Everything is checked before the first board is looked at.
    const package::Package pkg = loadPackage(options.package, trustOptions(options.trust, options.allowUnsigned));
    station::StationOptions settings;
    settings.slots = static_cast<size_t>(numberOption("--slots", options.slots, 256));
    if (settings.slots == 0) throw badInput("--slots 0 runs no job; give 1 or more");
    settings.count = numberOption("--count", options.count.empty() ? "0" : options.count, UINT32_MAX);
    if (!options.idleExit.empty()) {
        settings.idleExit = std::chrono::seconds(numberOption("--idle-exit", options.idleExit, 7 * 24 * 3600));
    }
    const auto pollMs = milliseconds(numberOption("--poll-ms", options.pollMs, 60000));
    if (pollMs.count() < 10) throw badInput("--poll-ms " + options.pollMs + " is too short; the least it takes is 10");
    settings.packageName = pkg.manifest.name;
    settings.packageVersion = pkg.manifest.version;
    const std::vector<std::string> patterns = options.match;
    settings.refusal = [&pkg, patterns](const job::HubRecord& hub) -> std::optional<std::string> {
        if (!pkg.matches(hub.hwId)) return "its identifier matches none of the package's patterns";
        if (patterns.empty()) return std::nullopt;
        for (const std::string& p : patterns) {
            if (package::matchesHardwareId(p, hub.hwId) || package::matchesHardwareId(p, hub.path)) return std::nullopt;
        }
        return "its identifier and path match none of --match";
    };

    // The station lists the hubs itself; each job opens its hub in its own process.
    ManagedConductor conductor;
    job::HubSession hubs(conductor, console.options().verbose);
    try {
        hubs.list(true);
    } catch (const job::JobError& error) {
        throw Failure(error);
    }
    const std::string self = station::selfPath();
    const std::string stationName =
        console.options().stationName.empty() ? package::history::hostName() : console.options().stationName;
    const std::vector<std::string> child = childArguments(console, options, stationName);

    // The jobs' records reach the line's database from the history file they go to.
    std::unique_ptr<package::history::Courier> courier;
    if (!console.options().historyDb.empty()) {
        std::filesystem::path log;
        try {
            const auto named = console.options().historyLog.empty() ? std::optional(package::history::defaultLog())
                                                                    : sys::filePath(console.options().historyLog);
            if (!named) throw badInput("the path of --log '" + console.options().historyLog + "' is not valid UTF-8 text");
            log = *named;
        } catch (const package::Error& e) {
            throw badInput(e.what());
        }
        courier = std::make_unique<package::history::Courier>(log, console.options().historyDb);
    }

    const bool json = console.options().json;
    const bool table = !json && sys::stdoutIsTerminal();
    std::mutex mutex;  // the station, for the dashboard's threads
    std::function<void(const nlohmann::json&)> dashboardFeed;
    const auto sink = [&](nlohmann::json event) {
        event["schema"] = kEventSchema;  // for the dashboard's stream too
        if (json) {
            console.event(event);
        } else if (!table) {
            const std::string line = eventLine(event);
            if (!line.empty()) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
        if (options.onEvent) options.onEvent(event);
        if (dashboardFeed) dashboardFeed(event);
        if (courier && event.value("event", "") == "job-ended") courier->nudge();
    };
    station::Station bench(
        settings, [&hubs] { return hubs.list(true); },
        [&](const job::HubRecord& hub) {
            std::vector<std::string> argv = {self};
            argv.insert(argv.end(), child.begin(), child.end());
            argv.insert(argv.end(), {"--device", std::to_string(hub.instance)});
            return station::startProcess(argv);
        },
        sink);
    const auto metrics = [&] {
        station::MetricsContext context{stationName, TOLVAR_VERSION_TEXT, job::libraryVersion(), std::nullopt};
        if (courier) {
            const package::history::Courier::Totals sent = courier->totals();
            context.historyDb = station::MetricsContext::HistoryDb{sent.sent, sent.pending, sent.reached};
        }
        std::lock_guard lock(mutex);
        return station::metricsText(bench, context, Clock::now());
    };
    std::unique_ptr<web::Dashboard> metricsServer;
    if (!options.metrics.empty()) {
        web::DashboardLimits limits;
        limits.eventClients = 0;
        metricsServer = std::make_unique<web::Dashboard>(
            [&] {
                web::DashboardOptions listen = listenOptions("--metrics", options.metrics, options.metricsAllowRemote);
                listen.metricsOnly = true;
                return listen;
            }(),
            [] { return nlohmann::json(); }, [](size_t) { return nlohmann::json(); }, limits);
        metricsServer->serveMetrics(metrics);
        try {
            metricsServer->start();
        } catch (const std::exception& e) {
            throw badInput(e.what());
        }
        std::fprintf(stderr, "metrics: %smetrics\n", metricsServer->url().c_str());
        std::fflush(stderr);
    }
    std::unique_ptr<web::Dashboard> dashboard;
    if (!options.web.empty()) {
        dashboard = std::make_unique<web::Dashboard>(
            listenOptions("--web", options.web, options.webAllowRemote),
            [&] {
                std::lock_guard lock(mutex);
                return bench.state(Clock::now());
            },
            [&](size_t last) {
                std::lock_guard lock(mutex);
                return bench.history(last);
            });
        dashboard->serveMetrics(metrics);
        try {
            dashboard->start();
        } catch (const std::exception& e) {
            throw badInput(e.what());
        }
        dashboardFeed = [d = dashboard.get()](const nlohmann::json& event) { d->publish(event); };
        std::fprintf(stderr, "dashboard: %s\n", dashboard->url().c_str());
        std::fflush(stderr);
    }
    if (options.onStart) {
        options.onStart([&] {
            std::lock_guard lock(mutex);
            return bench.state(Clock::now());
        },
                        [&](size_t last) {
                            std::lock_guard lock(mutex);
                            return bench.history(last);
                        });
    }

    sys::countInterrupts();
    Table view;
    unsigned interruptsSeen = 0;
    Clock::time_point nextList = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard lock(mutex);
            // A first Ctrl-C stops taking boards and lets the running jobs finish; a second one
            // has them stop at their next safe point.
            const unsigned interrupts = sys::interruptCount();
            if (interrupts > interruptsSeen) {
                if (interruptsSeen == 0) bench.stopTaking("Ctrl-C: the running jobs finish; Ctrl-C again stops them");
                if (interrupts >= 2 && interruptsSeen < 2) bench.interruptJobs();
                interruptsSeen = interrupts;
            }
            if (now >= nextList) {
                bench.poll(now);
                nextList = now + pollMs;
            } else {
                bench.tick(now);
            }
            if (table) view.draw(bench.state(now));
            if (bench.done()) break;
        }
        std::this_thread::sleep_for(kTick);
    }

    nlohmann::json report = bench.report();
    report["schema"] = kStationReportSchema;
    report["station"] = stationName;
    if (courier) {
        // What is left goes now; what the database does not take stays for a later job.
        const package::history::Courier::Totals sent = courier->finish(kLastSending);
        const std::string database = package::db::shown(console.options().historyDb);
        report["history_db"] = {{"database", database}, {"sent", sent.sent}, {"pending", sent.pending}};
        if (sent.pending > 0 || !sent.error.empty()) {
            console.warn("the line's database has not taken " + std::to_string(sent.pending) +
                         " record(s) of the history yet (" + sent.error + "); they stay in the local history and go "
                         "with the next job or 'tolvar history --send'");
        }
    }
    console.doc()["station"] = report;
    if (!options.report.empty()) {
        const auto path = sys::filePath(options.report);
        std::ofstream out(path ? *path : std::filesystem::path(options.report), std::ios::binary | std::ios::trunc);
        out << report.dump(2) << "\n";
        if (!out.flush()) console.warn("the report '" + options.report + "' could not be written");
    }
    if (const int code = bench.exitCode(); code != 0) {
        throw Failure(static_cast<ExitCode>(code),
                      code == 4 ? "the station was interrupted: " + std::to_string(report["interrupted"].get<int>()) +
                                      " job(s) stopped before their end; their boards are incomplete"
                                : std::to_string(report["failed"].get<int>() + report["unplugged"].get<int>()) +
                                      " of " + std::to_string(report["jobs"].size()) +
                                      " job(s) did not pass; 'tolvar history' and the report say why",
                      "station");
    }
}

}  // namespace Tolvar::cli
