// The default diagnostic writers on Windows: the trace through OutputDebugStringW, the console
// on standard output.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/DebugOutput.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

namespace {

// OutputDebugString hands its text to a debugger by raising one of these; a handler that
// continues the execution takes the text in the debugger's place. OutputDebugStringW raises the
// wide one where the system has it (with the ANSI form as well), else only the ANSI one.
constexpr DWORD kDebugPrintWide = 0x4001000A;
constexpr DWORD kDebugPrintAnsi = 0x40010006;

struct DebugText {
    bool wide;
    std::wstring text;  ///< the wide text, or the ANSI text widened byte by byte
};

std::vector<DebugText> debugTexts;
DWORD watchedThread = 0;

LONG CALLBACK takeDebugText(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& r = *pointers->ExceptionRecord;
    if (GetCurrentThreadId() != watchedThread) return EXCEPTION_CONTINUE_SEARCH;
    if (r.ExceptionCode == kDebugPrintWide && r.NumberParameters >= 2) {
        debugTexts.push_back({true, reinterpret_cast<const wchar_t*>(r.ExceptionInformation[1])});
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (r.ExceptionCode == kDebugPrintAnsi && r.NumberParameters >= 2) {
        const std::string ansi = reinterpret_cast<const char*>(r.ExceptionInformation[1]);
        std::wstring bytes;
        for (char c : ansi) bytes += static_cast<wchar_t>(static_cast<unsigned char>(c));
        debugTexts.push_back({false, bytes});
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The form in which `wide` reaches the debugger: itself, or its ANSI form byte by byte.
std::wstring asReceived(const DebugText& received, const std::wstring& wide) {
    if (received.wide) return wide;
    char ansi[256] = {};
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi,
                                      sizeof ansi, nullptr, nullptr);
    std::wstring bytes;
    for (int i = 0; i < n; ++i) bytes += static_cast<wchar_t>(static_cast<unsigned char>(ansi[i]));
    return bytes;
}

class DefaultWritersTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        SetDebugTraceSink({});
        SetConsoleSink({});
        debugTexts.clear();
        watchedThread = GetCurrentThreadId();
        handler_ = AddVectoredExceptionHandler(1, takeDebugText);
        ASSERT_NE(handler_, nullptr);
    }
    void TearDown() override {
        RemoveVectoredExceptionHandler(handler_);
        watchedThread = 0;
        ConductorTest::TearDown();
    }

private:
    void* handler_ = nullptr;
};

TEST_F(DefaultWritersTest, the_trace_reaches_the_debugger_through_OutputDebugStringW) {
    conductor.SetControlMethod(2);
    conductor.SetIs4ByteFlash(true);
    ASSERT_EQ(debugTexts.size(), 2u);
    EXPECT_EQ(debugTexts[0].text, asReceived(debugTexts[0], L"SetControlMethod 2\n"));
    EXPECT_EQ(debugTexts[1].text, asReceived(debugTexts[1], L"SetIs4ByteFlash True\n"));
    EXPECT_THAT(traces(), ::testing::IsEmpty());
}

TEST_F(DefaultWritersTest, a_trace_line_is_passed_on_as_utf16) {
    // Were the UTF-8 bytes passed to OutputDebugStringA, "\xC3\xA9" would arrive as two
    // characters of the ANSI code page instead of one e acute.
    platform::writeDebugLine("caf\xC3\xA9 \xE4\xB8\xAD");
    platform::writeDebugLine("Failed to restore gpio\n");
    ASSERT_EQ(debugTexts.size(), 2u);
    EXPECT_EQ(debugTexts[0].text, asReceived(debugTexts[0], L"caf\u00e9 \u4e2d\n"));
    EXPECT_EQ(debugTexts[1].text, asReceived(debugTexts[1], L"Failed to restore gpio\n\n"));
}

TEST_F(DefaultWritersTest, console_lines_go_to_standard_output_in_utf8) {
    ::testing::internal::CaptureStdout();
    platform::writeConsoleLine("pro:42%");
    platform::writeConsoleLine("hwID:caf\xC3\xA9");
    const std::string written = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(written, "pro:42%\nhwID:caf\xC3\xA9\n");
    EXPECT_TRUE(debugTexts.empty());
}

}  // namespace

}  // namespace Tolvar::testing
