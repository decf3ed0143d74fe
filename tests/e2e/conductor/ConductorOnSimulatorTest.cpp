// A whole flash job of the real ManagedConductor on the simulated chip of each variant: enter
// ISP mode, write the defaults, lift the hardware and software write protection, erase every
// bank, write pages, prove every bank by the chip's CRC against the host's, write the mode
// mark and reset. With one protection step left out, the chip takes no data, and the proof
// by CRC is what fails.

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conductor/ManagedConductor.h"
#include "isp/Crc8.h"
#include "sim/RhHubSim.h"

namespace {

constexpr uint32_t kBank = 0x10000;
constexpr uint32_t kPage = 0x100;
constexpr int32_t kPinShare = 0x101C;  // the simulator's default pin registers (RTK2, RTK4)
constexpr int32_t kGpoValue = 0x1041;

enum class Skip { Nothing, Hardware, Software };

struct Job {
    int variant;
    Skip skip;
    bool fourByte = false;
    uint32_t flashSize = 1u << 20;
    /// The conductor in this program sleeps for real; at time scale 0 no busy bit is ever
    /// seen set, so it never has to. One job runs at full time to show that it waits out
    /// real erase and program times.
    double timeScale = 0;
};

std::string jobName(const Job& job) {
    static const char* const skips[] = {"nothing", "hardware", "software"};
    return "rtk" + std::to_string(job.variant) + (job.fourByte ? "_4byte" : "") +
           (job.timeScale > 0 ? "_full_time" : "") + "_skips_" + skips[static_cast<int>(job.skip)];
}

std::string name(const ::testing::TestParamInfo<Job>& info) { return jobName(info.param); }

void PrintTo(const Job& job, std::ostream* os) { *os << jobName(job); }

/// The flash as the host means it to be: erased, then its pages written.
struct Image {
    explicit Image(uint32_t size) : bytes(size, 0xFF) {}
    void put(uint32_t address, std::span<const uint8_t> data) {
        std::copy(data.begin(), data.end(), bytes.begin() + address);
    }
    uint8_t bankCrc(uint32_t bank) const {
        return Tolvar::crc8(std::span(bytes).subspan(bank * kBank, kBank));
    }
    std::vector<uint8_t> bytes;
};

class ConductorOnSimulator : public ::testing::TestWithParam<Job> {
protected:
    void SetUp() override {
        std::string folder = (std::filesystem::temp_directory_path() / "tolvar-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        dir = folder;
        const Job& job = GetParam();
        flashSize = job.flashSize;
        std::ofstream(dir / "sim.json")
            << "{\"time_scale\": " << job.timeScale << ", \"state_dir\": \"" << (dir / "state").string()
            << "\", \"chip\": {\"variant\": " << job.variant << ", \"flash_size\": " << flashSize
            << "}}";
        setenv("RHHUB_SIM_CONFIG", (dir / "sim.json").c_str(), 1);
        Tolvar::SetConsoleSink([](std::string_view) {});
        Tolvar::SetDebugTraceSink([this](std::string_view line) { traces.emplace_back(line); });
    }

    void TearDown() override {
        conductor.UnloadRTKLib();
        Tolvar::SetConsoleSink({});
        Tolvar::SetDebugTraceSink({});
        unsetenv("RHHUB_SIM_CONFIG");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    /// Binds the hub library and opens the selectable hub it lists.
    void openHub() {
        ASSERT_TRUE(conductor.LoadRTKLib(false));
        std::vector<std::wstring> ids(8);
        std::vector<uint32_t> instances(8);
        int32_t count = 0;
        ASSERT_TRUE(conductor.SearchDevice(ids, instances, count));
        ASSERT_EQ(count, 2);
        ASSERT_EQ(conductor.OpenDevice(instances[0]), 0);
        conductor.SetControlMethod(GetParam().variant);
        conductor.SetIs4ByteFlash(GetParam().fourByte);
    }

    /// The simulator's statistics, read from the very file the conductor loaded.
    RhSimStats simStats() const {
        RhSimStats stats{};
        void* sim = dlopen(RHHUB_SIM_PATH, RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(sim, nullptr) << "the conductor did not load " RHHUB_SIM_PATH;
        if (!sim) return stats;
        reinterpret_cast<decltype(&RHSIM_GetStats)>(dlsym(sim, "RHSIM_GetStats"))(&stats);
        dlclose(sim);
        return stats;
    }

    Tolvar::ManagedConductor conductor;
    std::filesystem::path dir;
    uint32_t flashSize = 0;
    std::vector<std::string> traces;
};

/// Three pages in every bank: its first, one in the middle and its last.
std::vector<uint32_t> pageAddresses(uint32_t flashSize) {
    std::vector<uint32_t> pages;
    for (uint32_t bank = 0; bank < flashSize / kBank; ++bank) {
        for (uint32_t offset : {0x0000u, 0x7F00u, 0xFF00u}) pages.push_back(bank * kBank + offset);
    }
    return pages;
}

std::vector<uint8_t> pageData(uint32_t address) {
    std::vector<uint8_t> page(kPage);
    for (uint32_t i = 0; i < kPage; ++i) page[i] = static_cast<uint8_t>((address >> 8) * 31 + i * 7);
    return page;
}

TEST_P(ConductorOnSimulator, flashes_and_proves_every_bank_unless_a_protection_stays) {
    const Job& job = GetParam();
    openHub();
    ASSERT_TRUE(conductor.EnterISP());
    conductor.SetDefaultValue();
    if (job.skip != Skip::Hardware) conductor.HWWriteProtectionDisable(kPinShare, kGpoValue);
    if (job.skip != Skip::Software) {
        ASSERT_TRUE(conductor.SWWriteProtection(false));
    }

    const uint32_t banks = flashSize / kBank;
    for (uint32_t bank = 0; bank < banks; ++bank) {
        // A fresh flash is erased already, so the erase proof passes even where the erase
        // itself was refused.
        ASSERT_TRUE(conductor.BankErase(static_cast<int32_t>(bank))) << "bank " << bank;
    }
    Image image(flashSize);
    for (uint32_t address : pageAddresses(flashSize)) {
        const auto page = pageData(address);
        ASSERT_TRUE(conductor.WriteData(static_cast<int32_t>(address >> 16),
                                        static_cast<int32_t>((address >> 8) & 0xFF),
                                        static_cast<int32_t>(address & 0xFF), page));
        image.put(address, page);
    }
    // The mode mark where no page went, in the first 16 MiB as the mark must be.
    const uint32_t mark = 0x8010;
    ASSERT_TRUE(conductor.SwitchMode(true, static_cast<uint8_t>(mark >> 16),
                                     static_cast<uint8_t>(mark >> 8), static_cast<uint8_t>(mark)));
    image.put(mark, std::array<uint8_t, 2>{0xAA, 0x55});

    std::vector<uint32_t> wrongBanks;
    for (uint32_t bank = 0; bank < banks; ++bank) {
        const int32_t b = static_cast<int32_t>(bank);
        if (conductor.ReadCRC(b, 0x00, 0x00, b, 0xFF, 0xFF) != image.bankCrc(bank)) {
            wrongBanks.push_back(bank);
        }
    }
    if (job.skip == Skip::Nothing) {
        EXPECT_TRUE(wrongBanks.empty()) << wrongBanks.size() << " banks differ, the first "
                                        << wrongBanks.front();
    } else {
        EXPECT_EQ(wrongBanks.size(), banks) << "a write got past the write protection";
    }

    if (job.timeScale > 0) {
        // The erase took its 150 ms, and the conductor's erase poll slept through it.
        EXPECT_NE(std::find(traces.begin(), traces.end(), "Erase wait status:500"), traces.end());
    }

    conductor.Reset();
    const RhSimStats stats = simStats();
    EXPECT_EQ(stats.chipResets, 1u);
    EXPECT_EQ(stats.pagesProgrammed, job.skip == Skip::Nothing ? pageAddresses(flashSize).size() + 1 : 0u);
    EXPECT_EQ(stats.ruleBreaks == 0, job.skip == Skip::Nothing);
}

std::vector<Job> jobs() {
    std::vector<Job> all;
    for (int variant = 1; variant <= 4; ++variant) {
        for (Skip skip : {Skip::Nothing, Skip::Hardware, Skip::Software}) all.push_back({variant, skip});
    }
    // 32 MiB: banks above 16 MiB need the fourth address byte.
    all.push_back({4, Skip::Nothing, true, 32u << 20});
    all.push_back({4, Skip::Software, true, 32u << 20});
    all.push_back({1, Skip::Nothing, false, 1u << 16, 1.0});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Variants, ConductorOnSimulator, ::testing::ValuesIn(jobs()), name);

}  // namespace
