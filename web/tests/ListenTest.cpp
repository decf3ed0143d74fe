/*
 * Checks which addresses the dashboard may listen on and which host names count as loopback.
 * planListening turns the options into a plan or throws, and a table drives it through both
 * outcomes. hostAndPort and namesLoopback are checked directly on strings. The two sides differ in
 * strictness: a listen address may be a bare ::1, while a host name must have it in brackets.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "web/Listen.h"

namespace Tolvar::web {

namespace {

// One row of the table: host decides which outcome is expected, and loopback is read only when the
// address is accepted.
struct AddressCase {
    const char* address;
    bool allowRemote;
    const char* host;     // what is bound; nullptr: refused
    bool loopback;
    const char* refusal;  // part of the message when refused
};

}  // namespace

TEST(Listen, addresses_beyond_the_loopback_need_allow_remote) {
    const AddressCase cases[] = {
        {"", false, "127.0.0.1", true, nullptr},
        {"127.0.0.1", false, "127.0.0.1", true, nullptr},
        {"127.4.5.6", false, "127.4.5.6", true, nullptr},
        {"localhost", false, "127.0.0.1", true, nullptr},
        {"LocalHost", false, "127.0.0.1", true, nullptr},
        {"::1", false, "::1", true, nullptr},
        {"[::1]", false, "::1", true, nullptr},
        {"::ffff:127.0.0.1", false, "::ffff:127.0.0.1", true, nullptr},
        {"0.0.0.0", false, nullptr, false, "--web 0.0.0.0:8080 listens beyond this machine; add --web-allow-remote to allow it"},
        {"::", false, nullptr, false, "--web [::]:8080 listens beyond this machine"},
        {"192.168.1.20", false, nullptr, false, "--web 192.168.1.20:8080 listens beyond this machine"},
        {"::ffff:10.0.0.1", false, nullptr, false, "listens beyond this machine"},
        {"0.0.0.0", true, "0.0.0.0", false, nullptr},
        {"[::]", true, "::", false, nullptr},
        {"192.168.1.20", true, "192.168.1.20", false, nullptr},
        {"bench-pc.local", true, nullptr, false, "--web bench-pc.local:8080: the address is not a numeric IP address"},
        {"127.0.0.1.evil", false, nullptr, false, "not a numeric IP address"},
        {"0127.0.0.1", false, nullptr, false, "not a numeric IP address"},
        {"256.0.0.1", false, nullptr, false, "not a numeric IP address"},
    };
    for (const AddressCase& c : cases) {
        // The rows share the same checks, so the trace is what tells which address failed.
        SCOPED_TRACE(c.address);
        const DashboardOptions options{c.address, 8080, c.allowRemote};
        if (c.host) {
            const ListenPlan plan = planListening(options);
            EXPECT_EQ(plan.host, c.host);
            EXPECT_EQ(plan.loopback, c.loopback);
        } else {
            try {
                planListening(options);
                // Reached only when planListening returned without throwing, which for a refused
                // row is the failure.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                // Matching a part lets a row give just the words that matter; the first one spells
                // out the whole hint about --web-allow-remote.
                EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
            }
        }
    }
}

TEST(Listen, wildcards_are_known_as_such) {
    // Wildcards need allowRemote set here, or planListening would throw before there is a plan to
    // look at.
    EXPECT_TRUE(planListening({"0.0.0.0", 1, true}).wildcard);
    EXPECT_TRUE(planListening({"::", 1, true}).wildcard);
    EXPECT_FALSE(planListening({"127.0.0.1", 1, false}).wildcard);
    EXPECT_FALSE(planListening({"192.168.1.20", 1, true}).wildcard);
}

TEST(Listen, host_and_port_bracket_ipv6) {
    EXPECT_EQ(hostAndPort("127.0.0.1", 8080), "127.0.0.1:8080");
    EXPECT_EQ(hostAndPort("::1", 80), "[::1]:80");
    // A host that already has brackets must not get a second pair.
    EXPECT_EQ(hostAndPort("[::1]", 80), "[::1]:80");
}

TEST(Listen, only_loopback_names_pass_as_the_host_of_a_loopback_dashboard) {
    // Covers the whole 127 range, any letter case, a missing port, ports up to 65535, and ::1
    // written out in full.
    for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "127.1.2.3:1", "127.255.255.255:65535", "localhost",
                             "localhost:8080", "LOCALHOST:1", "[::1]:8080", "[::1]", "[0:0:0:0:0:0:0:1]:80",
                             "[::ffff:127.0.0.1]:8080"}) {
        EXPECT_TRUE(namesLoopback(host)) << host;
    }
    for (const char* host : {"", "evil.example", "evil.example:8080", "localhost.evil.example", "127.0.0.1.evil.example",
                             "10.0.0.1:8080", "[::2]:8080", "[::1", "0.0.0.0:8080", "xlocalhost",
                             // names under .localhost, and anything more than a name and a port
                             "bench.localhost:8080", "evil.localhost", "localhost:1@evil.com", "localhost@evil.com",
                             "localhost:8080/x", "localhost.", "localhost.:8080", " localhost", "localhost ",
                             // a port that is not one
                             "localhost:", "localhost:65536", "localhost:-1", "localhost:80:80", "localhost:0x50",
                             "[::1]:", "[::1]x", "[::1]:80]",
                             // addresses spelt as a browser never sends them
                             "127.0.0.01", "0127.0.0.1", "127.1", "2130706433", "127.0.0.1.", "127.0.0.256",
                             "[::1%25lo]", "[127.0.0.1]", "::1"}) {
        EXPECT_FALSE(namesLoopback(host)) << host;
    }
}

}  // namespace Tolvar::web
