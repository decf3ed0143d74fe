/*
 * Serves a scripted hub library inside the test process: the loader functions at the end hand out
 * the `fake*` functions by export name, and these answer from the one `FakeHubLibrary` held in
 * `current`. Each call becomes a text line in its event list, next to the sleeps, so the order
 * across both can be compared. Register accesses first pass the failure checks, and only one that
 * goes through touches the scripts, the bursts or the remembered register values. installFakeHub
 * must run before anything else here, because the functions dereference `current` unchecked.
 */
#include "tests/support/FakeHubLibrary.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "hublib/HubLibrary.h"
#include "platform/DynamicLibrary.h"
#include "platform/Sleep.h"

namespace Tolvar::testing {

namespace {

using namespace hublib;

std::unique_ptr<FakeHubLibrary> current;
std::mutex eventMutex;
char handleSpace[64];   // distinct non-null addresses for the fake handles
char libraryToken;

// The lock lets calls from several threads append to the one list. clearRecord takes the same
// mutex.
void record(std::string line) {
    std::lock_guard lock(eventMutex);
    current->events.push_back(std::move(line));
}

// Null and unknown handles both read "null". The fallback is static because the function returns a
// reference, which must outlive the call.
const std::string& nameOf(const void* handle) {
    static const std::string none = "null";
    auto it = current->handleNames.find(handle);
    return it == current->handleNames.end() ? none : it->second;
}

// The slot is the sum of both counters, taken before the increment, so a hub and a PD never share
// an address: with one hub open, the first PD gets slot 1 and the name "P1". After 64 opens the
// slots repeat, and a reused address takes the newer name.
void* newHandle(const char* prefix, int& counter) {
    void* handle = &handleSpace[(current->hubsOpened + current->pdsOpened) % sizeof handleSpace];
    ++counter;
    current->handleNames[handle] = prefix + std::to_string(counter);
    return handle;
}

/// Counts one register access against the unplug countdown; true once the hub is gone.
bool unplugsNow() {
    // A reference, so the countdown persists between accesses. With 2, two accesses go through (2,
    // 1, 0) and the third fails. Zero is never decremented, so the hub stays gone.
    int& left = current->accessesUntilUnplugged;
    if (left < 0) return false;
    if (left == 0) return true;
    --left;
    return false;
}

/// Takes one failure from the scripted failures of `key`; true when this access fails.
bool takeFailure(const std::string& key) {
    auto it = current->failNext.find(key);
    if (it == current->failNext.end() || it->second <= 0) return false;
    --it->second;
    return true;
}

/// The result of a register access that fails, or nullopt when it goes through. `line` is the
/// access's traffic line, `reg` its register part ("W 64").
std::optional<uint32_t> accessFailure(const std::string& line, const std::string& reg) {
    // The unplug check comes first: an unplugged hub uses up no scripted failure, while an access
    // that fails by script has already used one step of the countdown.
    if (unplugsNow()) return current->unpluggedCode;
    // The full line is tried before the register part, and the short circuit takes one failure at
    // most: with "W 64 05" and "W 64" both set to 1, a first write of 05 uses up the former, a
    // second one the latter.
    if (takeFailure(line) || takeFailure(reg)) return current->failureCode;
    return std::nullopt;
}

template <typename T>
T takeFront(std::deque<T>& results, T fallback) {
    // Unlike a register script, a used-up list doesn't repeat its last value: {false} for the hub
    // opens refuses the first and lets the later ones succeed.
    if (results.empty()) return fallback;
    T value = results.front();
    results.pop_front();
    return value;
}

extern "C" {
HubBool fakeInitLib() {
    record("InitLib");
    return current->initLibResult;
}
HubBool fakeUnInitLib() {
    record("UnInitLib");
    return current->unInitLibResult;
}
HubBool fakeConfigLog2(HubBool enable, int32_t reserved) {
    record("ConfigLog2 " + std::to_string(enable) + " " + std::to_string(reserved));
    return current->configLogResult;
}
HubBool fakeListAllHubDev(void** list, uint32_t* count) {
    record("ListAllHubDev");
    // A failed listing returns before either out parameter is written.
    if (!current->listResult) return 0;
    *list = current->listBytes.empty() ? nullptr : current->listBytes.data();
    *count = current->listCount;
    return 1;
}
void fakeFreeDevList(void* list) {
    // The array remains owned by `current`, so nothing is freed here. The line says "list" instead
    // of an address, which would differ between runs.
    record(std::string("FreeDevList ") + (list ? "list" : "null"));
}
HubHandle fakeOpenHub(uint32_t instance) {
    // The scripted result is taken even when the hub is unplugged. A refused open leaves the
    // counter alone, so the next success after "H1" is still "H2".
    if (!takeFront(current->openHubResults, true) || current->accessesUntilUnplugged == 0) {
        record("OpenHub " + std::to_string(instance) + " -> null");
        return nullptr;
    }
    void* handle = newHandle("H", current->hubsOpened);
    record("OpenHub " + std::to_string(instance) + " -> " + nameOf(handle));
    return handle;
}
void fakeCloseDev(void* handle) { record("CloseDev " + nameOf(handle)); }
uint32_t fakeChangeMCUClk(uint8_t mode) {
    record("ChangeMCUClk " + std::to_string(mode));
    return takeFront(current->changeClockResults, 0u);
}
uint32_t fakeI2CConfig(HubHandle hub, uint8_t slave, uint8_t mode, uint8_t speed) {
    record("I2CConfig " + nameOf(hub) + " " + hexByte(slave) + " " + std::to_string(mode) +
           " " + hexByte(speed));
    return takeFront(current->i2cConfigResults, 0u);
}
uint32_t fakeI2CWrite(HubHandle hub, uint32_t reg, uint8_t* data, uint16_t length) {
    (void)hub;
    const auto r = static_cast<uint8_t>(reg);
    if (length == 1) {
        const std::string line = "W " + hexByte(reg) + " " + hexByte(data[0]);
        // The first four characters are the register part: "W 64 05" gives "W 64", which lets a
        // failure be scripted for any value written to that register.
        if (const auto failure = accessFailure(line, line.substr(0, 4))) {
            record(line + " -> fail");
            return *failure;
        }
        record(line);
        // Remembered only after the failure check, so a failed write is never echoed by a later
        // read.
        current->lastWritten[r] = data[0];
    } else {
        const std::string line = "B " + hexByte(reg) + " len=" + std::to_string(length);
        // A burst has no separate register form, so its whole line serves as both keys.
        if (const auto failure = accessFailure(line, line)) {
            record(line + " -> fail");
            return *failure;
        }
        record(line);
        current->bursts.emplace_back(data, data + length);
    }
    return current->successCode;
}
uint32_t fakeI2CRead(HubHandle hub, uint32_t reg, uint8_t* data, uint16_t length) {
    (void)hub;
    (void)length;
    const auto r = static_cast<uint8_t>(reg);
    // Checked ahead of accessFailure, so these reads use up neither the unplug countdown nor a
    // scripted failure, and they return `failureCode` even once the hub is unplugged.
    if (current->failingReads.count(r)) {
        record("R " + hexByte(reg) + " -> fail");
        return current->failureCode;
    }
    if (const auto failure = accessFailure("R " + hexByte(reg), "R " + hexByte(reg))) {
        record("R " + hexByte(reg) + " -> fail");
        return *failure;
    }
    // Starts from the previous answer, which is what makes the last scripted value repeat: {0x10,
    // 0x00} reads 10, 00, 00 and so on.
    uint8_t value = current->lastRead.count(r) ? current->lastRead[r] : 0;
    const auto script = current->scripts.find(r);
    // A register with a script entry never echoes writes, even when its queue has run empty.
    if (script != current->scripts.end()) {
        if (!script->second.empty()) {
            value = script->second.front();
            script->second.pop_front();
        }
    } else if (current->echoWrites && current->lastWritten.count(r)) {
        value = current->lastWritten[r];
    }
    current->lastRead[r] = value;
    data[0] = value;
    record("R " + hexByte(reg) + " -> " + hexByte(value));
    return current->successCode;
}
PdHandle fakeOpenPDByHub(HubHandle hub, uint8_t address) {
    if (!current->openPdResult) {
        record("OpenPDByHub " + nameOf(hub) + " " + hexByte(address) + " -> null");
        return nullptr;
    }
    void* handle = newHandle("P", current->pdsOpened);
    record("OpenPDByHub " + nameOf(hub) + " " + hexByte(address) + " -> " + nameOf(handle));
    return handle;
}
HubBool fakeSetGPIO(PdHandle pd, int32_t index, HubBool direction, HubBool level) {
    record("SetGPIO " + nameOf(pd) + " " + std::to_string(index) + " " +
           std::to_string(direction) + " " + std::to_string(level));
    return takeFront(current->setGpioResults, true);
}
HubBool fakeUpdateDev(PdHandle pd, const char* path, ProgressFunction progress) {
    current->paths.push_back(path ? path : "<null>");
    record("UpdateDev " + nameOf(pd));
    auto report = [progress] {
        for (int32_t value : current->progressReports) progress(value);
    };
    if (current->progressFromOtherThread) {
        // Joined at once, so the reports come from another thread but are all delivered before the
        // call returns.
        std::thread(report).join();
    } else {
        report();
    }
    return current->updateResult;
}
HubBool fakeReadDevVersion(PdHandle pd, uint16_t* version) {
    record("ReadDevVersion " + nameOf(pd));
    // Whether a value is written and what is returned are set independently, so a success without
    // a value can be played, as can a failure that still writes one.
    if (current->devVersion) *version = *current->devVersion;
    return current->readDevVersionResult;
}
HubBool fakeReadBinVersion(PdHandle pd, const char* path, uint16_t* version) {
    current->paths.push_back(path ? path : "<null>");
    record("ReadBinVersion " + nameOf(pd));
    if (current->binVersion) *version = *current->binVersion;
    return current->readBinVersionResult;
}
}

struct Export {
    const char* name;
    void* address;
};

// The cast to `void*` drops the signature, so the compiler can't check these functions against the
// types the caller casts back to. A changed library signature has to be followed by hand.
const Export kExports[] = {
    {"RH_InitLib", reinterpret_cast<void*>(fakeInitLib)},
    {"RH_UnInitLib", reinterpret_cast<void*>(fakeUnInitLib)},
    {"RH_ConfigLog2", reinterpret_cast<void*>(fakeConfigLog2)},
    {"RH_ListAllHubDev", reinterpret_cast<void*>(fakeListAllHubDev)},
    {"RH_FreeDevList", reinterpret_cast<void*>(fakeFreeDevList)},
    {"RH_OpenHub", reinterpret_cast<void*>(fakeOpenHub)},
    {"RH_CloseDev", reinterpret_cast<void*>(fakeCloseDev)},
    {"RH_ChangeMCUClk", reinterpret_cast<void*>(fakeChangeMCUClk)},
    {"RH_I2CConfig", reinterpret_cast<void*>(fakeI2CConfig)},
    {"RH_I2CWrite", reinterpret_cast<void*>(fakeI2CWrite)},
    {"RH_I2CRead", reinterpret_cast<void*>(fakeI2CRead)},
    {"RH_OpenPDByHub", reinterpret_cast<void*>(fakeOpenPDByHub)},
    {"RH_SetGPIO", reinterpret_cast<void*>(fakeSetGPIO)},
    {"RH_UpdateDev", reinterpret_cast<void*>(fakeUpdateDev)},
    {"RH_ReadDevVersion", reinterpret_cast<void*>(fakeReadDevVersion)},
    {"RH_ReadBinVersion", reinterpret_cast<void*>(fakeReadBinVersion)},
};

void* fakeOpen(const wchar_t* fileName) {
    std::string name;
    // Narrows character by character, which keeps ASCII names readable in the event line.
    for (const wchar_t* c = fileName; *c; ++c) name += static_cast<char>(*c);
    if (!current->fileExists) {
        record("load " + name + " -> absent");
        return nullptr;
    }
    record("load " + name);
    ++current->openLibraries;
    return &libraryToken;
}

void* fakeSymbol(void* library, const char* exportName) {
    // Lookups aren't recorded. A name listed in `missingExports` gives null just like one absent
    // from the table.
    if (library != &libraryToken || current->missingExports.count(exportName)) return nullptr;
    for (const Export& e : kExports) {
        if (std::strcmp(e.name, exportName) == 0) return e.address;
    }
    return nullptr;
}

void fakeClose(void* library) {
    if (library == &libraryToken) --current->openLibraries;
    record("release");
}

constexpr platform::LoaderPrimitives kFakeLoader{fakeOpen, fakeSymbol, fakeClose};

void fakeSleep(uint32_t milliseconds) { record("sleep " + std::to_string(milliseconds)); }

}  // namespace

std::string hexByte(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

void FakeHubLibrary::script(uint8_t reg, std::vector<uint8_t> values) {
    // Replaces whatever was left of an earlier script, whereas scriptRun adds to its end.
    scripts[reg].assign(values.begin(), values.end());
}

void FakeHubLibrary::scriptRun(uint8_t reg, uint8_t value, int count) {
    // `count` must not be negative: the cast would turn it into a huge size.
    scripts[reg].insert(scripts[reg].end(), static_cast<size_t>(count), value);
}

std::vector<std::string> FakeHubLibrary::registerTraffic() const {
    std::vector<std::string> traffic;
    for (const std::string& e : events) {
        // The space after the letter matters: "R " matches "R 6F -> 10" but not "ReadDevVersion
        // P1".
        if (e.rfind("W ", 0) == 0 || e.rfind("R ", 0) == 0 || e.rfind("B ", 0) == 0 ||
            e.rfind("sleep ", 0) == 0) {
            traffic.push_back(e);
        }
    }
    return traffic;
}

void FakeHubLibrary::clearRecord() {
    std::lock_guard lock(eventMutex);
    // Handle names and open counters survive, so a hub opened after clearing continues the
    // numbering.
    events.clear();
    bursts.clear();
    paths.clear();
}

FakeHubLibrary& fakeHub() { return *current; }

void installFakeHub() {
    // The fake must exist before the loader points at functions that use it. A second install
    // destroys the previous fake, and references from fakeHub to it become invalid.
    current = std::make_unique<FakeHubLibrary>();
    platform::setLoader(&kFakeLoader);
    platform::setSleepFunction(fakeSleep);
}

void uninstallFakeHub() {
    // `current` is kept, so its record can still be read after uninstalling.
    platform::setLoader(nullptr);
    platform::setSleepFunction(nullptr);
}

}  // namespace Tolvar::testing
