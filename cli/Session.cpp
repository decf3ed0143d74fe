#include "cli/Session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cli/Commands.h"
#include "cli/Failure.h"
#include "cli/Numbers.h"

namespace Tolvar::cli {

namespace {

// SearchDevice writes into caller arrays at each hub's list position, so they are sized for
// more hubs than a bench or a line will ever have.
constexpr size_t kMaxHubs = 256;

// The conductor's WaitTime, which the other variants sleep before their first look at bit 7.
constexpr auto kRtk2IspSettle = std::chrono::milliseconds(50);

bool field(const std::string& line, std::string_view label, std::string& value) {
    if (line.compare(0, label.size(), label) != 0) return false;
    value = line.substr(label.size());
    return true;
}

template <typename T>
T number(const std::string& text) {
    return static_cast<T>(std::strtoll(text.c_str(), nullptr, 10));
}

}  // namespace

std::vector<HubRecord> parseHubReport(const std::vector<std::string>& lines) {
    std::vector<HubRecord> hubs;
    std::string value;
    for (const std::string& line : lines) {
        if (field(line, "Index:", value)) {
            hubs.emplace_back();
            hubs.back().index = number<uint32_t>(value);
            continue;
        }
        if (hubs.empty()) continue;
        HubRecord& hub = hubs.back();
        if (field(line, "hwID:", value)) hub.hwId = value;
        else if (field(line, "Path:", value)) hub.path = value;
        else if (field(line, "Level:", value)) hub.level = number<int32_t>(value);
        else if (field(line, "dwInst:", value)) hub.instance = number<uint32_t>(value);
        else if (field(line, "DevType:", value)) hub.type = number<int32_t>(value);
    }
    return hubs;
}

Session::Session(Console& console) : console_(console) {
    SetDebugTraceSink([this](std::string_view line) { console_.libraryLine("trace", line); });
    SetConsoleSink([this](std::string_view line) {
        {
            std::lock_guard lock(consoleMutex_);
            consoleLines_.emplace_back(line);
        }
        console_.libraryLine("hub", line);
    });
}

Session::~Session() {
    conductor_.Release();
    SetDebugTraceSink({});
    SetConsoleSink({});
}

std::vector<HubRecord> Session::listHubs() {
    bindHubLibrary();
    std::vector<std::wstring> ids(kMaxHubs);
    std::vector<uint32_t> instances(kMaxHubs);
    int32_t count = 0;
    {
        std::lock_guard lock(consoleMutex_);
        consoleLines_.clear();
    }
    if (!conductor_.SearchDevice(ids, instances, count)) {
        throw Failure(ExitCode::NoDevice,
                      "no hub found: check that the hub is plugged in and powered, then run "
                      "'tolvar devices'");
    }
    std::lock_guard lock(consoleMutex_);
    return parseHubReport(consoleLines_);
}

void Session::bindHubLibrary() {
    const std::optional<std::string>& named = console_.options().hubLibrary;
    if (named) {
        const std::wstring path = hubLibraryPath(*named);
        if (!SetHubLibraryPath(path)) {
            throw badInput("the hub library '" + *named + "' is not a full path; give it from the root");
        }
    }
    if (conductor_.LoadRTKLib(console_.options().verbose)) return;
    // The loader's own words, for --verbose: the file it tried and what stopped it.
    const std::string reason = HubLibraryLoadError();
    if (!reason.empty()) console_.libraryLine("loader", reason);
    if (named) {
        throw Failure(ExitCode::NoDevice, "cannot load the hub library '" + *named +
                                              "' named with --hub-library (--verbose shows why it failed)");
    }
    throw Failure(ExitCode::NoDevice,
                  "cannot load the hub library RhHubAPI.dll: put it beside libtolvar.so, or name "
                  "it with --hub-library (--verbose shows why it failed)");
}

HubRecord Session::select(std::optional<uint32_t> device) {
    const std::vector<HubRecord> hubs = listHubs();
    std::vector<HubRecord> selectable;
    std::copy_if(hubs.begin(), hubs.end(), std::back_inserter(selectable),
                 [](const HubRecord& hub) { return hub.selectable(); });
    if (selectable.empty()) {
        throw Failure(ExitCode::NoDevice,
                      "the hub library lists " + std::to_string(hubs.size()) +
                          " hub(s), but none of the type the chip is reached through (2); "
                          "'tolvar devices' lists them");
    }
    if (device) {
        auto it = std::find_if(selectable.begin(), selectable.end(),
                               [&](const HubRecord& hub) { return hub.instance == *device; });
        if (it == selectable.end()) {
            throw Failure(ExitCode::NoDevice, "no selectable hub has instance " +
                                                  std::to_string(*device) +
                                                  "; 'tolvar devices' lists the hubs");
        }
        hub_ = *it;
    } else {
        // The conductor selects the last selectable hub in list order.
        hub_ = selectable.back();
        if (selectable.size() > 1) {
            console_.say(std::to_string(selectable.size()) + " selectable hubs; using instance " +
                         std::to_string(hub_.instance) + " (choose one with --device)");
        }
    }
    conductor_.SetDeviceId(hub_.instance);
    return hub_;
}

void Session::open(const HubRecord& hub, int32_t speed) {
    hub_ = hub;
    speed_ = speed;
    conductor_.SetI2CSpeedType(speed);
    switch (conductor_.OpenDevice(hub.instance)) {
        case 0:
            return;
        case 1:
            throw Failure(ExitCode::DeviceFault,
                          "hub " + std::to_string(hub.instance) + " opened, but its I2C master " +
                              "did not take the chip's address 0x94 at speed " +
                              std::to_string(speed) + ": check the chip's power, or try a lower --speed",
                          "open");
        default:
            throw Failure(ExitCode::NoDevice, "hub " + std::to_string(hub.instance) +
                                                  " does not open: check that no other program "
                                                  "holds it, then plug it in again",
                          "open");
    }
}

void Session::enterIsp(const ChipSettings& settings) {
    conductor_.SetControlMethod(settings.variant);
    conductor_.SetIs4ByteFlash(settings.fourByte);
    if (!conductor_.EnterISP()) {
        throw Failure(ExitCode::DeviceFault,
                      "the chip did not enter ISP mode as variant " + std::to_string(settings.variant) +
                          ": check --variant and that the chip is powered",
                      "enter-isp");
    }
    if (settings.variant == 2) {
        // RTK2 asks for ISP mode and returns without looking whether the chip got there. Until
        // it has, a read-modify-write of 0x6F (the next CRC) reads bit 7 clear and writes it
        // back so, which leaves ISP mode again; so give the chip the time the other variants
        // wait before they first look.
        std::this_thread::sleep_for(kRtk2IspSettle);
    }
    conductor_.SetDefaultValue();
}

void Session::unprotect(int32_t pinShare, int32_t gpoValue) {
    conductor_.HWWriteProtectionDisable(pinShare, gpoValue);
    if (!conductor_.SWWriteProtection(false)) {
        throw Failure(ExitCode::DeviceFault,
                      "the flash did not finish the status-register write that lifts its write "
                      "protection: check --variant",
                      "unprotect");
    }
}

bool Session::hubStillThere() {
    conductor_.SetI2CSpeedType(speed_);
    return conductor_.OpenDevice(hub_.instance) != 2;
}

}  // namespace Tolvar::cli
