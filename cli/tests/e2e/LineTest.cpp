// A production line's history in one PostgreSQL database, and the stations' metrics: against a
// real server of the test's own (Postgres.h), stopped and started again while stations run.

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "Harness.h"
#include "Postgres.h"
#include "package/History.h"
#include "package/LineHistory.h"

namespace Tolvar::cli::e2e {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text.substr(0, text.rfind('\n') + 1));  // whole lines only
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '{') lines.push_back(json::parse(line));
    }
    return lines;
}

size_t jobsEnded(const std::string& out) {
    size_t n = 0;
    for (const json& e : jsonLines(out)) n += e["event"] == "job-ended";
    return n;
}

std::vector<json> historyFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return jsonLines(text.str());
}

std::string metricsAt(int port) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/metrics");
    if (!res || res->status != 200) return {};
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return res->body;
}

/// The samples of an exposition as Prometheus' own parser reads it, by name and labels.
struct Metrics {
    std::map<std::string, std::string> families;  // name: type
    std::map<std::string, double> samples;        // "name{label=value,...}": value
    double at(const std::string& key) const {
        const auto found = samples.find(key);
        if (found == samples.end()) ADD_FAILURE() << "no sample " << key;
        return found == samples.end() ? -1 : found->second;
    }
};

Metrics parsed(const std::string& text, const std::filesystem::path& dir) {
    const auto input = dir / "metrics.txt";
    std::ofstream(input) << text;
    const std::string command = "/usr/bin/python3 '" TOLVAR_METRICS_PARSER "' < '" + input.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (size_t got; pipe && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    const int status = pipe ? ::pclose(pipe) : -1;
    Metrics metrics;
    if (status != 0) {
        ADD_FAILURE() << "Prometheus' parser refused the exposition:\n" << text;
        return metrics;
    }
    const json doc = json::parse(out);
    for (const auto& [name, type] : doc["families"].items()) metrics.families[name] = type;
    for (const json& s : doc["samples"]) {
        std::string key = s["name"];
        std::string labels;
        for (const auto& [label, value] : s["labels"].items()) {
            labels += (labels.empty() ? "" : ",") + label + "=" + value.get<std::string>();
        }
        if (!labels.empty()) key += "{" + labels + "}";
        metrics.samples[key] = s["value"];
    }
    return metrics;
}

class Line : public E2e {
protected:
    static void SetUpTestSuite() {
        server_ = new Postgres();
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        E2e::SetUp();
        // A database of each test's own.
        database_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        database_ = database_.substr(0, 40);
        server_->start();
        server_->createDatabase(database_);
    }
    std::string url() const { return server_->url(database_); }
    std::string rowsOf(const std::string& sql) const { return server_->sql(sql, database_).at(0).at(0).value_or(""); }
    /// No text the tool wrote may show the database's password.
    void expectNoPassword(const std::string& text) const {
        EXPECT_EQ(text.find(server_->password()), std::string::npos) << text;
    }

    static Postgres* server_;
    std::string database_;
};

Postgres* Line::server_ = nullptr;

}  // namespace

TEST_F(Line, two_stations_keep_one_history_through_a_restart_of_its_database) {
    json hubs = json::array();
    for (const char* side : {"A", "B"}) {
        for (int b = 1; b <= 4; ++b) {
            hubs.push_back({{"inst", (side[0] == 'A' ? 400 : 500) + b},
                            {"hw_id", std::string("USB\\VID_FFFF&PID_5411\\LINE-") + side + "-" + std::to_string(b)}});
        }
    }
    configure({{"time_scale", 0.05}, {"hubs", hubs}});
    file("fw.bin", codeLike(0x10000, 4));
    ASSERT_EQ(tolvar({"package", "create", "pkg", "--name", "line-board", "--firmware-version", "1.0", "--image", "fw.bin",
                      "--variant", "1", "--flash-size", "1M", "--match", "*LINE-*"},
                     false)
                  .code,
              0);
    const int webPort = freeLoopbackPort(), metricsPort = freeLoopbackPort();
    const auto station = [&](const std::string& side, std::vector<std::string> more) {
        std::vector<std::string> args = {"station", "pkg", "--allow-unsigned", "--poll-ms", "50", "--slots", "1",
                                         "--match", "*LINE-" + side + "-*", "--json", "--report", "report-" + side + ".json",
                                         "--log", "history-" + side + ".jsonl", "--station-name", "line-" + side,
                                         "--history-db", url()};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The first station serves its metrics on the dashboard's address, the second on its own.
    Running a(*this, station("A", {"--web", "127.0.0.1:" + std::to_string(webPort)}));
    Running b(*this, station("B", {"--metrics", "127.0.0.1:" + std::to_string(metricsPort)}));
    const auto ended = [](size_t count) { return [count](const std::string& out) { return jobsEnded(out) >= count; }; };
    ASSERT_TRUE(a.waitUntil(ended(1))) << a.finish().err;
    ASSERT_TRUE(b.waitUntil(ended(1))) << b.finish().err;
    // The database goes away while the stations go on; the jobs do not wait for it.
    server_->stop();
    ASSERT_TRUE(a.waitUntil(ended(3)));
    ASSERT_TRUE(b.waitUntil(ended(3)));
    server_->start();
    ASSERT_TRUE(a.waitUntil(ended(4)));
    ASSERT_TRUE(b.waitUntil(ended(4)));

    // Each station sends what the database missed as soon as it is back.
    std::map<std::string, Metrics> scraped;
    for (const auto& [side, port] : {std::pair<std::string, int>{"A", webPort}, {"B", metricsPort}}) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        Metrics metrics;
        do {
            metrics = parsed(metricsAt(port), dir_);
        } while (metrics.at("tolvar_history_db_pending_records") != 0 && std::chrono::steady_clock::now() < deadline &&
                 (std::this_thread::sleep_for(100ms), true));
        scraped[side] = metrics;
    }
    a.signal(SIGINT);
    b.signal(SIGINT);
    const Outcome doneA = a.finish(), doneB = b.finish();
    ASSERT_EQ(doneA.code, 0) << doneA.err;
    ASSERT_EQ(doneB.code, 0) << doneB.err;

    for (const std::string side : {"A", "B"}) {
        SCOPED_TRACE(side);
        std::ifstream in(dir_ / ("report-" + side + ".json"));
        const json report = json::parse(in);
        EXPECT_EQ(report["station"], "line-" + side);
        EXPECT_EQ(report["history_db"]["pending"], 0);
        // The metrics agree with the report.
        const Metrics& m = scraped[side];
        EXPECT_EQ(m.families.at("tolvar_station_jobs"), "counter");
        EXPECT_EQ(m.families.at("tolvar_station_job_duration_seconds"), "histogram");
        for (const char* outcome : {"passed", "failed", "unplugged", "interrupted"}) {
            EXPECT_EQ(m.at(std::string("tolvar_station_jobs_total{outcome=") + outcome + "}"), report[outcome].get<double>())
                << outcome;
        }
        EXPECT_EQ(report["passed"], 4);
        double seconds = 0;
        for (const json& job : report["jobs"]) seconds += job["seconds"].get<double>();
        EXPECT_EQ(m.at("tolvar_station_job_duration_seconds_count{outcome=passed}"), 4);
        EXPECT_EQ(m.at("tolvar_station_job_duration_seconds_bucket{le=+Inf,outcome=passed}"), 4);
        EXPECT_NEAR(m.at("tolvar_station_job_duration_seconds_sum{outcome=passed}"), seconds, 0.01);
        EXPECT_EQ(m.at("tolvar_station_boards{state=running}"), 0);
        EXPECT_EQ(m.at("tolvar_station_boards{state=waiting}"), 0);
        EXPECT_EQ(m.at("tolvar_station_slots"), 1);
        EXPECT_EQ(m.at("tolvar_station_info{package=line-board,package_version=1.0,station=line-" + side + "}"), 1);
        EXPECT_EQ(m.at("tolvar_build_info{library_version=" TOLVAR_E2E_VERSION ",version=" TOLVAR_E2E_VERSION "}"), 1);
        EXPECT_EQ(m.at("tolvar_history_db_up"), 1);
        EXPECT_EQ(m.at("tolvar_history_db_pending_records"), 0);
    }

    // The line's history holds each station's jobs, once each, as their stations wrote them.
    const Outcome listed = tolvar({"history", "--history-db", url(), "--json"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    const json records = listed.json();
    std::map<std::string, std::set<std::string>> jobsOf;
    size_t ends = 0;
    for (const json& r : records) {
        if (r.value("record", "end") != "end") continue;
        ++ends;
        jobsOf[r["station"]].insert(r["job_id"].get<std::string>());
        EXPECT_EQ(r["outcome"], "done");
    }
    EXPECT_EQ(ends, 8u);
    EXPECT_EQ(jobsOf["line-A"].size(), 4u);
    EXPECT_EQ(jobsOf["line-B"].size(), 4u);
    std::set<std::string> local;
    size_t lines = 0;
    for (const std::string side : {"A", "B"}) {
        for (const json& r : historyFile(dir_ / ("history-" + side + ".jsonl"))) {
            ++lines;
            local.insert(r["job_id"].get<std::string>() + "/" + r.value("record", "end"));
        }
    }
    // The listing shows each job once, by its end line; the database holds every line.
    EXPECT_EQ(records.size(), 8u);
    std::set<std::string> stored;
    std::stringstream rows(rowsOf("SELECT string_agg(job_id::text || '/' || record, ',') FROM tolvar_history"));
    for (std::string row; std::getline(rows, row, ',');) stored.insert(row);
    EXPECT_EQ(stored, local);
    EXPECT_EQ(rowsOf("SELECT count(*) FROM tolvar_history"), std::to_string(lines));

    for (const Outcome* out : {&doneA, &doneB, &listed}) {
        expectNoPassword(out->out);
        expectNoPassword(out->err);
    }
    for (const std::string side : {"A", "B"}) {
        std::ifstream in(dir_ / ("report-" + side + ".json"));
        std::stringstream report;
        report << in.rdbuf();
        expectNoPassword(report.str());
    }
}

TEST_F(Line, records_appended_and_sent_by_many_processes_at_once_arrive_once) {
    const std::filesystem::path log = dir_ / "shared.jsonl";
    constexpr int kWriters = 6, kEach = 15;
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kEach; ++i) {
                package::history::Record record;
                record.jobId = package::history::newJobId();
                record.station = "writer-" + std::to_string(w);
                record.start = record.end = std::chrono::system_clock::now();
                record.command = "flash";
                record.hub = package::history::HubRef{static_cast<uint32_t>(600 + w), "USB\\WRITER-" + std::to_string(w), ""};
                package::history::append(record, log);
                package::history::deliver(log, url(), 3s);
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    // The database goes away and comes back while they write and send.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::stoi(rowsOf("SELECT count(*) FROM pg_class WHERE relname = 'tolvar_history'")) == 0 ||
           std::stoi(rowsOf("SELECT count(*) FROM tolvar_history")) < 10) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(5ms);
    }
    server_->stop();
    while (historyFile(log).size() < kWriters * kEach / 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    server_->start();
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
    }
    // Whatever the last sender left while the database was away goes with the next sending.
    const package::history::Delivery last = package::history::deliver(log, url(), 30s);
    EXPECT_EQ(last.error, "");
    EXPECT_EQ(last.pending, 0u);
    EXPECT_EQ(rowsOf("SELECT count(*) FROM tolvar_history"), std::to_string(kWriters * kEach));
    EXPECT_EQ(rowsOf("SELECT count(DISTINCT job_id) FROM tolvar_history"), std::to_string(kWriters * kEach));
    std::set<std::string> local;
    for (const json& r : historyFile(log)) local.insert(r["job_id"]);
    EXPECT_EQ(local.size(), static_cast<size_t>(kWriters * kEach));
    EXPECT_EQ(rowsOf("SELECT count(*) FROM tolvar_history WHERE job_id::text = ANY (string_to_array('" +
                     [&] {
                         std::string ids;
                         for (const std::string& id : local) ids += (ids.empty() ? "" : ",") + id;
                         return ids;
                     }() + "', ','))"),
              std::to_string(kWriters * kEach));

    // A record the database has is ignored when it comes again: here all of them, the note of
    // what was sent being lost.
    std::filesystem::remove(package::history::sentNote(log));
    const package::history::Delivery again = package::history::deliver(log, url(), 30s);
    EXPECT_EQ(again.sent, static_cast<size_t>(kWriters * kEach));
    EXPECT_EQ(again.added, 0u);
    // A history replaced since (cut to its last lines, then written on) is sent again from its
    // start, and only its new record is new to the database.
    std::ifstream in(log);
    std::vector<std::string> kept;
    for (std::string line; std::getline(in, line);) kept.push_back(line);
    in.close();
    std::ofstream(log, std::ios::trunc) << kept[kept.size() - 2] << "\n" << kept.back() << "\n";
    package::history::Record extra;
    extra.jobId = package::history::newJobId();
    extra.command = "reset";
    package::history::append(extra, log);
    const package::history::Delivery replaced = package::history::deliver(log, url(), 30s);
    EXPECT_EQ(replaced.sent, 3u);
    EXPECT_EQ(replaced.added, 1u);
}

TEST_F(Line, the_history_filters_read_alike_from_the_file_and_from_the_database) {
    using namespace std::chrono;
    const std::filesystem::path log = dir_ / "fixture.jsonl";
    const auto at = [](int day, int hour) { return sys_days{2025y / 3 / day} + hours(hour); };
    struct Job {
        const char* station;
        const char* hwId;
        sys_time<system_clock::duration> start;
    };
    const Job jobs[] = {{"line-a", "USB\\VID_0BDA&PID_5411\\SN-0001", at(1, 8)},
                        {"line-a", "USB\\VID_0BDA&PID_5411\\SN-0002", at(1, 9)},
                        {"line-b", "USB\\VID_0BDA&PID_5411\\SN-0003", at(2, 8)},
                        {"line-b", "USB\\VID_0BDA&PID_5411\\sn-0001", at(3, 8)},  // board 1 again
                        {"", "USB\\VID_0BDA&PID_5411\\SN-0004", at(3, 9)}};      // by hand
    for (const Job& job : jobs) {
        package::history::Record record;
        record.jobId = package::history::newJobId();
        record.station = job.station;
        record.start = job.start;
        record.end = job.start + 40s;
        record.command = "install";
        record.hub = package::history::HubRef{101, job.hwId, "path"};
        record.message = std::string("text with a NUL \0 inside", 24);
        package::history::Record started = record;
        started.kind = "start";
        package::history::append(started, log);
        package::history::append(record, log);
    }
    // A line of an earlier version (no job id, no station), and one a writer left unfinished.
    std::ofstream(log, std::ios::app) << R"({"start":"2025-03-03T10:00:00.000Z","end":"2025-03-03T10:00:41.000Z",)"
                                         R"("host":"old-pc","command":"flash","hub":{"instance":7,"hw_id":"USB\\SN-0001","path":""},)"
                                         R"("outcome":"done","exit_code":0,"message":"old"})"
                                      << "\n{\"start\": \"2025-03-0\n";
    // A job killed after it started to change its board: a start line and no end line.
    package::history::Record killed;
    killed.jobId = package::history::newJobId();
    killed.kind = "start";
    killed.station = "line-b";
    killed.start = at(3, 11);
    killed.command = "install";
    killed.hub = package::history::HubRef{102, "USB\\VID_0BDA&PID_5411\\SN-0005", "path"};
    package::history::append(killed, log);

    // A reader creates nothing in an empty database, and finds nothing there.
    const Outcome empty = tolvar({"history", "--history-db", url()});
    EXPECT_EQ(empty.code, 0) << empty.err;
    EXPECT_NE(empty.out.find("No jobs recorded in postgresql://tolvar@127.0.0.1:"), std::string::npos) << empty.out;
    EXPECT_EQ(rowsOf("SELECT count(*) FROM pg_class WHERE relname LIKE 'tolvar%'"), "0");

    const Outcome sent = tolvar({"history", "--history-db", url(), "--log", log.string(), "--send", "--last", "1"});
    ASSERT_EQ(sent.code, 0) << sent.err;
    EXPECT_NE(sent.out.find("sent 12 record(s) of"), std::string::npos) << sent.out;
    EXPECT_EQ(rowsOf("SELECT string_agg(version::text, ',') FROM tolvar_schema"), "1");
    EXPECT_EQ(rowsOf("SELECT count(*) FROM tolvar_jobs"), "7");

    const auto startsOf = [](const Outcome& outcome) {
        std::vector<std::string> starts;
        for (const json& r : outcome.json()) starts.push_back(r["start"]);
        return starts;
    };
    struct Case {
        std::vector<std::string> filter;
        std::vector<std::string> starts;  // the start times listed, oldest first (hours of March)
    };
    const Case cases[] = {
        {{}, {"1T08", "1T09", "2T08", "3T08", "3T09", "3T10", "3T11"}},
        {{"--board", "sn-0001"}, {"1T08", "3T08", "3T10"}},
        {{"--board", "VID_0BDA"}, {"1T08", "1T09", "2T08", "3T08", "3T09", "3T11"}},
        {{"--station", "line-b"}, {"2T08", "3T08", "3T11"}},
        {{"--station", "line"}, {}},
        {{"--since", "2025-03-02"}, {"2T08", "3T08", "3T09", "3T10", "3T11"}},
        {{"--since", "2025-03-03T09:00Z"}, {"3T09", "3T10", "3T11"}},
        {{"--since", "2025-03-01 09:00:01"}, {"2T08", "3T08", "3T09", "3T10", "3T11"}},
        {{"--board", "SN-0001", "--station", "line-a", "--since", "2025-03-01"}, {"1T08"}},
        {{"--board", "sn-", "--last", "2"}, {"3T10", "3T11"}},
        {{"--since", "1d"}, {}},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& f : c.filter) shown += f + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> expected;
        for (const std::string& s : c.starts) expected.push_back("2025-03-0" + s.substr(0, 1) + "T" + s.substr(2) + ":00:00.000Z");
        const Outcome fromFile = tolvar(join({{"history", "--log", log.string(), "--json"}, c.filter}));
        const Outcome fromLine = tolvar(join({{"history", "--history-db", url(), "--json"}, c.filter}));
        ASSERT_EQ(fromFile.code, 0) << fromFile.err;
        ASSERT_EQ(fromLine.code, 0) << fromLine.err;
        EXPECT_EQ(startsOf(fromFile), expected);
        EXPECT_EQ(startsOf(fromLine), expected);
    }
    // Each job once, the killed one by its start line, as interrupted, from either source.
    for (const std::vector<std::string>& source : {std::vector<std::string>{"--log", log.string()}, {"--history-db", url()}}) {
        const json listed = tolvar(join({{"history", "--json"}, source})).json();
        ASSERT_EQ(listed.size(), 7u) << source[0];
        EXPECT_EQ(listed[6]["record"], "start");
        EXPECT_EQ(listed[6]["outcome"], "interrupted (no end recorded)") << source[0];
        EXPECT_EQ(listed[0]["record"], "end");
    }
    // Once the tables are there, a role that may only insert and read them is enough.
    const std::string role = "station_" + database_.substr(0, 20);
    server_->sql("CREATE ROLE " + role + " LOGIN PASSWORD 'station-pw'");
    server_->sql("GRANT SELECT, INSERT ON tolvar_history TO " + role, database_);
    server_->sql("GRANT SELECT ON tolvar_schema, tolvar_database, tolvar_jobs TO " + role, database_);
    package::history::Record extra;
    extra.jobId = package::history::newJobId();
    extra.command = "reset";
    extra.start = extra.end = std::chrono::system_clock::now();
    package::history::append(extra, log);
    std::string limited = url();
    limited.replace(0, limited.find('@'), "postgresql://" + role + ":station-pw");
    const package::history::Delivery byStation = package::history::deliver(log, limited, 30s);
    EXPECT_EQ(byStation.error, "");
    EXPECT_EQ(byStation.added, 1u);

    // The database keeps each record whole, as its station wrote it; a NUL is the one thing it
    // cannot keep in a text.
    const json first = tolvar({"history", "--history-db", url(), "--json"}).json()[0];
    EXPECT_EQ(first["station"], "line-a");
    EXPECT_EQ(first["message"], "text with a NUL \xEF\xBF\xBD inside");
    EXPECT_TRUE(first["banks"].is_null());
    // In the person's view, the station (or the host of a job by hand) after the time.
    const Outcome text = tolvar({"history", "--history-db", url(), "--station", "line-b"});
    EXPECT_NE(text.out.find("2025-03-02 08:00:00Z  line-b  install  hub 101"), std::string::npos) << text.out;
    const Outcome none = tolvar({"history", "--log", log.string(), "--station", "nowhere"});
    EXPECT_NE(none.out.find("No jobs in '"), std::string::npos) << none.out;
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--since", "yesterday"}, {"--since", "2025-02-30"}, {"--since", "12x"}, {"--send"}}) {
        const Outcome refused = tolvar(join({{"history", "--log", log.string()}, wrong}));
        EXPECT_EQ(refused.code, 2) << wrong[0];
    }
}

TEST_F(Line, a_job_never_waits_for_the_database_and_its_record_goes_with_a_later_one) {
    file("fw.bin", codeLike(0x8000, 2));
    const std::vector<std::string> flash = {"flash", "fw.bin", "--variant", "1", "--history-db", url()};
    server_->stop();
    const Outcome away = tolvar(flash);
    server_->start();
    EXPECT_EQ(away.code, 0) << away.err;
    EXPECT_NE(away.err.find("has not taken 2 record(s) of the history yet"), std::string::npos) << away.err;
    EXPECT_NE(away.err.find("postgresql://tolvar@127.0.0.1:"), std::string::npos) << away.err;
    const Outcome back = tolvar(join({flash, {"--json", "--station-name", "bench-7"}}));
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.json()["history_db"]["sent"], 4);  // each job's start and end lines
    EXPECT_EQ(back.json()["history_db"]["pending"], 0);
    EXPECT_EQ(rowsOf("SELECT string_agg(coalesce(station, '-'), ',' ORDER BY started) FROM tolvar_jobs"), "-,bench-7");
    for (const Outcome* out : {&away, &back}) {
        expectNoPassword(out->out);
        expectNoPassword(out->err);
    }
    // A wrong password is said so, without the password.
    const std::string wrong = "postgresql://tolvar:not-the-password@127.0.0.1:" + url().substr(url().rfind(':') + 1);
    const Outcome refused = tolvar({"history", "--history-db", wrong});
    EXPECT_EQ(refused.code, 3);
    EXPECT_NE(refused.err.find("password authentication failed"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("not-the-password"), std::string::npos) << refused.err;
}

}  // namespace Tolvar::cli::e2e
