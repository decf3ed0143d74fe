/*
 * Runs one flash job against the simulated hub and reports what it cost. runJob opens the
 * simulator, passes the request to runPlain or runTool, then reads the counters and hands them to
 * report, whose text parseReport turns back into numbers. The simulator must be open before the
 * job starts, because runPlain releases the conductor before the counters are read. The modes that
 * flash first reset those counters in between, so the preparation is not counted.
 */
#include "bench/FlashJobs.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bench/BenchImage.h"
#include "bench/SimulatorFile.h"
#include "cli/App.h"
#include "conductor/ManagedConductor.h"
#include "isp/Crc8.h"

namespace Tolvar::bench {

namespace {

// Where the simulator's default board of variants 2 and 4 keeps the write-protect pin.
constexpr int32_t kPinShare = 0x101C;
// Goes with kPinShare into HWWriteProtectionDisable. runTool spells both values again as text, so
// the two places must change together.
constexpr int32_t kGpoValue = 0x1041;

// Adds the counters up by name, so a call newly counted in RhSimCallCounts stays out of the total
// until it is added here.
uint64_t totalCalls(const RhSimCallCounts& c) {
    return c.RH_InitLib + c.RH_UnInitLib + c.RH_ConfigLog2 + c.RH_ListAllHubDev + c.RH_FreeDevList +
           c.RH_OpenHub + c.RH_CloseDev + c.RH_ChangeMCUClk + c.RH_I2CConfig + c.RH_I2CWrite +
           c.RH_I2CRead + c.RH_OpenPDByHub + c.RH_SetGPIO + c.RH_UpdateDev + c.RH_ReadDevVersion +
           c.RH_ReadBinVersion;
}

// The text is built whole and sent in one write; a short or failed write is only noted on stderr
// and leaves the job's exit code alone. The timed_seconds line is present only for jobs with a
// timed part.
void report(int fd, int exitCode, const RhSimStats& s, std::optional<double> timedSeconds) {
    std::ostringstream out;
    if (timedSeconds) out << "timed_seconds=" << *timedSeconds << "\n";
    out << "exit=" << exitCode << "\n"
        << "calls=" << totalCalls(s.calls) << "\n"
        << "writes=" << s.calls.RH_I2CWrite << "\n"
        << "reads=" << s.calls.RH_I2CRead << "\n"
        << "bytes_written=" << s.bytesWritten << "\n"
        << "bytes_read=" << s.bytesRead << "\n"
        << "pages=" << s.pagesProgrammed << "\n"
        << "erases=" << s.blocksErased << "\n"
        << "crc_runs=" << s.crcRuns << "\n"
        << "rule_breaks=" << s.ruleBreaks << "\n"
        << "busy_ms=" << s.busyMs << "\n"
        << "ideal_ms=" << s.idealMs << "\n"
        << "time_scale=" << s.timeScale << "\n";
    const std::string text = out.str();
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::perror("report");
    }
}

int runTool(const JobRequest& job, const char* command, std::vector<std::string> options) {
    std::vector<std::string> args = {"tolvar", command, job.image, "--variant", std::to_string(job.variant),
                                     "--speed", std::to_string(job.speed)};
    if (job.fourByte) args.push_back("--4byte");
    // Compared as a std::string because == on two char pointers would compare addresses. The
    // verify command gets no pin options, whatever the variant.
    if ((job.variant == 2 || job.variant == 4) && std::string(command) == "flash") {
        for (const char* a : {"--pin-share", "0x101C", "--gpo-value", "0x1041"}) args.emplace_back(a);
    }
    args.insert(args.end(), options.begin(), options.end());
    // The pointers lead into the strings of args, so args must be complete by now: a later
    // push_back could move the strings and leave argv dangling. The closing null is not counted in
    // argc.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return cli::run(static_cast<int>(args.size()), argv.data());
}

/// Erases every bank and writes every page of the image in order, proving each bank by one
/// CRC: what a host that knows nothing of blank pages does.
int runPlain(const JobRequest& job) {
    const std::vector<uint8_t> image = readFile(job.image);
    SetConsoleSink([](std::string_view) {});
    SetDebugTraceSink([](std::string_view) {});
    ManagedConductor mc;
    // Failures up to opening the hub return 3; a chip or flash step that fails later returns 1.
    if (!mc.LoadRTKLib(false)) return 3;
    std::vector<std::wstring> ids(16);
    std::vector<uint32_t> instances(16);
    int32_t count = 0;
    if (!mc.SearchDevice(ids, instances, count) || instances[0] == 0) return 3;
    mc.SetI2CSpeedType(job.speed);
    // OpenDevice signals success with 0, unlike the bool calls around it.
    if (mc.OpenDevice(instances[0]) != 0) return 3;
    mc.SetControlMethod(job.variant);
    mc.SetIs4ByteFlash(job.fourByte);
    if (!mc.EnterISP()) return 1;
    mc.SetDefaultValue();
    mc.HWWriteProtectionDisable(kPinShare, kGpoValue);
    if (!mc.SWWriteProtection(false)) return 1;
    const std::span<const uint8_t> bytes(image);
    for (uint64_t bank = 0; bank * kBank < image.size(); ++bank) {
        const auto b = static_cast<int32_t>(bank);
        if (!mc.BankErase(b)) return 1;
        for (uint64_t at = bank * kBank; at < (bank + 1) * kBank && at < image.size(); at += kPage) {
            // Splits the address into bank, page and byte: 0x012300 becomes 1, 0x23 and 0x00.
            if (!mc.WriteData(static_cast<int32_t>(at >> 16), static_cast<int32_t>((at >> 8) & 0xFF),
                              static_cast<int32_t>(at & 0xFF), bytes.subspan(at, kPage))) {
                return 1;
            }
        }
        const uint8_t expected = crc8(bytes.subspan(bank * kBank, kBank));
        // Both ends of the range are inclusive, so bank 2 is checked from 0x020000 to 0x02FFFF,
        // the whole 64 KiB.
        if (mc.ReadCRC(b, 0, 0, b, 0xFF, 0xFF) != expected) return 1;
    }
    mc.Reset();
    mc.Release();
    return 0;
}

}  // namespace

int runJob(const JobRequest& job, int resultFd) {
    const SimulatorFile sim = SimulatorFile::besideConductor();
    int code = 0;
    std::optional<double> timed;
    if (job.kind == "plain") {
        code = runPlain(job);
    } else if (job.kind != "tool") {
        throw std::runtime_error("unknown job " + job.kind);
    } else if (job.mode == "flash" || job.mode == "thorough") {
        code = runTool(job, "flash", job.mode == "thorough" ? std::vector<std::string>{"--thorough"}
                                                            : std::vector<std::string>{});
    } else if (job.mode == "skip-matching" || job.mode == "verify-thorough") {
        // The part holds the image first; then the timed job, counted on its own.
        code = runTool(job, "flash", {"--quiet"});
        // When the first flash fails, the timed job is skipped: the report then carries that
        // flash's exit code and counters, and no timed_seconds.
        if (code == 0) {
            sim.resetStats();
            const auto start = std::chrono::steady_clock::now();
            code = job.mode == "skip-matching" ? runTool(job, "flash", {"--skip-matching"})
                                               : runTool(job, "verify", {"--thorough"});
            timed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    } else {
        throw std::runtime_error("unknown job mode " + job.mode);
    }
    RhSimStats stats{};
    sim.getStats(&stats);
    report(resultFd, code, stats, timed);
    return code;
}

// Splits each line at its first '=', so "pages=256" gives r["pages"] = 256. Lines without one are
// skipped, a repeated key keeps its last value, and a value that is no number makes std::stod
// throw.
JobReport parseReport(const std::string& text) {
    JobReport r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) r[line.substr(0, eq)] = std::stod(line.substr(eq + 1));
    }
    return r;
}

}  // namespace Tolvar::bench
