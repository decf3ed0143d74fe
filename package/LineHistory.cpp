#include "package/LineHistory.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "package/Database.h"
#include "package/Digest.h"
#include "package/Paths.h"
#include "package/System.h"

namespace Tolvar::package::history {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

/// The schema files of package/sql/, in order: each makes one version of the tables.
struct SchemaStep {
    int version;
    const char* sql;
};
constexpr SchemaStep kSchema[] = {
#include "package/HistorySchema.inc"
};
constexpr int kSchemaVersion = kSchema[std::size(kSchema) - 1].version;

/// Any number, the same in every tool: schema changes by two stations at once wait in turn.
constexpr const char* kSchemaLock = "7370912847151474546";

constexpr size_t kBatchRecords = 200;
constexpr size_t kBatchBytes = 4 << 20;

/// A record of the history, as the database takes it.
constexpr const char* kInsert = R"(
WITH added AS (
    INSERT INTO tolvar_history (job_id, record, station, host, command, started, ended, hub_instance, hw_id,
                                hub_path, package_name, package_version, outcome, exit_code, proof,
                                tool_version, library_version, message, line)
    SELECT (r->>'job_id')::uuid, r->>'record', r->>'station', r->>'host', r->>'command',
           to_timestamp((r->>'started')::double precision / 1000), to_timestamp((r->>'ended')::double precision / 1000),
           (r->>'hub_instance')::bigint, r->>'hw_id', r->>'hub_path', r->>'package_name', r->>'package_version',
           r->>'outcome', (r->>'exit_code')::integer, r->>'proof', r->>'tool_version', r->>'library_version',
           r->>'message', r->'line'
    FROM jsonb_array_elements($1::jsonb) AS r
    ON CONFLICT (job_id, record) DO NOTHING
    RETURNING 1)
SELECT count(*) FROM added)";

constexpr const char* kSelect = R"(
SELECT line::text FROM (
    SELECT line, job_id, at FROM (
        SELECT DISTINCT ON (job_id) job_id,
               CASE WHEN record = 'start' THEN jsonb_set(line, '{outcome}', to_jsonb($5::text)) ELSE line END AS line,
               CASE WHEN record = 'start' THEN started ELSE coalesce(ended, started) END AS at
        FROM tolvar_history
        WHERE ($1::text IS NULL OR strpos(lower(hw_id), lower($1::text)) > 0)
          AND ($2::text IS NULL OR station = $2::text)
          AND ($3::timestamptz IS NULL OR started >= $3::timestamptz)
        ORDER BY job_id, (record = 'end') DESC) AS jobs
    ORDER BY at DESC, job_id DESC
    LIMIT $4::bigint) AS chosen
ORDER BY at, job_id)";

json text(const json& record, const char* key) {
    const json value = record.value(key, json());
    return value.is_string() ? value : json();
}

json text(const json& object, const char* key, const char* inner) {
    const json value = object.value(key, json());
    return value.is_object() ? text(value, inner) : json();
}

/// The milliseconds since 1970 of a time as the history writes it ("2025-01-31T09:12:03.120Z").
json epochMilliseconds(const json& value) {
    if (!value.is_string()) return {};
    const std::string t = value.get<std::string>();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    char zone = 0;
    if (t.size() != 24 || std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms, &zone) != 8 ||
        zone != 'Z') {
        return {};
    }
    using namespace std::chrono;
    const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) return {};
    const auto at = sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
    return duration_cast<milliseconds>(at.time_since_epoch()).count();
}

/// The value with every NUL character of its texts made U+FFFD: the database keeps no NUL in
/// text, and one such line would otherwise hold up every line after it.
json withoutNul(const json& value) {
    const auto clean = [](std::string s) {
        for (size_t at = s.find('\0'); at != std::string::npos; at = s.find('\0', at)) s.replace(at, 1, "\xEF\xBF\xBD");
        return s;
    };
    if (value.is_string()) return clean(value.get<std::string>());
    if (value.is_array()) {
        json list = json::array();
        for (const json& item : value) list.push_back(withoutNul(item));
        return list;
    }
    if (value.is_object()) {
        json object = json::object();
        for (const auto& [key, item] : value.items()) object[clean(key)] = withoutNul(item);
        return object;
    }
    return value;
}

/// The job id of a record; a record written before jobs had ids gets one made from its own bytes,
/// the same every time it is sent.
std::string keyOf(const json& record, const std::string& line) {
    const json id = record.value("job_id", json());
    if (id.is_string() && isJobId(id.get<std::string>())) {
        std::string key = id.get<std::string>();
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    }
    const Sha256 digest = sha256(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    std::array<uint8_t, 16> bytes{};
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    return uuidText(bytes, 8);
}

/// What the database's row of a record holds. Every value is checked here, so that no record,
/// however it was edited, makes the database refuse the batch it is in.
json row(const json& record, const std::string& line) {
    const json hub = record.value("hub", json());
    const json instance = hub.is_object() ? hub.value("instance", json()) : json();
    const json exitCode = record.value("exit_code", json());
    json kind = text(record, "record");
    if (kind.is_null()) kind = "end";  // lines written before start records were
    return withoutNul({{"job_id", keyOf(record, line)},
                       {"record", kind},
                       {"station", text(record, "station")},
                       {"host", text(record, "host")},
                       {"command", text(record, "command")},
                       {"started", epochMilliseconds(record.value("start", json()))},
                       {"ended", epochMilliseconds(record.value("end", json()))},
                       {"hub_instance", instance.is_number_unsigned() ? instance : json()},
                       {"hw_id", text(record, "hub", "hw_id")},
                       {"hub_path", text(record, "hub", "path")},
                       {"package_name", text(record, "package", "name")},
                       {"package_version", text(record, "package", "version")},
                       {"outcome", text(record, "outcome")},
                       {"exit_code", exitCode.is_number_integer() && exitCode.get<int64_t>() >= INT32_MIN &&
                                             exitCode.get<int64_t>() <= INT32_MAX
                                         ? exitCode
                                         : json()},
                       {"proof", text(record, "proof")},
                       {"tool_version", text(record, "tool_version")},
                       {"library_version", text(record, "library_version")},
                       {"message", text(record, "message")},
                       {"line", record}});
}

/// Creates or upgrades the tables when this tool knows a newer schema than the database holds;
/// returns the database's id. A role that may only insert and read works once they are there.
std::string prepare(db::Connection& connection, db::Deadline deadline) {
    const auto versionAndId = [&] {
        const db::Rows rows = connection.query(
            "SELECT (SELECT coalesce(max(version), 0) FROM tolvar_schema), (SELECT id::text FROM tolvar_database LIMIT 1)",
            {}, deadline);
        return std::make_pair(std::stoi(rows.at(0).at(0).value_or("0")), rows.at(0).at(1).value_or(""));
    };
    const db::Rows exists = connection.query("SELECT to_regclass('tolvar_schema') IS NOT NULL", {}, deadline);
    if (exists.at(0).at(0) == "t") {
        const auto [version, id] = versionAndId();
        if (version >= kSchemaVersion && !id.empty()) return id;
    }
    connection.script(std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLock +
                          "); CREATE TABLE IF NOT EXISTS tolvar_schema (version integer PRIMARY KEY, "
                          "applied timestamptz NOT NULL DEFAULT now());",
                      deadline);
    const db::Rows current = connection.query("SELECT coalesce(max(version), 0) FROM tolvar_schema", {}, deadline);
    const int version = std::stoi(current.at(0).at(0).value_or("0"));
    for (const SchemaStep& step : kSchema) {
        if (step.version <= version) continue;
        connection.script(std::string(step.sql) + ";\nINSERT INTO tolvar_schema (version) VALUES (" +
                              std::to_string(step.version) + ");",
                          deadline);
    }
    connection.script("COMMIT", deadline);
    const auto [upgraded, id] = versionAndId();
    if (id.empty()) throw db::DatabaseError("the database has tolvar_schema version " + std::to_string(upgraded) +
                                            " but no row in tolvar_database");
    return id;
}

/// How far the history has been sent to one database: the end of the last line taken, and that
/// line's length and digest, by which a history that was replaced or cut since is known.
struct Mark {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string digest;
};

std::string lineDigest(std::string_view line) {
    return hexText(sha256(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())));
}

json parseNote(const std::string& text) {
    json note = json::parse(text, nullptr, false);
    if (!note.is_object() || !note.contains("databases") || !note["databases"].is_object()) {
        note = {{"databases", json::object()}};
    }
    return note;
}

/// Where sending to `database` goes on: after its mark, when the history still holds that line
/// there; else from the start (what the database has is ignored).
uint64_t resumeAt(const json& note, const std::string& database, const std::filesystem::path& log) {
    const json entry = note["databases"].value(database, json());
    if (!entry.is_object()) return 0;
    const Mark mark{entry.value("offset", uint64_t{0}), entry.value("length", uint64_t{0}), entry.value("sha256", "")};
    if (mark.offset == 0 || mark.length >= mark.offset) return 0;
    std::ifstream in(log, std::ios::binary);
    std::string line(mark.length + 1, '\0');
    in.seekg(static_cast<std::streamoff>(mark.offset - mark.length - 1));
    if (!in.read(line.data(), static_cast<std::streamsize>(line.size()))) return 0;
    if (line.back() != '\n' || lineDigest(std::string_view(line).substr(0, mark.length)) != mark.digest) return 0;
    return mark.offset;
}

/// The complete lines of `log` after `offset`: how many, and the bytes of each up to `most`.
struct Lines {
    std::vector<std::string> lines;
    uint64_t end = 0;  ///< the offset after the last line taken
};

Lines linesAfter(const std::filesystem::path& log, uint64_t offset, size_t most, size_t mostBytes) {
    Lines taken{{}, offset};
    std::ifstream in(log, std::ios::binary);
    if (!in) return taken;
    in.seekg(static_cast<std::streamoff>(offset));
    size_t bytes = 0;
    for (std::string line; taken.lines.size() < most && bytes < mostBytes && std::getline(in, line);) {
        if (in.eof()) break;  // no line end yet: a writer is still at it, or died mid-line
        taken.end += line.size() + 1;
        bytes += line.size();
        taken.lines.push_back(std::move(line));
    }
    return taken;
}

size_t countLinesAfter(const std::filesystem::path& log, uint64_t offset) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return 0;
    in.seekg(static_cast<std::streamoff>(offset));
    size_t count = 0;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        count += static_cast<size_t>(std::count(buffer, buffer + in.gcount(), '\n'));
        if (in.eof()) break;
    }
    return count;
}

/// Sends what the note has not marked, while this process holds it. Returns the offset reached.
uint64_t sendHeld(sys::HeldFile& held, const std::filesystem::path& log, db::Connection& connection,
                  const std::string& database, db::Deadline deadline, Delivery& delivery) {
    json note = parseNote(held.read());
    uint64_t offset = resumeAt(note, database, log);
    for (;;) {
        const Lines batch = linesAfter(log, offset, kBatchRecords, kBatchBytes);
        if (batch.lines.empty()) return offset;
        json rows = json::array();
        for (const std::string& line : batch.lines) {
            // A line that is no record (unfinished by a writer that died, or edited by hand) is
            // passed over, as the history's readers pass it over.
            json record = json::parse(line, nullptr, false);
            if (!record.is_discarded() && isRecord(record)) rows.push_back(row(record, line));
        }
        if (!rows.empty()) {
            const db::Rows added = connection.query(kInsert, {rows.dump(-1, ' ', false, json::error_handler_t::replace)},
                                                    deadline);
            delivery.sent += rows.size();
            delivery.added += static_cast<size_t>(std::stoull(added.at(0).at(0).value_or("0")));
        }
        offset = batch.end;
        const std::string& last = batch.lines.back();
        note["current"] = database;
        note["databases"][database] = {{"offset", offset}, {"length", last.size()}, {"sha256", lineDigest(last)}};
        held.replace(note.dump() + "\n");
        if (Clock::now() >= deadline) return offset;
    }
}

}  // namespace

std::filesystem::path sentNote(const std::filesystem::path& log) {
    std::filesystem::path note = log;
    note += ".sent";
    return note;
}

Delivery deliver(const std::filesystem::path& log, const std::string& target, std::chrono::milliseconds budget) {
    const db::Deadline deadline = Clock::now() + budget;
    Delivery delivery;
    std::string database;
    uint64_t offset = 0;
    try {
        std::error_code missing;
        if (!std::filesystem::exists(log, missing)) {
            delivery.reached = true;  // nothing recorded yet: nothing to send
            return delivery;
        }
        db::Connection connection(target, deadline);
        database = prepare(connection, deadline);
        delivery.reached = true;
        for (;;) {
            std::unique_ptr<sys::HeldFile> held = sys::HeldFile::tryHold(sentNote(log));
            if (!held) {
                // The holder sends every line there is once it holds the note, and looks again
                // after it lets go: this process's line is among them.
                delivery.busy = true;
                break;
            }
            offset = sendHeld(*held, log, connection, database, deadline, delivery);
            held.reset();
            // A sender that found the note held while this one sent left its lines to this one.
            if (countLinesAfter(log, offset) == 0 || Clock::now() >= deadline) break;
        }
        delivery.pending = delivery.busy ? 0 : countLinesAfter(log, offset);
        if (delivery.pending > 0) delivery.error = "the time for sending ran out";
    } catch (const std::exception& e) {
        delivery.error = e.what();
        // As far as known: after the mark of the database sent to last.
        std::ifstream in(sentNote(log), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const json note = parseNote(text);
        if (database.empty()) database = note.value("current", "");
        delivery.pending = countLinesAfter(log, database.empty() ? 0 : resumeAt(note, database, log));
    }
    return delivery;
}

std::vector<json> lineRecords(const std::string& target, const Filter& filter, std::optional<size_t> last,
                              std::chrono::milliseconds budget) {
    const db::Deadline deadline = Clock::now() + budget;
    db::Connection connection(target, deadline);
    // A database no station has sent to yet holds no records, and gets no tables from a reader.
    const db::Rows exists = connection.query("SELECT to_regclass('tolvar_history') IS NOT NULL", {}, deadline);
    if (exists.at(0).at(0) != "t") return {};
    const auto orNull = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    const db::Rows rows = connection.query(
        kSelect,
        {orNull(filter.board), orNull(filter.station),
         filter.since ? std::optional<std::string>(utcText(*filter.since)) : std::nullopt,
         last ? std::optional<std::string>(std::to_string(*last)) : std::nullopt, std::string(kNoEndRecorded)},
        deadline);
    std::vector<json> records;
    for (const auto& r : rows) {
        json record = json::parse(r.at(0).value_or("null"), nullptr, false);
        if (record.is_object()) records.push_back(std::move(record));
    }
    return records;
}

Courier::Courier(std::filesystem::path log, std::string target)
    : log_(std::move(log)), target_(std::move(target)), thread_([this] { run(); }) {}

Courier::~Courier() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Courier::nudge() {
    {
        std::lock_guard lock(mutex_);
        nudged_ = true;
    }
    wake_.notify_all();
}

Courier::Totals Courier::totals() const {
    std::lock_guard lock(mutex_);
    return totals_;
}

void Courier::take(const Delivery& delivery) {
    std::lock_guard lock(mutex_);
    totals_.sent += delivery.sent;
    totals_.pending = delivery.pending;
    totals_.reached = delivery.reached;
    totals_.tried = true;
    totals_.error = delivery.error;
}

void Courier::run() {
    constexpr auto kRound = std::chrono::seconds(5);
    constexpr auto kFirstRetry = std::chrono::seconds(1);
    constexpr auto kLongestRetry = std::chrono::seconds(30);
    auto retry = kFirstRetry;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return nudged_ || stopping_; });
        if (stopping_) return;
        nudged_ = false;
        lock.unlock();
        const Delivery delivery = deliver(log_, target_, kRound);
        take(delivery);
        lock.lock();
        if (delivery.error.empty() && !delivery.busy) {
            retry = kFirstRetry;
            continue;
        }
        // The database is away (or another sender was at it): again after a while, unless
        // a new record comes first.
        if (wake_.wait_for(lock, retry, [&] { return nudged_ || stopping_; })) {
            if (stopping_) return;
        } else {
            nudged_ = true;
        }
        if (!delivery.busy) retry = std::min<std::chrono::seconds>(retry * 2, kLongestRetry);
    }
}

Courier::Totals Courier::finish(std::chrono::milliseconds budget) {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    take(deliver(log_, target_, budget));
    return totals();
}

}  // namespace Tolvar::package::history
