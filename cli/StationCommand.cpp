// tolvar station: a production bench. Every board the hub list shows that the package is for
// gets one install job, in a child process of its own; the person sees a live table on a
// terminal, one line per event in a log, or one JSON object per event.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "cli/StationCommand.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "capi/tolvar_version.h"
#include "cli/Documents.h"
#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/Options.h"
#include "cli/PackageInput.h"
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

struct StationOptions {
    std::string package;
    std::string slots = "8";
    std::vector<std::string> match;
    std::string count;
    std::string idleExit;
    std::string pollMs = "500";
    std::string report;
    std::vector<std::string> trust;
    bool allowUnsigned = false;
    bool allowOlder = false;
    bool allowReinstall = false;
    std::string web;           // [ADDR:]PORT; empty: no dashboard
    bool webAllowRemote = false;
    std::string metrics;       // [ADDR:]PORT of a listener for /metrics alone; empty: none
    bool metricsAllowRemote = false;
};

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
        // The yield and the pace count the boards whose job ended; before the first there is none.
        const unsigned passed = t.value("passed", 0u), failed = t.value("failed", 0u), unplugged = t.value("unplugged", 0u);
        char rates[64] = "yield \xE2\x80\x93";  // an en dash
        if (passed + failed + unplugged > 0) {
            std::snprintf(rates, sizeof rates, "yield %.1f %%, %.0f boards/h", 100 * t.value("yield", 0.0),
                          t.value("boards_per_hour", 0.0));
        }
        char text[160];
        std::snprintf(text, sizeof text, "%u passed, %u failed, %u unplugged, %u interrupted; %s", passed, failed,
                      unplugged, t.value("interrupted", 0u), rates);
        return when + (kind == "station-ended" ? "station done: " : "") + text;
    }
    return {};  // job-progress: only the table shows it
}

/// The widths of the live table's columns that share what the terminal's width leaves: the
/// identifier and the result. The lines stay within the width, so that none wraps and the
/// table redraws in place.
struct Widths {
    static constexpr size_t kFixed = 6 + 5 + 9 + 12 + 5 + 6 + 7;  // board, slot, hub, phase, bank, done, time
    explicit Widths(int terminal) {
        const size_t room = std::max<size_t>(static_cast<size_t>(std::max(terminal, 0)), kFixed + 30) - kFixed - 1;
        identifier = std::clamp<size_t>(room / 2, 12, 34);
        result = room - identifier;
        line = room + kFixed;
    }
    size_t identifier = 0;
    size_t result = 0;
    size_t line = 0;
};

/// A board's row of the live table: what it is, where its job is, and how it ended. A running
/// board's result is its job's last word so far; a hub the station left alone says why.
std::string row(const nlohmann::json& b, const Widths& widths) {
    const std::string state = b.value("state", "");
    const bool running = state == "running";
    const std::string message = job::printable(b.value("message", ""));
    std::string result;
    if (state == "skipped") result = "left alone: " + message;
    else if (running || state == "waiting") result = message;
    else result = state + (message.empty() || state == "passed" ? "" : ": " + message);
    char percent[16] = "";
    char elapsed[16] = "";
    if (!b["started"].is_null()) {
        std::snprintf(percent, sizeof percent, "%3.0f%%", b.value("percent", 0.0));
        std::snprintf(elapsed, sizeof elapsed, "%.0fs", b.value("elapsed", 0.0));
    }
    return fit(std::to_string(b.value("board", 0)), 6) +
           fit(b["slot"].is_null() ? "-" : std::to_string(b["slot"].get<int>()), 5) +
           fit(std::to_string(b.value("instance", 0)), 9) + fit(job::printable(b.value("hw_id", "")), widths.identifier) +
           fit(running ? b.value("phase", "") : state == "skipped" ? "-" : state, 12) +
           fit(b["bank"].is_null() ? "" : std::to_string(b["bank"].get<int>()), 5) + fit(percent, 6) + fit(elapsed, 7) +
           fit(result, widths.result);
}

/// The live table on a terminal: redrawn in place, at most ten times a second. Below the boards
/// the station works on, the last hubs it left alone while they are still plugged in.
class Table {
public:
    /// Follows the station's events for the hubs it leaves alone, which its state leaves out.
    void note(const nlohmann::json& event) {
        const std::string kind = event.value("event", "");
        const uint64_t board = event.value("board", uint64_t{0});
        if (kind == "board-left" || kind == "board-skipped") {
            std::erase_if(leftAlone_, [board](const nlohmann::json& b) { return b.value("board", uint64_t{0}) == board; });
        }
        if (kind != "board-skipped") return;
        leftAlone_.push_back({{"board", board}, {"slot", nullptr}, {"instance", event.value("instance", 0u)},
                              {"hw_id", event.value("hw_id", "")}, {"state", "skipped"},
                              {"message", event.value("reason", "")}, {"bank", nullptr}, {"started", nullptr}});
        if (leftAlone_.size() > kLeftAloneShown) leftAlone_.erase(leftAlone_.begin());
    }

    void draw(const nlohmann::json& state) {
        const Widths widths(sys::terminalWidth());
        std::string out;
        // Back to the table's first line, then every line drawn anew and cleared to its end.
        if (lines_ > 0) out += "\x1b[" + std::to_string(lines_) + "F";
        size_t lines = 0;
        const auto line = [&](const std::string& text) {
            std::string shown = text;
            shown.erase(shown.find_last_not_of(' ') + 1);
            out += (shown.size() > widths.line ? fit(shown, widths.line) : shown) + "\x1b[K\n";
            ++lines;
        };
        line(fit("board", 6) + fit("slot", 5) + fit("hub", 9) + fit("identifier", widths.identifier) + fit("phase", 12) +
             fit("bank", 5) + fit("done", 6) + fit("time", 7) + "result");
        const nlohmann::json& boards = state["boards"];
        const int rows = std::max(1, sys::terminalRows() - 4);
        const size_t first = boards.size() > static_cast<size_t>(rows) ? boards.size() - static_cast<size_t>(rows) : 0;
        for (size_t i = first; i < boards.size(); ++i) line(row(boards[i], widths));
        for (const nlohmann::json& hub : leftAlone_) line(row(hub, widths));
        line(eventLine({{"event", "totals"}, {"totals", state["totals"]}}) + (state.value("stopping", false) ? "  (stopping)" : ""));
        // Lines left over from a longer table before are cleared, and stay part of it.
        for (; lines < lines_; ++lines) out += "\x1b[K\n";
        lines_ = lines;
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    static constexpr size_t kLeftAloneShown = 3;
    size_t lines_ = 0;
    std::vector<nlohmann::json> leftAlone_;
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

/// How the station runs: its slots, its limits and the boards it takes, every option checked.
station::StationOptions benchSettings(const StationOptions& options, const package::Package& pkg) {
    station::StationOptions settings;
    settings.slots = static_cast<size_t>(numberOption("--slots", options.slots, 256));
    if (settings.slots == 0) throw badInput("--slots 0 runs no job; give 1 or more");
    settings.count = numberOption("--count", options.count.empty() ? "0" : options.count, UINT32_MAX);
    if (!options.idleExit.empty()) {
        settings.idleExit = std::chrono::seconds(numberOption("--idle-exit", options.idleExit, 7 * 24 * 3600));
    }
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
    return settings;
}

milliseconds pollInterval(const StationOptions& options) {
    const auto pollMs = milliseconds(numberOption("--poll-ms", options.pollMs, 60000));
    if (pollMs.count() < 10) throw badInput("--poll-ms " + options.pollMs + " is too short; the least it takes is 10");
    return pollMs;
}

/// What sends the jobs' records on to the line's database of --history-db, from the history file
/// they go to; none without it.
std::unique_ptr<package::history::Courier> courierFor(const Console& console) {
    if (console.options().historyDb.empty()) return nullptr;
    std::filesystem::path log;
    try {
        log = historyFile(console.options().historyLog);
    } catch (const package::Error& e) {
        throw badInput(e.what());
    }
    return std::make_unique<package::history::Courier>(log, console.options().historyDb);
}

/// The station's listeners: the metrics of --metrics and the dashboard of --web, started once
/// the bench exists and serving until they are destroyed.
class Listeners {
public:
    Listeners(const StationOptions& options, std::function<std::string()> metrics,
              std::function<nlohmann::json()> state, std::function<nlohmann::json(size_t)> history) {
        if (!options.metrics.empty()) {
            web::DashboardOptions listen = listenOptions("--metrics", options.metrics, options.metricsAllowRemote);
            listen.metricsOnly = true;
            web::DashboardLimits limits;
            limits.eventClients = 0;
            metrics_ = std::make_unique<web::Dashboard>(
                listen, [] { return nlohmann::json(); }, [](size_t) { return nlohmann::json(); }, limits);
            metrics_->serveMetrics(metrics);
            start(*metrics_, "metrics", "metrics");
        }
        if (!options.web.empty()) {
            dashboard_ = std::make_unique<web::Dashboard>(listenOptions("--web", options.web, options.webAllowRemote),
                                                          std::move(state), std::move(history));
            dashboard_->serveMetrics(metrics);
            start(*dashboard_, "dashboard", "");
        }
    }

    /// Sends a station event to the dashboard's browsers.
    void publish(const nlohmann::json& event) const {
        if (dashboard_) dashboard_->publish(event);
    }

private:
    /// Starts `server` and says where it is: "dashboard: http://127.0.0.1:8080/".
    static void start(web::Dashboard& server, const char* label, const char* path) {
        try {
            server.start();
        } catch (const std::exception& e) {
            throw badInput(e.what());
        }
        std::fprintf(stderr, "%s: %s%s\n", label, server.url().c_str(), path);
        std::fflush(stderr);
    }

    std::unique_ptr<web::Dashboard> metrics_;
    std::unique_ptr<web::Dashboard> dashboard_;
};

/// Runs the bench until it is done: the hub list read every `pollMs`, the children followed,
/// the table redrawn; a first Ctrl-C stops taking boards and lets the running jobs finish, a
/// second one has them stop at their next safe point.
void runBench(station::Station& bench, std::mutex& mutex, milliseconds pollMs, Table* table) {
    sys::countInterrupts();
    unsigned interruptsSeen = 0;
    Clock::time_point nextList = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard lock(mutex);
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
            if (table) table->draw(bench.state(now));
            if (bench.done()) break;
        }
        std::this_thread::sleep_for(kTick);
    }
}

/// The run's summary: into the document, the file of --report, and the exit code.
void endStation(Console& console, const StationOptions& options, const station::Station& bench,
                const std::string& stationName, package::history::Courier* courier) {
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

void runStation(Console& console, const StationOptions& options) {
    // Everything is checked before the first board is looked at.
    const package::Package pkg = loadPackage(options.package, trustOptions(options.trust, options.allowUnsigned));
    const station::StationOptions settings = benchSettings(options, pkg);
    const milliseconds pollMs = pollInterval(options);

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
    const std::unique_ptr<package::history::Courier> courier = courierFor(console);

    const bool json = console.options().json;
    const bool table = !json && sys::stdoutIsTerminal();
    std::mutex mutex;  // the station, for the listeners' threads
    Table view;
    const Listeners* listeners = nullptr;
    const auto sink = [&](nlohmann::json event) {
        event["schema"] = kEventSchema;  // for the dashboard's stream too
        if (json) {
            console.event(event);
        } else if (table) {
            view.note(event);
        } else {
            const std::string line = eventLine(event);
            if (!line.empty()) {
                std::printf("%s\n", line.c_str());
                std::fflush(stdout);
            }
        }
        if (listeners) listeners->publish(event);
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
    const Listeners served(
        options,
        [&] {
            station::MetricsContext context{stationName, TOLVAR_VERSION_TEXT, job::libraryVersion(), std::nullopt};
            if (courier) {
                const package::history::Courier::Totals sent = courier->totals();
                context.historyDb = station::MetricsContext::HistoryDb{sent.sent, sent.pending, sent.reached};
            }
            std::lock_guard lock(mutex);
            return station::metricsText(bench, context, Clock::now());
        },
        [&] {
            std::lock_guard lock(mutex);
            return bench.state(Clock::now());
        },
        [&](size_t last) {
            std::lock_guard lock(mutex);
            return bench.history(last);
        });
    listeners = &served;

    runBench(bench, mutex, pollMs, table ? &view : nullptr);
    endStation(console, options, bench, stationName, courier.get());
}

}  // namespace

Command stationCommand() {
    Command command = makeCommand<StationOptions>(
        "station", "Production bench: install the package on every board it is for as the line plugs them in, "
                   "several at a time",
        [](CLI::App& app, StationOptions& o) {
            app.add_option("PACKAGE", o.package, "The package folder")->required()->type_name("");
            app.add_option("--slots", o.slots, "Jobs at a time (default 8); the rest wait in arrival order")->type_name("N");
            app.add_option("--match", o.match,
                           "Take only hubs whose identifier or path matches this pattern (* and ?); may be given "
                           "more than once")
                ->type_name("PATTERN")
                ->allow_extra_args(false)
                ->take_all();
            app.add_option("--count", o.count, "Stop after this many boards")->type_name("N");
            app.add_option("--idle-exit", o.idleExit,
                           "Stop after this many seconds with no board present and no job running")
                ->type_name("SECONDS");
            app.add_option("--poll-ms", o.pollMs, "How often the hub list is read (default 500)")->type_name("MS");
            app.add_option("--report", o.report, "Write a JSON summary of the run to this file at the end")
                ->type_name("FILE");
            addTrustOptions(app, o.trust, o.allowUnsigned);
            app.add_flag("--allow-older", o.allowOlder, "As for install");
            app.add_flag("--allow-reinstall", o.allowReinstall, "As for install");
            app.add_option("--web", o.web,
                           "Serve a live dashboard at [ADDR:]PORT while the station runs (default address 127.0.0.1)")
                ->type_name("[ADDR:]PORT");
            app.add_flag("--web-allow-remote", o.webAllowRemote,
                         "Allow --web an address other than a loopback one, reachable from other machines");
            app.add_option("--metrics", o.metrics,
                           "Serve the station's metrics for Prometheus at http://[ADDR:]PORT/metrics (default "
                           "address 127.0.0.1); the dashboard of --web serves them too")
                ->type_name("[ADDR:]PORT");
            app.add_flag("--metrics-allow-remote", o.metricsAllowRemote,
                         "Allow --metrics an address other than a loopback one, reachable from other machines");
        },
        runStation);
    command.usesHistory = true;
    command.json = JsonShape::Lines;
    return command;
}

}  // namespace Tolvar::cli
