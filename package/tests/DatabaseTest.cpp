// The connection to the line's database, without a server: what messages show of a target, and
// that no wait outlasts its deadline. Against a real server: cli/tests/e2e/LineTest.cpp.

#include <gtest/gtest.h>

#include <chrono>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "package/Database.h"
#include "package/Error.h"
#include "package/History.h"

namespace Tolvar::package::db {

TEST(LineDatabase, messages_show_the_target_without_its_password) {
    if (!available()) GTEST_SKIP() << "built without libpq";
    const struct {
        const char* target;
        const char* shown;
    } cases[] = {
        {"postgresql://tolvar:s3cret@db.line:5433/tolvar?sslmode=require", "postgresql://tolvar@db.line:5433/tolvar"},
        {"postgres://db.line/tolvar", "postgresql://db.line/tolvar"},
        {"host=db.line user=station password=s3cret dbname=line", "postgresql://station@db.line/line"},
        {"postgresql://tolvar@[::1]:5432/line", "postgresql://tolvar@[::1]:5432/line"},
        {"service=line", "service=line"},
        {"service=line dbname=other", "postgresql:///other (service=line)"},
    };
    for (const auto& c : cases) {
        EXPECT_NO_THROW(check(c.target)) << c.target;
        EXPECT_EQ(shown(c.target), c.shown);
    }
    // libpq's own words about a malformed target may quote it, and so the password.
    for (const char* bad : {"postgresql://tolvar:s3cret@[db.line/x", "host=db password s3cret", "postgresql://x?nosuch=1"}) {
        try {
            check(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
        }
        EXPECT_EQ(shown(bad), "the line's database");
    }
}

#ifndef _WIN32
TEST(LineDatabase, a_server_that_takes_the_connection_but_never_answers_costs_no_more_than_the_deadline) {
    if (!available()) GTEST_SKIP() << "built without libpq";
    // The system completes the handshake of a listening socket; nothing ever reads from it.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    const std::string target = "postgresql://tolvar:s3cret@127.0.0.1:" + port + "/line?sslmode=disable";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    try {
        Connection connection(target, deadline);
        ADD_FAILURE() << "connected";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "postgresql://tolvar@127.0.0.1:" + port + "/line: no answer in time while connecting");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - deadline, std::chrono::seconds(1));
    ::close(silent);

    // A port nobody listens on is said so at once, in one line.
    try {
        Connection connection(target, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        ADD_FAILURE() << "connected";
    } catch (const DatabaseError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("cannot connect: connection to server at \"127.0.0.1\", port " + port + " failed: Connection refused; Is the server running"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
    }
}
#endif

}  // namespace Tolvar::package::db

namespace Tolvar::package::history {

TEST(JobIds, are_random_version_4_uuids_in_lowercase) {
    const std::string id = newJobId();
    EXPECT_TRUE(isJobId(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_NE(newJobId(), id);
    for (const char* bad : {"", "0f8c41d2-6a0e-4b57-9d3c-5a1e2b3c4d5", "0f8c41d2x6a0e-4b57-9d3c-5a1e2b3c4d5e",
                            "0f8c41d2-6a0e-4b57-9d3c-5a1e2b3c4d5g", "0f8c41d26a0e-4b57-9d3c-5a1e2b3c4d5e0"}) {
        EXPECT_FALSE(isJobId(bad)) << bad;
    }
}

}  // namespace Tolvar::package::history
