/*
 * Pins the text an event feed sends and how it treats its clients. A client joins with a first
 * frame of its own, publish numbers an event and queues its frame for those joined, and next hands
 * over what is queued as one string. The tests run on one thread, so they mostly wait 0ms.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "web/EventFeed.h"

namespace Tolvar::web {

using namespace std::chrono_literals;

TEST(EventFeed, an_event_is_one_frame_with_its_id_and_one_line_of_json) {
    // The JSON escapes the newline in the message; a raw one would split the data line and break
    // the frame.
    EXPECT_EQ(eventFrame(7, {{"event", "job-ended"}, {"message", "two\nlines"}}),
              "id: 7\ndata: {\"event\":\"job-ended\",\"message\":\"two\\nlines\"}\n\n");
    EXPECT_EQ(helloFrame(2000ms), "retry: 2000\n: connected\n\n");
}

TEST(EventFeed, text_that_is_not_utf8_is_replaced_not_refused) {
    EXPECT_EQ(eventFrame(1, {{"hw_id", "BENCH-\xff"}}), "id: 1\ndata: {\"hw_id\":\"BENCH-\xef\xbf\xbd\"}\n\n");
}

TEST(EventFeed, every_client_gets_every_event_in_order_after_its_first_frame) {
    EventFeed feed(4, 1 << 20);
    auto a = feed.join("hello\n\n");
    EXPECT_EQ(feed.publish({{"n", 1}}), 1u);
    // Joining after event 1 means b never sees it: there is no backlog, and its first id is 2.
    auto b = feed.join("hello\n\n");
    EXPECT_EQ(feed.publish({{"n", 2}}), 2u);
    EXPECT_EQ(a->next(0ms), "hello\n\n" + eventFrame(1, {{"n", 1}}) + eventFrame(2, {{"n", 2}}));
    EXPECT_EQ(b->next(0ms), "hello\n\n" + eventFrame(2, {{"n", 2}}));
    EXPECT_EQ(a->next(0ms), "");  // nothing new: an empty wait
}

TEST(EventFeed, the_feed_takes_no_more_clients_than_its_limit_and_a_leaving_one_frees_its_place) {
    EventFeed feed(2, 1 << 20);
    auto a = feed.join("");
    auto b = feed.join("");
    EXPECT_EQ(feed.join(""), nullptr);
    EXPECT_EQ(feed.clients(), 2u);
    a.reset();
    EXPECT_TRUE(feed.waitForClients(1, 0ms));
    // b still holds one of the two places, so this join fits only because a's was freed.
    EXPECT_NE(feed.join(""), nullptr);
}

TEST(EventFeed, a_client_that_falls_behind_is_dropped_and_the_others_are_not) {
    EventFeed feed(2, 200);
    auto slow = feed.join("");
    auto fast = feed.join("");
    // A frame comes to 85 bytes here: two make 170 and fit in 200, the third makes 255.
    const nlohmann::json event = {{"text", std::string(60, 'x')}};
    for (int i = 0; i < 3; ++i) {
        feed.publish(event);
        // Reading each round keeps this client's queue at one frame.
        EXPECT_FALSE(fast->next(0ms)->empty());
    }
    EXPECT_EQ(slow->next(0ms), std::nullopt);  // 3 frames of ~80 bytes pass its 200
    EXPECT_TRUE(slow->fellBehind());
    EXPECT_FALSE(fast->fellBehind());
    feed.publish(event);
    EXPECT_EQ(fast->next(0ms), eventFrame(4, event));
    EXPECT_EQ(slow->next(0ms), std::nullopt);
}

TEST(EventFeed, closing_ends_every_stream_after_its_last_frames_and_refuses_new_clients) {
    EventFeed feed(2, 1 << 20);
    auto a = feed.join("hello");
    feed.publish({{"event", "station-ended"}});
    feed.close();
    EXPECT_EQ(a->next(1h), "hello" + eventFrame(1, {{"event", "station-ended"}}));  // the last events still go out
    EXPECT_EQ(a->next(1h), std::nullopt);  // then the end, at once: no wait for the hour
    EXPECT_FALSE(a->fellBehind());
    EXPECT_EQ(feed.join(""), nullptr);
}

}  // namespace Tolvar::web
