// tolvar devices, crc, erase and reset.

#include <algorithm>
#include <set>

#include "cli/Commands.h"
#include "cli/Failure.h"
#include "cli/ImageJob.h"
#include "cli/Numbers.h"
#include "isp/Crc8.h"

namespace Tolvar::cli {

namespace {

struct ChipInput {
    ChipSettings chip;
    Geometry geometry;
    std::optional<uint32_t> device;
};

ChipInput chipInput(const ChipOptions& options, const std::string& command, bool needsVariant) {
    ChipInput input;
    bool flashSizeGiven = false;
    if (needsVariant || !options.variant.empty()) input.chip.variant = variantOption(options.variant, command);
    input.geometry = geometryOption(options, flashSizeGiven);
    input.chip.fourByte = input.geometry.fourByte;
    input.chip.speed = static_cast<int32_t>(numberOption("--speed", options.speed, 255));
    input.device = deviceOption(options.device);
    return input;
}

/// Binds, selects and opens the hub, and puts the chip into ISP mode.
HubRecord openChip(Console& console, Session& session, const ChipInput& input) {
    console.progress().start(0);
    console.progress().phase("Preparing");
    const HubRecord hub = session.select(input.device);
    console.doc()["hub"] = {{"instance", hub.instance}, {"hw_id", hub.hwId}};
    session.open(hub, input.chip.speed);
    session.enterIsp(input.chip);
    return hub;
}

}  // namespace

void runDevices(Console& console) {
    Session session(console);
    const std::vector<HubRecord> hubs = session.listHubs();
    // The conductor selects the last selectable hub in list order.
    const auto selected = std::find_if(hubs.rbegin(), hubs.rend(), [](const HubRecord& h) { return h.selectable(); });
    nlohmann::json list = nlohmann::json::array();
    console.answer("index  instance  type  level  selected  identifier / path");
    for (const HubRecord& hub : hubs) {
        const bool isSelected = selected != hubs.rend() && &*selected == &hub;
        list.push_back({{"index", hub.index}, {"hw_id", hub.hwId}, {"path", hub.path}, {"level", hub.level},
                        {"instance", hub.instance}, {"type", hub.type}, {"selectable", hub.selectable()},
                        {"selected", isSelected}});
        char row[64];
        std::snprintf(row, sizeof row, "%5u  %8u  %4d  %5d  %-8s  ", hub.index, hub.instance, hub.type, hub.level,
                      isSelected ? "yes" : hub.selectable() ? "-" : "(no)");
        console.answer(row + hub.hwId);
        if (!hub.path.empty()) console.answer(std::string(41, ' ') + hub.path);
    }
    console.doc()["hubs"] = list;
    if (selected == hubs.rend()) {
        throw Failure(ExitCode::NoDevice, "none of the " + std::to_string(hubs.size()) +
                                              " hub(s) is of the type the chip is reached through (2)");
    }
}

void runCrc(Console& console, const CrcOptions& options) {
    const ChipInput input = chipInput(options.chip, "crc", true);
    const uint64_t top = input.geometry.flashSize - 1;
    const uint64_t start = numberOption("START", options.start, top);
    const uint64_t end = numberOption("END", options.end, top);
    if (end < start) {
        throw badInput("END " + address(end) + " is below START " + address(start) +
                       "; the range is inclusive, START first");
    }
    std::optional<uint8_t> expect;
    if (!options.expect.empty()) {
        expect = static_cast<uint8_t>(numberOption("--expect", options.expect, 0xFF));
        if (*expect == 0) {
            throw badInput("--expect 0 proves nothing: the chip also answers 0 when its CRC times out");
        }
    }
    Session session(console);
    openChip(console, session, input);
    const uint8_t crc = chipCrc(session.conductor())(start, end);
    session.conductor().Reset();
    console.progress().finish();
    nlohmann::json& doc = console.doc();
    doc["first"] = start;
    doc["last"] = end;
    doc["crc"] = crc;
    std::string line = "CRC " + rangeText(start, end) + ": " + hex(crc, 2);
    if (crc == 0) line += " (also what the chip answers when its CRC times out)";
    console.answer(line);
    if (expect) {
        doc["expected"] = *expect;
        if (crc != *expect) {
            throw Failure(ExitCode::DeviceFault, "CRC " + rangeText(start, end) + " reads " + hex(crc, 2) +
                                                     ", expected " + hex(*expect, 2),
                          "crc");
        }
    }
}

void runErase(Console& console, const EraseOptions& options) {
    const ChipInput input = chipInput(options.chip, "erase", true);
    if (options.banks.empty()) throw badInput("erase needs the numbers of the banks to erase, such as 'erase 0 1'");
    std::set<uint32_t> banks;
    for (const std::string& text : options.banks) {
        banks.insert(static_cast<uint32_t>(numberOption("BANK", text, input.geometry.bankCount() - 1)));
    }
    const bool registers = input.chip.variant == 2 || input.chip.variant == 4;
    if (!registers && (!options.pinShare.empty() || !options.gpoValue.empty())) {
        throw badInput("--pin-share and --gpo-value apply to variants 2 and 4 only");
    }
    if (registers && (options.pinShare.empty() || options.gpoValue.empty())) {
        throw badInput("variant " + std::to_string(input.chip.variant) +
                       " needs --pin-share and --gpo-value: the indirect register numbers of the "
                       "board's pin-share and GPO value registers");
    }
    const auto pinShare = registers ? static_cast<int32_t>(numberOption("--pin-share", options.pinShare, 0xFFFF)) : 0;
    const auto gpoValue = registers ? static_cast<int32_t>(numberOption("--gpo-value", options.gpoValue, 0xFFFF)) : 0;

    Session session(console);
    openChip(console, session, input);
    session.unprotect(pinShare, gpoValue);
    Progress& progress = console.progress();
    progress.start(banks.size() * kBankSize);
    nlohmann::json erased = nlohmann::json::array();
    for (uint32_t bank : banks) {
        progress.phase("Erasing bank " + std::to_string(bank));
        // BankErase proves its work: true only when the bank's CRC reads 0xDE.
        const bool done = session.conductor().BankErase(static_cast<int32_t>(bank)) ||
                          session.conductor().BankErase(static_cast<int32_t>(bank));
        erased.push_back({{"bank", bank}, {"proven", done}});
        console.doc()["banks"] = erased;
        if (!done) {
            if (!session.hubStillThere()) {
                throw Failure(ExitCode::NoDevice, "the hub stopped answering while erasing bank " + std::to_string(bank) +
                                                      ": plug it in again and erase again",
                              "erase", bank);
            }
            throw Failure(ExitCode::DeviceFault,
                          "bank " + std::to_string(bank) + " did not erase, twice (its CRC did not read 0xDE): " +
                              "the flash is still write-protected or worn; check --variant" +
                              (registers ? ", --pin-share and --gpo-value" : ""),
                          "erase", bank);
        }
        console.say("bank " + std::to_string(bank) + " " + rangeText(bankFirst(bank), bankLast(bank)) +
                    "  erased, CRC 0xDE proven");
        progress.advance(kBankSize);
    }
    session.conductor().Reset();
    progress.finish();
    console.say("Done: " + std::to_string(banks.size()) + " bank(s) erased and proven blank; chip reset.");
}

void runReset(Console& console, const ResetOptions& options) {
    const ChipInput input = chipInput(options.chip, "reset --all", options.all);
    Session session(console);
    const HubRecord hub = session.select(input.device);
    console.doc()["hub"] = {{"instance", hub.instance}, {"hw_id", hub.hwId}};
    console.doc()["all"] = options.all;
    session.open(hub, input.chip.speed);
    if (options.all) {
        // ResetAll gives no answer; entering ISP mode first shows that its steps can succeed.
        session.enterIsp(input.chip);
        session.conductor().ResetAll();
        console.say("reset requested through hub " + std::to_string(hub.instance) +
                    " (hub re-opened, ISP mode entered, chip reset)");
        return;
    }
    session.conductor().Reset();
    console.say("reset requested through hub " + std::to_string(hub.instance));
}

}  // namespace Tolvar::cli
