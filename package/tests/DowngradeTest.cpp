#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TempFolder.h"
#include "package/Downgrade.h"
#include "package/Error.h"

namespace Tolvar::package {

namespace {

char sign(std::weak_ordering order) { return order < 0 ? '<' : order > 0 ? '>' : '='; }

}  // namespace

TEST(Downgrade, versions_compare_by_their_dotted_numbers_then_by_the_text_after_them) {
    const struct {
        const char* a;
        char order;
        const char* b;
    } cases[] = {
        {"1.0.0", '=', "1.0.0"},
        {"0.9.0", '<', "1.0.0"},
        {"1.9", '<', "1.10"},                  // numbers, not text
        {"2.1", '=', "2.1.0"},                 // a missing field is 0
        {"2.01", '=', "2.1"},
        {"10", '>', "9.99.99"},
        {"1.0.0-rc1", '<', "1.0.0"},           // a pre-release comes before its release
        {"1.0.0-rc9", '<', "1.0.0-rc10"},      // runs of digits in the text are numbers too
        {"1.0.0-beta", '<', "1.0.0-rc1"},
        {"1.0.0", '<', "1.0.0a"},              // any other text comes after
        {"1.0.0-rc1", '>', "0.9.9"},
        {"v2.1.0", '>', "v2.0.9"},             // no leading numbers: text alone
        {"99999999999999999999999", '>', "99999999999999999999998"},  // beyond 64 bits
        {"2025.01.31", '<', "2025.2.1"},
        {"", '<', "0.0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(compareVersions(c.a, c.b)), c.order) << c.a << " vs " << c.b;
        const char reverse = c.order == '<' ? '>' : c.order == '>' ? '<' : '=';
        EXPECT_EQ(sign(compareVersions(c.b, c.a)), reverse) << c.b << " vs " << c.a;
    }
}

namespace {

class LastInstalled : public test::TempFolder {
protected:
    static std::string line(const std::string& command, int exitCode, const std::string& hwId,
                            const std::string& version, const nlohmann::json& kind = nullptr,
                            const std::string& end = "2025-01-31T09:00:00.000Z") {
        nlohmann::json record = {{"start", "2025-01-31T08:59:00.000Z"}, {"end", end}, {"command", command},
                                 {"hub", {{"instance", 101}, {"hw_id", hwId}, {"path", "p"}}},
                                 {"package", {{"name", "board-c"}, {"version", version}}},
                                 {"outcome", exitCode == 0 ? "done" : "device-fault"}, {"exit_code", exitCode}};
        if (!kind.is_null()) record["record"] = kind;
        return record.dump() + "\n";
    }
    std::optional<Installed> last(const std::string& hwId) const { return lastInstalled(dir_ / "history.jsonl", hwId); }

    const std::string board_ = "USB\\VID_0BDA&PID_5411\\BENCH-3";
};

}  // namespace

TEST_F(LastInstalled, only_a_successful_end_of_an_install_on_the_same_board_counts) {
    EXPECT_FALSE(last(board_));  // no history yet
    write("history.jsonl",
          line("install", 0, board_, "1.0.0", nullptr, "2025-01-30T10:00:00.000Z") +  // written before start lines
          line("install", 0, "USB\\VID_0BDA&PID_5411\\BENCH-4", "3.0.0") +           // another board
          line("install", 1, board_, "2.0.0") +                                        // failed
          line("install", 0, board_, "2.5.0", "start") +                               // started, no end yet
          line("flash", 0, board_, "9.0.0") +                                          // not an install
          "{\"command\": \"install\", \"hub\": {\"hw_id\": \"" + nlohmann::json(board_).dump().substr(1) +
          ", \"exit_co\n" +                                                             // cut short
          line("install", 0, board_, "2.4.0", "end", "2025-01-31T11:00:00.000Z") +
          line("install", 0, "usb\\vid_0bda&pid_5411\\bench-3", "2.4.1", nullptr, "2025-01-31T12:00:00.000Z"));
    const std::optional<Installed> installed = last(board_);
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->name, "board-c");
    EXPECT_EQ(installed->version, "2.4.1");  // identifiers compare in any case
    EXPECT_EQ(installed->end, "2025-01-31T12:00:00.000Z");
    const std::optional<Installed> other = last("USB\\VID_0BDA&PID_5411\\BENCH-4");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->version, "3.0.0");
    EXPECT_FALSE(last("USB\\VID_0BDA&PID_5411\\BENCH-5"));
    EXPECT_FALSE(last("USB\\VID_0BDA&PID_5411\\BENCH"));  // a prefix of an identifier is another board
}

}  // namespace Tolvar::package
