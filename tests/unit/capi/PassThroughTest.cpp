/*
 * Shows that the C functions do the same as the ManagedConductor operations behind them. Each
 * parity case runs once through the class and once through C, on a freshly rebuilt fixture, and
 * the two recorded outcomes must be equal. Progress reports reach a vector shared by the whole
 * program, which takeProgress empties before and after use. The remaining tests check fixed values
 * at the boundary: booleans, stored settings, version and result codes, progress callbacks, the
 * library path and the conversion of file names.
 */
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "capi/tolvar.h"
#include "conductor/ConductorState.h"
#include "platform/Utf8.h"
#include "tests/support/ConductorFixture.h"
#include "tests/support/TrafficLines.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Guards progressSeen, because the hub can be told to report progress from another thread while
// the test thread collects the results.
std::mutex progressMutex;
std::vector<int32_t> progressSeen;

void TOLVAR_CDECL hostProgress(int32_t nProgress) {
    std::lock_guard lock(progressMutex);
    progressSeen.push_back(nProgress);
}

// The context that the host hands to tolvar_UpdatePDWithContext; a report that comes with
// another one is recorded as -1.
int progressContext;

// Records through hostProgress, so the variants with and without a context fill the same vector. A
// wrong context therefore shows up as -1 in the compared progress instead of going unnoticed.
void TOLVAR_CDECL hostProgressWithContext(void* context, int32_t percent) {
    hostProgress(context == &progressContext ? percent : -1);
}

std::vector<int32_t> takeProgress() {
    std::lock_guard lock(progressMutex);
    // Hands out the reports and leaves the vector empty in one step under the lock, so no report
    // is lost or counted twice.
    return std::exchange(progressSeen, {});
}

/// Calls a C function whose result goes to one out-parameter; the status must be TOLVAR_OK.
template <typename T, typename Call>
int64_t out(Call call) {
    // Starts at zero, so a call that fails without writing still gives a defined result. The
    // expectation is not fatal: the value is returned in that case too, and the comparison goes
    // on.
    T value{};
    const tolvar_status status = call(&value);
    EXPECT_EQ(status, TOLVAR_OK) << tolvar_last_error();
    return static_cast<int64_t>(value);
}

// Counterpart of `out` for operations without a result. The 0 matches the `, 0` that the class
// calls put after a void operation.
int64_t done(tolvar_status status) {
    EXPECT_EQ(status, TOLVAR_OK) << tolvar_last_error();
    return 0;
}

// --- Every C function does what its operation does -------------------------------------------------

/// Everything an operation shows: its result, the hub traffic and both diagnostic channels.
struct Outcome {
    // Widened to 64 bits so that different result types compare as one. The version queries pack
    // their flag and their version into it.
    int64_t result;
    Lines events;
    Lines traces;
    Lines console;
    std::vector<int32_t> progress;

    // Compares member by member, so a difference in any channel, progress included, makes two
    // outcomes unequal.
    bool operator==(const Outcome&) const = default;
};

// googletest calls this when a comparison fails. It gives just the counts; the lines themselves
// appear through the separate comparisons in the parity test.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "result " << o.result << ", " << o.events.size() << " hub events, "
        << o.traces.size() << " traces, " << o.console.size() << " console lines, "
        << o.progress.size() << " progress reports";
}

struct ParityCase {
    std::string name;
    // Set on the conductor before either side runs. The dispatching operations use 1 to 4; the
    // functions that name their variant run with 0, which is outside that range.
    int32_t controlMethod;
    // Takes no object, because the C functions act on the library's own state, whereas viaClass is
    // given the fixture's conductor.
    std::function<int64_t()> viaC;
    std::function<int64_t(ManagedConductor&)> viaClass;
};

void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }

// The C call passes the length 256 next to the pointer, while the class operation receives the
// array itself.
const uint8_t kPage[256] = {1, 2, 3, 4, 5};

std::vector<ParityCase> parityCases() {
    using M = ManagedConductor&;
    // Where the class takes a bool, some C calls pass another nonzero number: 7 stands against
    // true for the 4-byte flash setting, and 9 against true for RTK4 software protection. Negative
    // and very large settings, such as -5 and 4000000000, check that nothing is clipped or changes
    // sign on the way.
    std::vector<ParityCase> cases{
        {"LoadRTKLib", 1, [] { return out<int32_t>([](auto o) { return tolvar_LoadRTKLib(1, o); }); },
         [](M c) -> int64_t { return c.LoadRTKLib(true); }},
        {"UnloadRTKLib", 1, [] { return done(tolvar_UnloadRTKLib()); },
         [](M c) -> int64_t { return c.UnloadRTKLib(), 0; }},
        {"Release", 1, [] { return done(tolvar_Release()); },
         [](M c) -> int64_t { return c.Release(), 0; }},
        {"SetControlMethod", 1, [] { return done(tolvar_SetControlMethod(-3)); },
         [](M c) -> int64_t { return c.SetControlMethod(-3), 0; }},
        {"SetIs4ByteFlash", 1, [] { return done(tolvar_SetIs4ByteFlash(7)); },
         [](M c) -> int64_t { return c.SetIs4ByteFlash(true), 0; }},
        {"SetI2CSpeedType", 1, [] { return done(tolvar_SetI2CSpeedType(2)); },
         [](M c) -> int64_t { return c.SetI2CSpeedType(2), 0; }},
        {"SetGPIOIndex", 1, [] { return done(tolvar_SetGPIOIndex(-5)); },
         [](M c) -> int64_t { return c.SetGPIOIndex(-5), 0; }},
        {"SetDeviceId", 1, [] { return done(tolvar_SetDeviceId(4000000000u)); },
         [](M c) -> int64_t { return c.SetDeviceId(4000000000u), 0; }},
        {"OpenDevice", 1,
         [] { return out<int32_t>([](auto o) { return tolvar_OpenDevice(3, o); }); },
         [](M c) -> int64_t { return c.OpenDevice(3); }},
        {"BankErase", 1, [] { return out<int32_t>([](auto o) { return tolvar_BankErase(3, o); }); },
         [](M c) -> int64_t { return c.BankErase(3); }},
        {"WriteData", 1,
         [] {
             return out<int32_t>([](auto o) { return tolvar_WriteData(0, 1, 2, kPage, 256, o); });
         },
         [](M c) -> int64_t { return c.WriteData(0, 1, 2, kPage); }},
        {"SwitchMode", 1,
         [] { return out<int32_t>([](auto o) { return tolvar_SwitchMode(1, 0x10, 0xAA, 0x55, o); }); },
         [](M c) -> int64_t { return c.SwitchMode(true, 0x10, 0xAA, 0x55); }},
        {"ReadCRC", 1,
         [] {
             return out<int32_t>([](auto o) { return tolvar_ReadCRC(0, 0, 0, 0, 0xFF, 0xFF, o); });
         },
         [](M c) -> int64_t { return c.ReadCRC(0, 0, 0, 0, 0xFF, 0xFF); }},
        {"Reset", 1, [] { return done(tolvar_Reset()); }, [](M c) -> int64_t { return c.Reset(), 0; }},
        {"ResetAll", 1, [] { return done(tolvar_ResetAll()); },
         [](M c) -> int64_t { return c.ResetAll(), 0; }},
        {"UpdatePD", 1,
         [] {
             return out<int32_t>([](auto o) { return tolvar_UpdatePD(L"fw.bin", hostProgress, o); });
         },
         [](M c) -> int64_t {
             // The class operation takes the callback as an integer holding the function's
             // address, so the same function serves both sides.
             return c.UpdatePD(L"fw.bin", reinterpret_cast<intptr_t>(&hostProgress));
         }},
        {"UpdatePDWithContext", 1,
         [] {
             return out<int32_t>([](auto o) {
                 // The class operation has no context parameter. Both sides still have to record
                 // the same percentages, which works only if the context arrives unchanged with
                 // each report.
                 return tolvar_UpdatePDWithContext(L"fw.bin", hostProgressWithContext,
                                                   &progressContext, o);
             });
         },
         [](M c) -> int64_t {
             return c.UpdatePD(L"fw.bin", reinterpret_cast<intptr_t>(&hostProgress));
         }},
        {"UpdatePDWithContext_without_progress", 1,
         [] {
             return out<int32_t>(
                 [](auto o) { return tolvar_UpdatePDWithContext(nullptr, nullptr, nullptr, o); });
         },
         [](M c) -> int64_t { return c.UpdatePD(nullptr, 0); }},
        {"UpdatePD_without_progress", 1,
         [] { return out<int32_t>([](auto o) { return tolvar_UpdatePD(nullptr, nullptr, o); }); },
         [](M c) -> int64_t { return c.UpdatePD(nullptr, 0); }},
        {"GetPDVersion_file", 1,
         [] {
             uint16_t version = 0;
             const int64_t ok = out<int32_t>(
                 [&](auto o) { return tolvar_GetPDVersion(1, L"fw.bin", &version, o); });
             // Packs both results into one number, the flag above the 16 version bits: flag 1 and
             // version 0x0203 give 0x10203. The version is read only after `out` has returned,
             // when the call has filled it in.
             return ok << 16 | version;
         },
         [](M c) -> int64_t {
             uint16_t version = 0;
             const bool ok = c.GetPDVersion(true, L"fw.bin", version);
             // The flag is widened before the shift; the packing must match that of the C side bit
             // for bit.
             return int64_t{ok} << 16 | version;
         }},
        {"GetPDVersion_device", 1,
         [] {
             uint16_t version = 0;
             // Asks the device instead of a file, so a null path is accepted on both sides.
             const int64_t ok =
                 out<int32_t>([&](auto o) { return tolvar_GetPDVersion(0, nullptr, &version, o); });
             return ok << 16 | version;
         },
         [](M c) -> int64_t {
             uint16_t version = 0;
             const bool ok = c.GetPDVersion(false, nullptr, version);
             return int64_t{ok} << 16 | version;
         }},
        {"EnterISP_RTK1", 0, [] { return out<int32_t>(tolvar_EnterISP_RTK1); },
         [](M c) -> int64_t { return c.EnterISP_RTK1(); }},
        {"EnterISP_RTK2", 0, [] { return out<int32_t>(tolvar_EnterISP_RTK2); },
         [](M c) -> int64_t { return c.EnterISP_RTK2(); }},
        {"EnterISP_RTK3", 0, [] { return out<int32_t>(tolvar_EnterISP_RTK3); },
         [](M c) -> int64_t { return c.EnterISP_RTK3(); }},
        {"EnterISP_RTK4", 0, [] { return out<int32_t>(tolvar_EnterISP_RTK4); },
         [](M c) -> int64_t { return c.EnterISP_RTK4(); }},
        {"SetDefaultValue_RTK1", 0, [] { return done(tolvar_SetDefaultValue_RTK1()); },
         [](M c) -> int64_t { return c.SetDefaultValue_RTK1(), 0; }},
        {"SetDefaultValue_RTK2", 0, [] { return done(tolvar_SetDefaultValue_RTK2()); },
         [](M c) -> int64_t { return c.SetDefaultValue_RTK2(), 0; }},
        {"SetDefaultValue_RTK3", 0, [] { return done(tolvar_SetDefaultValue_RTK3()); },
         [](M c) -> int64_t { return c.SetDefaultValue_RTK3(), 0; }},
        {"SetDefaultValue_RTK4", 0, [] { return done(tolvar_SetDefaultValue_RTK4()); },
         [](M c) -> int64_t { return c.SetDefaultValue_RTK4(), 0; }},
        {"HWWriteProtectionDisable_RTK1", 0,
         [] { return done(tolvar_HWWriteProtectionDisable_RTK1()); },
         [](M c) -> int64_t { return c.HWWriteProtectionDisable_RTK1(), 0; }},
        {"HWWriteProtectionDisable_RTK2", 0,
         [] { return done(tolvar_HWWriteProtectionDisable_RTK2(1, 0)); },
         [](M c) -> int64_t { return c.HWWriteProtectionDisable_RTK2(1, 0), 0; }},
        {"HWWriteProtectionDisable_RTK3", 0,
         [] { return done(tolvar_HWWriteProtectionDisable_RTK3(0, 1)); },
         [](M c) -> int64_t { return c.HWWriteProtectionDisable_RTK3(0, 1), 0; }},
        {"HWWriteProtectionDisable_RTK4", 0,
         [] { return done(tolvar_HWWriteProtectionDisable_RTK4(1, 1)); },
         [](M c) -> int64_t { return c.HWWriteProtectionDisable_RTK4(1, 1), 0; }},
        {"SWWriteProtection_RTK1", 0,
         [] { return out<int32_t>([](auto o) { return tolvar_SWWriteProtection_RTK1(0, o); }); },
         [](M c) -> int64_t { return c.SWWriteProtection_RTK1(false); }},
        {"SWWriteProtection_RTK2", 0,
         [] { return out<int32_t>([](auto o) { return tolvar_SWWriteProtection_RTK2(1, o); }); },
         [](M c) -> int64_t { return c.SWWriteProtection_RTK2(true); }},
        {"SWWriteProtection_RTK3", 0,
         [] { return out<int32_t>([](auto o) { return tolvar_SWWriteProtection_RTK3(0, o); }); },
         [](M c) -> int64_t { return c.SWWriteProtection_RTK3(false); }},
        {"SWWriteProtection_RTK4", 0,
         [] { return out<int32_t>([](auto o) { return tolvar_SWWriteProtection_RTK4(0, 9, o); }); },
         [](M c) -> int64_t { return c.SWWriteProtection_RTK4(false, true); }},
    };
    // The dispatching operations, once per variant.
    for (int32_t method = 1; method <= 4; ++method) {
        // Keeps the test names unique, as googletest requires: EnterISP_method1 up to
        // EnterISP_method4, and likewise for the other three operations, sixteen cases in all.
        const std::string suffix = "_method" + std::to_string(method);
        // The out-parameter is the only one tolvar_EnterISP has, so the function itself can be
        // handed to `out` without a lambda.
        cases.push_back({"EnterISP" + suffix, method,
                         [] { return out<int32_t>(tolvar_EnterISP); },
                         [](M c) -> int64_t { return c.EnterISP(); }});
        cases.push_back({"SetDefaultValue" + suffix, method,
                         [] { return done(tolvar_SetDefaultValue()); },
                         [](M c) -> int64_t { return c.SetDefaultValue(), 0; }});
        cases.push_back({"HWWriteProtectionDisable" + suffix, method,
                         [] { return done(tolvar_HWWriteProtectionDisable(1, 0)); },
                         [](M c) -> int64_t { return c.HWWriteProtectionDisable(1, 0), 0; }});
        cases.push_back({"SWWriteProtection" + suffix, method,
                         [] {
                             return out<int32_t>(
                                 [](auto o) { return tolvar_SWWriteProtection(1, o); });
                         },
                         [](M c) -> int64_t { return c.SWWriteProtection(true); }});
    }
    return cases;
}

class ParityTest : public ConductorTest, public ::testing::WithParamInterface<ParityCase> {
protected:
    /// Runs `operation` on a fresh state: library bound, hub 1 open, device 5 selected, chip
    /// registers answering the same script every time.
    Outcome run(const std::function<int64_t()>& operation) {
        // googletest has already set the fixture up, so it is torn down first and built anew. The
        // second run then sees nothing of the first, and one set-up fixture remains for the final
        // TearDown.
        TearDown();
        SetUp();
        bindAndOpen();
        conductor.SetDeviceId(5);
        conductor.SetControlMethod(GetParam().controlMethod);
        hub().script(0x6F, {0x00, 0x10, 0x00, 0x80, 0x00, 0x20, 0x00});
        hub().progressReports = {0, 50, 100};
        // The settings above leave traces of their own, and progressSeen outlives the fixture.
        // Both are emptied last, so the outcome holds only what the operation causes.
        clearRecord();
        takeProgress();
        // Must finish before the channels are read. The outcome keeps its own lines, since the
        // next run rebuilds the fixture they came from.
        const int64_t result = operation();
        return {result, hub().events, traces(), consoleLines(), takeProgress()};
    }
};

TEST_P(ParityTest, the_c_function_shows_what_the_operation_shows) {
    // The class run sets the expectation and the C run is measured against it.
    const Outcome viaClass = run([this] { return GetParam().viaClass(conductor); });
    const Outcome viaC = run(GetParam().viaC);
    EXPECT_EQ(viaC, viaClass);
    // Repeats parts of the comparison above, because a failure there prints only counts, while
    // these show the differing lines.
    EXPECT_EQ(viaC.events, viaClass.events);
    EXPECT_EQ(viaC.traces, viaClass.traces);
    EXPECT_EQ(viaC.console, viaClass.console);
}

INSTANTIATE_TEST_SUITE_P(Operations, ParityTest, ::testing::ValuesIn(parityCases()),
                         [](const auto& info) { return info.param.name; });

// --- Values across the boundary ---------------------------------------------------------------------

class PassThroughTest : public ConductorTest {};

TEST_F(PassThroughTest, booleans_are_any_nonzero_value_in_and_0_or_1_out) {
    EXPECT_EQ(tolvar_SetIs4ByteFlash(-1), TOLVAR_OK);
    EXPECT_TRUE(detail::state().Is4ByteFlash);
    EXPECT_EQ(tolvar_SetIs4ByteFlash(0), TOLVAR_OK);
    EXPECT_FALSE(detail::state().Is4ByteFlash);
    int32_t loaded = 42;
    // 0x100 has a zero low byte, so cutting the argument down to eight bits would turn true into
    // false. The result must be exactly 1, not some other nonzero value.
    EXPECT_EQ(tolvar_LoadRTKLib(0x100, &loaded), TOLVAR_OK);
    EXPECT_EQ(loaded, 1);
    hub().fileExists = false;
    tolvar_UnloadRTKLib();
    // A library that cannot be loaded is no error of the call: the status stays TOLVAR_OK and
    // `loaded` becomes 0.
    EXPECT_EQ(tolvar_LoadRTKLib(0, &loaded), TOLVAR_OK);
    EXPECT_EQ(loaded, 0);
    EXPECT_THAT(traces(), ElementsAre("SetIs4ByteFlash True", "SetIs4ByteFlash False",
                                      "fn_RH_UnInitLib UnIniting....", "Load Dll Fail"));
}

TEST_F(PassThroughTest, settings_are_stored_unchanged) {
    tolvar_SetControlMethod(3);
    // Negative values pass as well; the setters store what they are given and check no range here.
    tolvar_SetI2CSpeedType(-2);
    tolvar_SetGPIOIndex(7);
    tolvar_SetDeviceId(0xFFFFFFFFu);
    EXPECT_EQ(detail::state().ControlMethod, 3);
    EXPECT_EQ(detail::state().speedType, -2);
    EXPECT_EQ(detail::state().gpioIndex, 7);
    EXPECT_EQ(detail::state().dwDevInst, 0xFFFFFFFFu);
    // The id is printed unsigned: 0xFFFFFFFF reads 4294967295, not -1.
    EXPECT_EQ(traces().back(), "Set Device pid 4294967295");
}

TEST_F(PassThroughTest, version_and_code_of_the_pd_operations) {
    bindAndOpen();
    uint16_t version = 0;
    int32_t ok = -1;
    ASSERT_EQ(tolvar_GetPDVersion(1, L"fw.bin", &version, &ok), TOLVAR_OK);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(version, 0x0203);
    hub().readDevVersionResult = false;
    // A failed read again shows in `ok` and not in the status. The version still held 0x0203 from
    // the call before, so 0xFFFF proves that it is overwritten on failure too.
    ASSERT_EQ(tolvar_GetPDVersion(0, L"fw.bin", &version, &ok), TOLVAR_OK);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(version, 0xFFFF);

    int32_t code = -1;
    hub().updateResult = false;
    ASSERT_EQ(tolvar_UpdatePD(L"fw.bin", nullptr, &code), TOLVAR_OK);
    // The failed update arrives as code 3 beside a status of TOLVAR_OK.
    EXPECT_EQ(code, 3);
}

TEST_F(PassThroughTest, progress_reaches_the_c_function_and_a_later_null_stops_it) {
    bindAndOpen();
    // Drops reports that earlier tests may have left in the shared vector.
    takeProgress();
    hub().progressReports = {0, 42, 100};
    hub().progressFromOtherThread = true;
    int32_t code = -1;
    ASSERT_EQ(tolvar_UpdatePD(L"fw.bin", hostProgress, &code), TOLVAR_OK);
    EXPECT_EQ(code, 0);
    EXPECT_THAT(takeProgress(), ElementsAre(0, 42, 100));
    // The hub still has three reports to send, so the empty result proves that the callback of the
    // previous update is no longer in use.
    ASSERT_EQ(tolvar_UpdatePD(L"fw.bin", nullptr, &code), TOLVAR_OK);
    EXPECT_THAT(takeProgress(), IsEmpty());
    // The same with the host's context, which comes with every report.
    ASSERT_EQ(tolvar_UpdatePDWithContext(L"fw.bin", hostProgressWithContext, &progressContext,
                                         &code),
              TOLVAR_OK);
    EXPECT_EQ(code, 0);
    EXPECT_THAT(takeProgress(), ElementsAre(0, 42, 100));
    // A null function switches progress off even when a context is given.
    ASSERT_EQ(tolvar_UpdatePDWithContext(L"fw.bin", nullptr, &progressContext, &code), TOLVAR_OK);
    EXPECT_THAT(takeProgress(), IsEmpty());
    EXPECT_EQ(hub().paths, (Lines{"fw.bin", "fw.bin", "fw.bin", "fw.bin"}));
}

TEST_F(PassThroughTest, the_hub_library_is_named_by_a_full_path_or_the_call_is_refused) {
    EXPECT_EQ(tolvar_SetHubLibraryPath(L"vendor/RhHubAPI.dll"), TOLVAR_E_INVALID_ARGUMENT);
    EXPECT_STREQ(tolvar_last_error(),
                 "tolvar_SetHubLibraryPath: the hub library must be named by its full path, not "
                 "one relative to the working directory");
    int32_t loaded = -1;
    // Loads after the refusal to show that the refused path was not kept; the events below name
    // the default library for this load.
    ASSERT_EQ(tolvar_LoadRTKLib(0, &loaded), TOLVAR_OK);
    tolvar_UnloadRTKLib();
#ifdef _WIN32
    // What counts as a full path depends on the platform: a drive and a root here, a leading slash
    // elsewhere.
    const wchar_t* const full = L"C:\\vendor\\RhHubAPI.dll";
#else
    const wchar_t* const full = L"/opt/vendor/RhHubAPI.dll";
#endif
    EXPECT_EQ(tolvar_SetHubLibraryPath(full), TOLVAR_OK);
    ASSERT_EQ(tolvar_LoadRTKLib(0, &loaded), TOLVAR_OK);
    tolvar_UnloadRTKLib();
    // Null brings the default name back, as the third load shows.
    EXPECT_EQ(tolvar_SetHubLibraryPath(nullptr), TOLVAR_OK);
    ASSERT_EQ(tolvar_LoadRTKLib(0, &loaded), TOLVAR_OK);
    const std::string named = platform::wideToUtf8(full);
    // Each load adds three events (load, ConfigLog2, InitLib) and each unload two (UnInitLib,
    // release). The third load is not undone within the test, so the list ends at InitLib.
    EXPECT_THAT(hub().events, ElementsAre("load RhHubAPI.dll", "ConfigLog2 0 0", "InitLib",
                                          "UnInitLib", "release", "load " + named, "ConfigLog2 0 0",
                                          "InitLib", "UnInitLib", "release", "load RhHubAPI.dll",
                                          "ConfigLog2 0 0", "InitLib"));
}

TEST_F(PassThroughTest, a_path_without_an_exact_counterpart_gets_the_default_character) {
    bindAndOpen();
    int32_t code = -1;
    // 0xD800 is half of a surrogate pair and no character by itself, so it is built with a cast
    // and the array carries its own terminating 0. The conversion puts a question mark in its
    // place and the update still succeeds, unlike a conversion that yields nothing.
    const wchar_t path[] = {L'f', L'w', static_cast<wchar_t>(0xD800), L'.', L'b', L'i', L'n', 0};
    ASSERT_EQ(tolvar_UpdatePD(path, nullptr, &code), TOLVAR_OK);
    EXPECT_EQ(code, 0);
    EXPECT_THAT(hub().paths, ElementsAre("fw?.bin"));
}

}  // namespace

}  // namespace Tolvar::testing
