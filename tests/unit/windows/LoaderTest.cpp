// Where the Windows loader looks for RhHubAPI.dll: in the folder of the conductor's own module
// by full path, then in the safe default folders, never in the working directory.

#include <windows.h>

#include <string>

#include "conductor/ConductorState.h"
#include "platform/DynamicLibrary.h"
#include "platform/Utf8.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

namespace {

using ::testing::ElementsAre;

// The full Windows form of a path that the build wrote (with '/', maybe without a drive).
std::wstring windowsPath(const std::string& text) {
    const std::wstring wide(text.begin(), text.end());
    wchar_t full[MAX_PATH * 4];
    const DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH * 4, full, nullptr);
    return std::wstring(full, n);
}

std::wstring folderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

std::wstring moduleFile(HMODULE module) {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH * 4);
    return std::wstring(path, n);
}

void* exportOf(HMODULE module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(module, name));
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

const std::wstring kCompleteHub = windowsPath(FAKEHUB_DIR "/complete/RhHubAPI.dll");
const std::wstring kHubWithoutClock = windowsPath(FAKEHUB_DIR "/no_clock/RhHubAPI.dll");

// A folder of its own under the temporary folder, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const wchar_t* name) {
        wchar_t base[MAX_PATH];
        GetTempPathW(MAX_PATH, base);
        path_ = std::wstring(base) + L"tolvar-" + name + L"-" +
                std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(path_.c_str(), nullptr);
    }
    ~TempFolder() {
        for (const std::wstring& file : files_) DeleteFileW(file.c_str());
        RemoveDirectoryW(path_.c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& path() const { return path_; }

    /// Copies `source` into the folder as `name`; the full path of the copy.
    std::wstring put(const std::wstring& source, const std::wstring& name) {
        const std::wstring target = path_ + L"\\" + name;
        EXPECT_TRUE(CopyFileW(source.c_str(), target.c_str(), FALSE))
            << "cannot copy " << std::string(source.begin(), source.end());
        files_.push_back(target);
        return target;
    }

private:
    std::wstring path_;
    std::vector<std::wstring> files_;
};

// Makes `folder` the working directory for the lifetime of the object.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::wstring& folder) {
        wchar_t current[MAX_PATH * 4];
        GetCurrentDirectoryW(MAX_PATH * 4, current);
        previous_ = current;
        EXPECT_TRUE(SetCurrentDirectoryW(folder.c_str()));
    }
    ~WorkingDirectory() { SetCurrentDirectoryW(previous_.c_str()); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::wstring previous_;
};

class WindowsLoaderTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        platform::setLoader(nullptr);  // the real loader
    }
};

TEST_F(WindowsLoaderTest, a_hub_library_planted_in_the_working_directory_is_not_loaded) {
    // Nothing beside this program (which holds the conductor's code) may answer the search.
    ASSERT_FALSE(exists(folderOf(moduleFile(nullptr)) + L"\\RhHubAPI.dll"));
    TempFolder planted(L"planted");
    planted.put(kCompleteHub, L"RhHubAPI.dll");
    {
        WorkingDirectory cwd(planted.path());
        EXPECT_EQ(platform::systemLoader().open(L"RhHubAPI.dll"), nullptr);
        EXPECT_FALSE(conductor.LoadRTKLib(false));
        EXPECT_THAT(traces(), ElementsAre("Load Dll Fail"));
        EXPECT_EQ(GetModuleHandleW(L"RhHubAPI.dll"), nullptr);

        // The premise: the bare-name LoadLibraryW would have taken the planted file.
        HMODULE unsafe = LoadLibraryW(L"RhHubAPI.dll");
        ASSERT_NE(unsafe, nullptr);
        EXPECT_EQ(folderOf(moduleFile(unsafe)), planted.path());
        FreeLibrary(unsafe);
    }
}

TEST_F(WindowsLoaderTest, the_conductor_dll_takes_the_hub_library_from_its_own_folder) {
    // tolvar.dll and a complete hub library in one folder; a hub library that lacks an export in
    // the working directory; the program itself elsewhere.
    TempFolder installed(L"installed");
    const std::wstring conductorDll = installed.put(windowsPath(TOLVAR_DLL), L"tolvar.dll");
    const std::wstring hubDll = installed.put(kCompleteHub, L"RhHubAPI.dll");
    TempFolder planted(L"planted");
    planted.put(kHubWithoutClock, L"RhHubAPI.dll");
    WorkingDirectory cwd(planted.path());

    HMODULE tolvar = LoadLibraryExW(conductorDll.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                                        LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ASSERT_NE(tolvar, nullptr);
    using Load = int32_t(TOLVAR_CDECL*)(int32_t, int32_t*);
    using Unload = int32_t(TOLVAR_CDECL*)();
    auto load = reinterpret_cast<Load>(exportOf(tolvar, "tolvar_LoadRTKLib"));
    auto unload = reinterpret_cast<Unload>(exportOf(tolvar, "tolvar_UnloadRTKLib"));
    ASSERT_NE(load, nullptr);
    ASSERT_NE(unload, nullptr);

    int32_t loaded = -1;
    EXPECT_EQ(load(0, &loaded), 0);
    EXPECT_EQ(loaded, 1);
    HMODULE hub = GetModuleHandleW(L"RhHubAPI.dll");
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(moduleFile(hub), hubDll);

    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(GetModuleHandleW(L"RhHubAPI.dll"), nullptr);
    FreeLibrary(tolvar);
}

TEST_F(WindowsLoaderTest, a_path_with_a_folder_is_loaded_from_that_folder_with_either_separator) {
    const std::string forward = FAKEHUB_DIR "/complete/RhHubAPI.dll";
    const std::wstring slashes(forward.begin(), forward.end());
    for (const std::wstring& path : {slashes, kCompleteHub}) {
        void* library = platform::systemLoader().open(path.c_str());
        ASSERT_NE(library, nullptr);
        EXPECT_EQ(moduleFile(static_cast<HMODULE>(library)), kCompleteHub);
        EXPECT_NE(platform::systemLoader().symbol(library, "RH_InitLib"), nullptr);
        EXPECT_EQ(platform::systemLoader().symbol(library, "RH_NoSuchExport"), nullptr);
        platform::systemLoader().close(library);
    }
    EXPECT_EQ(GetModuleHandleW(L"RhHubAPI.dll"), nullptr);
}

TEST(WindowsFullPath, needs_a_drive_and_its_root_or_a_server) {
    for (const wchar_t* full : {L"C:\\Vendor\\RhHubAPI.dll", L"c:/vendor/RhHubAPI.dll",
                                L"\\\\server\\share\\RhHubAPI.dll", L"//server/share/RhHubAPI.dll",
                                L"\\\\?\\C:\\Vendor\\RhHubAPI.dll"}) {
        EXPECT_TRUE(platform::isFullPath(full)) << platform::wideToUtf8(full);
    }
    for (const wchar_t* relative : {L"RhHubAPI.dll", L"Vendor\\RhHubAPI.dll", L"C:RhHubAPI.dll",
                                    L"\\Vendor\\RhHubAPI.dll", L"/Vendor/RhHubAPI.dll", L"1:\\x.dll",
                                    L""}) {
        EXPECT_FALSE(platform::isFullPath(relative)) << platform::wideToUtf8(relative);
    }
}

}  // namespace

}  // namespace Tolvar::testing
