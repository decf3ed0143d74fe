/*
 * Feeds the line-by-line console report of a hub search to parseHubReport and checks the records
 * that come out, including an empty search.
 */
#include "cli/Session.h"

#include <gtest/gtest.h>

namespace Tolvar::cli {

TEST(HubReport, the_console_report_of_search_device_becomes_records) {
    const std::vector<std::string> lines = {
        "Device count:2",
        "Index:0", "hwID:USB\\VID_0BDA&PID_5411", "Path:\\\\?\\usb#vid_0bda:1", "Level:1", "dwInst:7", "DevType:1",
        "Index:1", "hwID:USB\\VID_0BDA&PID_5420", "Path:", "Level:-2", "dwInst:4294967295", "DevType:2",
        "Get dwDevInst:4294967295", "Free Device Memory"};
    const std::vector<HubRecord> hubs = parseHubReport(lines);
    ASSERT_EQ(hubs.size(), 2u);
    EXPECT_EQ(hubs[0].hwId, "USB\\VID_0BDA&PID_5411");
    EXPECT_EQ(hubs[0].path, "\\\\?\\usb#vid_0bda:1");
    EXPECT_EQ(hubs[0].instance, 7u);
    // DevType decides this: 1 cannot be selected, 2 can.
    EXPECT_FALSE(hubs[0].selectable());
    EXPECT_EQ(hubs[1].index, 1u);
    EXPECT_EQ(hubs[1].level, -2);
    // The largest 32-bit value has to survive, so the instance cannot be parsed as a signed int.
    EXPECT_EQ(hubs[1].instance, 4294967295u);
    EXPECT_TRUE(hubs[1].selectable());
    // The closing "Get dwDevInst" line belongs to no hub and must not create a record.
    EXPECT_TRUE(parseHubReport({"Device count:0", "Get dwDevInst:0"}).empty());
}

}  // namespace Tolvar::cli
