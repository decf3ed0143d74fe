#include "web/Dashboard.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "web/EventFeed.h"
#include "web/HttpServer.h"
#include "web/Listen.h"
#include "web/PageAssets.h"

namespace Tolvar::web {

namespace {

using httplib::Request;
using httplib::Response;
using Handled = httplib::Server::HandlerResponse;

constexpr size_t kHistoryDefault = 50;
constexpr size_t kHistoryMost = 10000;
constexpr std::chrono::milliseconds kReconnectAfter{2000};
/// Workers beyond those the event streams may hold: the page and the API are answered by these
/// however many streams are open.
constexpr size_t kRequestThreads = 8;
/// Requests on one connection before it is closed (a browser opens another).
constexpr size_t kRequestsPerConnection = 100;

/// Every response, errors included: the page runs only its own script and style, talks only to
/// this server, cannot be framed, and sends no referrer; no response is readable by other sites.
httplib::Headers securityHeaders() {
    return {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Cross-Origin-Opener-Policy", "same-origin"},
    };
}

std::string jsonText(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reply(Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

void replyJson(Response& res, int status, const nlohmann::json& value) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(jsonText(value), "application/json");
}

/// `last` of /api/history: absent → 50; a whole number from 1 to 10000, written in digits only,
/// given once; anything else is refused.
std::optional<size_t> historyLength(const Request& req) {
    const size_t given = req.get_param_value_count("last");
    if (given == 0) return kHistoryDefault;
    if (given > 1) return std::nullopt;
    const std::string text = req.get_param_value("last");
    size_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || text.front() == '+' || error != std::errc() || stop != end) return std::nullopt;
    if (value < 1 || value > kHistoryMost) return std::nullopt;
    return value;
}

/// The socket options for the listening socket. The library's default on Linux, SO_REUSEPORT,
/// lets a second program listen on the same port and take some of its connections; this is
/// what a server wants instead: a restart may take its port back at once, but no other program
/// may share it.
void listeningSocketOptions(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

void refuseChanges(const Request&, Response& res) {
    res.set_header("Allow", "GET, HEAD");
    reply(res, 405, "This dashboard is read-only: it answers GET and HEAD only.");
}

int lastSocketError() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

std::string bindFailure(const std::string& option, const std::string& where, int error) {
#ifdef _WIN32
    const bool inUse = error == WSAEADDRINUSE, notHere = error == WSAEADDRNOTAVAIL, denied = error == WSAEACCES;
#else
    const bool inUse = error == EADDRINUSE, notHere = error == EADDRNOTAVAIL, denied = error == EACCES;
#endif
    const std::string at = option + " " + where + ": ";
    if (inUse) return at + "the port is in use by another program; choose another port";
    if (notHere) return at + "the address is not one of this machine's; give one of its addresses or 0.0.0.0";
    if (denied) return at + "not allowed to listen on this port; choose a port above 1023";
    return at + "cannot listen there: " + std::system_category().message(error);
}

}  // namespace

struct Dashboard::Impl {
    DashboardOptions options;
    DashboardLimits limits;
    std::function<nlohmann::json()> state;
    std::function<nlohmann::json(size_t)> history;
    std::function<std::string()> metrics;
    EventFeed feed;
    ListenPlan plan;
    HttpServer server;
    uint16_t port = 0;
    enum class Phase { Ready, Serving, Stopped } phase = Phase::Ready;

    Impl(DashboardOptions o, std::function<nlohmann::json()> s, std::function<nlohmann::json(size_t)> h,
         DashboardLimits l)
        : options(std::move(o)), limits(l), state(std::move(s)), history(std::move(h)),
          feed(l.eventClients, l.queuedBytes),
          server({l.eventClients + kRequestThreads, l.connections, l.requestTimeout, l.writeTimeout}) {}

    Handled route(const Request& req, Response& res);
    void serveEvents(const Request& req, Response& res);
    void serveJson(Response& res, const std::function<nlohmann::json()>& source, std::string_view what);
    void serveMetrics(Response& res);
};

Handled Dashboard::Impl::route(const Request& req, Response& res) {
    if (plan.loopback && req.has_header("Host") && !namesLoopback(req.get_header_value("Host"))) {
        reply(res, 403, "This dashboard answers only to this machine's own names (127.0.0.1, localhost).");
        return Handled::Handled;
    }
    // A request with a body is refused by its handler, once the server has read the body: refused
    // before, the body would be taken for the connection's next request.
    const bool body = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    const bool handled = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
    if (body && handled) return Handled::Unhandled;
    if (req.method != "GET" && req.method != "HEAD") {
        refuseChanges(req, res);
        return Handled::Handled;
    }
    if (req.path == "/metrics" && metrics) {
        serveMetrics(res);
        return Handled::Handled;
    }
    if (options.metricsOnly) {
        reply(res, 404, "Not found. This server serves the station's metrics at /metrics.");
        return Handled::Handled;
    }
    for (const PageAsset& asset : pageAssets()) {
        if (req.path == asset.path) {
            res.status = 200;
            res.set_header("Cache-Control", "no-cache");
            res.set_content(std::string(asset.body), std::string(asset.contentType));
            return Handled::Handled;
        }
    }
    if (req.path == "/api/state") {
        // The last event sent before the state was taken: the state holds it and every one
        // before it, so a page applies only the events after it.
        res.set_header("X-Station-Event-Id", std::to_string(feed.lastEvent()));
        serveJson(res, state, "its state");
    } else if (req.path == "/api/history") {
        const std::optional<size_t> last = historyLength(req);
        if (!last) {
            replyJson(res, 400, {{"error", "last must be a whole number from 1 to " + std::to_string(kHistoryMost)}});
        } else {
            serveJson(res, [&] { return history(*last); }, "its history");
        }
    } else if (req.path == "/events") {
        serveEvents(req, res);
    } else {
        reply(res, 404, std::string("Not found. This dashboard serves /, /api/state, /api/history?last=N") +
                            (metrics ? ", /events and /metrics." : " and /events."));
    }
    return Handled::Handled;
}

void Dashboard::Impl::serveJson(Response& res, const std::function<nlohmann::json()>& source, std::string_view what) {
    try {
        replyJson(res, 200, source());
    } catch (const std::exception& e) {
        replyJson(res, 500, {{"error", "the station could not report " + std::string(what) + ": " + e.what()}});
    }
}

void Dashboard::Impl::serveMetrics(Response& res) {
    try {
        std::string text = metrics();
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(text), "text/plain; version=0.0.4; charset=utf-8");
    } catch (const std::exception& e) {
        reply(res, 500, std::string("the station could not report its metrics: ") + e.what());
    }
}

void Dashboard::Impl::serveEvents(const Request& req, Response& res) {
    res.set_header("Cache-Control", "no-store");
    if (req.method == "HEAD") {
        res.status = 200;
        res.set_header("Content-Type", "text/event-stream");
        return;
    }
    std::shared_ptr<EventFeed::Client> client = feed.join(helloFrame(kReconnectAfter));
    if (!client) {
        res.set_header("Retry-After", "10");
        reply(res, 503, "Too many browsers follow this station's events; close one and reload.");
        return;
    }
    res.status = 200;
    res.set_chunked_content_provider(
        "text/event-stream", [client, heartbeat = limits.heartbeat](size_t, httplib::DataSink& sink) {
            std::optional<std::string> frames = client->next(heartbeat);
            if (!frames) {
                // A client that fell behind is cut off: its browser reconnects and reloads the
                // state. When the station stops, the stream ends whole, with its closing chunk.
                if (client->fellBehind()) return false;
                sink.done();
                return true;
            }
            if (frames->empty()) {
                // A quiet stream: end it if the browser is gone, else keep it (and any proxy) awake.
                if (!sink.is_writable()) return false;
                *frames = ": keep-alive\n\n";
            }
            return sink.write(frames->data(), frames->size());
        });
}

Dashboard::Dashboard(DashboardOptions options, std::function<nlohmann::json()> state,
                     std::function<nlohmann::json(size_t last)> history, DashboardLimits limits)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(state), std::move(history), limits)) {}

Dashboard::~Dashboard() { stop(); }

void Dashboard::serveMetrics(std::function<std::string()> metrics) {
    if (impl_->phase != Impl::Phase::Ready) throw std::logic_error("metrics are given before the dashboard starts");
    impl_->metrics = std::move(metrics);
}

void Dashboard::start() {
    Impl& d = *impl_;
    if (d.phase != Impl::Phase::Ready) throw std::logic_error("a dashboard starts once");
    d.plan = planListening(d.options);

    HttpServer& server = d.server;
    server.set_socket_options(listeningSocketOptions);
    // A response leaves in two writes (head, then body) and an event in one small one: without
    // this, each waits for the browser's delayed acknowledgement of the one before (~40 ms).
    server.set_tcp_nodelay(true);
    server.set_default_headers(securityHeaders());
    // What the Keep-Alive header promises: the server closes a connection idle that long.
    server.set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                                          d.limits.requestTimeout).count()));
    server.set_keep_alive_max_count(kRequestsPerConnection);
    server.set_payload_max_length(8 * 1024);  // no request here has a body
    server.set_pre_routing_handler([&d](const Request& req, Response& res) { return d.route(req, res); });
    server.Post(".*", refuseChanges).Put(".*", refuseChanges).Patch(".*", refuseChanges).Delete(".*", refuseChanges);

    const std::string where = hostAndPort(d.plan.host, d.options.port);
    int bound = -1;
    if (d.options.port == 0) {
        bound = server.bind_to_any_port(d.plan.host);
    } else if (server.bind_to_port(d.plan.host, d.options.port)) {
        bound = d.options.port;
    }
    if (bound <= 0) throw std::runtime_error(bindFailure(d.options.option, where, lastSocketError()));
    d.port = static_cast<uint16_t>(bound);
    server.serve();
    d.phase = Impl::Phase::Serving;
}

uint16_t Dashboard::port() const { return impl_->port; }

std::string Dashboard::url() const {
    const Impl& d = *impl_;
    if (d.phase != Impl::Phase::Serving) return {};
    std::string host = d.plan.host;
    if (d.plan.wildcard) host = host.find(':') != std::string::npos ? "::1" : "127.0.0.1";
    return "http://" + hostAndPort(host, d.port) + "/";
}

void Dashboard::publish(const nlohmann::json& event) { impl_->feed.publish(event); }

size_t Dashboard::eventClients() const { return impl_->feed.clients(); }

bool Dashboard::waitForEventClients(size_t count, std::chrono::milliseconds timeout) const {
    return impl_->feed.waitForClients(count, timeout);
}

void Dashboard::stop() {
    Impl& d = *impl_;
    // Streams first: each sends what is queued for it and ends, so their workers come free.
    d.feed.close();
    d.phase = Impl::Phase::Stopped;
    d.server.shutdown();
}

size_t Dashboard::connections() const { return impl_->server.connections(); }

}  // namespace Tolvar::web
