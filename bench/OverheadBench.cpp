// The conductor's own cost: register traffic through ManagedConductor against the same calls made
// straight to the simulator's exports, on a simulator whose modelled time is switched off (call
// latency 0, time scale 0), so what is left is CPU time: the library's, and the simulator's own
// bookkeeping, which both sides pay alike. The difference, divided by the accesses an operation
// makes, is the library's overhead per register access; the summary sets it against the 1 ms
// call latency the simulator models for one hub-library call.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/SimulatorFile.h"
#include "conductor/ManagedConductor.h"

namespace Tolvar::bench {

namespace {

constexpr double kModelledCallLatencyNs = 1.0e6;  // the simulator's default call_latency_ms
constexpr uint32_t kHub = 101;                     // the default world's selectable hub
constexpr int kReadCrcAccesses = 10;               // 3-byte flash: 6 address writes, 4 accesses of 0x6F/0x75
constexpr int kWriteDataAccesses = 9;              // 5 set-up writes, ready read, burst, start, program read

struct World {
    SimulatorFile sim;
    ManagedConductor mc;
    hublib::HubHandle direct = nullptr;
    std::vector<uint8_t> page = std::vector<uint8_t>(256, 0xA5);
    std::filesystem::path dir;

    World() {
        std::string name = (std::filesystem::temp_directory_path() / "tolvar-overhead-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("cannot make a scratch folder");
        dir = name;
        std::ofstream(dir / "sim.json")
            << R"({"time_scale": 0, "persist": false, "timing": {"call_latency_ms": 0}})";
        ::setenv("RHHUB_SIM_CONFIG", (dir / "sim.json").c_str(), 1);
        sim = SimulatorFile::besideConductor();
        SetConsoleSink([](std::string_view) {});
        SetDebugTraceSink([](std::string_view) {});
        std::vector<std::wstring> ids(16);
        std::vector<uint32_t> instances(16);
        int32_t count = 0;
        if (!mc.LoadRTKLib(false) || !mc.SearchDevice(ids, instances, count) || mc.OpenDevice(kHub) != 0) {
            throw std::runtime_error("the simulated hub does not open");
        }
        // A chip that takes the page writes, so both sides drive the same accepted programs.
        mc.SetControlMethod(1);
        if (!mc.EnterISP()) throw std::runtime_error("the simulated chip does not enter ISP mode");
        mc.SetDefaultValue();
        mc.HWWriteProtectionDisable(0, 0);
        if (!mc.SWWriteProtection(false) || !mc.BankErase(0)) {
            throw std::runtime_error("the simulated flash does not unlock");
        }
        direct = sim.openHub(kHub);
        if (!direct || sim.i2cConfig(direct, 0x94, 1, 0) != 0) throw std::runtime_error("no direct handle");
    }
    ~World() {
        sim.closeDev(direct);
        mc.Release();
        std::filesystem::remove_all(dir);
    }

    void write(uint8_t reg, uint8_t value) {
        sim.i2cWrite(direct, reg, &value, 1);
    }
    uint8_t read(uint8_t reg) {
        uint8_t value = 0;
        sim.i2cRead(direct, reg, &value, 1);
        return value;
    }
};

World& world() {
    static World w;
    return w;
}

void registerReadDirect(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.read(0x6D));
}

void registerWriteDirect(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) w.write(0x6D, 0x02);
}

void readCrcConductor(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.mc.ReadCRC(0, 0, 0, 0, 0, 0));
}

/// The accesses of a one-byte ReadCRC on 3-byte flash, made straight to the exports.
void readCrcDirect(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        for (uint8_t reg : {0x64, 0x65, 0x66, 0x72, 0x73, 0x74}) w.write(reg, 0x00);
        const uint8_t control = w.read(0x6F);
        w.write(0x6F, static_cast<uint8_t>(control | 0x04));
        benchmark::DoNotOptimize(w.read(0x6F));
        benchmark::DoNotOptimize(w.read(0x75));
    }
}

void writeDataConductor(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) benchmark::DoNotOptimize(w.mc.WriteData(0, 0, 0, w.page));
}

/// The accesses of a page write on 3-byte flash whose polls pass at their first read.
void writeDataDirect(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        w.write(0x6D, 0x02);
        w.write(0x71, 0xFF);
        for (uint8_t reg : {0x64, 0x65, 0x66}) w.write(reg, 0x00);
        benchmark::DoNotOptimize(w.read(0x6F));
        w.sim.i2cWrite(w.direct, 0x70, w.page.data(), 256);
        w.write(0x6F, 0xA0);
        benchmark::DoNotOptimize(w.read(0x6F));
    }
}

/// The console table, and the times of each benchmark kept for the summary.
class Reporter : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const double ns = run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            Time& t = times_[run.run_name.function_name];
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") t.median = ns;
            if (run.run_type == Run::RT_Iteration) t.fastest = t.fastest < 0 ? ns : std::min(t.fastest, ns);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    /// Real time in nanoseconds: the median of the repetitions, or the fastest run when only
    /// single runs were reported; negative when the benchmark did not run.
    double ns(const std::string& name) const {
        const auto it = times_.find(name);
        if (it == times_.end()) return -1;
        return it->second.median >= 0 ? it->second.median : it->second.fastest;
    }

private:
    struct Time {
        double median = -1;
        double fastest = -1;
    };
    std::map<std::string, Time> times_;
};

void summary(const Reporter& r) {
    std::printf("\n");
    auto overhead = [&](const char* what, const std::string& conductor, const std::string& direct, int accesses) {
        const double through = r.ns(conductor), straight = r.ns(direct);
        if (through < 0 || straight < 0) return;
        const double perAccess = (through - straight) / accesses;
        std::printf("%-10s library overhead per register access: %7.1f ns = %.4f %% of the modelled %.0f ms call "
                    "latency (target < 1 %%: %s)\n",
                    what, perAccess, 100.0 * perAccess / kModelledCallLatencyNs, kModelledCallLatencyNs / 1e6,
                    perAccess < 0.01 * kModelledCallLatencyNs ? "met" : "NOT met");
    };
    overhead("ReadCRC", "ReadCRC/conductor", "ReadCRC/direct", kReadCrcAccesses);
    overhead("WriteData", "WriteData/conductor", "WriteData/direct", kWriteDataAccesses);
    const double page = r.ns("WriteData/conductor"), direct = r.ns("WriteData/direct");
    if (page >= 0 && direct >= 0) {
        std::printf("WriteData page without modelled time: %.0f ns through the conductor, of which %.0f ns are the "
                    "library's and %.0f ns the simulator's own work\n",
                    page, page - direct, direct);
    }
}

}  // namespace

}  // namespace Tolvar::bench

int main(int argc, char** argv) {
    using namespace Tolvar::bench;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    try {
        world();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvar_overhead_bench: %s\n", e.what());
        return 1;
    }
    auto add = [](const char* name, void (*fn)(benchmark::State&)) {
        // Repeated, and judged by the median, so that one disturbed run does not decide.
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kNanosecond)->Repetitions(5)->ReportAggregatesOnly(true);
    };
    add("register read/direct", registerReadDirect);
    add("register write/direct", registerWriteDirect);
    add("ReadCRC/conductor", readCrcConductor);
    add("ReadCRC/direct", readCrcDirect);
    add("WriteData/conductor", writeDataConductor);
    add("WriteData/direct", writeDataDirect);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}
