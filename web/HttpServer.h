#pragma once

// The dashboard's HTTP server: httplib reads and answers each request, and this server owns the
// connections. One thread watches every open connection and collects what arrives until a whole
// request is there (its head, and the body its Content-Length announces); only then does one of a
// few workers answer it. A connection that sends nothing, or half a request, so holds no worker:
// it costs a small buffer and is closed when its time is up, and a page or an API call is answered
// at once however many of those are open. An answered connection goes back to the watcher to wait
// for its next request.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace Tolvar::web {

class HttpServer : public httplib::Server {
public:
    struct Limits {
        /// Requests answered at once; an event stream holds its worker for as long as it lasts.
        size_t workers = 8;
        /// Connections open at once. Past it, the one that has waited longest for its request is
        /// closed to make room.
        size_t connections = 512;
        /// A connection's next request must have arrived whole this long after it opened or after
        /// its last answer; else it is closed.
        std::chrono::milliseconds requestTimeout{5000};
        /// An answer that the browser takes no part of for this long is given up.
        std::chrono::milliseconds writeTimeout{5000};
    };

    explicit HttpServer(Limits limits);
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Serves on the socket that bind_to_port() or bind_to_any_port() made, from threads of its
    /// own; returns at once. Throws std::runtime_error when the server cannot start.
    void serve();
    /// Takes no more connections, lets the workers finish the answers they are writing (an event
    /// stream ends when its content provider ends it), closes every connection and the listening
    /// socket, and waits for the threads. Safe to call more than once.
    void shutdown();
    /// The connections open now, answered or waiting.
    size_t connections() const;

    /// How much of `bytes`, what a connection has sent so far, is one request that can be
    /// answered: 0 while it is still arriving. A request too large to collect is passed on whole
    /// as far as it came (httplib refuses it) with `closeAfter` set, as is one whose body comes
    /// in a form that cannot be counted in advance.
    static size_t wholeRequest(const std::string& bytes, bool& closeAfter);

private:
    struct Connection {
        socket_t sock;
        std::string bytes;  ///< what has arrived of its next request (and any after it)
        std::chrono::steady_clock::time_point due;
        size_t answered = 0;
        size_t requestLength = 0;  ///< the bytes of the request a worker is to answer
        bool closeAfter = false;
    };

    void watch();
    void work();
    void answer(Connection& connection);
    /// Passes a connection whose request is whole to the workers.
    void dispatch(Connection connection);
    void wake();
    void closeConnection(socket_t sock);

    const Limits limits_;
    socket_t wakeReader_;
    socket_t wakeWriter_;
    std::thread watcher_;
    std::vector<std::thread> workers_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Connection> queued_;     ///< whole requests waiting for a worker
    std::vector<Connection> returned_;  ///< answered, back for the watcher
    size_t open_ = 0;
    bool serving_ = false;
    bool stopping_ = false;
};

}  // namespace Tolvar::web
