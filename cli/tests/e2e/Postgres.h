#pragma once

// A PostgreSQL server of the test's own, from the system's packages: made with initdb in a
// temporary folder, listening on a free loopback port with a password login, and stopped and
// started again at will. initdb and postgres refuse to run as root, so a test run as root
// (CI on a fresh machine) runs them as the unprivileged user "nobody", who owns the folder.

#include <filesystem>
#include <string>

#include "package/Database.h"

namespace Tolvar::cli::e2e {

/// A loopback port no program listens on now.
int freeLoopbackPort();

class Postgres {
public:
    /// Makes the cluster; throws std::runtime_error (with initdb's output) when it cannot.
    Postgres();
    ~Postgres();
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;

    /// Starts the server and waits until it takes connections.
    void start();
    /// Stops it at once (fast shutdown: connections are broken off, open transactions undone).
    void stop();

    /// "postgresql://tolvar:PASSWORD@127.0.0.1:PORT/DATABASE"
    std::string url(const std::string& database = "postgres") const;
    const std::string& password() const { return password_; }
    /// Runs `sql` as the superuser on `database` and returns its rows.
    package::db::Rows sql(const std::string& sql, const std::string& database = "postgres") const;
    /// A new, empty database of that name.
    void createDatabase(const std::string& name) const;

private:
    std::filesystem::path folder_;
    std::filesystem::path bin_;
    std::string password_;
    int port_ = 0;
    int pid_ = -1;
};

}  // namespace Tolvar::cli::e2e
