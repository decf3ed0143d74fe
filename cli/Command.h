#pragma once

// The tool as a table of commands. Each command says what it is called, what it does, which of
// the tool's services it uses, how it takes its options and how it runs; the tool builds its
// command line from the table (App.cpp) and runs the command that was chosen. A command's unit
// declares a function that returns its entry.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cli/Console.h"

namespace CLI {
class App;
}

namespace Tolvar::cli {

/// How the command's answer looks with --json.
enum class JsonShape : uint8_t {
    Document,  ///< one document: command, ok, exit code and what the command filled in
    Records,   ///< on success the records alone, as one array (history)
    Lines,     ///< a stream of JSON lines, the document last as an "event": "report" line (station)
};

struct Command {
    /// The words that choose it: "flash", "pd update".
    std::string name;
    /// One line on what it does, the first line of its help.
    std::string about;
    /// Declares its options and arguments on its own part of the command line, bound to the
    /// command's own storage.
    std::function<void(CLI::App& command)> options;
    /// Runs it with its options as parsed; ends normally when the work is done and proven, by
    /// throwing a Failure otherwise.
    std::function<void(Console& console)> run;
    /// It records jobs in the history or reads it: the line's database of --history-db is
    /// checked before it runs.
    bool usesHistory = false;
    JsonShape json = JsonShape::Document;
    /// More for the foot of its help, after the global options.
    std::string footer;
};

/// A command whose options, as typed, live in an `Options` of its own: `declare` puts them on
/// its part of the command line, `run` runs it with them.
template <class Options>
Command makeCommand(std::string name, std::string about, void (*declare)(CLI::App&, Options&),
                    void (*run)(Console&, const Options&)) {
    auto options = std::make_shared<Options>();
    Command command;
    command.name = std::move(name);
    command.about = std::move(about);
    command.options = [options, declare](CLI::App& app) { declare(app, *options); };
    command.run = [options, run](Console& console) { run(console, *options); };
    return command;
}

/// A word that only groups commands ("pd", "package"), with the help it gives alone.
struct CommandGroup {
    std::string name;
    std::string about;
    /// What to say when it is given without one of its commands.
    std::string needs;
};

}  // namespace Tolvar::cli
