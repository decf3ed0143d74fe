/*
 * Checks the search for hubs against device lists that the tests build record by record and
 * install in the fake hub library. A search lists the devices, prints each record, copies the
 * selectable ones (DevType 2 here) into the caller's arrays at the record's own index, selects the
 * last of them and hands the list back. A failed or empty listing also unbinds the library, so
 * SetUp binds it anew for each test. The last tests use HubList, the listing itself, directly.
 */
#include "conductor/ConductorState.h"
#include "conductor/HubAccess.h"
#include "tests/support/ConductorFixture.h"

namespace Tolvar::testing {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SearchDeviceTest : public ConductorTest {
protected:
    void SetUp() override {
        ConductorTest::SetUp();
        ASSERT_TRUE(conductor.LoadRTKLib(false));
        clearRecord();
    }

    // The arrays and the count start with marker values, so an element that a search leaves alone
    // can be told from one it wrote.
    std::vector<std::wstring> ids = std::vector<std::wstring>(4, L"keep");
    std::vector<uint32_t> insts = std::vector<uint32_t>(4, 99);
    int32_t devCount = -1;
};

TEST_F(SearchDeviceTest, reports_every_record_and_selects_the_last_selectable_one) {
    DeviceListBuilder()
        .add(10, u"USB\\VID_0BDA&PID_5411", u"\\\\?\\usb#a", 1, 1)
        .add(11, u"USB\\VID_0BDA&PID_5420", u"\\\\?\\usb#b", 2, 2)
        .add(12, u"HUB-\u00e9", u"p3", -1, 2)
        .installInto(hub());

    EXPECT_TRUE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_EQ(devCount, 3);
    EXPECT_EQ(detail::state().dwDevInst, 12u);
    EXPECT_EQ(detail::state().dwHubCount, 3u);
    // Record 0 has DevType 1, so its slot keeps the marker; records 1 and 2 go to slots 1 and 2
    // and are not packed to the front.
    EXPECT_THAT(ids, ElementsAre(L"keep", L"USB\\VID_0BDA&PID_5420", L"HUB-\u00e9", L"keep"));
    EXPECT_THAT(insts, ElementsAre(99u, 11u, 12u, 99u));
    EXPECT_THAT(consoleLines(),
                ElementsAre("Device count:3",
                            "Index:0", "hwID:USB\\VID_0BDA&PID_5411", "Path:\\\\?\\usb#a",
                            "Level:1", "dwInst:10", "DevType:1",
                            "Index:1", "hwID:USB\\VID_0BDA&PID_5420", "Path:\\\\?\\usb#b",
                            "Level:2", "dwInst:11", "DevType:2",
                            "Index:2", "hwID:HUB-\xc3\xa9", "Path:p3",
                            "Level:-1", "dwInst:12", "DevType:2",
                            "Get dwDevInst:12", "Free Device Memory"));
    EXPECT_THAT(hub().events, ElementsAre("ListAllHubDev", "FreeDevList list"));
    EXPECT_TRUE(detail::state().bound());
    EXPECT_THAT(traces(), IsEmpty());
}

TEST_F(SearchDeviceTest, last_selectable_record_wins_even_with_instance_0) {
    DeviceListBuilder().add(5, u"a", u"", 0, 2).add(0, u"b", u"", 0, 2).installInto(hub());
    // A device is set first, so the 0 read afterwards comes from the search and not from the
    // initial state.
    conductor.SetDeviceId(42);
    EXPECT_TRUE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_EQ(detail::state().dwDevInst, 0u);
    EXPECT_THAT(insts, ElementsAre(5u, 0u, 99u, 99u));
}

TEST_F(SearchDeviceTest, none_selectable_keeps_arrays_and_selects_nothing) {
    DeviceListBuilder().add(5, u"a", u"", 0, 1).installInto(hub());
    conductor.SetDeviceId(42);
    // Nothing is selected, yet the search returns true because the list has a record; an empty
    // list also ends with instance 0 but fails.
    EXPECT_TRUE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_EQ(devCount, 1);
    EXPECT_EQ(detail::state().dwDevInst, 0u);
    EXPECT_THAT(insts, ElementsAre(99u, 99u, 99u, 99u));
    EXPECT_EQ(consoleLines().back(), "Free Device Memory");
}

TEST_F(SearchDeviceTest, texts_without_nul_stop_at_the_end_of_their_field) {
    const std::u16string fullId(1024, u'I');
    // 1034 units take 2068 bytes, from offset 2052 up to 4120, where Level begins.
    const std::u16string fullPath(1034, u'P');
    DeviceListBuilder().add(3, fullId, fullPath, 0, 2).installInto(hub());
    // The record's Level field follows the path at once; a reader that ran on would see it.
    EXPECT_TRUE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_EQ(ids[0], std::wstring(1024, L'I'));
    EXPECT_EQ(consoleLines()[2], "hwID:" + std::string(1024, 'I'));
    EXPECT_EQ(consoleLines()[3], "Path:" + std::string(1034, 'P'));
}

TEST_F(SearchDeviceTest, surrogate_pairs_become_one_character) {
    // U+1F600 is two UTF-16 units, D83D DE00, and has to come out as the four bytes F0 9F 98 80.
    DeviceListBuilder().add(3, u"x\U0001F600", u"", 0, 2).installInto(hub());
    EXPECT_TRUE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_EQ(consoleLines()[2], "hwID:x\xf0\x9f\x98\x80");
}

TEST_F(SearchDeviceTest, listing_failure_unbinds_and_leaves_outputs_untouched) {
    hub().listResult = false;
    EXPECT_FALSE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_EQ(devCount, -1);
    EXPECT_THAT(ids, ElementsAre(L"keep", L"keep", L"keep", L"keep"));
    EXPECT_THAT(consoleLines(), ElementsAre(" List All Device Fail"));
    // No FreeDevList here: a failed listing gives no list to hand back.
    EXPECT_THAT(hub().events, ElementsAre("ListAllHubDev", "UnInitLib", "release"));
    EXPECT_FALSE(detail::state().bound());
}

TEST_F(SearchDeviceTest, empty_list_is_returned_then_unbinds) {
    conductor.SetDeviceId(8);
    EXPECT_FALSE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_EQ(devCount, 0);
    EXPECT_THAT(consoleLines(), ElementsAre("Device count:0", "Get dwDevInst:0",
                                            "Free Device Memory", "Error:Hub DevInst is 0"));
    // The empty list is still handed back, as null, and before UnInitLib, while the library can
    // take the call.
    EXPECT_THAT(hub().events,
                ElementsAre("ListAllHubDev", "FreeDevList null", "UnInitLib", "release"));
    EXPECT_FALSE(detail::state().bound());
    EXPECT_EQ(detail::state().dwDevInst, 0u);
    EXPECT_EQ(conductor.OpenDevice(1), 2);  // no call into the released library
    EXPECT_THAT(hub().events.back(), "release");
}

TEST_F(SearchDeviceTest, selectable_record_beyond_the_arrays_is_reported_and_selected_only) {
    DeviceListBuilder().add(1, u"a", u"", 0, 2).add(2, u"b", u"", 0, 2).add(3, u"c", u"", 0, 2)
        .installInto(hub());
    // The shorter array decides: hub 1 would fit into the two instances but not into the one
    // identifier, so neither array gets it and shortInsts[1] stays 0. Hub 2 fits neither and is
    // still selected, as instance 3.
    std::vector<std::wstring> shortIds(1);
    std::vector<uint32_t> shortInsts(2, 0);
    EXPECT_TRUE(conductor.SearchDevice(shortIds, shortInsts, devCount));
    EXPECT_EQ(devCount, 3);
    EXPECT_THAT(shortIds, ElementsAre(L"a"));
    EXPECT_THAT(shortInsts, ElementsAre(1u, 0u));
    EXPECT_EQ(detail::state().dwDevInst, 3u);
    EXPECT_THAT(traces(),
                ElementsAre("SearchDevice: hub 1 left out of the caller's arrays, which hold 1 "
                            "identifiers and 2 instances",
                            "SearchDevice: hub 2 left out of the caller's arrays, which hold 1 "
                            "identifiers and 2 instances"));
    // One count line, six lines for each of three records, the selected instance and the closing
    // line: 21 in all.
    EXPECT_EQ(consoleLines().size(), 1u + 3u * 6u + 1u + 1u);
}

TEST_F(SearchDeviceTest, a_second_search_lists_afresh) {
    DeviceListBuilder().add(1, u"a", u"", 0, 2).add(2, u"b", u"", 0, 2).installInto(hub());
    EXPECT_TRUE(conductor.SearchDevice(ids, insts, devCount));
    DeviceListBuilder().add(7, u"z", u"", 0, 1).add(2, u"b", u"", 0, 1).installInto(hub());
    EXPECT_TRUE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_EQ(devCount, 2);
    // The first search had selected 2; with no selectable record now, the selection falls back to
    // 0.
    EXPECT_EQ(detail::state().dwDevInst, 0u);
    EXPECT_THAT(insts, ElementsAre(1u, 2u, 99u, 99u));  // earlier elements stay
}

TEST_F(SearchDeviceTest, unbound_makes_no_call) {
    conductor.UnloadRTKLib();
    clearRecord();
    EXPECT_FALSE(conductor.SearchDevice(ids, insts, devCount));
    EXPECT_THAT(hub().events, IsEmpty());
    EXPECT_EQ(devCount, -1);
}

// --- The conductor's hub list, which SearchDevice and the engine's hub session read ----------

TEST_F(SearchDeviceTest, a_listing_reads_its_records_and_hands_the_list_back_once) {
    DeviceListBuilder().add(7, u"a", u"p", 3, 1).add(8, u"b", u"", 0, 2).installInto(hub());
    {
        HubList list;
        ASSERT_TRUE(list.listed());
        EXPECT_EQ(list.count(), 2u);
        ASSERT_EQ(list.hubs().size(), 2u);
        EXPECT_EQ(list.hubs()[0].hwID, L"a");
        EXPECT_EQ(list.hubs()[0].path, L"p");
        EXPECT_EQ(list.hubs()[0].level, 3);
        EXPECT_FALSE(list.hubs()[0].selectable());
        EXPECT_EQ(list.hubs()[1].dwInst, 8u);
        EXPECT_TRUE(list.hubs()[1].selectable());
        list.free();
        // A second free, and the destructor after it, must not reach the library: the event list
        // below holds a single FreeDevList.
        list.free();
    }
    EXPECT_THAT(hub().events, ElementsAre("ListAllHubDev", "FreeDevList list"));
}

TEST_F(SearchDeviceTest, a_list_is_never_handed_back_after_a_failure_or_to_a_released_library) {
    hub().listResult = false;
    { HubList failed; }
    hub().listResult = true;
    DeviceListBuilder().add(7, u"a", u"", 0, 2).installInto(hub());
    {
        // This list is still held when the library goes; its destructor must skip FreeDevList,
        // since the function it would call has been released.
        HubList outlived;
        conductor.UnloadRTKLib();
    }
    EXPECT_THAT(hub().events, ElementsAre("ListAllHubDev", "ListAllHubDev", "UnInitLib", "release"));
}

}  // namespace Tolvar::testing
