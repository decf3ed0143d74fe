/*
 * Routes each kind of output by the global options. Lines for people pass through the progress
 * display, which shares the terminal with them, while events and the library's lines are written
 * and flushed directly. With --events stdout carries JSON lines, so the account of the work
 * becomes note events and plain answers are dropped. Warnings are also kept in the document.
 */
#include "cli/Console.h"

#include <cstdio>

#include "cli/Documents.h"
#include "cli/System.h"

namespace Tolvar::cli {

namespace {

ProgressStyle styleFor(const GlobalOptions& options) {
    // Tested first, so --verbose together with --json still shows no progress.
    if (options.json || options.quiet || options.events) return ProgressStyle::None;
    // The library's lines would tear a bar apart; a log cannot redraw one.
    if (options.verbose || !sys::stderrIsTerminal()) return ProgressStyle::Lines;
    return ProgressStyle::Bar;
}

}  // namespace

Console::Console(const GlobalOptions& options)
    : options_(options), progress_(std::make_unique<Progress>(styleFor(options), stderr)) {
    history_.recordAs(options.stationName, options.historyDb);
}

void Console::say(const std::string& line) {
    if (options_.events) {
        // The account of the work, as notes among the job's events.
        event({{"event", "note"}, {"text", line}});
        return;
    }
    if (options_.json || options_.quiet) return;
    progress_->note(line, stdout);
}

void Console::warn(const std::string& line) {
    doc_["warnings"].push_back(line);
    progress_->note("tolvar: " + line, stderr);
}

void Console::changing() {
    // A returned text means failure; it becomes a warning and the job goes on.
    if (const std::optional<std::string> error = history_.changing()) {
        warn("the job's start line was not written to the history: " + *error);
    }
}

bool Console::stopRequested() const { return sys::interruptRequested(); }

void Console::answer(const std::string& line) {
    if (options_.json || options_.events) return;
    progress_->note(line, stdout);
}

void Console::libraryLine(std::string_view channel, std::string_view line) {
    if (!options_.verbose) return;
    // The views need not end in a null, so their lengths are passed along.
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(channel.size()), channel.data(),
                 static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
}

void Console::event(const nlohmann::json& object) {
    if (!object.contains("schema")) {
        // Works on a copy and calls itself once; the copy has the key, so the recursion ends
        // there.
        nlohmann::json named = object;
        named["schema"] = kEventSchema;
        event(named);
        return;
    }
    std::printf("%s\n", object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    std::fflush(stdout);
}

void Console::error(const std::string& line) {
    // Ends the progress display before the error line is written.
    progress_->finish();
    std::fprintf(stderr, "tolvar: %s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace Tolvar::cli
