/*
 * Fans station events out through one mutex-guarded map of text queues. Publishing formats an
 * event once and appends it to each queue that still keeps up, while a client's thread sleeps in
 * next() until it can take its whole queue. The map, the counters and the closed flag sit in a
 * block that the feed and its clients own jointly, so a client may outlive the feed.
 */
#include "web/EventFeed.h"

#include <map>

namespace Tolvar::web {

std::string eventFrame(uint64_t id, const nlohmann::json& event) {
    // A compact dump is one line: every newline inside a text is escaped, so the event stays
    // one "data:" field.
    return "id: " + std::to_string(id) + "\ndata: " +
           event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

std::string helloFrame(std::chrono::milliseconds retry) {
    // A line starting with a colon is a comment to the browser, and the blank line ends the frame.
    return "retry: " + std::to_string(retry.count()) + "\n: connected\n\n";
}

struct EventFeed::Shared {
    struct Queue {
        std::string pending;
        bool dropped = false;
    };

    Shared(size_t clients, size_t queuedBytes) : maxClients(clients), maxQueuedBytes(queuedBytes) {}

    const size_t maxClients;
    const size_t maxQueuedBytes;
    mutable std::mutex mutex;
    std::condition_variable framesArrived;
    mutable std::condition_variable membershipChanged;
    // An entry stays from join() until its Client is destroyed, so a dropped client still takes up
    // one of the maxClients places.
    std::map<size_t, Queue> queues;
    size_t nextClient = 0;
    uint64_t lastEvent = 0;
    bool closed = false;
};

EventFeed::EventFeed(size_t maxClients, size_t maxQueuedBytes)
    : shared_(std::make_shared<Shared>(maxClients, maxQueuedBytes)) {}

EventFeed::~EventFeed() { close(); }

std::unique_ptr<EventFeed::Client> EventFeed::join(std::string firstFrame) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed || shared_->queues.size() >= shared_->maxClients) return nullptr;
    const size_t index = shared_->nextClient++;
    shared_->queues[index].pending = std::move(firstFrame);
    shared_->membershipChanged.notify_all();
    return std::unique_ptr<Client>(new Client(shared_, index));
}

uint64_t EventFeed::publish(const nlohmann::json& event) {
    std::lock_guard lock(shared_->mutex);
    // Numbered under the lock, so frames enter every queue in id order; an event nobody receives
    // still uses up an id.
    const uint64_t id = ++shared_->lastEvent;
    if (shared_->queues.empty()) return id;
    const std::string frame = eventFrame(id, event);
    for (auto& [index, queue] : shared_->queues) {
        if (queue.dropped) continue;
        // With a limit of 1000 and 900 bytes pending, a frame of 100 still fits and one of 101
        // drops the client.
        if (queue.pending.size() + frame.size() > shared_->maxQueuedBytes) {
            queue.dropped = true;
            queue.pending.clear();
            queue.pending.shrink_to_fit();
        } else {
            queue.pending += frame;
        }
    }
    shared_->framesArrived.notify_all();
    return id;
}

uint64_t EventFeed::lastEvent() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lastEvent;
}

void EventFeed::close() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->framesArrived.notify_all();
}

size_t EventFeed::clients() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queues.size();
}

bool EventFeed::waitForClients(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // The number must match exactly, so a count of 0 waits until all clients have left.
    return shared_->membershipChanged.wait_for(lock, timeout,
                                               [&] { return shared_->queues.size() == count; });
}

EventFeed::Client::~Client() {
    std::lock_guard lock(shared_->mutex);
    shared_->queues.erase(index_);
    shared_->membershipChanged.notify_all();
}

std::optional<std::string> EventFeed::Client::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    // The reference survives the wait, which releases the mutex: a map's other entries can come
    // and go without moving this one.
    Shared::Queue& queue = shared_->queues.at(index_);
    shared_->framesArrived.wait_for(lock, timeout, [&] {
        return shared_->closed || queue.dropped || !queue.pending.empty();
    });
    if (queue.dropped) return std::nullopt;
    // The frames queued before the feed closed still go out: the station's last events.
    if (shared_->closed && queue.pending.empty()) return std::nullopt;
    std::string frames;
    // Empties the queue under the lock, so the caller can write the frames while new ones gather.
    frames.swap(queue.pending);
    return frames;
}

bool EventFeed::Client::fellBehind() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queues.at(index_).dropped;
}

}  // namespace Tolvar::web
