#pragma once

// The fan-out of station events to the browsers that follow /events. Publishing only appends a
// ready-made frame to each client's queue; each client's own server thread takes its frames and
// writes them, so a slow browser delays nobody but itself. A client whose queue grows past its
// limit is dropped instead of being allowed to hold the station's memory: its browser
// reconnects and reloads the whole state.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Tolvar::web {

/// One Server-Sent Event: "id: 7\ndata: {...}\n\n". Text that is not UTF-8 becomes U+FFFD, so
/// a device's odd bytes never cost the event.
std::string eventFrame(uint64_t id, const nlohmann::json& event);

/// The first frame of every stream: how long a browser waits before it reconnects.
std::string helloFrame(std::chrono::milliseconds retry);

class EventFeed {
    struct Shared;

public:
    /// A client's place in the feed, for as long as it lives.
    class Client {
    public:
        ~Client();
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        /// Waits at most `timeout` for frames and returns all that are queued, joined (empty when
        /// none came in time). Nothing when the stream should end: the feed closed and every frame
        /// queued before was taken, or this client fell too far behind (fellBehind()).
        std::optional<std::string> next(std::chrono::milliseconds timeout);
        /// Whether this client was dropped for falling behind, rather than the feed closing.
        bool fellBehind() const;

    private:
        friend class EventFeed;
        Client(std::shared_ptr<Shared> shared, size_t index) : shared_(std::move(shared)), index_(index) {}
        std::shared_ptr<Shared> shared_;
        size_t index_;
    };

    EventFeed(size_t maxClients, size_t maxQueuedBytes);
    ~EventFeed();
    EventFeed(const EventFeed&) = delete;
    EventFeed& operator=(const EventFeed&) = delete;

    /// A new client whose queue starts with `firstFrame`; null when the feed is full or closed.
    std::unique_ptr<Client> join(std::string firstFrame);
    /// Queues the event for every client; returns its id (1, 2, ...).
    uint64_t publish(const nlohmann::json& event);
    /// The id of the last event published; 0 before the first.
    uint64_t lastEvent() const;
    /// Ends every client's stream; later joins are refused.
    void close();

    size_t clients() const;
    bool waitForClients(size_t count, std::chrono::milliseconds timeout) const;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace Tolvar::web
