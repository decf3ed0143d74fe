// Planning a flash job (the dry run): the engine's plan and the proof of every bank, for images
// of growing size, all of zeros (the case whose proofs reach furthest) and of data. The time per
// MiB stays flat: planning is linear in the image's size.

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "job/Engine.h"

namespace Tolvar::bench {

namespace {

job::FlashRequest request(uint64_t size, bool zeros) {
    job::FlashRequest r;
    r.image.resize(size);
    uint32_t seed = 1;
    for (uint8_t& b : r.image) {
        seed = seed * 1664525u + 1013904223u;
        b = zeros ? 0 : static_cast<uint8_t>(seed >> 24);
    }
    r.variant = 4;
    r.fourByte = true;
    r.pinShare = 0x101C;
    r.gpoValue = 0x1041;
    r.flashSize = uint64_t{256} << 20;
    return r;
}

void plan(benchmark::State& state, bool zeros) {
    const uint64_t size = static_cast<uint64_t>(state.range(0)) << 20;
    const job::FlashRequest r = request(size, zeros);
    for (auto _ : state) {
        const job::JobPlan plan = job::planFlash(r);
        benchmark::DoNotOptimize(plan.banks.data());
        if (!plan.report.ok()) state.SkipWithError(plan.report.message.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void planZeros(benchmark::State& state) { plan(state, true); }
void planData(benchmark::State& state) { plan(state, false); }

}  // namespace

BENCHMARK(planZeros)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(planData)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace Tolvar::bench

BENCHMARK_MAIN();
