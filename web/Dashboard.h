#pragma once

// The station's dashboard: a small read-only web server that shows the bench in a browser. It
// serves one page (built into the binary), the station's whole state and job history as JSON,
// and the station's events as they happen (Server-Sent Events).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace Tolvar::web {

struct DashboardOptions {
    std::string address = "127.0.0.1";  ///< what --web [ADDR:]PORT gave; default loopback
    uint16_t port = 0;                   ///< 0: any free port
    bool allowRemote = false;            ///< --web-allow-remote
    /// Serve /metrics alone: no page, state, history or events (--metrics [ADDR:]PORT).
    bool metricsOnly = false;
    /// The option that named the address, for messages ("--web", "--metrics"); its remote
    /// permission is the same name with "-allow-remote".
    std::string option = "--web";
};

/// How much the server gives each browser. The defaults suit a bench with a few viewers.
struct DashboardLimits {
    size_t eventClients = 16;         ///< /events streams at once; more are asked to come back later
    size_t queuedBytes = 1 << 20;     ///< events waiting for one client; past it that client is
                                      ///< dropped and its browser reconnects and reloads the state
    std::chrono::milliseconds heartbeat{5000};     ///< a quiet stream is checked and kept alive
    std::chrono::milliseconds writeTimeout{5000};  ///< a client that takes no data that long is dropped
    /// A connection's request must arrive whole this long after the connection opened or was last
    /// answered, or the connection is closed: an idle or half-sent one holds no worker meanwhile.
    std::chrono::milliseconds requestTimeout{5000};
    size_t connections = 512;  ///< open at once; past it the one waiting longest is closed
};

class Dashboard {
public:
    /// `state` returns the whole station state when asked; `history(last)` the last `last`
    /// finished jobs, newest last. Both are called from the server's threads, so they must be
    /// thread safe, and stay callable until stop() (or the destructor) has returned. What they
    /// throw is answered as a server error with its message.
    Dashboard(DashboardOptions options, std::function<nlohmann::json()> state,
              std::function<nlohmann::json(size_t last)> history, DashboardLimits limits = {});
    ~Dashboard();
    Dashboard(const Dashboard&) = delete;
    Dashboard& operator=(const Dashboard&) = delete;

    /// Serves `metrics()` (Prometheus' text format) at /metrics; called from the server's
    /// threads, so it must be thread safe. Given before start().
    void serveMetrics(std::function<std::string()> metrics);
    /// Starts serving. Throws std::runtime_error with a message for the person: a remote address
    /// without allowRemote, an address that is not this machine's or is in use.
    void start();
    /// The port it listens on (the one chosen when 0 was asked); 0 before start().
    uint16_t port() const;
    /// "http://127.0.0.1:8080/": where a browser on this machine (for a loopback or wildcard
    /// address) or on the bench's network finds the page; empty before start().
    std::string url() const;
    /// Sends one station event to every connected /events client. Never blocks on a slow client:
    /// the event is queued for each client and written by that client's own server thread.
    void publish(const nlohmann::json& event);
    /// The /events clients connected now.
    size_t eventClients() const;
    /// The connections open now, whatever they are doing.
    size_t connections() const;
    /// Waits until `count` /events clients are connected, at most `timeout`; true when they are.
    bool waitForEventClients(size_t count, std::chrono::milliseconds timeout) const;
    /// Ends every stream and stops serving; waits for the server's threads. Also in the destructor.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Tolvar::web
