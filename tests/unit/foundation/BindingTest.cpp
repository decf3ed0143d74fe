/*
 * Checks how the conductor binds to the hub library and lets it go. A load opens the file,
 * resolves the exports, configures the log and initialises; a failure after opening runs the
 * unload path, which de-initialises where it can, releases the file and leaves the state unbound.
 * Most tests run against a fake that records these steps in hub().events, while traces() holds the
 * text lines; clearRecord starts both afresh. The last fixtures open real files through the
 * platform's loader. The binding and the settings sit in detail::state(), one object shared by the
 * conductor instances.
 */
#include <filesystem>
#include <string>

#include "conductor/ConductorState.h"
#include "platform/DynamicLibrary.h"
#include "platform/Utf8.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using BindingTest = ConductorTest;

// The load flag becomes the first argument of ConfigLog2: true gives 1, false gives 0. The unload
// in between is needed because a load while bound makes no library call.
TEST_F(BindingTest, load_configures_the_log_then_initialises) {
    EXPECT_TRUE(conductor.LoadRTKLib(true));
    EXPECT_THAT(hub().events, ElementsAre("load RhHubAPI.dll", "ConfigLog2 1 0", "InitLib"));
    EXPECT_THAT(traces(), IsEmpty());
    EXPECT_TRUE(detail::state().bound());

    conductor.UnloadRTKLib();
    clearRecord();
    EXPECT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_THAT(hub().events, ElementsAre("load RhHubAPI.dll", "ConfigLog2 0 0", "InitLib"));
}

// The second load passes true where the first passed false, yet no ConfigLog2 event follows: a
// bound conductor reports success and keeps the log setting of the first load.
TEST_F(BindingTest, second_load_is_a_no_op) {
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    clearRecord();
    EXPECT_TRUE(conductor.LoadRTKLib(true));
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_THAT(traces(), ElementsAre("RTK Dll Load already exist"));
    EXPECT_EQ(hub().openLibraries, 1);
}

// With no file open there is nothing to undo, so neither UnInitLib nor release is recorded and no
// UnIniting line is traced.
TEST_F(BindingTest, absent_file_fails_without_any_call) {
    hub().fileExists = false;
    EXPECT_FALSE(conductor.LoadRTKLib(false));
    EXPECT_THAT(hub().events, ElementsAre("load RhHubAPI.dll -> absent"));
    EXPECT_THAT(traces(), ElementsAre("Load Dll Fail"));
    EXPECT_FALSE(detail::state().bound());
}

// One way a load can fail after the file was found: arrange sets up the fake, then events and
// traces give the whole record expected, in order. The trace announces UnInitLib even in the row
// where that export is missing, but the call itself is then absent from events.
struct BindFailure {
    const char* name;
    void (*arrange)(FakeHubLibrary&);
    std::vector<std::string> events;
    std::vector<std::string> traces;
};
TOLVAR_PRINTS_CASE_NAME(BindFailure)

const BindFailure kBindFailures[] = {
    {"missing_change_clock",
     [](FakeHubLibrary& h) { h.missingExports = {"RH_ChangeMCUClk"}; },
     {"load RhHubAPI.dll", "UnInitLib", "release"},
     {"Load Dll func Fail", "fn_RH_UnInitLib UnIniting...."}},
    {"missing_uninit",
     [](FakeHubLibrary& h) { h.missingExports = {"RH_UnInitLib"}; },
     {"load RhHubAPI.dll", "release"},
     {"Load Dll func Fail", "fn_RH_UnInitLib UnIniting...."}},
    {"missing_open_pd_and_failing_uninit",
     [](FakeHubLibrary& h) {
         h.missingExports = {"RH_OpenPDByHub"};
         h.unInitLibResult = false;
     },
     {"load RhHubAPI.dll", "UnInitLib", "release"},
     {"Load Dll func Fail", "fn_RH_UnInitLib UnIniting....", "fn_RH_UnInitLib func Fail"}},
    {"config_log_fails",
     [](FakeHubLibrary& h) { h.configLogResult = false; },
     {"load RhHubAPI.dll", "ConfigLog2 0 0", "UnInitLib", "release"},
     {"fn_RH_ConfigLog Fail", "fn_RH_UnInitLib UnIniting...."}},
    {"init_fails",
     [](FakeHubLibrary& h) { h.initLibResult = false; },
     {"load RhHubAPI.dll", "ConfigLog2 0 0", "InitLib", "UnInitLib", "release"},
     {"fn_RH_InitLib Fail", "fn_RH_UnInitLib UnIniting...."}},
    {"init_and_uninit_fail",
     [](FakeHubLibrary& h) {
         h.initLibResult = false;
         h.unInitLibResult = false;
     },
     {"load RhHubAPI.dll", "ConfigLog2 0 0", "InitLib", "UnInitLib", "release"},
     {"fn_RH_InitLib Fail", "fn_RH_UnInitLib UnIniting....", "fn_RH_UnInitLib func Fail"}},
};

class BindFailureTest : public ConductorTest, public ::testing::WithParamInterface<BindFailure> {};

TEST_P(BindFailureTest, fails_unbound_with_the_file_released) {
    GetParam().arrange(hub());
    EXPECT_FALSE(conductor.LoadRTKLib(false));
    EXPECT_THAT(hub().events, ElementsAreArray(GetParam().events));
    EXPECT_THAT(traces(), ElementsAreArray(GetParam().traces));
    EXPECT_FALSE(detail::state().bound());
    EXPECT_EQ(hub().openLibraries, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, BindFailureTest, ::testing::ValuesIn(kBindFailures), CaseName{});

// No ConfigLog2 event appears, whichever export is missing, which shows that the exports are
// resolved before the library is configured.
TEST_F(BindingTest, every_single_missing_export_fails_the_same_way) {
    // RH_UnInitLib is not in this list because its absence also drops the UnInitLib event; it has
    // a row of its own in kBindFailures.
    const char* exports[] = {"RH_CloseDev",       "RH_OpenHub",       "RH_ListAllHubDev",
                             "RH_FreeDevList",    "RH_ConfigLog2",    "RH_I2CConfig",
                             "RH_I2CWrite",       "RH_I2CRead",       "RH_UpdateDev",
                             "RH_ReadDevVersion", "RH_ReadBinVersion", "RH_InitLib",
                             "RH_OpenPDByHub",    "RH_SetGPIO",       "RH_ChangeMCUClk"};
    for (const char* name : exports) {
        SCOPED_TRACE(name);
        // The assignment replaces the previous name, so just one export is missing in each round.
        hub().missingExports = {name};
        clearRecord();
        EXPECT_FALSE(conductor.LoadRTKLib(false));
        EXPECT_THAT(hub().events, ElementsAre("load RhHubAPI.dll", "UnInitLib", "release"));
        EXPECT_THAT(traces(), ElementsAre("Load Dll func Fail", "fn_RH_UnInitLib UnIniting...."));
    }
}

// Release forgets the device, 77 back to 0, but the four settings outlive both the release and the
// next load.
TEST_F(BindingTest, unload_deinitialises_releases_and_forgets_the_device) {
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    conductor.SetDeviceId(77);
    conductor.SetControlMethod(3);
    conductor.SetIs4ByteFlash(true);
    conductor.SetI2CSpeedType(2);
    conductor.SetGPIOIndex(4);
    clearRecord();

    conductor.Release();
    EXPECT_THAT(hub().events, ElementsAre("UnInitLib", "release"));
    EXPECT_THAT(traces(), ElementsAre("fn_RH_UnInitLib UnIniting...."));
    const detail::ConductorState& s = detail::state();
    EXPECT_FALSE(s.bound());
    EXPECT_EQ(s.dwDevInst, 0u);
    EXPECT_EQ(s.dwHubCount, 0u);

    ASSERT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_EQ(s.ControlMethod, 3);
    EXPECT_TRUE(s.Is4ByteFlash);
    EXPECT_EQ(s.speedType, 2);
    EXPECT_EQ(s.gpioIndex, 4);
    EXPECT_EQ(s.dwDevInst, 0u);
}

TEST_F(BindingTest, unload_while_unbound_does_nothing) {
    conductor.UnloadRTKLib();
    conductor.Release();
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_THAT(traces(), IsEmpty());
}

// A false result from UnInitLib adds a trace line but must not stop the release, or the file would
// stay open.
TEST_F(BindingTest, failing_uninit_during_unload_still_releases) {
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    hub().unInitLibResult = false;
    clearRecord();
    conductor.UnloadRTKLib();
    EXPECT_THAT(hub().events, ElementsAre("UnInitLib", "release"));
    EXPECT_THAT(traces(),
                ElementsAre("fn_RH_UnInitLib UnIniting....", "fn_RH_UnInitLib func Fail"));
    EXPECT_FALSE(detail::state().bound());
}

// The setters take values without a range check: -3, 256 and -5 are traced unchanged, -5 is stored
// as given, and 4294967295, the largest uint32_t, prints unsigned. None of them needs a bound
// library.
TEST_F(BindingTest, initial_state_and_setter_traces) {
    const detail::ConductorState& s = detail::state();
    EXPECT_EQ(s.ControlMethod, 0);
    EXPECT_FALSE(s.Is4ByteFlash);
    EXPECT_EQ(s.speedType, 0);
    EXPECT_EQ(s.gpioIndex, -1);
    EXPECT_EQ(s.dwDevInst, 0u);
    EXPECT_EQ(s.RetryCount, 500);
    EXPECT_EQ(s.WaitTime, 50);
    EXPECT_EQ(s.WaitTime4Byte, 2);

    conductor.SetControlMethod(-3);
    conductor.SetIs4ByteFlash(true);
    conductor.SetIs4ByteFlash(false);
    conductor.SetI2CSpeedType(256);
    conductor.SetGPIOIndex(-5);
    conductor.SetDeviceId(4294967295u);
    EXPECT_THAT(traces(), ElementsAre("SetControlMethod -3", "SetIs4ByteFlash True",
                                      "SetIs4ByteFlash False", "SetI2CSpeedType 256",
                                      "SetGPIOIndex -5", "Set Device pid 4294967295"));
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_EQ(s.gpioIndex, -5);
}

// The second conductor finds the first one's setting and binding, and its unload ends the binding
// for both.
TEST_F(BindingTest, instances_share_one_state) {
    ManagedConductor first;
    first.SetControlMethod(3);
    first.SetDeviceId(9);
    ASSERT_TRUE(first.LoadRTKLib(false));
    ManagedConductor second;
    EXPECT_EQ(detail::state().ControlMethod, 3);
    clearRecord();
    EXPECT_TRUE(second.LoadRTKLib(false));
    EXPECT_THAT(traces(), ElementsAre("RTK Dll Load already exist"));
    second.UnloadRTKLib();
    EXPECT_FALSE(detail::state().bound());
}

// --- The hub library's file ------------------------------------------------------------------

#ifdef _WIN32
constexpr const wchar_t* kVendorFile = L"C:\\Vendor\\RhHubAPI.dll";
// The narrow spelling of kVendorFile, as the fake writes it into its load event; the two must
// change together.
constexpr const char* kVendorFileText = "C:\\Vendor\\RhHubAPI.dll";
#else
constexpr const wchar_t* kVendorFile = L"/opt/vendor/RhHubAPI.dll";
constexpr const char* kVendorFileText = "/opt/vendor/RhHubAPI.dll";
#endif

// The record is not cleared between the loads, so one list shows both names the loader was asked
// for, the full path first and then the bare file name.
TEST_F(BindingTest, a_full_path_names_the_file_and_an_empty_one_the_default_again) {
    ASSERT_TRUE(SetHubLibraryPath(kVendorFile));
    EXPECT_TRUE(conductor.LoadRTKLib(false));
    conductor.UnloadRTKLib();
    ASSERT_TRUE(SetHubLibraryPath(L""));
    EXPECT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_THAT(hub().events,
                ElementsAre(std::string("load ") + kVendorFileText, "ConfigLog2 0 0", "InitLib",
                            "UnInitLib", "release", "load RhHubAPI.dll", "ConfigLog2 0 0",
                            "InitLib"));
    EXPECT_THAT(traces(), ElementsAre("fn_RH_UnInitLib UnIniting...."));
}

// Among the refused forms, C:RhHubAPI.dll depends on the current folder of drive C and
// \RhHubAPI.dll on the current drive, so neither is a full path on Windows. The load at the end
// shows that the refusals left the earlier path in place.
TEST_F(BindingTest, a_path_that_is_not_full_is_refused_and_the_setting_kept) {
    ASSERT_TRUE(SetHubLibraryPath(kVendorFile));
    for (const wchar_t* relative :
         {L"RhHubAPI.dll", L"vendor/RhHubAPI.dll", L"./RhHubAPI.dll", L"../lib/RhHubAPI.dll",
          L"~/RhHubAPI.dll", L"C:RhHubAPI.dll", L"\\RhHubAPI.dll"}) {
        EXPECT_FALSE(SetHubLibraryPath(relative)) << platform::wideToUtf8(relative);
    }
    EXPECT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_THAT(hub().events.front(), std::string("load ") + kVendorFileText);
}

// The new path is accepted while bound but only stored: the next load returns early with the old
// file still open, and the path is used once an unload has come between.
TEST_F(BindingTest, a_new_path_takes_effect_at_the_next_load_not_while_bound) {
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    ASSERT_TRUE(SetHubLibraryPath(kVendorFile));
    EXPECT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_THAT(traces(), ElementsAre("RTK Dll Load already exist"));
    EXPECT_EQ(hub().openLibraries, 1);
    conductor.UnloadRTKLib();
    clearRecord();
    EXPECT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_THAT(hub().events.front(), std::string("load ") + kVendorFileText);
}

// The real loader, on real files: small RhHubAPI.dll builds in folders of their own.
class RealLoaderTest : public ConductorTest {
protected:
    // Static because openInFolder has to be a plain function pointer and so has no test object to
    // read the folder from.
    static inline std::string folder;

    static void* openInFolder(const wchar_t* fileName) {
        std::wstring path(folder.begin(), folder.end());
        return platform::systemLoader().open((path + L"/" + fileName).c_str());
    }

    // Only opening differs from the system loader; symbol and close pass straight through. Static
    // storage keeps the table valid for as long as the pointer given to setLoader may be used.
    static constexpr platform::LoaderPrimitives kFolderLoader{
        openInFolder, [](void* lib, const char* name) { return platform::systemLoader().symbol(lib, name); },
        [](void* lib) { platform::systemLoader().close(lib); }};

    void useFolder(const std::string& name) {
        folder = std::string(FAKEHUB_DIR) + "/" + name;
        platform::setLoader(&kFolderLoader);
    }
};

TEST_F(RealLoaderTest, loads_resolves_and_initialises_a_real_file) {
    useFolder("complete");
    ASSERT_TRUE(conductor.LoadRTKLib(true));
    void* lib = detail::state().hLib;
    // The journal is read from inside the loaded file, so it shows the calls that really arrived
    // there. The pointer is valid only until the unload below.
    auto journal = reinterpret_cast<const char* (*)()>(platform::resolveSymbol(lib, "FAKEHUB_Journal"));
    ASSERT_NE(journal, nullptr);
    EXPECT_STREQ(journal(), "RH_ConfigLog2 RH_InitLib");
    EXPECT_EQ(conductor.OpenDevice(3), 0);
    EXPECT_STREQ(journal(), "RH_ConfigLog2 RH_InitLib RH_OpenHub RH_I2CConfig");
    conductor.UnloadRTKLib();
    EXPECT_FALSE(detail::state().bound());
}

TEST_F(RealLoaderTest, file_lacking_an_export_is_refused_and_released) {
    useFolder("no_clock");
    EXPECT_FALSE(conductor.LoadRTKLib(false));
    EXPECT_THAT(traces(), ElementsAre("Load Dll func Fail", "fn_RH_UnInitLib UnIniting...."));
    EXPECT_FALSE(detail::state().bound());
}

TEST_F(RealLoaderTest, absent_file_is_reported) {
    useFolder("no_such_folder");
    EXPECT_FALSE(conductor.LoadRTKLib(false));
    EXPECT_THAT(traces(), ElementsAre("Load Dll Fail"));
}

// The platform's own loader, with no folder put in front of the name: the file named by a full
// path, and the loader's reason when there is none.
class NamedFileTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        // This follows the base's SetUp so that the fake does not end up in front again; null
        // selects the platform's own loader.
        platform::setLoader(nullptr);
    }
    void TearDown() override {
        // Unload while the loader that opened the file is still set. After a failed load this does
        // nothing, so both tests can share it.
        conductor.UnloadRTKLib();
        ConductorTest::TearDown();
    }
    // The full form of a path the build wrote (on Windows it may lack a drive).
    static std::wstring wide(const std::string& text) {
        return std::filesystem::absolute(std::filesystem::path(text)).wstring();
    }
};

TEST_F(NamedFileTest, the_file_at_a_full_path_is_loaded) {
    ASSERT_TRUE(SetHubLibraryPath(wide(FAKEHUB_DIR "/complete/RhHubAPI.dll")));
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_NE(platform::resolveSymbol(detail::state().hLib, "FAKEHUB_Journal"), nullptr);
    EXPECT_EQ(HubLibraryLoadError(), "");
}

TEST_F(NamedFileTest, a_missing_file_leaves_the_loaders_reason) {
    const std::string missing = FAKEHUB_DIR "/no_such_folder/RhHubAPI.dll";
    ASSERT_TRUE(SetHubLibraryPath(wide(missing)));
    EXPECT_FALSE(conductor.LoadRTKLib(false));
    EXPECT_THAT(traces(), ElementsAre("Load Dll Fail"));
#ifdef _WIN32
    // The path in its Windows form, then the system's message and number.
    EXPECT_THAT(HubLibraryLoadError(), ::testing::EndsWith("(error 126)"));
    // The system's message in the middle depends on the language of Windows, so only the text
    // before it and the number after it are pinned.
    EXPECT_THAT(HubLibraryLoadError(), ::testing::HasSubstr("RhHubAPI.dll: "));
#else
    EXPECT_EQ(HubLibraryLoadError(),
              missing + ": cannot open shared object file: No such file or directory");
#endif
    // A load that finds its file forgets the reason.
    conductor.UnloadRTKLib();
    ASSERT_TRUE(SetHubLibraryPath(wide(FAKEHUB_DIR "/complete/RhHubAPI.dll")));
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    EXPECT_EQ(HubLibraryLoadError(), "");
}

}  // namespace Tolvar::testing
