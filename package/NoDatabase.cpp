// The line's database in a build without libpq (the Windows build): no connection can be made,
// and the tool refuses the database's options before any job starts.

#include "package/Database.h"
#include "package/Error.h"

namespace Tolvar::package::db {

namespace {

constexpr const char* kNoClient = "this build of tolvar has no PostgreSQL client (libpq); the line's database is "
                                  "reached from the Linux build";

}  // namespace

bool available() { return false; }

void check(const std::string&) { throw Error(kNoClient); }

std::string shown(const std::string&) { return "the line's database"; }

struct Connection::Impl {};

Connection::Connection(const std::string&, Deadline) { throw DatabaseError(kNoClient); }

Connection::~Connection() = default;

Rows Connection::query(const std::string&, const std::vector<std::optional<std::string>>&, Deadline) {
    throw DatabaseError(kNoClient);
}

Rows Connection::script(const std::string&, Deadline) { throw DatabaseError(kNoClient); }

}  // namespace Tolvar::package::db
