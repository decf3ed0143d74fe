// Whatever lies in the state folder, the simulator neither hangs nor throws nor reads without
// bound: a hub whose state file or flash file is no regular file of a plausible size, damaged,
// or of another part does not open, says why once per process on stderr, and leaves the file
// as it is. A state folder it cannot write keeps the hub from opening; a save that fails makes
// the end of the session fail.

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "sim/tests/SimHost.h"

namespace RhSimTest {
namespace {

using StateFileTest = SimTest;

void writeBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct BadFile {
    const char* name;
    std::function<void(SimTest&)> spoil;  ///< runs on a state folder that holds a good hub
    const char* reason;                   ///< what the refusal says
};

void resize(const std::filesystem::path& file, uint64_t size) { std::filesystem::resize_file(file, size); }

std::vector<BadFile> badFiles() {
    return {
        {"state_file_is_a_fifo",
         [](SimTest& t) {
             std::filesystem::remove(t.stateFile());
             ASSERT_EQ(mkfifo(t.stateFile().c_str(), 0644), 0);
         },
         "state file %s refused: it is a FIFO, not a file"},
        {"state_file_is_a_folder",
         [](SimTest& t) {
             std::filesystem::remove(t.stateFile());
             std::filesystem::create_directory(t.stateFile());
         },
         "state file %s refused: it is a folder, not a file"},
        {"state_file_is_a_huge_sparse_file", [](SimTest& t) { resize(t.stateFile(), 2ull << 30); },
         "state file %s refused: it holds 2147483648 bytes, more than such a file can"},
        {"state_file_is_truncated", [](SimTest& t) { resize(t.stateFile(), 100); },
         "state file %s refused: its checksum does not match (the file is damaged)"},
        {"state_file_is_damaged",
         [](SimTest& t) {
             auto bytes = readBytes(t.stateFile());
             bytes[bytes.size() / 2] ^= 0x01;
             writeBytes(t.stateFile(), bytes);
         },
         "state file %s refused: its checksum does not match (the file is damaged)"},
        {"state_file_is_a_symbolic_link",
         [](SimTest& t) {
             std::filesystem::rename(t.stateFile(), t.dir / "elsewhere");
             std::filesystem::create_symlink(t.dir / "elsewhere", t.stateFile());
         },
         "state file %s refused: it is a symbolic link, not a file"},
        {"flash_file_is_a_folder",
         [](SimTest& t) {
             std::filesystem::remove(t.hubFile(".flash"));
             std::filesystem::create_directory(t.hubFile(".flash"));
         },
         "flash file %f refused: it is a folder, not a file"},
        {"flash_file_is_truncated", [](SimTest& t) { resize(t.hubFile(".flash"), 5000); },
         "flash file %f refused: its length does not match its flash (the file is damaged)"},
        {"flash_file_is_no_flash_file", [](SimTest& t) { writeBytes(t.hubFile(".flash"), std::vector<uint8_t>(8192, 'x')); },
         "flash file %f refused: it is not a flash file"},
        {"flash_file_of_another_part",
         [](SimTest& t) {
             // A flash file of a 2 MiB part beside a state file of a 1 MiB part.
             const auto other = t.dir / "other";
             t.stop();
             ASSERT_EQ(sim().LoadConfigText(t.config({{"state_dir", other.string()}, {"chip", {{"flash_size", 2 << 20}}}}).dump().c_str()), 0);
             ASSERT_EQ(sim().InitLib(), 1);
             sim().CloseDev(sim().OpenHub(kHub));
             t.stop();
             std::filesystem::copy_file(other / t.hubFile(".flash").filename(), t.hubFile(".flash"),
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "flash file %f refused: it holds a flash of 2097152 bytes, the configuration one of 1048576"},
    };
}

std::string expand(std::string text, const SimTest& t) {
    for (const auto& [mark, file] : {std::pair{"%s", t.stateFile()}, std::pair{"%f", t.hubFile(".flash")}}) {
        const size_t at = text.find(mark);
        if (at != std::string::npos) text.replace(at, 2, file.string());
    }
    return text;
}

TEST_F(StateFileTest, a_bad_file_is_refused_once_with_its_reason_and_left_alone) {
    for (const BadFile& bad : badFiles()) {
        SCOPED_TRACE(bad.name);
        std::filesystem::remove_all(dir / "state");
        start();
        openHub();
        chip().prepare();
        sim().CloseDev(hub);
        stop();
        bad.spoil(*this);
        const auto kept = std::filesystem::symlink_status(stateFile()).type();
        const auto keptFlash = std::filesystem::symlink_status(hubFile(".flash")).type();

        StderrCapture err;
        start();
        // The conductor's OpenDevice tries three times.
        for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(sim().OpenHub(kHub), nullptr);
        const std::string reason = expand(bad.reason, *this);
        EXPECT_NE(std::string(sim().LastError()).find(reason), std::string::npos) << sim().LastError();
        EXPECT_EQ(occurrences(err.text(), reason), 1u) << err.text();
        EXPECT_EQ(sim().ReadFlash(kHub, 0, std::vector<uint8_t>(1).data(), 1), -1);
        stop();
        EXPECT_EQ(std::filesystem::symlink_status(stateFile()).type(), kept);
        EXPECT_EQ(std::filesystem::symlink_status(hubFile(".flash")).type(), keptFlash);
    }
}

TEST_F(StateFileTest, a_state_folder_that_cannot_be_made_keeps_the_hub_from_opening) {
    std::ofstream(dir / "file") << "not a folder";
    StderrCapture err;
    start({{"state_dir", (dir / "file" / "state").string()}});
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_EQ(sim().OpenHub(kHub), nullptr);
    EXPECT_NE(std::string(sim().LastError()).find("hub 101 does not open: lock file"), std::string::npos)
        << sim().LastError();
    EXPECT_EQ(occurrences(err.text(), "hub 101 does not open"), 1u) << err.text();
}

TEST_F(StateFileTest, temporary_files_of_crashed_saves_go_when_the_hub_is_held_again) {
    std::filesystem::create_directories(dir / "state");
    const auto stray = [&](const std::filesystem::path& file, const char* suffix) {
        std::filesystem::path tmp = file;
        tmp += suffix;
        std::ofstream(tmp) << "half a save";
        return tmp;
    };
    const auto state = stray(stateFile(), ".tmp-12345");
    const auto flash = stray(hubFile(".flash"), ".tmp-678");
    const auto otherHub = stray(dir / "state" / "hub-102-USB_VID_FFFF_PID_0001_TOLVAR-SIM-ROOT.state", ".tmp-9");
    start();
    uint8_t byte = 0;
    EXPECT_EQ(sim().ReadFlash(kHub, 0, &byte, 1), 0);  // a look from outside cleans nothing
    EXPECT_TRUE(std::filesystem::exists(state));
    openHub();
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists(flash));
    EXPECT_TRUE(std::filesystem::exists(otherHub));  // another hub's, which nobody holds here
}

TEST_F(StateFileTest, a_failed_save_makes_the_end_of_the_session_fail_loudly) {
    start();
    openHub();
    chip().prepare();
    chip().program(0x1000, pattern(256, 4));
    // The state folder goes away under the running host.
    std::filesystem::rename(dir / "state", dir / "moved");
    std::ofstream(dir / "state") << "a file where the folder was";
    StderrCapture err;
    sim().CloseDev(hub);
    EXPECT_NE(err.text().find("rhhub-sim: state of hub 101 not saved"), std::string::npos) << err.text();
    EXPECT_EQ(sim().Flush(), 0);  // nothing left to save: the hub was let go
    EXPECT_EQ(sim().UnInitLib(), 0);
    hub = nullptr;
    // What the flash was told is kept all the same.
    std::filesystem::remove(dir / "state");
    std::filesystem::rename(dir / "moved", dir / "state");
    start();
    std::vector<uint8_t> page(256);
    ASSERT_EQ(sim().ReadFlash(kHub, 0x1000, page.data(), 256), 0) << sim().LastError();
    EXPECT_EQ(page, pattern(256, 4));
}

}  // namespace
}  // namespace RhSimTest
