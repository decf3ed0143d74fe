// The dashboard over real sockets on the loopback: its routes, headers and methods, the history
// parameter, where it agrees to listen, and its event streams.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include <httplib.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "web/Dashboard.h"

namespace Tolvar::web {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kWait = 10s;  // the longest any step may take before the test gives up

// Short times keep the tests quick. A cancelled EventStream notices only when data arrives, so a
// heartbeat every 20 ms also bounds how long it takes to leave.
DashboardLimits quickLimits() {
    DashboardLimits limits;
    limits.heartbeat = 20ms;
    limits.writeTimeout = 300ms;
    return limits;
}

/// The station's side: a state, a history, and what the dashboard asked of them.
struct FakeStation {
    // Guards the fields against the server's threads. The tests touch them without it, so they do
    // so before sending a request or after its answer has come.
    std::mutex mutex;
    json state = {{"package", {{"name", "demo-board"}, {"version", "1.4.0"}}}, {"slots", 2},
                  {"boards", json::array({{{"board", 1}, {"hw_id", "USB\\VID_FFFF&PID_5411\\BENCH-1"}}})}};
    std::vector<size_t> historyAsked;
    // Atomic because it is raised before the lock is taken. Calls that then throw are counted too.
    std::atomic<int> stateAsked{0};
    bool fails = false;

    json currentState() {
        ++stateAsked;
        std::lock_guard lock(mutex);
        if (fails) throw std::runtime_error("the job table is being rebuilt");
        return state;
    }
    json history(size_t last) {
        std::lock_guard lock(mutex);
        // Records the number as the dashboard understood it. The answer is the same whatever is
        // asked, so this list is how a test sees the parsed value.
        historyAsked.push_back(last);
        return json::array({{{"board", 1}, {"outcome", "passed"}}});
    }
};

// The callbacks keep a reference to the station, so it must outlive the dashboard; the tests
// declare it first for that reason.
std::unique_ptr<Dashboard> makeDashboard(FakeStation& station, DashboardOptions options = {},
                                         DashboardLimits limits = quickLimits()) {
    return std::make_unique<Dashboard>(
        std::move(options), [&station] { return station.currentState(); },
        [&station](size_t last) { return station.history(last); }, limits);
}

// Binary mode keeps line ends as they are on disk, since the result is compared byte for byte. A
// file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The first script, style or event handler written into the markup itself, if any.
std::string inlineCode(std::string html) {
    // Lowercased so that the searches below also find "<SCRIPT" or "onClick".
    std::transform(html.begin(), html.end(), html.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        const std::string tag = html.substr(at, html.find('>', at) - at + 1);
        // A script tag with a src attribute loads a file and is fine; one without it holds its
        // code in the page.
        if (tag.rfind("<style", 0) == 0 || (tag.rfind("<script", 0) == 0 && tag.find(" src=") == std::string::npos)) return tag;
        if (tag.find(" style=") != std::string::npos) return tag;
        for (size_t on = tag.find(" on"); on != std::string::npos; on = tag.find(" on", on + 1)) {
            size_t end = on + 3;
            while (end < tag.size() && std::isalpha(static_cast<unsigned char>(tag[end]))) ++end;
            // An event handler is " on", at least one letter and then "=": " onclick=" is found,
            // while the words "go on now" inside an attribute are not.
            if (end > on + 3 && end < tag.size() && tag[end] == '=') return tag;
        }
    }
    return "";
}

/// One browser's /events stream, read on a thread of its own. Frames are taken apart as they
/// arrive: the first (the reconnect delay), then each event's id and data.
class EventStream {
public:
    // Starts reading at once. The reader thread and the test share the fields below under mutex_,
    // and each change a test can wait for is announced through changed_.
    explicit EventStream(uint16_t port) {
        reader_ = std::thread([this, port] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(5, 0);
            auto result = client.Get(
                "/events",
                [this](const httplib::Response& response) {
                    // The status is taken from the headers, because the Get() call itself does not
                    // return while the stream is open.
                    std::lock_guard lock(mutex_);
                    status_ = response.status;
                    contentType_ = response.get_header_value("Content-Type");
                    return true;
                },
                [this](const char* data, size_t length) {
                    std::unique_lock lock(mutex_);
                    take(std::string_view(data, length));
                    changed_.notify_all();
                    // While held, this callback does not return, so httplib reads nothing more and
                    // the socket's buffers fill up. Waiting releases the mutex, so the test can
                    // still look at what has arrived.
                    changed_.wait(lock, [this] { return !held_ || cancelled_; });
                    // Returning false makes httplib give up the request and close the connection.
                    return !cancelled_;
                });
            std::lock_guard lock(mutex_);
            if (status_ == 0 && result) status_ = result->status;
            error_ = result.error();
            // Set together with the error under one lock, so whoever sees the stream ended can
            // read how.
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~EventStream() {
        // Cancelling first matters: a held reader would otherwise never wake, and join() would
        // wait for it forever. The join then lasts until more data comes or the read timeout
        // passes.
        cancel();
        reader_.join();
    }

    /// Stops reading: the stream closes at the next data that arrives.
    void cancel() {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        changed_.notify_all();
    }
    /// Stops taking data off the socket, as a browser on a stalled network would, until release().
    void hold() {
        std::lock_guard lock(mutex_);
        // Takes hold with the next piece of data: that piece is still taken apart, and then the
        // reader stops.
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

    std::vector<json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<uint64_t> ids() {
        std::lock_guard lock(mutex_);
        return ids_;
    }
    std::string firstFrame() {
        std::lock_guard lock(mutex_);
        return first_;
    }
    // The wait also ends when the stream does, so a broken stream fails the test at once instead
    // of after the full wait. Events that came before the end still count.
    bool waitForEvents(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return events_.size() >= count || ended_; }) && events_.size() >= count;
    }
    // Tests wait for this before they publish, because a stream receives only what is published
    // after it has joined. A stream that has already ended counts as a failure.
    bool waitForHello() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return !first_.empty() || ended_; }) && !ended_;
    }
    bool waitForEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] { return ended_; });
    }
    int status() {
        std::lock_guard lock(mutex_);
        return status_;
    }
    /// How the stream ended: Success when the server ended it whole, with its closing chunk.
    httplib::Error error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    std::string contentType() {
        std::lock_guard lock(mutex_);
        return contentType_;
    }

private:
    // Called with the mutex held. Data comes in pieces cut anywhere, so an unfinished frame stays
    // in pending_ until its blank line arrives: "id: 1\nda" yields nothing until the rest follows.
    void take(std::string_view data) {
        pending_.append(data);
        size_t at = 0;
        for (size_t end; (end = pending_.find("\n\n", at)) != std::string::npos; at = end + 2) {
            const std::string frame = pending_.substr(at, end - at + 2);
            if (first_.empty()) {
                // The greeting is kept as text, since it has no id or JSON to parse.
                first_ = frame;
                continue;
            }
            if (frame.rfind("id: ", 0) != 0) continue;  // a keep-alive comment
            const size_t data = frame.find("\ndata: ");
            // In "id: 12\ndata: {}" the marker is found at 6, so two characters from position 4
            // give the id, and the JSON begins 7 further on, past the marker. The parser skips the
            // newlines at the frame's end.
            ids_.push_back(std::stoull(frame.substr(4, data - 4)));
            events_.push_back(json::parse(frame.substr(data + 7)));
        }
        // `at` is now just past the last whole frame; what remains is the start of the next one.
        pending_.erase(0, at);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    std::string first_;
    std::vector<json> events_;
    std::vector<uint64_t> ids_;
    std::string contentType_;
    int status_ = 0;
    // Stays Unknown while the stream is open, so Success can come only from a finished request.
    httplib::Error error_ = httplib::Error::Unknown;
    bool held_ = false;
    bool cancelled_ = false;
    bool ended_ = false;
    std::thread reader_;
};

// For tests that build their own dashboards. The read timeout turns a server that never answers
// into a failed request instead of a hanging test.
httplib::Client localClient(uint16_t port) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
}

/// A connection that sends what it is told and no more, as an idle or a slow client does.
class RawConnection {
public:
    explicit RawConnection(uint16_t port) : sock_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting succeeds once the system has queued the connection, so this does not show
        // that the server has accepted it yet.
        connected_ = sock_ != INVALID_SOCKET &&
                     ::connect(sock_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawConnection() {
#ifdef _WIN32
        closesocket(sock_);
#else
        ::close(sock_);
#endif
    }
    // The destructor closes the socket, so a copy would close it a second time.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    void send(const std::string& text) {
        // A failed assertion leaves only this function; the test is marked as failed but goes on.
        ASSERT_EQ(::send(sock_, text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
    }
    /// What the server sends until it closes the connection, or `kWait` passes.
    std::string readToEnd() {
        std::string text;
        const auto giveUp = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < giveUp) {
            // select() may change both the set and the timeout, so they are rebuilt on each turn.
            // The tick of 100 ms brings the loop back to check its deadline.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(sock_, &readable);
            timeval tick{0, 100 * 1000};
            if (::select(static_cast<int>(sock_ + 1), &readable, nullptr, nullptr, &tick) <= 0) continue;
            char buffer[4096];
            const auto n = ::recv(sock_, buffer, sizeof buffer, 0);
            // An orderly close gives 0 and a reset a negative number, and both mean that the
            // server let go. When the time runs out instead, closed_ stays false, which tells a
            // silent server from one that hung up.
            if (n <= 0) {
                closed_ = true;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    bool closedByServer() const { return closed_; }

private:
    socket_t sock_;
    bool connected_ = false;
    bool closed_ = false;
};

// Gives each test a running dashboard with quick limits and a station of its own, so ids, counts
// and recorded calls start from nothing.
class DashboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        dashboard_ = makeDashboard(station_);
        dashboard_->start();
    }
    // Each call makes a new client and so a new connection; a test that needs one kept open must
    // hold on to the client.
    httplib::Client client() {
        httplib::Client c("127.0.0.1", dashboard_->port());
        c.set_read_timeout(5, 0);
        return c;
    }
    // Declared before the dashboard so that it is destroyed after it, as the dashboard's callbacks
    // use it.
    FakeStation station_;
    std::unique_ptr<Dashboard> dashboard_;
};

}  // namespace

TEST_F(DashboardTest, serves_the_built_in_page_its_script_and_its_style) {
    struct Asset {
        const char* path;
        const char* file;
        const char* type;
    };
    for (const Asset& a : {Asset{"/", "index.html", "text/html; charset=utf-8"},
                           Asset{"/app.js", "app.js", "text/javascript; charset=utf-8"},
                           Asset{"/model.js", "model.js", "text/javascript; charset=utf-8"},
                           Asset{"/app.css", "app.css", "text/css; charset=utf-8"}}) {
        SCOPED_TRACE(a.path);
        auto res = client().Get(a.path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), a.type);
        // Compares with the page's source on disk, so a binary built from older page files fails
        // here.
        EXPECT_EQ(res->body, readFile(std::string(TOLVAR_PAGE_DIR) + "/" + a.file));
    }
    EXPECT_EQ(dashboard_->url(), "http://127.0.0.1:" + std::to_string(dashboard_->port()) + "/");
}

TEST_F(DashboardTest, the_page_runs_no_inline_code_and_puts_device_text_only_as_text) {
    const std::string html = client().Get("/")->body;
    // Deferred scripts run in the order of the document, so this text also pins model.js to run
    // before app.js.
    EXPECT_NE(html.find("<script src=\"/model.js\" defer></script>\n<script src=\"/app.js\" defer>"), std::string::npos);
    EXPECT_NE(html.find("<link rel=\"stylesheet\" href=\"/app.css\">"), std::string::npos);
    // The policy allows no inline script or style: the page must not rely on any.
    EXPECT_EQ(inlineCode(html), "");
    const std::string script = client().Get("/app.js")->body + client().Get("/model.js")->body;
    // Each of these turns a string into markup or code. The search is plain text, so even a
    // comment in a script that mentions one fails the test.
    for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                               "DOMParser", "createContextualFragment"}) {
        EXPECT_EQ(script.find(markup), std::string::npos) << markup;
    }
}

// The state is compared as parsed JSON, so the order and spacing of the text do not matter.
TEST_F(DashboardTest, state_and_history_are_the_stations_own_json) {
    auto state = client().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
    EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(state->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(json::parse(state->body), station_.state);
    // The id of the last event sent before the state was taken: the page applies those after it.
    EXPECT_EQ(state->get_header_value("X-Station-Event-Id"), "0");
    // No browser is connected, yet both events are numbered: the id counts what was published, not
    // what was delivered.
    dashboard_->publish({{"event", "totals"}});
    dashboard_->publish({{"event", "totals"}});
    EXPECT_EQ(client().Get("/api/state")->get_header_value("X-Station-Event-Id"), "2");

    // Without the parameter the default is 50, "0050" is read as decimal 50, and an unrelated
    // parameter is passed over. The recorded calls below must match these queries in order.
    for (const char* query : {"/api/history", "/api/history?last=1", "/api/history?last=10000", "/api/history?last=0050",
                              "/api/history?other=1&last=7"}) {
        auto res = client().Get(query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << query;
        EXPECT_EQ(json::parse(res->body), json::array({{{"board", 1}, {"outcome", "passed"}}}));
    }
    EXPECT_EQ(station_.historyAsked, (std::vector<size_t>{50, 1, 10000, 50, 7}));
}

TEST_F(DashboardTest, history_refuses_anything_but_one_whole_number_from_1_to_10000) {
    // Covers both ends of the range, signs, blanks, trailing text, a number too large for 64 bits
    // and, in the last entry, a parameter given twice.
    for (const char* last : {"0", "10001", "-1", "+5", "5x", "", "abc", "1e3", "5.0", " 5", "99999999999999999999",
                             "5&last=6"}) {
        auto res = client().Get(std::string("/api/history?last=") + last);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400) << "last=" << last;
        EXPECT_EQ(json::parse(res->body)["error"], "last must be a whole number from 1 to 10000");
    }
    // Refusal happens before the station is asked, so a bad number never reaches it.
    EXPECT_TRUE(station_.historyAsked.empty());
}

TEST_F(DashboardTest, every_response_carries_the_security_headers_and_none_for_other_sites) {
    // A browser sends Origin for a request from another site's page; an Access-Control header in
    // the answer could let that page read it.
    httplib::Headers fromElsewhere = {{"Origin", "https://evil.example"}};
    std::vector<std::pair<std::string, httplib::Result>> responses;
    responses.emplace_back("GET /", client().Get("/", fromElsewhere));
    responses.emplace_back("GET /app.js", client().Get("/app.js", fromElsewhere));
    responses.emplace_back("GET /api/state", client().Get("/api/state", fromElsewhere));
    responses.emplace_back("GET /api/history?last=0", client().Get("/api/history?last=0", fromElsewhere));
    responses.emplace_back("GET /missing", client().Get("/missing", fromElsewhere));
    // HEAD, because a GET would open the stream and not return. The list mixes pages, errors and
    // refused methods, as a header set in only some handlers would be missing from the others.
    responses.emplace_back("HEAD /events", client().Head("/events", fromElsewhere));
    responses.emplace_back("POST /api/state", client().Post("/api/state", fromElsewhere, "{}", "application/json"));
    responses.emplace_back("OPTIONS /api/state", client().Options("/api/state", fromElsewhere));
    for (const auto& [what, res] : responses) {
        SCOPED_TRACE(what);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
                  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
                  "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
        for (const auto& [name, value] : res->headers) {
            // rfind() from position 0 finds a match only at the very start, so a result of 0 means
            // the name begins with this prefix.
            EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name << ": " << value;
        }
    }
}

TEST_F(DashboardTest, it_is_read_only_every_method_but_get_and_head_is_refused) {
    // One connection kept alive throughout, as a browser's: a refused body is never taken for the
    // next request.
    auto c = client();
    c.set_keep_alive(true);
    for (const char* path : {"/", "/api/state", "/api/history", "/events", "/missing"}) {
        SCOPED_TRACE(path);
        // All five requests are sent before the first answer is checked, each on the same
        // connection.
        for (const auto& res : {c.Post(path, "{\"x\":1}", "application/json"), c.Put(path, "x", "text/plain"),
                                c.Delete(path), c.Patch(path, "x", "text/plain"), c.Options(path)}) {
            ASSERT_TRUE(res);
            // This holds for "/missing" too: a refused method is answered with 405 whether or not
            // the path exists.
            EXPECT_EQ(res->status, 405);
            EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
        }
    }
    // None of the refused requests reached the station. The GET that follows on the same
    // connection shows that it is still usable.
    EXPECT_EQ(station_.stateAsked, 0);
    EXPECT_EQ(c.Get("/api/state")->status, 200);
    EXPECT_TRUE(station_.historyAsked.empty());

    auto head = c.Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    c.stop();
}

TEST_F(DashboardTest, unknown_paths_are_not_found) {
    // Paths must match exactly: "/index.html" is no second name for "/", a trailing slash does not
    // match, and encoded dots and slashes lead nowhere.
    for (const char* path : {"/missing", "/index.html", "/api", "/api/state/1", "/api/", "/events/x", "/..%2f..%2fetc%2fpasswd",
                             "/app.js/"}) {
        auto res = client().Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << path;
    }
}

TEST_F(DashboardTest, a_failing_station_is_a_server_error_that_says_why) {
    // Set before the request is sent. The exception's own text then appears after the dashboard's
    // prefix in the answer.
    station_.fails = true;
    auto res = client().Get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(json::parse(res->body)["error"], "the station could not report its state: the job table is being rebuilt");
}

TEST_F(DashboardTest, device_text_that_is_not_utf8_is_served_replaced) {
    // 0xc3 begins a two-byte character whose second byte is missing. The JSON library throws on
    // such text by default, so the dashboard has to ask for replacement; the three bytes expected
    // below are the replacement character U+FFFD.
    station_.state["boards"][0]["hw_id"] = "BENCH-\xc3";
    auto res = client().Get("/api/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body)["boards"][0]["hw_id"], "BENCH-\xef\xbf\xbd");
}

TEST_F(DashboardTest, a_loopback_dashboard_answers_only_to_loopback_names) {
    const std::string port = std::to_string(dashboard_->port());
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port}) {
        auto res = client().Get("/api/state", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << host;
    }
    // A page of another site whose name was pointed at 127.0.0.1 sends its own name.
    for (const std::string& host : {"evil.example:" + port, std::string("evil.example"), "192.168.1.20:" + port,
                                    "bench.localhost:" + port, std::string("localhost:1@evil.com"), "localhost:" + port + "@evil.com"}) {
        auto res = client().Get("/api/state", {{"Host", host}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << host;
    }
}

TEST(DashboardListening, refuses_an_address_beyond_this_machine_without_allow_remote) {
    FakeStation station;
    // The options are the address, the port and whether remote listening is allowed.
    auto dashboard = makeDashboard(station, {"0.0.0.0", 8080, false});
    try {
        dashboard->start();
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "--web 0.0.0.0:8080 listens beyond this machine; add --web-allow-remote to allow it");
    }
    // A refused start leaves nothing behind: there is no port and no URL to show.
    EXPECT_EQ(dashboard->port(), 0);
    EXPECT_EQ(dashboard->url(), "");
}

TEST(DashboardListening, listens_on_every_address_when_allowed_and_shows_the_local_url) {
    FakeStation station;
    // Port 0 lets the system pick a free one, so the test cannot clash with another program;
    // port() gives the real number after start().
    auto dashboard = makeDashboard(station, {"0.0.0.0", 0, true});
    dashboard->start();
    EXPECT_EQ(dashboard->url(), "http://127.0.0.1:" + std::to_string(dashboard->port()) + "/");
    httplib::Client c("127.0.0.1", dashboard->port());
    auto res = c.Get("/api/state", {{"Host", "bench-pc.example:8080"}});  // any name: it was asked for
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(DashboardListening, a_port_in_use_is_refused_with_a_message) {
    FakeStation station;
    auto first = makeDashboard(station);
    first->start();
    const uint16_t port = first->port();
    // Socket options exist that let two listeners share one port, and requests would then reach
    // either of them; start() must fail here instead.
    auto second = makeDashboard(station, {"127.0.0.1", port, false});
    try {
        second->start();
        FAIL() << "a second dashboard shares port " << port;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "--web 127.0.0.1:" + std::to_string(port) +
                                             ": the port is in use by another program; choose another port");
    }
}

TEST(DashboardListening, an_address_that_is_not_this_machines_is_refused_with_a_message) {
    FakeStation station;
    // Remote listening is allowed, so the address passes the first check and it is the bind that
    // fails. The message must differ from the one for a port in use.
    auto dashboard = makeDashboard(station, {"192.0.2.1", 8080, true});  // a documentation address
    try {
        dashboard->start();
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "--web 192.0.2.1:8080: the address is not one of this machine's; give one of its addresses or 0.0.0.0");
    }
}

TEST(DashboardListening, starts_once_and_stops_more_than_once) {
    FakeStation station;
    auto dashboard = makeDashboard(station);
    dashboard->stop();  // before start: nothing to do
    auto unstarted = makeDashboard(station);
    unstarted->start();
    // A second start() is a mistake in the calling code, hence logic_error and not the
    // runtime_error of an address or port that cannot be used.
    EXPECT_THROW(unstarted->start(), std::logic_error);
    unstarted->stop();
    unstarted->stop();
    // Stopping is final: a dashboard that was stopped cannot be started again.
    EXPECT_THROW(unstarted->start(), std::logic_error);
}

TEST_F(DashboardTest, events_reach_every_connected_browser_in_order) {
    // Both streams must have their greeting before the first event is published, or one of them
    // could miss it.
    EventStream a(dashboard_->port()), b(dashboard_->port());
    ASSERT_TRUE(a.waitForHello());
    ASSERT_TRUE(b.waitForHello());
    const std::vector<json> published = {
        {{"event", "job-started"}, {"board", 3}, {"slot", 2}, {"instance", 104}},
        {{"event", "job-progress"}, {"board", 3}, {"slot", 2}, {"phase", "writing"}, {"bank", 1}, {"percent", 42.5}},
        {{"event", "job-ended"}, {"board", 3}, {"message", "two\nlines <b>not markup</b>"}},
    };
    // The third event has a newline in its message. In JSON it travels escaped, so it cannot break
    // the data line or end the frame early.
    for (const json& e : published) dashboard_->publish(e);
    for (EventStream* s : {&a, &b}) {
        ASSERT_TRUE(s->waitForEvents(3));
        EXPECT_EQ(s->events(), published);
        // Numbering starts at 1 and is the same for both browsers, as an id belongs to the event
        // and not to the stream.
        EXPECT_EQ(s->ids(), (std::vector<uint64_t>{1, 2, 3}));
        EXPECT_EQ(s->status(), 200);
        EXPECT_EQ(s->contentType(), "text/event-stream");
        // The retry field sets how long a browser waits before it reconnects, in milliseconds.
        EXPECT_EQ(s->firstFrame(), "retry: 2000\n: connected\n\n");
    }
}

TEST_F(DashboardTest, a_browser_that_leaves_mid_stream_harms_nobody) {
    EventStream stays(dashboard_->port());
    ASSERT_TRUE(stays.waitForHello());
    {
        EventStream leaves(dashboard_->port());
        ASSERT_TRUE(leaves.waitForHello());
        dashboard_->publish({{"event", "totals"}, {"n", 1}});
        ASSERT_TRUE(leaves.waitForEvents(1));
        // The reader stops at the next data it gets, be it an event or a heartbeat, so the end has
        // to be waited for.
        leaves.cancel();
        ASSERT_TRUE(leaves.waitForEnd());
    }
    // These are published while the server may still be finding out that one browser has gone; the
    // one that stays must get them all.
    for (int n = 2; n <= 20; ++n) dashboard_->publish({{"event", "totals"}, {"n", n}});
    EXPECT_TRUE(dashboard_->waitForEventClients(1, kWait));  // the server let the leaver go
    ASSERT_TRUE(stays.waitForEvents(20));
    EXPECT_EQ(stays.events().back()["n"], 20);

    EventStream later(dashboard_->port());
    ASSERT_TRUE(later.waitForHello());
    dashboard_->publish({{"event", "totals"}, {"n", 21}});
    ASSERT_TRUE(later.waitForEvents(1));
    // A stream that joins late gets no earlier events: its first is 21, not 1.
    EXPECT_EQ(later.events().front()["n"], 21);
    EXPECT_EQ(client().Get("/api/state")->status, 200);
}

TEST(DashboardStreams, a_stalled_browser_is_dropped_and_never_holds_up_the_station) {
    FakeStation station;
    DashboardLimits limits = quickLimits();
    // Each event below is over 8 KiB, so eight of them are already more than this queue limit.
    limits.queuedBytes = 64 * 1024;
    auto dashboard = makeDashboard(station, {}, limits);
    dashboard->start();
    EventStream stalled(dashboard->port()), fast(dashboard->port());
    ASSERT_TRUE(stalled.waitForHello());
    ASSERT_TRUE(fast.waitForHello());
    // Held after the greeting, so the stream is known to be counted when the loop below expects
    // two clients.
    stalled.hold();

    // The stalled browser takes nothing: the socket's buffers fill, then its queue, and it is
    // dropped. The station's publish returns all along, and the other browser sees every event.
    const std::string padding(8 * 1024, 'x');
    size_t published = 0;
    // The cap ends the loop if the stalled browser is never dropped: 20000 events come to more
    // than 160 MB, and the check after the loop then fails.
    while (dashboard->eventClients() == 2 && published < 20000) {
        dashboard->publish({{"event", "totals"}, {"n", published + 1}, {"padding", padding}});
        ++published;
        // Waiting for the fast browser after each event keeps its own queue short, so only the
        // stalled one can run over the limit.
        ASSERT_TRUE(fast.waitForEvents(published));
    }
    EXPECT_TRUE(dashboard->waitForEventClients(1, kWait));
    std::vector<uint64_t> expected(published);
    std::iota(expected.begin(), expected.end(), 1);
    // The ids must be 1, 2, 3 and so on up to the last event published, without a gap or a repeat.
    EXPECT_EQ(fast.ids(), expected);

    // The reader has to run again to empty the socket and see the end. It ends with fewer events
    // than were published, as those in its dropped queue never came.
    stalled.release();
    EXPECT_TRUE(stalled.waitForEnd());  // its stream ended: its browser would reconnect and reload
    EXPECT_LT(stalled.events().size(), published);
}

TEST(DashboardStreams, more_browsers_than_the_limit_are_asked_to_come_back_later) {
    FakeStation station;
    DashboardLimits limits = quickLimits();
    limits.eventClients = 1;
    auto dashboard = makeDashboard(station, {}, limits);
    dashboard->start();
    {
        EventStream first(dashboard->port());
        ASSERT_TRUE(first.waitForHello());
        httplib::Client c("127.0.0.1", dashboard->port());
        // A plain Get() works here because a refusal is a complete answer; an accepted stream
        // would keep it waiting.
        auto refused = c.Get("/events");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(refused->get_header_value("Retry-After"), "10");
    }
    // The first stream has gone with its scope, but the server learns of it a little later.
    // Without this wait the next browser could still be refused.
    ASSERT_TRUE(dashboard->waitForEventClients(0, kWait));
    EventStream next(dashboard->port());
    EXPECT_TRUE(next.waitForHello());
}

TEST(DashboardStreams, stop_ends_the_open_streams_whole_after_their_last_events) {
    FakeStation station;
    DashboardLimits limits = quickLimits();
    // With no heartbeat to wake the streams, stop() itself has to do it, or they would not end
    // within the test's time.
    limits.heartbeat = 1h;  // a stream that would otherwise wait for an hour
    auto dashboard = makeDashboard(station, {}, limits);
    dashboard->start();
    EventStream open(dashboard->port()), other(dashboard->port());
    ASSERT_TRUE(open.waitForHello());
    ASSERT_TRUE(other.waitForHello());
    // The station's last event, published just before it stops its dashboard.
    dashboard->publish({{"event", "station-ended"}});
    // Follows the publish at once, so the event may still be queued; it must be delivered before
    // the stream is closed.
    dashboard->stop();
    for (EventStream* s : {&open, &other}) {
        EXPECT_TRUE(s->waitForEnd());
        EXPECT_EQ(s->error(), httplib::Error::Success);  // the closing chunk came: the stream was ended, not cut
        ASSERT_EQ(s->events().size(), 1u);
        EXPECT_EQ(s->events()[0]["event"], "station-ended");
    }
    // stop() returns with no stream left, so the count is read without waiting.
    EXPECT_EQ(dashboard->eventClients(), 0u);
}

TEST(DashboardConnections, idle_and_half_sent_connections_hold_no_worker) {
    FakeStation station;
    auto dashboard = makeDashboard(station, {}, quickLimits());
    dashboard->start();
    // Many more such connections than the server has workers: on a server that gives each
    // connection a worker, the state would wait for every one of them to time out.
    constexpr int kEach = 150;
    // Even entries connect and stay silent; odd ones send a request without the blank line that
    // would end it. That makes 300 connections, all kept open until the test ends.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2 * kEach; ++i) {
        held.push_back(std::make_unique<RawConnection>(dashboard->port()));
        ASSERT_TRUE(held.back()->connected()) << i;
        if (i % 2) held.back()->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*");
    }
    httplib::Client c("127.0.0.1", dashboard->port());
    c.set_keep_alive(true);
    // The same connection is used three times, so it has to be taken up again after each answer
    // while the others are still waiting.
    for (int round = 0; round < 3; ++round) {
        auto res = c.Get("/api/state");
        ASSERT_TRUE(res) << round;
        EXPECT_EQ(res->status, 200);
    }
    EXPECT_EQ(localClient(dashboard->port()).Get("/")->status, 200);
    // A slow request is answered once its last line arrives, on time.
    held[1]->send("\r\nConnection: close\r\n\r\n");
    const std::string answer = held[1]->readToEnd();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
    EXPECT_TRUE(held[1]->closedByServer());
}

TEST(DashboardConnections, a_request_that_does_not_arrive_in_time_is_closed_and_the_oldest_makes_room) {
    FakeStation station;
    DashboardLimits limits = quickLimits();
    limits.requestTimeout = 200ms;
    limits.connections = 4;
    auto dashboard = makeDashboard(station, {}, limits);
    dashboard->start();
    RawConnection slow(dashboard->port());
    // The head ends without its blank line, so the request is never whole and the 200 ms run out.
    slow.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_EQ(slow.readToEnd(), "");  // the rest never came: closed without an answer
    // An empty result alone could also mean that nothing happened until the reader gave up, so the
    // close is checked as well.
    EXPECT_TRUE(slow.closedByServer());

    // With an hour to wait, a timeout cannot be what closes a connection, which leaves making room
    // as the reason.
    limits.requestTimeout = 1h;
    auto full = makeDashboard(station, {}, limits);
    full->start();
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Six idle connections and the request below make seven for four places. The request must
    // still be answered, and the first idle one, which has waited longest, must go.
    for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<RawConnection>(full->port()));
    EXPECT_EQ(localClient(full->port()).Get("/api/state")->status, 200);
    EXPECT_TRUE(idle.front()->readToEnd().empty());
    EXPECT_TRUE(idle.front()->closedByServer());  // closed to make room for the newer ones
    EXPECT_LE(full->connections(), 4u);
}

}  // namespace Tolvar::web

namespace Tolvar::web {

// The fixture never calls serveMetrics(), and without it the path is as unknown as any other.
TEST_F(DashboardTest, without_metrics_given_there_is_no_metrics_route) {
    auto res = client().Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
}

TEST(DashboardMetrics, the_dashboard_and_a_metrics_only_listener_serve_them_with_the_same_rules) {
    FakeStation station;
    std::atomic<int> asked{0};
    const auto metrics = [&asked] {
        // The third call fails. Each server's good request in the loop makes one call, so the
        // third is the one sent to the listener afterwards. Refused requests must not reach this
        // function, or the count would be off.
        if (++asked == 3) throw std::runtime_error("the totals are being counted");
        return std::string("# TYPE tolvar_station_slots gauge\ntolvar_station_slots 2\n");
    };
    auto dashboard = makeDashboard(station);
    dashboard->serveMetrics(metrics);
    dashboard->start();
    DashboardOptions alone;
    alone.metricsOnly = true;
    // The option's name is used in messages, so that an error points at the flag the person typed.
    alone.option = "--metrics";
    DashboardLimits limits = quickLimits();
    // A listener that offers no event streams needs no room for them.
    limits.eventClients = 0;
    auto listener = makeDashboard(station, alone, limits);
    listener->serveMetrics(metrics);
    listener->start();
    EXPECT_THROW(listener->serveMetrics(metrics), std::logic_error);  // given before start() only

    for (Dashboard* server : {dashboard.get(), listener.get()}) {
        httplib::Client c("127.0.0.1", server->port());
        auto res = c.Get("/metrics");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(res->body, "# TYPE tolvar_station_slots gauge\ntolvar_station_slots 2\n");
        EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
        // The loopback's own names only, as for the page; changes refused.
        auto foreign = c.Get("/metrics", {{"Host", "evil.example"}});
        ASSERT_TRUE(foreign);
        EXPECT_EQ(foreign->status, 403);
        auto post = c.Post("/metrics", "x", "text/plain");
        ASSERT_TRUE(post);
        EXPECT_EQ(post->status, 405);
    }
    httplib::Client c("127.0.0.1", listener->port());
    auto failed = c.Get("/metrics");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // Only the reason is looked for, so the wording around it may change.
    EXPECT_NE(failed->body.find("the totals are being counted"), std::string::npos);
    // The metrics listener serves nothing of the dashboard.
    for (const char* path : {"/", "/api/state", "/api/history", "/events", "/app.js"}) {
        auto res = c.Get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404) << path;
    }
    // Serving metrics never asks for the station's state, and neither did the refused paths.
    EXPECT_EQ(station.stateAsked, 0);

    DashboardOptions remote;
    remote.address = "0.0.0.0";
    remote.port = 9464;
    remote.metricsOnly = true;
    remote.option = "--metrics";
    // allowRemote is left at its default. The message must use this listener's own option twice:
    // at its start and in the flag it suggests.
    auto refused = makeDashboard(station, remote);
    try {
        refused->start();
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "--metrics 0.0.0.0:9464 listens beyond this machine; add --metrics-allow-remote to allow it");
    }
}

}  // namespace Tolvar::web
