/*
 * Turns the argument list into one run command and one exit code. run() registers the global
 * options, then the table of commands, parses, checks the global values, and hands the chosen
 * command to runCommand(). Commands report trouble by throwing, and runCommand() maps what they
 * throw to a Failure with an exit code. Refused command lines, bad global values, failed commands
 * and successful ones meet in finish(), which closes the history line, prints the error and writes
 * the JSON; help and version requests return before that. The Console carries the options and the
 * JSON document that a command fills and finish() completes.
 */
#include "cli/App.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "capi/tolvar_version.h"
#include "cli/ChipCommands.h"
#include "cli/Command.h"
#include "cli/Console.h"
#include "cli/DevicesCommand.h"
#include "cli/Documents.h"
#include "cli/Failure.h"
#include "cli/FlashCommand.h"
#include "cli/HistoryCommand.h"
#include "cli/InstallCommand.h"
#include "cli/Numbers.h"
#include "cli/Options.h"
#include "cli/PackageCommands.h"
#include "cli/PdCommands.h"
#include "cli/StationCommand.h"
#include "conductor/HubLibraryFile.h"
#include "package/Database.h"
#include "package/Error.h"

namespace Tolvar::cli {

namespace {

/// What is wrong with a station's name, which the history, the line's database and the metrics
/// carry; none for a name that is fine, or none given.
std::optional<std::string> stationNameProblem(const std::string& name) {
    if (name.size() > 64) return "a station's name has at most 64 characters";
    // The unsigned type matters: as signed char, the bytes of a UTF-8 letter (0xC3, for instance)
    // would be negative, compare below 0x20 and be refused as control characters.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return "a station's name holds no control characters";
    }
    return std::nullopt;
}

// Looks for --json in the raw arguments, ahead of the parser, because a parse error can stop CLI11
// before it has stored the flag, and that error must still come out as JSON.
bool wantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // After a bare "--" the words are positional arguments, so a later --json there is not the
        // option.
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// Ends a job in a fixed order: history, messages, progress, then the JSON on stdout. `failure` is
// null on success, and the value returned is the exit code for the process.
int finish(Console& console, const std::string& command, JsonShape shape, ExitCode code, const Failure* failure) {
    nlohmann::json& doc = console.doc();
    if (console.history().active()) {
        // Trouble with the history becomes a warning and leaves `code` as it is. The line's
        // database is tried only after the local line was written, since sendToLine() sits in the
        // else branch.
        const std::optional<std::string> error =
            console.history().finish(static_cast<int>(code), failure ? failure->what() : std::string());
        if (error) console.warn("the job's history line was not written: " + *error);
        else if (const std::optional<std::string> late = console.history().sendToLine(doc)) console.warn(*late);
    }
    if (failure && failure->code() == ExitCode::NoDevice) {
        // The loader's own words, for --verbose: the file it tried and what stopped it.
        const std::string reason = HubLibraryLoadError();
        if (!reason.empty()) console.libraryLine("loader", reason);
    }
    if (failure) {
        console.error(failure->what());
        // `doc` refers to the console's own document, so the error, step and bank join whatever
        // the command had recorded before it failed.
        doc["error"] = failure->what();
        if (!failure->step().empty()) doc["step"] = failure->step();
        if (failure->bank()) doc["bank"] = *failure->bank();
    }
    console.progress().finish();
    // A failed Records command skips this branch and prints the full document below, so a reader
    // gets an array on success and an object with "error" on failure.
    if (console.options().json && !failure && shape == JsonShape::Records) {
        // The records alone: one array, oldest first.
        std::printf("%s\n", doc["records"].dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
        return 0;
    }
    nlohmann::json out = {{"schema", command == "devices" ? kDevicesSchema : kReportSchema},
                          {"command", command},
                          {"ok", code == ExitCode::Done},
                          {"exit_code", static_cast<int>(code)}};
    // Merged after the common fields, so a key of the same name set by the command replaces the
    // one above.
    out.update(doc);
    // --events gets this closing line even without --json, and with both given the compact line is
    // printed instead of the indented document.
    if (console.options().events || (console.options().json && shape == JsonShape::Lines)) {
        // A stream of JSON lines ends with its own line.
        out["event"] = "report";
        console.event(out);
    } else if (console.options().json) {
        std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    }
    return static_cast<int>(code);
}

/// The tool's commands, in the order of its help.
std::vector<Command> commandTable() {
    // The order counts beyond the help: addCommands() returns its parts in the same order, and
    // run() pairs the two by index.
    return {devicesCommand(),       flashCommand(),         verifyCommand(),       crcCommand(),
            eraseCommand(),         resetCommand(),         pdUpdateCommand(),     pdVersionCommand(),
            packageCreateCommand(), packageKeygenCommand(), packageSignCommand(),  packageCheckCommand(),
            installCommand(),       historyCommand(),       stationCommand()};
}

// Each row holds a group's word, its help text and the message for a group given without a
// command. The first word of every two-word command needs a row here, because addCommands() uses
// the group it looks up without a further test.
const CommandGroup kGroups[] = {
    {"pd", "The firmware of the hub's PD device", "pd needs 'update FILE' or 'version'; see 'tolvar pd --help'"},
    {"package", "Make, sign and check firmware packages",
     "package needs a command: create, keygen, sign or check; see 'tolvar package --help'"},
};

/// The foot of every command's help.
constexpr const char* kGlobalFooter =
    "Global options, before or after the command: -v/--verbose, --json, --events, -q/--quiet, --log FILE, "
    "--history-db URL, --station-name NAME, --wait-lock SECONDS and --hub-library PATH ('tolvar --help' says what "
    "they do).";

/// The options of the tool itself, which hold for every command.
void addGlobalOptions(CLI::App& app, GlobalOptions& global, std::string& waitLock) {
    // Lets an option the subcommand does not know pass up to the tool, so "tolvar flash --json"
    // works like "tolvar --json flash". Subcommands inherit this setting when they are created, so
    // it must be set before addCommands() runs.
    app.fallthrough();
    app.set_version_flag("--version", std::string("tolvar ") + TOLVAR_VERSION_TEXT);
    app.add_flag("-v,--verbose", global.verbose, "Show the hub library's trace and console lines (on stderr)");
    app.add_flag("--json", global.json,
                 "Print one JSON document on stdout, also on failure (history: its records as one array; station: "
                 "one JSON object per line for each event, the document last)");
    app.add_flag("--events", global.events,
                 "Print one JSON object per line on stdout for each event of the job (phase, bank, bytes done, "
                 "warnings), then the job's document as the last line, with \"event\": \"report\"");
    app.add_flag("-q,--quiet", global.quiet, "No progress and no account of the work; answers and errors only");
    app.add_option("--log", global.historyLog,
                   "The history file: the one flash, erase, reset, pd update, install and the station's jobs "
                   "record their jobs in, and history lists (default: history.jsonl in the user's state folder)")
        ->type_name("FILE");
    // CLI11 reads the environment variable only when the option is absent from the command line,
    // so a typed URL wins.
    app.add_option("--history-db", global.historyDb,
                   "Send the history on to the production line's PostgreSQL database at this URL "
                   "(postgresql://USER@HOST/DATABASE, or key=value settings such as service=NAME; keep a password "
                   "in ~/.pgpass, not here); 'history' then lists the line's records")
        ->envname("TOLVAR_HISTORY_DB")
        ->type_name("URL");
    app.add_option("--station-name", global.stationName,
                   "The station's name recorded with each job (for 'station': default this computer's name)")
        ->type_name("NAME");
    // Kept as text here so that globalProblem() can check it with parseNumber() and give its own
    // message; an empty string means the option was not given.
    app.add_option("--wait-lock", waitLock,
                   "When another job holds the hub, wait up to this many seconds for it (default: give up at "
                   "once, exit 5)")
        ->type_name("SECONDS");
    // The callback runs only when the option is given, so hubLibrary stays without a value
    // otherwise, which is how runCommand() knows to leave the library path alone.
    app.add_option_function<std::string>(
           "--hub-library", [&global](const std::string& path) { global.hubLibrary = path; },
           "Load the hub library from this file instead of RhHubAPI.dll beside libtolvar")
        ->type_name("PATH");
}

/// Puts every command of `table` on the command line, under its group where it has one; returns
/// each command's part of the command line, in the order of the table.
std::vector<CLI::App*> addCommands(CLI::App& app, const std::vector<Command>& table) {
    std::vector<CLI::App*> parts;
    for (const Command& command : table) {
        CLI::App* parent = &app;
        std::string word = command.name;
        if (const size_t space = word.find(' '); space != std::string::npos) {
            // "pd update" splits at its first space into the group "pd" and the word "update"; a
            // name without a space goes straight under the tool.
            const std::string group = word.substr(0, space);
            word = word.substr(space + 1);
            parent = nullptr;
            // The empty filter asks CLI11 for all defined subcommands; the overload without
            // arguments would list those parsed so far, and nothing has been parsed yet.
            for (CLI::App* sub : app.get_subcommands({})) {
                if (sub->get_name() == group) parent = sub;
            }
            // The first command of a group creates it and later ones find it above, so "pd
            // version" lands beside "pd update" in one group.
            if (!parent) {
                for (const CommandGroup& g : kGroups) {
                    if (g.name == group) parent = app.add_subcommand(g.name, g.about);
                }
                parent->footer(kGlobalFooter);
            }
        }
        CLI::App* part = parent->add_subcommand(word, command.about);
        command.options(*part);
        part->footer(command.footer.empty() ? kGlobalFooter : command.footer + "\n" + kGlobalFooter);
        parts.push_back(part);
    }
    return parts;
}

/// The names of the commands and groups of the tool's first word, for the line that asks for one.
std::string firstWords(const std::vector<Command>& table) {
    std::vector<std::string> words;
    for (const Command& command : table) {
        // Without a space find() gives npos, and substr then keeps the whole name. The linear
        // search drops repeated group words while keeping the order of the table, which a sorted
        // set would lose.
        const std::string word = command.name.substr(0, command.name.find(' '));
        if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
    }
    std::string text;
    // Three words a, b and c become "a, b or c", two become "a or b", and a single word stands
    // alone because the test for the first index comes first.
    for (size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return text;
}

/// What the global options need checked before a command runs, whatever the command: the wait
/// for a busy hub, the line's database (whose URL is never repeated, since it may hold a
/// password) and the station's name. None when all is well.
std::optional<Failure> globalProblem(GlobalOptions& global, const std::string& waitLock, const Command* command) {
    if (!waitLock.empty()) {
        const auto seconds = parseNumber(waitLock);
        // The limit is 604800 seconds: that value passes and 604801 is refused. It lies far below
        // 2^32, so the cast below cuts off no high bits.
        if (!seconds || *seconds > 7 * 24 * 3600) {
            return badInput("--wait-lock '" + waitLock + "' is not a number of seconds up to a week");
        }
        global.waitLockSeconds = static_cast<uint32_t>(*seconds);
    }
    // Checked only for commands that use the history, so a bad URL left in the environment does
    // not stop the others.
    if (command && command->usesHistory && !global.historyDb.empty()) {
        try {
            package::db::check(global.historyDb);
        } catch (const package::Error& e) {
            return badInput(std::string("--history-db (or TOLVAR_HISTORY_DB): ") + e.what() +
                            (package::db::available() ? "" : "; leave it out to keep the history in the local file"));
        }
    }
    // Without a command this problem is passed over, so that run() can answer with the request to
    // choose one.
    if (const std::optional<std::string> problem = stationNameProblem(global.stationName); problem && command) {
        return badInput("--station-name: " + *problem);
    }
    return std::nullopt;
}

/// Runs the command, with the hub library of --hub-library when given; ends as finish() says.
int runCommand(Console& console, const Command& command) {
    try {
        // The path is set before the command runs. A refusal thrown here is caught below like a
        // failure of the command itself, so it too ends in finish().
        if (const std::optional<std::string>& library = console.options().hubLibrary) {
            // The user named this file: exactly it is loaded, never searched for.
            if (!SetHubLibraryPath(hubLibraryPath(*library))) {
                throw badInput("the hub library '" + *library + "' is not a full path; give it from the root");
            }
        }
        // Returning without an exception is what counts as success; a command has no other way to
        // signal failure here.
        command.run(console);
    } catch (const Failure& failure) {
        return finish(console, command.name, command.json, failure.code(), &failure);
    } catch (const job::JobError& error) {
        const Failure failure(error);
        // The Failure built from the JobError supplies both the message and the exit code.
        return finish(console, command.name, command.json, failure.code(), &failure);
    } catch (const std::bad_alloc&) {
        // std::bad_alloc derives from std::exception, so this handler must stand before the
        // general one, which would report the device as faulty.
        const Failure failure(ExitCode::BadInput, "not enough memory for the image; use a smaller image");
        return finish(console, command.name, command.json, failure.code(), &failure);
    } catch (const std::exception& e) {
        const Failure failure(ExitCode::DeviceFault, std::string("unexpected error: ") + e.what());
        return finish(console, command.name, command.json, failure.code(), &failure);
    }
    return finish(console, command.name, command.json, ExitCode::Done, nullptr);
}

/// A command line that does not parse: the words of the command it reached, and the error.
int refuseParse(const GlobalOptions& global, CLI::App& app, const CLI::ParseError& error) {
    Console console(global);
    std::string command;
    std::string help = "tolvar";
    CLI::App* parsed = &app;
    // Without arguments get_subcommands() lists the subcommands that were parsed, so this walks
    // down the words reached. A bad option after "tolvar pd update" gives the command "pd update"
    // and points to "tolvar pd update --help".
    while (!parsed->get_subcommands().empty()) {
        parsed = parsed->get_subcommands().front();
        help += " " + parsed->get_name();
        command += (command.empty() ? "" : " ") + parsed->get_name();
    }
    std::string what = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
        // In the order they were typed (CLI11's own message lists them backwards).
        const std::vector<std::string> extras = app.remaining(true);
        std::string list;
        for (const std::string& extra : extras) list += (list.empty() ? "" : " ") + extra;
        if (!extras.empty()) {
            what = std::string("The following argument") + (extras.size() == 1 ? " was" : "s were") +
                   " not expected: " + list;
        }
    }
    const Failure failure = badInput(what + "; see '" + help + " --help'");
    return finish(console, command, JsonShape::Document, ExitCode::BadInput, &failure);
}

}  // namespace

int run(int argc, char** argv) {
    GlobalOptions global;
    // Set before parsing, so refuseParse() and the version answer see it even when the parser
    // stops early.
    global.json = wantsJson(argc, argv);
    CLI::App app("Flash and verify the firmware of a chip behind a USB hub, and update the hub's PD device.\n"
                 "Exit codes: 0 done and proven, 1 the device failed a step, 2 bad usage or input, 3 no device,\n"
                 "4 interrupted, 5 busy (another job holds the hub).",
                 "tolvar");
    std::string waitLock;
    addGlobalOptions(app, global, waitLock);
    // Must outlive the parse and the run: `chosen` points into this vector.
    const std::vector<Command> table = commandTable();
    const std::vector<CLI::App*> parts = addCommands(app, table);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion&) {
        if (global.json) std::printf("{\"version\": \"%s\"}\n", TOLVAR_VERSION_TEXT);
        else std::printf("tolvar %s\n", TOLVAR_VERSION_TEXT);
        return 0;
    } catch (const CLI::ParseError& e) {
        return refuseParse(global, app, e);
    }

    const Command* chosen = nullptr;
    for (size_t i = 0; i < table.size(); ++i) {
        // A CLI::App converts to true when it was parsed. Groups are not among the parts, so
        // "tolvar pd" alone leaves `chosen` null.
        if (*parts[i]) chosen = &table[i];
    }
    const std::vector<CLI::App*> first = app.get_subcommands();
    // The name for the report is the full command, else the group typed alone, else empty.
    const std::string name = chosen ? chosen->name : first.empty() ? "" : first.front()->get_name();
    // Comes before the Console for the command is built, because it also stores the parsed
    // --wait-lock seconds in `global`.
    if (const std::optional<Failure> problem = globalProblem(global, waitLock, chosen)) {
        Console console(global);
        return finish(console, name, JsonShape::Document, ExitCode::BadInput, &*problem);
    }
    Console console(global);
    if (!chosen) {
        std::string needs = "choose a command: " + firstWords(table) + "; see 'tolvar --help'";
        for (const CommandGroup& group : kGroups) {
            // For "tolvar pd" the general request is replaced by the group's own, which names
            // update and version; an empty name matches no group and keeps the general one.
            if (group.name == name) needs = group.needs;
        }
        const Failure failure = badInput(needs);
        return finish(console, name, JsonShape::Document, ExitCode::BadInput, &failure);
    }
    return runCommand(console, *chosen);
}

}  // namespace Tolvar::cli
