#pragma once

// The line's database: a PostgreSQL server that the stations of a production line send their
// history to, reached through libpq. Every wait on the server is bounded by a deadline the
// caller gives, and no text this file makes shows the password a connection URL may carry.
//
// A build without libpq (the Windows build) has the same interface: available() is false and a
// connection cannot be made.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Tolvar::package::db {

using Deadline = std::chrono::steady_clock::time_point;

/// Whether this build can reach a PostgreSQL server.
bool available();

/// Checks that `target` is a connection URI ("postgresql://user@host:5432/tolvar?sslmode=...")
/// or a list of key=value settings ("service=line host=db.line dbname=tolvar"), as libpq reads
/// them. Throws package::Error with a message that does not repeat the text, which may hold a
/// password.
void check(const std::string& target);

/// The target as messages show it: "postgresql://tolvar@db.line:5432/tolvar", or
/// "service=line": the user, host, port and database, never the password or other settings.
std::string shown(const std::string& target);

/// A failure to reach the server or of a statement. The message names the target as shown()
/// does and carries no password.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& message) : std::runtime_error(message) {}
};

/// The rows of a result as text (null for SQL NULL).
using Rows = std::vector<std::vector<std::optional<std::string>>>;

class Connection {
public:
    /// Connects to `target` (see check()). Throws DatabaseError when the server cannot be
    /// reached, refuses the login, or takes past `deadline`.
    Connection(const std::string& target, Deadline deadline);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Runs one statement whose values are all given as parameters ($1, $2, ...), never as part
    /// of its text; returns its rows. Throws DatabaseError, after which the connection is closed.
    Rows query(const std::string& sql, const std::vector<std::optional<std::string>>& parameters, Deadline deadline);
    /// Runs a script of statements that take no parameters (the schema); returns the rows of the
    /// last statement that returned any.
    Rows script(const std::string& sql, Deadline deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Tolvar::package::db
