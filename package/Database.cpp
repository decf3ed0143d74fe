#include "package/Database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <memory>

#include "package/Error.h"

namespace Tolvar::package::db {

namespace {

using Clock = std::chrono::steady_clock;

struct OptionsFree {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsFree>;

struct ResultFree {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

/// The target's settings as libpq reads them; null when it cannot read them.
Options parse(const std::string& target) {
    char* error = nullptr;
    Options options(PQconninfoParse(target.c_str(), &error));
    // libpq's own message may quote a piece of the text, which may be the password.
    if (error) PQfreemem(error);
    return options;
}

std::string setting(const PQconninfoOption* options, std::string_view keyword) {
    for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (keyword == o->keyword) return o->val ? o->val : "";
    }
    return {};
}

/// A message of libpq or the server as one line, its lines joined with "; ", with the password,
/// should it appear, hidden.
std::string oneLine(std::string text, const std::string& password) {
    if (!password.empty()) {
        for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3)) {
            text.replace(at, password.size(), "***");
        }
    }
    std::string line;
    bool lineEnd = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            lineEnd = !line.empty();
        } else if (c == ' ' || c == '\t') {
            if (!line.empty() && !lineEnd && line.back() != ' ') line.push_back(' ');
        } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
            if (lineEnd) {
                while (!line.empty() && line.back() == ' ') line.pop_back();
                line += "; ";
                lineEnd = false;
            }
            line.push_back(c);
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

bool available() { return true; }

void check(const std::string& target) {
    if (!parse(target)) {
        throw Error("not a PostgreSQL connection URI (postgresql://[user@]host[:port]/database) nor a list of "
                    "key=value settings");
    }
}

std::string shown(const std::string& target) {
    const Options options = parse(target);
    if (!options) return "the line's database";
    const std::string service = setting(options.get(), "service");
    const std::string user = setting(options.get(), "user");
    std::string host = setting(options.get(), "host");
    if (host.empty()) host = setting(options.get(), "hostaddr");
    const std::string port = setting(options.get(), "port");
    const std::string dbname = setting(options.get(), "dbname");
    if (!service.empty() && host.empty() && dbname.empty()) return "service=" + service;
    std::string text = "postgresql://";
    if (!user.empty()) text += user + "@";
    text += host.find(':') != std::string::npos && host.find(',') == std::string::npos ? "[" + host + "]" : host;
    if (!port.empty()) text += ":" + port;
    text += "/" + dbname;
    if (!service.empty()) text += " (service=" + service + ")";
    return text;
}

struct Connection::Impl {
    PGconn* conn = nullptr;
    std::string shown;
    std::string password;

    ~Impl() { close(); }
    void close() {
        if (conn) PQfinish(conn);
        conn = nullptr;
    }
    [[noreturn]] void fail(const std::string& what) {
        const std::string text = oneLine(what, password);
        close();
        throw DatabaseError(shown + ": " + text);
    }
    [[noreturn]] void failed(const std::string& what) {
        fail(what + (conn ? ": " + std::string(PQerrorMessage(conn)) : std::string()));
    }
    /// Waits until the server's socket is ready for `events`, at most until `deadline`.
    void wait(short events, Deadline deadline, const char* doing) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) fail(std::string("no answer in time while ") + doing);
            pollfd socket{PQsocket(conn), events, 0};
            if (socket.fd < 0) failed(std::string("the connection broke while ") + doing);
            const int ready = ::poll(&socket, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (ready > 0) return;
            if (ready < 0 && errno != EINTR) fail(std::string("cannot wait for the server while ") + doing);
        }
    }
    Rows run(Deadline deadline);
};

Connection::Connection(const std::string& target, Deadline deadline) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.shown = shown(target);
    if (const Options options = parse(target)) d.password = setting(options.get(), "password");
    // The target is libpq's to read (expand_dbname), as a URI or key=value settings; the tool
    // names itself to the server unless the target names an application.
    const char* const keywords[] = {"dbname", "fallback_application_name", nullptr};
    const char* const values[] = {target.c_str(), "tolvar", nullptr};
    d.conn = PQconnectStartParams(keywords, values, 1);
    if (!d.conn) d.fail("not enough memory to connect");
    PQsetNoticeProcessor(d.conn, [](void*, const char*) {}, nullptr);
    // The connection is made step by step, so that no step waits past the deadline: libpq's
    // own connect_timeout counts per address and in whole seconds.
    PostgresPollingStatusType status = PQstatus(d.conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) d.failed("cannot connect");
        d.wait(status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline, "connecting");
        status = PQconnectPoll(d.conn);
    }
    if (PQsetnonblocking(d.conn, 1) != 0) d.failed("cannot use the connection");
    // The server's notices ("relation ... already exists, skipping") are no concern of the
    // person at the station; libpq would print them on stderr.
    PQsetNoticeProcessor(d.conn, [](void*, const char*) {}, nullptr);
    if (d.password.empty()) {
        // A password from a password file or the environment is kept out of messages too.
        if (const char* used = PQpass(d.conn)) d.password = used;
    }
}

Connection::~Connection() = default;

Rows Connection::Impl::run(Deadline deadline) {
    // The request leaves in full before the answer is read.
    for (int sending = PQflush(conn); sending != 0; sending = PQflush(conn)) {
        if (sending < 0) failed("cannot send to the server");
        wait(POLLIN | POLLOUT, deadline, "sending");
        if (!PQconsumeInput(conn)) failed("cannot read the server's answer");
    }
    Rows rows;
    std::optional<std::string> error;
    for (;;) {
        while (PQisBusy(conn)) {
            wait(POLLIN, deadline, "waiting for the server's answer");
            if (!PQconsumeInput(conn)) failed("cannot read the server's answer");
        }
        const Result result(PQgetResult(conn));
        if (!result) break;
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_TUPLES_OK) {
            Rows taken(static_cast<size_t>(PQntuples(result.get())));
            const int columns = PQnfields(result.get());
            for (size_t row = 0; row < taken.size(); ++row) {
                for (int column = 0; column < columns; ++column) {
                    const int r = static_cast<int>(row);
                    if (PQgetisnull(result.get(), r, column)) taken[row].emplace_back();
                    else taken[row].emplace_back(std::string(PQgetvalue(result.get(), r, column),
                                                             static_cast<size_t>(PQgetlength(result.get(), r, column))));
                }
            }
            rows = std::move(taken);
        } else if (status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY && !error) {
            error = PQresultErrorMessage(result.get());
        }
    }
    if (error) fail(*error);
    return rows;
}

Rows Connection::query(const std::string& sql, const std::vector<std::optional<std::string>>& parameters, Deadline deadline) {
    Impl& d = *impl_;
    if (!d.conn) throw DatabaseError(d.shown + ": the connection is closed");
    std::vector<const char*> values;
    for (const auto& p : parameters) values.push_back(p ? p->c_str() : nullptr);
    if (!PQsendQueryParams(d.conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0)) {
        d.failed("cannot send the statement");
    }
    return d.run(deadline);
}

Rows Connection::script(const std::string& sql, Deadline deadline) {
    Impl& d = *impl_;
    if (!d.conn) throw DatabaseError(d.shown + ": the connection is closed");
    if (!PQsendQuery(d.conn, sql.c_str())) d.failed("cannot send the statement");
    return d.run(deadline);
}

}  // namespace Tolvar::package::db
