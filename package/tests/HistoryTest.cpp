#include <gtest/gtest.h>

#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "TempFolder.h"
#include "package/History.h"

namespace Tolvar::package::history {

namespace {

using namespace std::chrono;
using nlohmann::json;

Record job(const std::string& command, int exitCode, std::string message = "done") {
    Record record;
    record.start = sys_days{2025y / 1 / 31} + 9h + 12min + 3s + 120ms;
    record.end = record.start + 41s + 5ms;
    record.toolVersion = "0.1.0";
    record.libraryVersion = "0.1.0";
    record.host = "bench-3";
    record.command = command;
    record.exitCode = exitCode;
    record.message = std::move(message);
    return record;
}

class History : public test::TempFolder {
protected:
    std::filesystem::path log() const { return dir_ / "state" / "tolvar" / "history.jsonl"; }
};

}  // namespace

TEST(HistoryText, utc_times_and_outcome_names) {
    EXPECT_EQ(utcText(sys_days{2025y / 1 / 31} + 9h + 12min + 3s + 120ms), "2025-01-31T09:12:03.120Z");
    EXPECT_EQ(utcText(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
    const char* names[] = {"done", "device-fault", "bad-input", "no-device", "interrupted", "busy", "exit-6"};
    for (int code = 0; code <= 6; ++code) EXPECT_EQ(outcomeName(code), names[code]);
    EXPECT_FALSE(hostName().empty());
}

TEST_F(History, a_record_goes_out_as_one_line_and_comes_back_whole) {
    Record install = job("install", 1, "bank 2 did not erase, twice\nsecond line");
    install.hub = HubRef{101, "USB\\VID_FFFF&PID_5411\\TOLVAR-SIM-101", "\\\\?\\usb#vid_ffff"};
    install.package = PackageRef{"board-c", "2.1.0"};
    install.files = {{"fw.bin", std::string(64, 'a')}, {"pd.bin", std::string(64, 'b')}};
    install.banks = json::array({{{"bank", 0}, {"attempts", 1}, {"crc", 0x91}}, {{"bank", 2}, {"attempts", 2}}});
    install.pdBefore = 0x0100;
    install.proof = "thorough";
    install.written = 1;
    install.leftAlone = 0;
    install.host.clear();  // filled in with this computer's name
    install.jobId = "0f8c41d2-6a0e-4b57-9d3c-5a1e2b3c4d5e";
    install.station = "line-3-east";
    append(install, log());
    append(job("reset", 0), log());

    const std::string text = read(log());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    const Listing listing = history::read(log());
    EXPECT_TRUE(listing.exists);
    EXPECT_TRUE(listing.damagedLines.empty());
    ASSERT_EQ(listing.records.size(), 2u);
    const json expected = {
        {"schema", "urn:tolvar:schema:history-record:1"},
        {"job_id", "0f8c41d2-6a0e-4b57-9d3c-5a1e2b3c4d5e"}, {"record", "end"}, {"station", "line-3-east"},
        {"start", "2025-01-31T09:12:03.120Z"}, {"end", "2025-01-31T09:12:44.125Z"},
        {"tool_version", "0.1.0"}, {"library_version", "0.1.0"}, {"host", hostName()},
        {"hub", {{"instance", 101}, {"hw_id", "USB\\VID_FFFF&PID_5411\\TOLVAR-SIM-101"}, {"path", "\\\\?\\usb#vid_ffff"}}},
        {"command", "install"}, {"package", {{"name", "board-c"}, {"version", "2.1.0"}}},
        {"files", {{{"path", "fw.bin"}, {"sha256", std::string(64, 'a')}}, {{"path", "pd.bin"}, {"sha256", std::string(64, 'b')}}}},
        {"banks", install.banks}, {"pd_before", 0x0100}, {"pd_after", nullptr},
        {"proof", "thorough"}, {"written", 1}, {"left_alone", 0},
        {"outcome", "device-fault"}, {"exit_code", 1}, {"message", "bank 2 did not erase, twice\nsecond line"}};
    EXPECT_EQ(listing.records[0], expected) << listing.records[0].dump(2);
    EXPECT_EQ(listing.records[1]["hub"], nullptr);
    for (const char* key : {"job_id", "station", "proof", "written", "left_alone"}) {
        EXPECT_EQ(listing.records[1][key], nullptr) << key;
    }
    EXPECT_EQ(listing.records[1]["outcome"], "done");

    const Listing last = history::read(log(), 1);
    ASSERT_EQ(last.records.size(), 1u);
    EXPECT_EQ(last.records[0]["command"], "reset");
    EXPECT_FALSE(history::read(dir_ / "none.jsonl").exists);
}

TEST(HistoryText, job_ids_are_random_version_4_uuids) {
    const std::string id = newJobId();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_NE(std::string("0123456789abcdef").find(id[i]), std::string::npos) << id;
        }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_NE(newJobId(), id);
}

TEST_F(History, a_job_is_listed_once_by_its_end_line_or_by_its_start_line_when_the_end_is_missing) {
    // Two jobs at once on a station's machine, lines interleaved; one job killed after its start;
    // a line of an earlier version, which has neither id nor kind.
    const auto line = [](const std::string& id, const std::string& kind, const std::string& command) {
        Record record = job(command, 0);
        record.jobId = id;
        record.kind = kind;
        return record;
    };
    Record old = job("reset", 0);
    append(old, log());
    append(line("a", "start", "install"), log());
    append(line("b", "start", "flash"), log());
    append(line("c", "start", "erase"), log());
    append(line("c", "end", "erase"), log());
    append(line("a", "end", "install"), log());

    json start = toJson(line("b", "start", "flash"));
    EXPECT_EQ(start["record"], "start");
    EXPECT_EQ(start["job_id"], "b");
    for (const char* unknown : {"end", "outcome", "exit_code", "message"}) EXPECT_EQ(start[unknown], nullptr) << unknown;

    struct Case {
        std::optional<size_t> last;
        std::vector<std::string> jobs;  // "command outcome"
    };
    const Case cases[] = {
        {std::nullopt, {"reset done", "flash interrupted (no end recorded)", "erase done", "install done"}},
        {3, {"flash interrupted (no end recorded)", "erase done", "install done"}},
        {2, {"erase done", "install done"}},
        {1, {"install done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last ? std::to_string(*c.last) : "all");
        std::vector<std::string> listed;
        for (const json& record : history::read(log(), c.last).records) {
            listed.push_back(record["command"].get<std::string>() + " " + record["outcome"].get<std::string>());
        }
        EXPECT_EQ(listed, c.jobs);
    }
    const json killed = history::read(log()).records[1];
    EXPECT_EQ(killed["record"], "start");
    EXPECT_EQ(killed["job_id"], "b");
    EXPECT_EQ(killed["exit_code"], nullptr);
}

TEST_F(History, a_damaged_line_neither_stops_the_next_append_nor_the_reading) {
    // A line a writer left unfinished, one edited by hand into something else, and a name that
    // is not UTF-8 (a POSIX file name is bytes).
    write("state/tolvar/history.jsonl", job("flash", 0).host + "\n" + "{\"start\": \"2025-01-31T09:12:03.120Z\", \"comm");
    Record odd = job("flash", 0);
    odd.files = {{"fw-\xFF.bin", std::string(64, 'c')}};
    append(odd, log());
    append(job("erase", 3), log());
    const Listing listing = history::read(log());
    EXPECT_EQ(listing.damagedLines, (std::vector<size_t>{1, 2}));
    ASSERT_EQ(listing.records.size(), 2u);
    EXPECT_EQ(listing.records[0]["files"][0]["path"], "fw-\xEF\xBF\xBD.bin");
    EXPECT_EQ(listing.records[1]["outcome"], "no-device");
}

TEST_F(History, eight_processes_appending_at_once_leave_eight_whole_lines) {
    // Long lines, and a file that a dead writer left without its last line end, so that every
    // writer must look at the end of the file and add to it as one step.
    write("state/tolvar/history.jsonl", "{\"start\": \"2025");
    constexpr int kWriters = 8;
    const auto writer = [&](int n) { append(job("flash", 0, std::string(256 * 1024, static_cast<char>('a' + n))), log()); };
#ifdef _WIN32
    std::vector<std::thread> threads;
    for (int n = 0; n < kWriters; ++n) threads.emplace_back(writer, n);
    for (std::thread& thread : threads) thread.join();
#else
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int n = 0; n < kWriters; ++n) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(start[1]);
            char go;
            (void)::read(start[0], &go, 1);  // all start together when the parent closes the pipe
            try {
                writer(n);
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
#endif
    const Listing listing = history::read(log());
    EXPECT_EQ(listing.damagedLines, std::vector<size_t>{1});
    ASSERT_EQ(listing.records.size(), static_cast<size_t>(kWriters));
    std::string seen;
    for (const json& record : listing.records) {
        const std::string message = record["message"];
        EXPECT_EQ(message, std::string(256 * 1024, message[0]));
        seen += message[0];
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, "abcdefgh");
}

}  // namespace Tolvar::package::history
