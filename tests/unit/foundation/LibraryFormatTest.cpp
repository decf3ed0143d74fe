// A hub library that does not load is named for what it is: its header read as a Windows DLL or
// an ELF object, its word size and processor held against this build's, in one line that says
// which tolvar or which library would fit.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capi/tolvar_version.h"
#include "conductor/HubLibraryFile.h"
#include "job/Hubs.h"
#include "job/LibraryMismatch.h"
#include "platform/DynamicLibrary.h"
#include "platform/LibraryFormat.h"
#include "platform/Utf8.h"
#include "tests/support/CaseNames.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

namespace {

using platform::LibraryFormat;
using System = LibraryFormat::System;

// The start of a Windows DLL: the DOS header pointing at the PE header at `peAt`, the file
// header's machine and the optional header's magic (0x10B PE32, 0x20B PE32+).
std::vector<uint8_t> peHead(uint16_t machine, uint16_t magic, uint32_t peAt = 0x80) {
    // The zero fill supplies every byte the function never sets, among them the two NULs that
    // complete the "PE\0\0" signature.
    std::vector<uint8_t> bytes(512, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // The DOS header keeps the PE header's offset at 0x3C as four bytes, lowest first: 0x80 is
    // stored as 80 00 00 00 and 0x10000 as 00 00 01 00.
    for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<uint8_t>(peAt >> (8 * i));
    // A header that would not fit leaves only "MZ" and the pointer. For 0x10000 the end would be
    // 0x1001A, far beyond 512 bytes, so the writes below would run off the vector.
    if (peAt + 26 > bytes.size()) return bytes;
    bytes[peAt] = 'P';
    bytes[peAt + 1] = 'E';
    // The machine follows the four signature bytes, low byte first: 0x8664 becomes 64 86.
    bytes[peAt + 4] = static_cast<uint8_t>(machine);
    bytes[peAt + 5] = static_cast<uint8_t>(machine >> 8);
    // The optional header starts at +24, after the 4-byte signature and the 20-byte file header,
    // and its first two bytes are the magic.
    bytes[peAt + 24] = static_cast<uint8_t>(magic);
    bytes[peAt + 25] = static_cast<uint8_t>(magic >> 8);
    return bytes;
}

// The start of an ELF object: its class (1 = 32-bit, 2 = 64-bit), byte order (1 little, 2 big)
// and e_machine.
std::vector<uint8_t> elfHead(uint8_t wordSize, uint8_t byteOrder, uint16_t machine) {
    std::vector<uint8_t> bytes(64, 0);
    bytes[0] = 0x7F;
    bytes[1] = 'E';
    bytes[2] = 'L';
    bytes[3] = 'F';
    bytes[4] = wordSize;
    bytes[5] = byteOrder;
    const bool little = byteOrder == 1;
    // e_machine sits at offset 18 for both classes, but its bytes follow the object's own order.
    // For 183 (0xB7) that is B7 00 in a little-endian file and 00 B7 in a big-endian one.
    bytes[18] = static_cast<uint8_t>(little ? machine : machine >> 8);
    bytes[19] = static_cast<uint8_t>(little ? machine >> 8 : machine);
    return bytes;
}

// The case tables keep pointers to these constants, so they need to outlive every table. The
// fields are the system, the word size in bits and the processor's name.
const LibraryFormat kWindows32{System::Windows, 32, "x86"};
const LibraryFormat kWindows64{System::Windows, 64, "x86-64"};
const LibraryFormat kWindowsArm64{System::Windows, 64, "ARM64"};
const LibraryFormat kWindowsUnsized{System::Windows, 0, "x86-64"};  // no optional header
// A machine code without a known name still leaves the system and word size readable, so only the
// processor is empty.
const LibraryFormat kWindowsOtherProcessor{System::Windows, 32, ""};
const LibraryFormat kLinux32{System::Elf, 32, "x86"};
const LibraryFormat kLinux64{System::Elf, 64, "x86-64"};
const LibraryFormat kLinuxArm64{System::Elf, 64, "ARM64"};
// The default value stands for every head that cannot be read as either format, whether cut short,
// damaged or of another kind.
const LibraryFormat kUnknown{};

}  // namespace

// Each head is compared as a whole format, so a right system with a wrong word size or processor
// still fails its row.
TEST(LibraryFormatTest, the_header_tells_the_system_the_word_size_and_the_processor) {
    struct Case {
        const char* name;
        std::vector<uint8_t> head;
        const LibraryFormat* format;
    };
    std::vector<uint8_t> shortElf = elfHead(2, 1, 62);
    // Twelve bytes keep the ELF magic, class and byte order but end before e_machine at 18 and 19.
    // Half a header must give the unknown format, not a partial one.
    shortElf.resize(12);
    // The optional header's magic ends 26 bytes after the PE header's start.
    std::vector<uint8_t> justWhole = peHead(0x014C, 0x10B);
    // 0x80 + 26 is 154 bytes, so the last byte kept is the high half of the magic at index 153.
    // This is the shortest head of this layout that may be accepted.
    justWhole.resize(0x80 + 26);
    std::vector<uint8_t> oneShort = justWhole;
    // At 153 bytes the machine and the magic's low byte are still there, yet the format must be
    // unknown.
    oneShort.pop_back();
    std::vector<uint8_t> noSignature = peHead(0x014C, 0x10B);
    // Machine and magic stay valid here, so the signature alone has to cause the refusal.
    noSignature[0x80] = 'N';
    const std::vector<uint8_t> text = {'R', 'h', 'H', 'u', 'b', '\n'};
    const Case cases[] = {
        {"PE32 for x86", peHead(0x014C, 0x10B), &kWindows32},
        {"PE32+ for x86-64", peHead(0x8664, 0x20B), &kWindows64},
        {"PE32+ for ARM64", peHead(0xAA64, 0x20B), &kWindowsArm64},
        {"PE for an unknown processor", peHead(0x5032, 0x10B), &kWindowsOtherProcessor},
        {"PE header past the bytes read", peHead(0x014C, 0x10B, 0x10000), &kUnknown},
        {"PE header that ends with the bytes read", justWhole, &kWindows32},
        {"PE header cut one byte short", oneShort, &kUnknown},
        {"MZ without the PE signature", noSignature, &kUnknown},
        {"ELF 32-bit x86", elfHead(1, 1, 3), &kLinux32},
        {"ELF 64-bit x86-64", elfHead(2, 1, 62), &kLinux64},
        {"ELF 64-bit ARM64, big-endian", elfHead(2, 2, 183), &kLinuxArm64},
        {"ELF of an unknown class", elfHead(3, 1, 62), &kUnknown},
        {"ELF cut short", shortElf, &kUnknown},
        {"a text file", text, &kUnknown},
        {"nothing", {}, &kUnknown},
    };
    // The row's name goes into the failure message, since all rows share one assertion.
    for (const Case& c : cases) {
        EXPECT_EQ(platform::libraryFormat(c.head), *c.format) << c.name;
    }
}

TEST(LibraryFormatTest, this_build_knows_its_own_format) {
    const LibraryFormat own = platform::ownFormat();
    // The pointer size gives the expected word size without naming a platform: 8 bytes make 64
    // bits, 4 make 32.
    EXPECT_EQ(own.bits, sizeof(void*) * 8);
#ifdef _WIN32
    EXPECT_EQ(own.system, System::Windows);
#else
    EXPECT_EQ(own.system, System::Elf);
#endif
    // The mismatch text names this build's processor when the processors differ, so it must not be
    // empty.
    EXPECT_FALSE(own.machine.empty());
}

// Only one difference is reported per pair. The system comes before the word size, and the word
// size before the processor: x86 against x86-64 Windows differs in both of the latter, yet the
// text speaks of 32 and 64 bits alone.
TEST(LibraryMismatchTest, names_what_each_side_is_and_what_would_fit) {
    // The archive offered matches the library's word size, not this build's: a 32-bit DLL leads to
    // the x86 archive even when the running build is 64-bit Linux.
    const std::string zip32 = std::string("tolvar-") + TOLVAR_VERSION_TEXT + "-windows-x86.zip";
    const std::string zip64 = std::string("tolvar-") + TOLVAR_VERSION_TEXT + "-windows-x86_64.zip";
    struct Case {
        const LibraryFormat* found;
        const LibraryFormat* own;
        std::string text;  // empty: nothing to say
    };
    // The last three rows expect silence. The unsized one also differs in processor name (x86-64
    // against x86), so a word size of 0 must suppress that comparison too.
    const Case cases[] = {
        {&kWindows32, &kWindows64,
         "RhHubAPI.dll is a 32-bit library and this tolvar is 64-bit: use the 32-bit tolvar (" + zip32 + ")"},
        {&kWindows64, &kWindows32,
         "RhHubAPI.dll is a 64-bit library and this tolvar is 32-bit: use the 64-bit tolvar (" + zip64 + ")"},
        {&kWindowsArm64, &kWindows64,
         "RhHubAPI.dll is a library for ARM64 and this tolvar is for x86-64: use a hub library built for x86-64"},
        {&kWindows32, &kLinux64,
         "RhHubAPI.dll is a Windows library and this tolvar runs on Linux: use a build of the hub library for "
         "Linux, or the tolvar for Windows (" + zip32 + ")"},
        {&kLinux64, &kWindows64,
         "RhHubAPI.dll is a library for Linux (ELF) and this tolvar is for Windows: use the hub vendor's "
         "RhHubAPI.dll for Windows"},
        {&kLinux32, &kLinux64,
         "RhHubAPI.dll is a 32-bit library and this tolvar is 64-bit: use a 64-bit build of the hub library"},
        {&kWindows64, &kWindows64, ""},
        {&kWindowsUnsized, &kWindows32, ""},
        {&kUnknown, &kWindows64, ""},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> text = job::libraryMismatch("RhHubAPI.dll", *c.found, *c.own);
        // A missing text and an empty one compare equal here, so the silent rows accept either.
        EXPECT_EQ(text.value_or(""), c.text);
    }
}

using MissingLibraryTest = ConductorTest;

TEST_F(MissingLibraryTest, the_advice_names_this_platforms_conductor_library) {
    // The load has to fail before the message is asked for, because bindFailureMessage takes no
    // argument and speaks of the load that went before.
    hub().fileExists = false;
    ASSERT_FALSE(conductor.LoadRTKLib(false));
#ifdef _WIN32
    const char* beside = "tolvar.dll";
#else
    const char* beside = "libtolvar.so";
#endif
    EXPECT_EQ(job::bindFailureMessage().plain(), std::string("cannot load the hub library RhHubAPI.dll: put it beside ") +
                                             beside + ", or name it by its path");
}

// The platform's own loader on a file that has the header of a DLL of the other word size (on
// Linux, of any Windows DLL): refused, and named for what it is.
class ForeignLibraryTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        // This comes after the base set-up so that it replaces whatever loader that step left in
        // place.
        platform::setLoader(nullptr);
        // The run's random seed and this object's address go into the name, which makes a clash
        // between test processes sharing the temporary directory unlikely.
        folder_ = std::filesystem::temp_directory_path() /
                  ("tolvar-foreign-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   std::to_string(reinterpret_cast<uintptr_t>(this)));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // The test below ends with a library bound, so it is released before the base class tears
        // down.
        conductor.UnloadRTKLib();
        ConductorTest::TearDown();
        // With an error code remove_all reports a failure instead of throwing, so a folder that
        // cannot be removed does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::filesystem::path folder_;
};

TEST_F(ForeignLibraryTest, a_dll_of_the_other_word_size_is_refused_and_named_so) {
    // The head must be of the word size this build does not have: a 64-bit build writes a PE32 x86
    // head, a 32-bit one a PE32+ x86-64 head.
    const bool own64 = sizeof(void*) == 8;
    const std::vector<uint8_t> head = own64 ? peHead(0x014C, 0x10B) : peHead(0x8664, 0x20B);
    const std::filesystem::path file = folder_ / "RhHubAPI.dll";
    // The stream is a temporary, closed at the end of this statement, so the whole head is on disk
    // before the load opens the file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(head.data()),
                                                static_cast<std::streamsize>(head.size()));
    ASSERT_TRUE(SetHubLibraryPath(file.wstring()));
    EXPECT_FALSE(conductor.LoadRTKLib(false));
    // The format describes the file that was refused, not this build.
    EXPECT_EQ(platform::lastOpenFormat(), own64 ? kWindows32 : kWindows64);
    EXPECT_FALSE(HubLibraryLoadError().empty());  // the loader's own words stay

    // A library set by path appears in the message as that full path in single quotes, while the
    // default name stands bare.
    std::string named = "'";
    named += platform::wideToUtf8(file.wstring());
    named += "'";
    const std::string zip32 = std::string("tolvar-") + TOLVAR_VERSION_TEXT + "-windows-x86.zip";
#ifndef _WIN32
    EXPECT_EQ(job::bindFailureMessage().plain(), named + " is a Windows library and this tolvar runs on Linux: use a build of "
                                                 "the hub library for Linux, or the tolvar for Windows (" + zip32 + ")");
#else
    if (own64) {
        EXPECT_EQ(job::bindFailureMessage().plain(),
                  named + " is a 32-bit library and this tolvar is 64-bit: use the 32-bit tolvar (" + zip32 + ")");
    } else {
        EXPECT_EQ(job::bindFailureMessage().plain(), named + " is a 64-bit library and this tolvar is 32-bit: use the 64-bit "
                                                     "tolvar (tolvar-" TOLVAR_VERSION_TEXT "-windows-x86_64.zip)");
    }
#endif
    // A load that finds a file it can take forgets the format of the one before.
    conductor.UnloadRTKLib();
    ASSERT_TRUE(SetHubLibraryPath(std::filesystem::absolute(FAKEHUB_DIR "/complete/RhHubAPI.dll").wstring()));
    ASSERT_TRUE(conductor.LoadRTKLib(false));
    // A successful load must leave no format behind, or a later message could describe the file
    // refused earlier.
    EXPECT_FALSE(platform::lastOpenFormat().known());
}

}  // namespace Tolvar::testing
