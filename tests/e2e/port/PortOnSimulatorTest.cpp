// The chip port over the real conductor and the simulated chip of each variant, on a part that
// already holds other data: a few banks erased, written the lean way and proven while one
// single access in a hundred fails. Every bank must read as meant afterwards, the banks the job
// left alone included, and the pages must have cost about four hub calls each.

#include <dlfcn.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "conductor/ManagedConductor.h"
#include "isp/Crc8.h"
#include "job/ConductorPort.h"
#include "platform/Sleep.h"
#include "sim/RhHubSim.h"

namespace {

using Tolvar::job::PortStatus;

constexpr uint64_t kBank = 0x10000;
constexpr uint64_t kPage = 0x100;
constexpr int32_t kPinShare = 0x101C;  // the simulator's default pin registers (RTK2, RTK4)
constexpr int32_t kGpoValue = 0x1041;
// The simulator runs at this fraction of real time, and so do the port's sleeps.
constexpr double kTimeScale = 0.01;

struct Job {
    int variant;
    bool fourByte = false;
    uint32_t flashSize = 1u << 20;
    double accessFailureRate = 0.01;
    uint64_t firstBank = 4;  // four banks from here: two left alone around two the job writes
};

std::string jobName(const Job& job) {
    return "rtk" + std::to_string(job.variant) + (job.fourByte ? "_4byte" : "") +
           (job.accessFailureRate > 0 ? "_noisy" : "_clean");
}

std::string name(const ::testing::TestParamInfo<Job>& info) { return jobName(info.param); }

void PrintTo(const Job& job, std::ostream* os) { *os << jobName(job); }

void scaledSleep(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(milliseconds * kTimeScale));
}

/// Bytes that differ from page to page and from one fill to the next.
std::vector<uint8_t> fill(uint64_t address, uint64_t length, uint8_t salt) {
    std::vector<uint8_t> bytes(length);
    for (uint64_t i = 0; i < length; ++i) {
        const uint64_t at = address + i;
        bytes[i] = static_cast<uint8_t>((at >> 8) * 31 + at * 7 + salt);
    }
    return bytes;
}

template <typename F>
F simFunction(const char* name) {
    void* sim = dlopen(RHHUB_SIM_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(sim, nullptr) << "the conductor did not load " RHHUB_SIM_PATH;
    if (!sim) return nullptr;
    auto function = reinterpret_cast<F>(dlsym(sim, name));
    dlclose(sim);  // the conductor still holds it
    return function;
}

class PortOnSimulator : public ::testing::TestWithParam<Job> {
protected:
    void SetUp() override {
        std::string folder = (std::filesystem::temp_directory_path() / "tolvar-port-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        dir = folder;
        const Job& job = GetParam();
        std::ofstream(dir / "sim.json")
            << "{\"time_scale\": " << kTimeScale << ", \"persist\": false, \"chip\": {\"variant\": "
            << job.variant << ", \"flash_size\": " << job.flashSize << "}}";
        setenv("RHHUB_SIM_CONFIG", (dir / "sim.json").c_str(), 1);
        Tolvar::SetConsoleSink([](std::string_view) {});
        Tolvar::SetDebugTraceSink([](std::string_view) {});
        Tolvar::platform::setSleepFunction(scaledSleep);
    }

    void TearDown() override {
        conductor.UnloadRTKLib();
        Tolvar::platform::setSleepFunction(nullptr);
        Tolvar::SetConsoleSink({});
        Tolvar::SetDebugTraceSink({});
        unsetenv("RHHUB_SIM_CONFIG");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    /// Binds the hub library and opens the selectable hub it lists.
    uint32_t openHub() {
        EXPECT_TRUE(conductor.LoadRTKLib(false));
        std::vector<std::wstring> ids(8);
        std::vector<uint32_t> instances(8);
        int32_t count = 0;
        EXPECT_TRUE(conductor.SearchDevice(ids, instances, count));
        EXPECT_EQ(conductor.OpenDevice(instances[0]), 0);
        return instances[0];
    }

    /// Erases the bank, writes `bytes` from its start and proves it by the chip's CRC.
    void writeBank(Tolvar::job::ConductorPort& port, uint64_t bank, std::span<const uint8_t> bytes) {
        const uint64_t first = bank * kBank;
        const Tolvar::job::PortResult erased = port.eraseBank(static_cast<uint32_t>(bank));
        ASSERT_TRUE(erased.ok()) << "bank " << bank << ": " << erased.detail;
        const Tolvar::job::ProgramResult written = port.programPages(first, bytes, {});
        ASSERT_EQ(written.status, PortStatus::Done) << written.detail;
        std::vector<uint8_t> meant(kBank, 0xFF);
        std::copy(bytes.begin(), bytes.end(), meant.begin());
        const Tolvar::job::CrcResult proof = port.crc(first, first + kBank - 1);
        ASSERT_EQ(proof.status, PortStatus::Done) << proof.detail;
        EXPECT_EQ(proof.crc, Tolvar::crc8(meant)) << "bank " << bank;
    }

    Tolvar::ManagedConductor conductor;
    std::filesystem::path dir;
};

TEST_P(PortOnSimulator, writes_and_proves_its_banks_and_leaves_the_others_alone) {
    const Job& job = GetParam();
    const uint32_t hub = openHub();
    Tolvar::job::ConductorPort port(conductor, {hub, 0, true});
    const Tolvar::job::PrepareResult prepared =
        port.prepare({job.variant, job.fourByte, kPinShare, kGpoValue, true});
    ASSERT_TRUE(prepared.ok()) << prepared.message.plain();

    // The part holds other data before the job.
    const uint64_t first = job.firstBank;
    for (uint64_t bank = first; bank < first + 4; ++bank) {
        writeBank(port, bank, fill(bank * kBank, kBank, 0x11));
    }

    const auto setFault = simFunction<decltype(&RHSIM_SetFault)>("RHSIM_SetFault");
    ASSERT_NE(setFault, nullptr);
    ASSERT_EQ(setFault("seed", "20"), 0);
    ASSERT_EQ(setFault("access_failure_rate", std::to_string(job.accessFailureRate).c_str()), 0);

    // Bank first+1 whole, bank first+2 but its last page; the mode mark in bank 0, within the
    // first 16 MiB as it must be.
    const std::vector<uint8_t> whole = fill((first + 1) * kBank, kBank, 0x5A);
    const std::vector<uint8_t> most = fill((first + 2) * kBank, kBank - kPage, 0x5A);
    const uint64_t callsBefore = port.link().hubCalls;
    writeBank(port, first + 1, whole);
    writeBank(port, first + 2, most);
    const uint64_t jobCalls = port.link().hubCalls - callsBefore;
    const uint64_t mark = 0x00FF00;
    const Tolvar::job::PortResult marked = port.writeModeMark(mark);
    ASSERT_TRUE(marked.ok()) << marked.detail;
    const Tolvar::job::PortResult protectedPart = port.setProtection(true);
    EXPECT_TRUE(protectedPart.ok()) << protectedPart.detail;
    EXPECT_FALSE(protectedPart.confirmed);
    const Tolvar::job::PortResult reset = port.reset();
    EXPECT_TRUE(reset.ok()) << reset.detail;
    EXPECT_TRUE(reset.confirmed);

    // The flash, byte for byte: the banks around the job as they were, the job's as meant.
    std::vector<uint8_t> meant = fill(first * kBank, kBank, 0x11);
    meant.insert(meant.end(), whole.begin(), whole.end());
    meant.insert(meant.end(), most.begin(), most.end());
    meant.resize(3 * kBank, 0xFF);
    const std::vector<uint8_t> last = fill((first + 3) * kBank, kBank, 0x11);
    meant.insert(meant.end(), last.begin(), last.end());
    std::vector<uint8_t> flash(meant.size());
    const auto readFlash = simFunction<decltype(&RHSIM_ReadFlash)>("RHSIM_ReadFlash");
    ASSERT_NE(readFlash, nullptr);
    ASSERT_EQ(readFlash(hub, static_cast<uint32_t>(first * kBank), flash.data(),
                        static_cast<uint32_t>(flash.size())),
              0);
    std::array<uint8_t, 2> markBytes{};
    ASSERT_EQ(readFlash(hub, static_cast<uint32_t>(mark), markBytes.data(), 2), 0);
    EXPECT_EQ(markBytes, (std::array<uint8_t, 2>{0xAA, 0x55}));
    size_t differ = 0;
    while (differ < flash.size() && flash[differ] == meant[differ]) ++differ;
    EXPECT_EQ(differ, flash.size()) << "the first byte that differs is at 0x" << std::hex
                                    << first * kBank + differ;

    const Tolvar::job::LinkReport link = port.link();
    EXPECT_TRUE(link.resultsTrusted);
    EXPECT_TRUE(link.readBack);
    EXPECT_TRUE(link.leanWrites);
    if (job.accessFailureRate > 0) {
        EXPECT_GT(link.accessesFailed, 0u);
        EXPECT_GT(link.accessesRepeated, 0u);
    }
    // Failed accesses were repeated, never left half made: the chip saw no broken rule.
    const auto stats = simFunction<decltype(&RHSIM_GetStats)>("RHSIM_GetStats");
    ASSERT_NE(stats, nullptr);
    RhSimStats sim{};
    stats(&sim);
    EXPECT_EQ(sim.ruleBreaks, 0u);
    EXPECT_EQ(sim.ignoredOperations, 0u);
    std::printf("%s: %llu accesses failed, %llu repeated, %llu hub calls for the job's banks\n",
                jobName(job).c_str(), static_cast<unsigned long long>(link.accessesFailed),
                static_cast<unsigned long long>(link.accessesRepeated),
                static_cast<unsigned long long>(jobCalls));
    // 511 pages at four calls each, the erases and the proofs besides, and the odd repeat.
    const uint64_t pages = (whole.size() + most.size()) / kPage;
    EXPECT_LT(jobCalls, pages * 4 + 200) << jobCalls << " hub calls for " << pages << " pages";
}

std::vector<Job> jobs() {
    return {
        {1, false, 1u << 20, 0},
        {1},
        {2},
        {3},
        {4},
        // 32 MiB: the banks above 16 MiB need the fourth address byte.
        {4, true, 32u << 20, 0.01, 0x100},
    };
}

INSTANTIATE_TEST_SUITE_P(Variants, PortOnSimulator, ::testing::ValuesIn(jobs()), name);

}  // namespace
