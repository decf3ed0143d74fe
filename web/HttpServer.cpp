#include "web/HttpServer.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#ifndef _WIN32
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace Tolvar::web {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// The most of a request's head the watcher collects: httplib takes lines of up to 8 KiB.
constexpr size_t kHeadMost = 16 * 1024;
/// The most of a request's body it collects; the dashboard takes no body, so this only lets a
/// refused one be read past (a larger one is refused by its size and the connection closed).
constexpr size_t kBodyMost = 8 * 1024;
/// New connections taken in one round of the watcher, so that reading never waits behind a flood.
constexpr int kAcceptsPerRound = 64;

// --- the few socket calls that differ between the platforms ------------------------------------

#ifdef _WIN32
int lastError() { return WSAGetLastError(); }
bool wouldBlock(int error) { return error == WSAEWOULDBLOCK; }
bool interrupted(int error) { return error == WSAEINTR; }
bool outOfDescriptors(int error) { return error == WSAEMFILE || error == WSAENOBUFS; }
int pollSockets(pollfd* fds, size_t count, int timeoutMs) {
    return WSAPoll(fds, static_cast<ULONG>(count), timeoutMs);
}
void closeSocket(socket_t sock) { closesocket(sock); }
bool makeNonBlocking(socket_t sock) {
    u_long on = 1;
    return ioctlsocket(sock, FIONBIO, &on) == 0;
}
socket_t acceptConnection(socket_t listener) {
    // A socket accepted from a non-blocking listening socket is non-blocking too.
    return accept(listener, nullptr, nullptr);
}
constexpr int kSendFlags = 0;
#else
int lastError() { return errno; }
bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool interrupted(int error) { return error == EINTR; }
bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }
int pollSockets(pollfd* fds, size_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
void closeSocket(socket_t sock) { ::close(sock); }
bool makeNonBlocking(socket_t sock) { return ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK) == 0; }
socket_t acceptConnection(socket_t listener) {
    // Never inherited by the station's job processes.
    return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}
constexpr int kSendFlags = MSG_NOSIGNAL;  // a browser that left is an error to the writer, not a signal
#endif

int millisecondsUntil(Clock::time_point then, Clock::time_point now) {
    if (then <= now) return 0;
    return static_cast<int>(std::min<Clock::rep>(std::chrono::ceil<milliseconds>(then - now).count(), 60000));
}

/// Waits up to `timeoutMs` for `events` on one socket; the events that came (0 on time-out).
short waitFor(socket_t sock, short events, int timeoutMs) {
    pollfd fd{};
    fd.fd = sock;
    fd.events = events;
    for (;;) {
        const int n = pollSockets(&fd, 1, timeoutMs);
        if (n < 0 && interrupted(lastError())) continue;
        return n > 0 ? fd.revents : 0;
    }
}

void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if ((peer ? getpeername(sock, raw, &length) : getsockname(sock, raw, &length)) != 0) return;
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    if (getnameinfo(raw, length, host, sizeof host, service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return;
    }
    ip = host;
    port = std::atoi(service);
}

/// One request as httplib reads it: from the bytes the watcher collected, never from the socket,
/// so that reading can neither wait nor take a byte of the next request. What it writes goes to
/// the socket, each write given up after the write timeout.
class RequestStream final : public httplib::Stream {
public:
    RequestStream(socket_t sock, std::string_view request, milliseconds writeTimeout)
        : sock_(sock), request_(request), writeTimeout_(writeTimeout) {}

    bool is_readable() const override { return read_ < request_.size(); }

    bool is_writable() const override {
        const short ready = waitFor(sock_, POLLOUT, static_cast<int>(writeTimeout_.count()));
        if (!(ready & POLLOUT) || (ready & (POLLERR | POLLHUP))) return false;
        // A browser that has gone shows as a connection that reads as ended.
        if (waitFor(sock_, POLLIN, 0) & POLLIN) {
            char byte;
            const auto n = recv(sock_, &byte, 1, MSG_PEEK);
            if (n == 0 || (n < 0 && !wouldBlock(lastError()))) return false;
        }
        return true;
    }

    ssize_t read(char* ptr, size_t size) override {
        const size_t n = std::min(size, request_.size() - read_);
        std::copy_n(request_.data() + read_, n, ptr);
        read_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        const Clock::time_point giveUp = Clock::now() + writeTimeout_;
        size_t sent = 0;
        while (sent < size) {
            const auto n = send(sock_, ptr + sent, static_cast<int>(std::min<size_t>(size - sent, 1 << 20)), kSendFlags);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            const int error = lastError();
            if (n < 0 && interrupted(error)) continue;
            if (n < 0 && wouldBlock(error)) {
                const short ready = waitFor(sock_, POLLOUT, millisecondsUntil(giveUp, Clock::now()));
                if ((ready & POLLOUT) && !(ready & POLLERR)) continue;
            }
            return -1;
        }
        return static_cast<ssize_t>(sent);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
    // httplib asks for the socket only to refuse one that select() cannot watch; this stream
    // never selects.
    socket_t socket() const override { return INVALID_SOCKET; }

private:
    socket_t sock_;
    std::string_view request_;
    size_t read_ = 0;
    milliseconds writeTimeout_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

size_t HttpServer::wholeRequest(const std::string& bytes, bool& closeAfter) {
    closeAfter = false;
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > kHeadMost) {
        if (bytes.size() < kHeadMost) return 0;
        closeAfter = true;  // a head longer than any request of a browser: refused as it stands
        return bytes.size();
    }
    const size_t head = end + 4;
    size_t body = 0;
    const std::string_view lines(bytes.data(), end);
    for (size_t at = lines.find("\r\n"); at != std::string_view::npos;) {
        const size_t next = lines.find("\r\n", at + 2);
        const std::string_view line = lines.substr(at + 2, next == std::string_view::npos ? std::string_view::npos : next - at - 2);
        at = next;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Transfer-Encoding") || equalsIgnoringCase(name, "Expect")) {
            // A body whose length is not given up front, or one the client sends only when told
            // to: the request is answered (refused) from its head, and the connection closed.
            closeAfter = true;
            return head;
        }
        if (equalsIgnoringCase(name, "Content-Length")) {
            size_t length = 0;
            const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (error != std::errc() || stop != value.data() + value.size() || value.empty() || length > kBodyMost) {
                closeAfter = true;  // refused by its length, which is not read past
                return head;
            }
            body = length;
        }
    }
    return bytes.size() >= head + body ? head + body : 0;
}

HttpServer::HttpServer(Limits limits) : limits_(limits), wakeReader_(INVALID_SOCKET), wakeWriter_(INVALID_SOCKET) {}

HttpServer::~HttpServer() { shutdown(); }

void HttpServer::serve() {
    if (svr_sock_ == INVALID_SOCKET) throw std::logic_error("the server serves a socket bound before");
    if (!makeNonBlocking(svr_sock_)) throw std::runtime_error("cannot watch the listening socket");
    // httplib listens with a queue of 5 connections not yet taken; a burst of browsers (or of
    // anyone) needs the system's longest.
    ::listen(svr_sock_, SOMAXCONN);
    // The workers wake the watcher through a datagram on the loopback, which both platforms poll.
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof loopback;
    wakeReader_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    wakeWriter_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (wakeReader_ == INVALID_SOCKET || wakeWriter_ == INVALID_SOCKET ||
        ::bind(wakeReader_, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        ::getsockname(wakeReader_, reinterpret_cast<sockaddr*>(&loopback), &length) != 0 ||
        ::connect(wakeWriter_, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0 ||
        !makeNonBlocking(wakeReader_) || !makeNonBlocking(wakeWriter_)) {
        throw std::runtime_error("cannot make the loopback socket the dashboard's threads signal each other on");
    }
#ifndef _WIN32
    for (socket_t sock : {wakeReader_, wakeWriter_}) ::fcntl(sock, F_SETFD, FD_CLOEXEC);
#endif
    serving_ = true;
    watcher_ = std::thread([this] { watch(); });
    for (size_t i = 0; i < std::max<size_t>(limits_.workers, 1); ++i) workers_.emplace_back([this] { work(); });
}

void HttpServer::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (serving_) {
        wake();
        ready_.notify_all();
        watcher_.join();
        for (std::thread& worker : workers_) worker.join();
        workers_.clear();
        // Answered meanwhile, or never answered: closed all the same.
        for (Connection& c : returned_) closeConnection(c.sock);
        for (Connection& c : queued_) closeConnection(c.sock);
        returned_.clear();
        queued_.clear();
        serving_ = false;
    }
    for (socket_t* sock : {&wakeReader_, &wakeWriter_}) {
        if (*sock != INVALID_SOCKET) closeSocket(*sock);
        *sock = INVALID_SOCKET;
    }
    // Only now: httplib takes a listening socket that is gone as the sign to cut its answers short.
    if (const socket_t sock = svr_sock_.exchange(INVALID_SOCKET); sock != INVALID_SOCKET) closeSocket(sock);
}

size_t HttpServer::connections() const {
    std::lock_guard lock(mutex_);
    return open_;
}

void HttpServer::wake() {
    const char byte = 0;
    if (wakeWriter_ != INVALID_SOCKET) ::send(wakeWriter_, &byte, 1, 0);
}

void HttpServer::closeConnection(socket_t sock) {
#ifdef _WIN32
    ::shutdown(sock, SD_BOTH);
#else
    ::shutdown(sock, SHUT_RDWR);
#endif
    closeSocket(sock);
    std::lock_guard lock(mutex_);
    --open_;
}

void HttpServer::dispatch(Connection connection) {
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(connection));
    }
    ready_.notify_one();
}

void HttpServer::watch() {
    std::vector<Connection> waiting;  // for the rest of their next request
    Clock::time_point acceptAfter{};  // out of descriptors: a pause before the next accept
    // A connection whose collected bytes hold a whole request goes to the workers.
    const auto passOn = [this](Connection& c, bool ended) {
        bool closeAfter = false;
        c.requestLength = wholeRequest(c.bytes, closeAfter);
        if (c.requestLength == 0) return false;
        c.closeAfter = closeAfter || ended;
        dispatch(std::move(c));
        return true;
    };
    for (;;) {
        std::vector<Connection> back;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            back.swap(returned_);
        }
        for (Connection& c : back) {
            if (!passOn(c, false)) waiting.push_back(std::move(c));  // a request sent ahead may be whole
        }

        Clock::time_point now = Clock::now();
        std::vector<pollfd> fds(2 + waiting.size());
        // A socket left out of a round is given as an invalid one, which poll passes over.
        fds[0].fd = now >= acceptAfter ? static_cast<socket_t>(svr_sock_) : INVALID_SOCKET;
        fds[0].events = POLLIN;
        fds[1].fd = wakeReader_;
        fds[1].events = POLLIN;
        int timeout = 1000;
        if (now < acceptAfter) timeout = std::min(timeout, millisecondsUntil(acceptAfter, now));
        for (size_t i = 0; i < waiting.size(); ++i) {
            fds[2 + i].fd = waiting[i].sock;
            fds[2 + i].events = POLLIN;
            timeout = std::min(timeout, millisecondsUntil(waiting[i].due, now));
        }
        if (pollSockets(fds.data(), fds.size(), timeout) < 0 && !interrupted(lastError())) break;
        now = Clock::now();
        if (fds[1].revents & POLLIN) {
            char drain[64];
            while (::recv(wakeReader_, drain, sizeof drain, 0) > 0) {
            }
        }

        // What arrived on each connection; the whole requests go to the workers.
        for (size_t i = waiting.size(); i-- > 0;) {
            Connection& c = waiting[i];
            bool ended = false;
            if (fds[2 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                while (c.bytes.size() < kHeadMost + kBodyMost) {
                    const auto n = ::recv(c.sock, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        c.bytes.append(buffer, static_cast<size_t>(n));
                        continue;
                    }
                    const int error = lastError();
                    if (n < 0 && interrupted(error)) continue;
                    ended = n == 0 || !wouldBlock(error);
                    break;
                }
                if (passOn(c, ended)) {
                    waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
            }
            if (ended || now >= c.due) {
                // Gone, or too slow to send its request.
                closeConnection(c.sock);
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }

        if (!(fds[0].revents & POLLIN)) continue;
        for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
            const socket_t sock = acceptConnection(svr_sock_);
            if (sock == INVALID_SOCKET) {
                const int error = lastError();
                if (interrupted(error)) continue;
                if (outOfDescriptors(error)) {
                    // Room is made by the connection that has waited longest; without one, a pause.
                    if (waiting.empty()) {
                        acceptAfter = now + milliseconds(100);
                    } else {
                        const auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const Connection& a, const Connection& b) { return a.due < b.due; });
                        closeConnection(oldest->sock);
                        waiting.erase(oldest);
                    }
                }
                break;
            }
            bool full = false;
            {
                std::lock_guard lock(mutex_);
                ++open_;
                full = open_ > limits_.connections;
            }
            if (full && !waiting.empty()) {
                const auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const Connection& a, const Connection& b) { return a.due < b.due; });
                closeConnection(oldest->sock);
                waiting.erase(oldest);
            }
            const int yes = 1;
            setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
            Connection c{sock, {}, now + limits_.requestTimeout};
            waiting.push_back(std::move(c));
        }
    }
    for (Connection& c : waiting) closeConnection(c.sock);
}

void HttpServer::work() {
    for (;;) {
        Connection c;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            if (queued_.empty()) return;
            c = std::move(queued_.front());
            queued_.pop_front();
        }
        try {
            answer(c);
        } catch (const std::exception&) {
            closeConnection(c.sock);  // out of memory for an answer: this connection goes, the server stays
        }
    }
}

void HttpServer::answer(Connection& c) {
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
    }
    const bool last = stopping || c.closeAfter || ++c.answered >= keep_alive_max_count_;
    RequestStream stream(c.sock, std::string_view(c.bytes).substr(0, c.requestLength), limits_.writeTimeout);
    bool closed = false;
    const bool ok = process_request(stream, last, closed, nullptr);
    if (!ok || closed || last) {
        closeConnection(c.sock);
        return;
    }
    // The whole request is done with, whatever of its body httplib read.
    c.bytes.erase(0, c.requestLength);
    c.due = Clock::now() + limits_.requestTimeout;
    const socket_t sock = c.sock;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
        if (!stopping) returned_.push_back(std::move(c));
    }
    if (stopping) {
        closeConnection(sock);
    } else {
        wake();
    }
}

}  // namespace Tolvar::web
