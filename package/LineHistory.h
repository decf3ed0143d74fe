#pragma once

// The history of a production line in one PostgreSQL database. A job's record goes to the local
// history file first (History.h) and is sent from there, so no job waits for the database or
// fails because of it: records the database has not taken are sent by a later job, or by the
// station as soon as the database answers again.
//
// Beside the history file, `history.jsonl.sent` notes how much of it each database has taken.
// Any number of processes append to the history and send at once: the note is held by one
// sender at a time, and a sender that finds it held leaves its records to the holder, which
// looks once more for new lines after it lets go. A record is sent at least once and kept once:
// the database's key is the job's id and the record's kind, and a record it has is ignored.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "package/History.h"

namespace Tolvar::package::history {

/// What one sending of a history to the line's database did.
struct Delivery {
    size_t sent = 0;      ///< records the database took in this call
    size_t added = 0;     ///< of those, the ones it did not hold yet
    size_t pending = 0;   ///< records of the history it has not taken yet, as far as known
    bool reached = false; ///< the database answered
    bool busy = false;    ///< another process was sending this history; it sends the rest
    std::string error;    ///< why the database did not take every record; empty when it did
};

/// The file beside `log` that notes what the line's databases have taken of it.
std::filesystem::path sentNote(const std::filesystem::path& log);

/// Sends the records of `log` that the database `target` (db::check) has not taken yet, oldest
/// first, in batches, for at most `budget` of time, and creates or upgrades the database's
/// tables first. Never throws: what failed is in the result's error.
Delivery deliver(const std::filesystem::path& log, const std::string& target, std::chrono::milliseconds budget);

/// The records of the line's database that pass `filter`, the last `last` of them, oldest
/// first, as their stations wrote them. Throws db::DatabaseError.
std::vector<nlohmann::json> lineRecords(const std::string& target, const Filter& filter, std::optional<size_t> last,
                                        std::chrono::milliseconds budget);

/// Sends a history in the background, for a process that runs many jobs (the station): at once
/// when told that records were added, and again and again while the database is away, waiting
/// longer each time up to half a minute.
class Courier {
public:
    struct Totals {
        uint64_t sent = 0;       ///< records the database took from this courier
        size_t pending = 0;      ///< records not taken yet, as far as known
        bool reached = false;    ///< the last attempt reached the database
        bool tried = false;      ///< an attempt was made
        std::string error;       ///< the last attempt's failure; empty when it had none
    };

    Courier(std::filesystem::path log, std::string target);
    ~Courier();
    Courier(const Courier&) = delete;
    Courier& operator=(const Courier&) = delete;

    /// Records were added to the history: they are sent now.
    void nudge();
    Totals totals() const;
    /// Stops the background attempts, then sends what is left for at most `budget`.
    Totals finish(std::chrono::milliseconds budget);

private:
    void run();
    void take(const Delivery& delivery);

    std::filesystem::path log_;
    std::string target_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool nudged_ = true;  // a first attempt at start: what earlier jobs left is sent
    bool stopping_ = false;
    Totals totals_;
    std::thread thread_;
};

}  // namespace Tolvar::package::history
