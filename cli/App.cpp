#include "cli/App.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <CLI/CLI.hpp>

#include "capi/tolvar_version.h"
#include "cli/Commands.h"
#include "conductor/HubLibraryFile.h"
#include "cli/Console.h"
#include "cli/Documents.h"
#include "cli/Failure.h"
#include "cli/Numbers.h"
#include "cli/PackageCommands.h"
#include "cli/StationCommand.h"
#include "package/Database.h"
#include "package/Error.h"

namespace Tolvar::cli {

namespace {

void addChipOptions(CLI::App* command, ChipOptions& chip) {
    command->add_option("--variant", chip.variant, "Chip variant of the board: 1, 2, 3 or 4")->type_name("N");
    command->add_flag("--4byte", chip.fourByte, "The flash takes 4-byte addresses (parts over 16 MiB)");
    command->add_option("--speed", chip.speed, "I2C speed code, 0 to 255; above 0 also raises the hub's clock")
        ->type_name("N");
    command->add_option("--device", chip.device, "Hub instance to use ('tolvar devices'); default: the one the hub library selects")
        ->type_name("INST");
    command->add_option("--flash-size", chip.flashSize,
                        "Size of the flash part, such as 1M; default: all that the addresses reach")
        ->type_name("SIZE");
}

void addImageOptions(CLI::App* command, ImageOptions& image) {
    addChipOptions(command, image.chip);
    command->add_option("IMAGE", image.image, "Image file: raw binary, Intel HEX, Motorola S-record or ELF")
        ->required()
        ->type_name("");
    command->add_option("--format", image.format,
                        "How to read IMAGE: auto (the default: by its content), raw (its bytes as they are), ihex, "
                        "srec or elf (data at the addresses the file gives)")
        ->type_name("FORMAT");
    command->add_option("--offset", image.offset,
                        "Flash address of a raw image's first byte; for the other formats, how far their addresses "
                        "move. On a 64 KiB bank boundary")
        ->type_name("ADDR");
}

void addProtectionOptions(CLI::App* command, std::string& pinShare, std::string& gpoValue) {
    command->add_option("--pin-share", pinShare, "Variants 2 and 4: indirect register number of the pin-share register")
        ->type_name("REG");
    command->add_option("--gpo-value", gpoValue, "Variants 2 and 4: indirect register number of the GPO value register")
        ->type_name("REG");
}

/// What is wrong with a station's name, which the history, the line's database and the metrics
/// carry; none for a name that is fine, or none given.
std::optional<std::string> stationNameProblem(const std::string& name) {
    if (name.size() > 64) return "a station's name has at most 64 characters";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return "a station's name holds no control characters";
    }
    return std::nullopt;
}

bool wantsJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

int finish(Console& console, const std::string& command, ExitCode code, const Failure* failure) {
    nlohmann::json& doc = console.doc();
    if (console.history().active()) {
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
        doc["error"] = failure->what();
        if (!failure->step().empty()) doc["step"] = failure->step();
        if (failure->bank()) doc["bank"] = *failure->bank();
    }
    console.progress().finish();
    if (console.options().json && !failure && command == "history") {
        // The records alone: one array, oldest first.
        std::printf("%s\n", doc["records"].dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
        return 0;
    }
    nlohmann::json out = {{"schema", command == "devices" ? kDevicesSchema : kReportSchema},
                          {"command", command},
                          {"ok", code == ExitCode::Done},
                          {"exit_code", static_cast<int>(code)}};
    out.update(doc);
    if (console.options().events || (console.options().json && command == "station")) {
        // A stream of JSON lines ends with its own line.
        out["event"] = "report";
        console.event(out);
    } else if (console.options().json) {
        std::printf("%s\n", out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(stdout);
    }
    return static_cast<int>(code);
}

}  // namespace

int run(int argc, char** argv) {
    GlobalOptions global;
    global.json = wantsJson(argc, argv);

    CLI::App app("Flash and verify the firmware of a chip behind a USB hub, and update the hub's PD device.\n"
                 "Exit codes: 0 done and proven, 1 the device failed a step, 2 bad usage or input, 3 no device,\n"
                 "4 interrupted, 5 busy (another job holds the hub).",
                 "tolvar");
    app.fallthrough();
    app.set_version_flag("--version", std::string("tolvar ") + TOLVAR_VERSION_TEXT);
    app.add_flag("-v,--verbose", global.verbose, "Show the hub library's trace and console lines (on stderr)");
    app.add_flag("--json", global.json, "Print one JSON document on stdout, also on failure");
    app.add_flag("--events", global.events,
                 "Print one JSON object per line on stdout for each event of the job (phase, bank, bytes done, "
                 "warnings), then the job's document as the last line, with \"event\": \"report\"");
    app.add_flag("-q,--quiet", global.quiet, "No progress and no account of the work; answers and errors only");
    app.add_option("--log", global.historyLog,
                   "The history file: the one flash, erase, reset, pd update, install and the station's jobs "
                   "record their jobs in, and history lists (default: history.jsonl in the user's state folder)")
        ->type_name("FILE");
    app.add_option("--history-db", global.historyDb,
                   "Send the history on to the production line's PostgreSQL database at this URL "
                   "(postgresql://USER@HOST/DATABASE, or key=value settings such as service=NAME; keep a password "
                   "in ~/.pgpass, not here); 'history' then lists the line's records")
        ->envname("TOLVAR_HISTORY_DB")
        ->type_name("URL");
    app.add_option("--station-name", global.stationName,
                   "The station's name recorded with each job (for 'station': default this computer's name)")
        ->type_name("NAME");
    std::string waitLock;
    app.add_option("--wait-lock", waitLock,
                   "When another job holds the hub, wait up to this many seconds for it (default: give up at "
                   "once, exit 5)")
        ->type_name("SECONDS");
    app.add_option_function<std::string>(
           "--hub-library", [&](const std::string& path) { global.hubLibrary = path; },
           "Load the hub library from this file instead of RhHubAPI.dll beside libtolvar")
        ->type_name("PATH");

    app.add_subcommand("devices", "List the hubs the hub library sees");

    ImageOptions flash;
    CLI::App* flashCommand = app.add_subcommand("flash", "Write an image bank by bank, proving each bank by CRC");
    addImageOptions(flashCommand, flash);
    addProtectionOptions(flashCommand, flash.pinShare, flash.gpoValue);
    flashCommand->add_option("--mode-mark", flash.modeMark, "After the image: write the mode mark 0xAA 0x55 here")
        ->type_name("ADDR");
    flashCommand->add_flag("--protect", flash.protect, "After the image: turn the software write protection back on");
    flashCommand->add_flag("--dry-run", flash.dryRun, "Print the plan and touch nothing");
    flashCommand->add_flag("--thorough", flash.thorough,
                           "After the last write, prove every bank also over 257 ranges that split its pages "
                           "(from the middle of each page to the middle of the next): sees errors the CRC of a "
                           "whole bank cannot, costs about 257 short CRC reads a bank; done anyway once the job "
                           "needs a second attempt");
    flashCommand->add_flag("--skip-matching", flash.skipMatching,
                           "Leave alone a bank that already holds its part of the image (its CRC and the ranges that "
                           "split its pages): a rerun after an interrupted job redoes only what is left");
    flashCommand->add_option("--retries", flash.retries,
                             "Attempts at a bank that does not prove before the job gives up (default 8)")
        ->type_name("N");

    ImageOptions verify;
    CLI::App* verifyCommand = app.add_subcommand("verify", "Prove by CRC that the flash holds an image");
    addImageOptions(verifyCommand, verify);
    verifyCommand->add_option("--mode-mark", verify.modeMark, "Also prove the mode mark 0xAA 0x55 here")
        ->type_name("ADDR");
    verifyCommand->add_flag("--thorough", verify.thorough,
                            "Prove every bank also over 257 ranges that split its pages (about 257 short CRC reads a "
                            "bank)");

    CrcOptions crc;
    CLI::App* crcCommand = app.add_subcommand("crc", "Print the chip's CRC-8 of an inclusive flash range");
    addChipOptions(crcCommand, crc.chip);
    crcCommand->add_option("START", crc.start, "First address")->required()->type_name("");
    crcCommand->add_option("END", crc.end, "Last address (inclusive)")->required()->type_name("");
    crcCommand->add_option("--expect", crc.expect, "Fail (exit 1) unless the CRC is this")->type_name("CRC");

    EraseOptions erase;
    CLI::App* eraseCommand = app.add_subcommand("erase", "Erase 64 KiB banks, each proven blank by its CRC");
    addChipOptions(eraseCommand, erase.chip);
    addProtectionOptions(eraseCommand, erase.pinShare, erase.gpoValue);
    eraseCommand->add_option("BANK", erase.banks, "Bank numbers (bank N starts at N x 0x10000)")->required()->type_name("");

    ResetOptions reset;
    CLI::App* resetCommand = app.add_subcommand("reset", "Reset the chip");
    addChipOptions(resetCommand, reset.chip);
    resetCommand->add_flag("--all", reset.all, "Re-open the hub and enter ISP mode before the reset (needs --variant)");

    CLI::App* pdCommand = app.add_subcommand("pd", "The firmware of the hub's PD device");
    PdOptions pdUpdate;
    CLI::App* updateCommand = pdCommand->add_subcommand("update", "Update the PD firmware from a file");
    updateCommand->add_option("FILE", pdUpdate.file, "PD firmware file")->required()->type_name("");
    updateCommand->add_option("--gpio", pdUpdate.gpio, "GPIO held low during the update")->type_name("N");
    updateCommand->add_option("--device", pdUpdate.device, "Hub instance to use")->type_name("INST");
    updateCommand->add_flag("--allow-older", pdUpdate.allowOlder, "Install a file older than the device runs");
    updateCommand->add_flag("--allow-reinstall", pdUpdate.allowReinstall, "Flash the version the device runs again");
    PdOptions pdVersion;
    CLI::App* versionCommand = pdCommand->add_subcommand("version", "Print the PD firmware version");
    versionCommand->add_option("--file", pdVersion.file, "The version recorded in this firmware file instead")
        ->type_name("FILE");
    versionCommand->add_option("--device", pdVersion.device, "Hub instance to use")->type_name("INST");

    const PackageCommands packages(app);

    StationOptions station;
    CLI::App* stationCommand =
        app.add_subcommand("station", "Production bench: install the package on every board it is for as the line "
                                      "plugs them in, several at a time");
    stationCommand->add_option("PACKAGE", station.package, "The package folder")->required()->type_name("");
    stationCommand->add_option("--slots", station.slots, "Jobs at a time (default 8); the rest wait in arrival order")
        ->type_name("N");
    stationCommand->add_option("--match", station.match,
                               "Take only hubs whose identifier or path matches this pattern (* and ?); may be "
                               "given more than once")
        ->type_name("PATTERN")
        ->allow_extra_args(false)
        ->take_all();
    stationCommand->add_option("--count", station.count, "Stop after this many boards")->type_name("N");
    stationCommand->add_option("--idle-exit", station.idleExit,
                               "Stop after this many seconds with no board present and no job running")
        ->type_name("SECONDS");
    stationCommand->add_option("--poll-ms", station.pollMs, "How often the hub list is read (default 500)")
        ->type_name("MS");
    stationCommand->add_option("--report", station.report, "Write a JSON summary of the run to this file at the end")
        ->type_name("FILE");
    stationCommand->add_option("--trust", station.trust, "Trust this public key file; may be given more than once")
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->take_all();
    stationCommand->add_flag("--allow-unsigned", station.allowUnsigned, "Take a package that carries no signature");
    stationCommand->add_flag("--allow-older", station.allowOlder, "As for install");
    stationCommand->add_option("--web", station.web,
                               "Serve a live dashboard at [ADDR:]PORT while the station runs (default address "
                               "127.0.0.1)")
        ->type_name("[ADDR:]PORT");
    stationCommand->add_flag("--web-allow-remote", station.webAllowRemote,
                             "Allow --web an address other than a loopback one, reachable from other machines");
    stationCommand->add_flag("--allow-reinstall", station.allowReinstall, "As for install");
    stationCommand->add_option("--metrics", station.metrics,
                               "Serve the station's metrics for Prometheus at http://[ADDR:]PORT/metrics (default "
                               "address 127.0.0.1); the dashboard of --web serves them too")
        ->type_name("[ADDR:]PORT");
    stationCommand->add_flag("--metrics-allow-remote", station.metricsAllowRemote,
                             "Allow --metrics an address other than a loopback one, reachable from other machines");

    for (CLI::App* sub : {flashCommand, verifyCommand, crcCommand, eraseCommand, resetCommand, updateCommand,
                          versionCommand}) {
        sub->footer("Global options --verbose, --json, --quiet, --wait-lock and --hub-library go before or after "
                    "the command.");
    }

    std::string command;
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
        Console console(global);
        std::string help = "tolvar";
        for (CLI::App* parsed = &app; !parsed->get_subcommands().empty();) {
            parsed = parsed->get_subcommands().front();
            help += " " + parsed->get_name();
            command += (command.empty() ? "" : " ") + parsed->get_name();
        }
        const Failure failure = badInput(std::string(e.what()) + "; see '" + help + " --help'");
        return finish(console, command, ExitCode::BadInput, &failure);
    }

    if (!waitLock.empty()) {
        const auto seconds = parseNumber(waitLock);
        if (!seconds || *seconds > 7 * 24 * 3600) {
            Console console(global);
            const Failure failure = badInput("--wait-lock '" + waitLock + "' is not a number of seconds up to a week");
            return finish(console, "", ExitCode::BadInput, &failure);
        }
        global.waitLockSeconds = static_cast<uint32_t>(*seconds);
    }
    std::vector<CLI::App*> chosen = app.get_subcommands();
    if (!chosen.empty()) {
        // The line's database is checked before anything is touched; its URL is never repeated,
        // since it may hold a password.
        const std::string name = *updateCommand ? "pd update" : chosen.front()->get_name();
        const bool records = name == "flash" || name == "erase" || name == "reset" || name == "pd update" ||
                             name == "install" || name == "station" || name == "history";
        std::optional<Failure> refused;
        if (records && !global.historyDb.empty()) {
            try {
                package::db::check(global.historyDb);
            } catch (const package::Error& e) {
                refused = badInput(std::string("--history-db (or TOLVAR_HISTORY_DB): ") + e.what() +
                                   (package::db::available() ? "" : "; leave it out to keep the history in the local file"));
            }
        }
        if (const std::optional<std::string> problem = stationNameProblem(global.stationName); problem && !refused) {
            refused = badInput("--station-name: " + *problem);
        }
        if (refused) {
            Console console(global);
            return finish(console, name, ExitCode::BadInput, &*refused);
        }
    }
    Console console(global);
    if (chosen.empty()) {
        const Failure failure = badInput("choose a command: devices, flash, verify, crc, erase, reset, pd, package or history; "
                                             "see 'tolvar --help'");
        return finish(console, "", ExitCode::BadInput, &failure);
    }
    command = chosen.front()->get_name();
    try {
        if (global.hubLibrary) {
            // The user named this file: exactly it is loaded, never searched for.
            if (!SetHubLibraryPath(hubLibraryPath(*global.hubLibrary))) {
                throw badInput("the hub library '" + *global.hubLibrary + "' is not a full path; give it from the root");
            }
        }
        if (command == "devices") runDevices(console);
        else if (command == "flash") runFlash(console, flash);
        else if (command == "verify") runVerify(console, verify);
        else if (command == "crc") runCrc(console, crc);
        else if (command == "erase") runErase(console, erase);
        else if (command == "reset") runReset(console, reset);
        else if (*updateCommand) command = "pd update", runPdUpdate(console, pdUpdate);
        else if (*versionCommand) command = "pd version", runPdVersion(console, pdVersion);
        else if (!packages.chosen().empty()) command = packages.chosen(), packages.run(console);
        else if (command == "station") runStation(console, station);
        else throw badInput("pd needs 'update FILE' or 'version'; see 'tolvar pd --help'");
    } catch (const Failure& failure) {
        return finish(console, command, failure.code(), &failure);
    } catch (const job::JobError& error) {
        const Failure failure(error);
        return finish(console, command, failure.code(), &failure);
    } catch (const std::bad_alloc&) {
        const Failure failure(ExitCode::BadInput, "not enough memory for the image; use a smaller image");
        return finish(console, command, failure.code(), &failure);
    } catch (const std::exception& e) {
        const Failure failure(ExitCode::DeviceFault, std::string("unexpected error: ") + e.what());
        return finish(console, command, failure.code(), &failure);
    }
    return finish(console, command, ExitCode::Done, nullptr);
}

}  // namespace Tolvar::cli
