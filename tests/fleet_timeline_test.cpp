// A fleet's reports put back in the order of their receive times: what is released,
// and when, as the gateways vouch for how far they have heard.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "fleet/fleet_timeline.h"

namespace ovt::detail {
namespace {

// Calls with the same reading give the same bytes and sensor key, so a case stands for one event
// heard by several gateways by repeating the reading at one time. The RSSI is separate from the
// bytes and can differ between such copies.
Advertisement advertisement(std::uint8_t reading, long rssi = -60) {
  return {.manufacturerData = std::vector<std::uint8_t>{0x4C, 0x00, reading}, .serviceUuids = {"A000"}, .rssi = rssi,
          .address = ""};
}

// What comes out, as "GW@T" for a report, "GW left@T" for a gateway's going offline.
std::vector<std::string> drain(FleetTimeline& timeline) {
  std::vector<std::string> out;
  // next() hands out entries until none may be released yet, and each is consumed. Reports still
  // held stay in the timeline, so a test can feed more and drain again.
  while (auto entry = timeline.next()) {
    // An entry without an advertisement marks a departure, not a report.
    out.push_back(fmt::format("{}{}@{}", entry->gateway, entry->advertisement ? "" : " left", entry->t));
  }
  return out;
}

TEST(FleetTimelineTest, ReportsComeOutInTimeOrderOnceEveryGatewayHasHeardPastThem) {
  struct Case {
    const char* what;
    // How many gateways must have shown themselves before time starts at all.
    std::size_t expected;
    std::function<void(FleetTimeline&)> feed;
    std::vector<std::string> released;
    // Read after the drain and compared exactly: kNever while time has not started, kForever once
    // no gateway holds it back.
    double watermark;
    bool finished;
  };
  const Case cases[] = {
      {"out-of-order gateways: the later batch first, the order of times kept", 2,
       [](FleetTimeline& f) {
         f.heard("b", 2.0, advertisement(1));
         f.heard("b", 4.0, advertisement(2));
         f.vouch("b", 5.0);
         f.heard("a", 1.0, advertisement(3));
         f.heard("a", 3.0, advertisement(4));
         // The watermark is the lowest vouch, min(5, 3.5) = 3.5, so b's report at 4 stays held and
         // is missing from the released list.
         f.vouch("a", 3.5);
       },
       {"a@1", "b@2", "a@3"}, 3.5, false},
      {"a gateway's late line is put in its place", 1,
       [](FleetTimeline& f) {
         f.heard("a", 2.0, advertisement(1));
         f.heard("a", 1.0, advertisement(2));
         f.vouch("a", 3.0);
       },
       {"a@1", "a@2"}, 3.0, false},
      {"an idle gateway holds the watermark until it vouches", 2,
       [](FleetTimeline& f) {
         // Being online counts towards the two expected, but without a vouch this gateway has
         // heard up to no time, so a's 9 releases nothing.
         f.online("idle");
         f.heard("a", 1.0, advertisement(1));
         f.vouch("a", 9.0);
       },
       {}, FleetTimeline::kNever, false},
      {"an idle gateway's empty batch lets the time pass", 2,
       [](FleetTimeline& f) {
         f.online("idle");
         f.heard("a", 1.0, advertisement(1));
         f.vouch("a", 9.0);
         f.vouch("idle", 4.0);
       },
       {"a@1"}, 4.0, false},
      {"a vouch never goes back", 1,
       [](FleetTimeline& f) {
         f.vouch("a", 4.0);
         // The lower vouch is ignored. Had it replaced the 4, the report at 3 would be held.
         f.vouch("a", 2.0);
         f.heard("a", 3.0, advertisement(1));
       },
       {"a@3"}, 4.0, false},
      {"too few gateways: nothing yet, however far one has heard", 3,
       [](FleetTimeline& f) {
         f.heard("a", 1.0, advertisement(1));
         f.vouch("a", 9.0);
         // A gateway that has ended still counts as seen, which makes two of the three expected.
         f.ended("b", 9.0);
       },
       {}, FleetTimeline::kNever, false},
      {"a gateway known only as offline is not there", 2,
       [](FleetTimeline& f) {
         f.offline("ghost");
         f.heard("a", 1.0, advertisement(1));
         f.vouch("a", 9.0);
       },
       {}, FleetTimeline::kNever, false},
      {"a gateway going offline holds nothing and leaves in its turn", 2,
       [](FleetTimeline& f) {
         f.heard("gone", 2.0, advertisement(1));
         f.vouch("gone", 2.5);
         f.heard("a", 1.0, advertisement(2));
         f.heard("a", 3.0, advertisement(3));
         f.vouch("a", 7.0);
         // The departure is stamped 2.5, as far as the gateway had vouched, so it sorts between
         // its own report at 2 and a's at 3. Only a's 7 then bounds the watermark.
         f.offline("gone");
       },
       {"a@1", "gone@2", "gone left@2.5", "a@3"}, 7.0, false},
      {"the same event heard as well by several: by gateway name, whatever came first", 3,
       [](FleetTimeline& f) {
         f.heard("c", 5.0, advertisement(1));
         f.heard("a", 5.0, advertisement(1));
         f.heard("b", 5.0, advertisement(1));
         // Times and RSSI are all equal here, so only the name is left to decide the order.
         for (const char* g : {"a", "b", "c"}) f.vouch(g, 6.0);
       },
       {"a@5", "b@5", "c@5"}, 6.0, false},
      {"the same event heard by several: the strongest first", 3,
       [](FleetTimeline& f) {
         f.heard("a", 5.0, advertisement(1, -80));
         f.heard("b", 5.0, advertisement(1, -50));
         f.heard("c", 5.0, advertisement(1, -70));
         // The loudest report of all still comes last: strength orders only reports with equal
         // times.
         f.heard("c", 5.5, advertisement(2, -40));
         for (const char* g : {"a", "b", "c"}) f.vouch(g, 6.0);
       },
       {"b@5", "c@5", "a@5", "c@5.5"}, 6.0, false},
      {"a report at the watermark waits: the gateway vouched only for what came before", 1,
       [](FleetTimeline& f) {
         f.heard("a", 5.0, advertisement(1));
         f.vouch("a", 5.0);
       },
       {}, 5.0, false},
      {"a gateway that ended holds nothing; when all have, everything comes and it is finished", 2,
       [](FleetTimeline& f) {
         f.heard("a", 1.0, advertisement(1));
         f.ended("a", 20.0);
         f.heard("b", 2.0, advertisement(2));
         f.vouch("b", 2.0);
         f.ended("b", 15.0);
         f.offline("a");  // after its end: changes nothing
       },
       {"a@1", "b@2"}, FleetTimeline::kForever, true},
      {"every gateway offline: what they sent comes, but nothing has ended", 1,
       [](FleetTimeline& f) {
         f.heard("a", 1.0, advertisement(1));
         // It never vouched, so its departure takes the time of its last report, 1. Unlike an end,
         // going offline leaves finished() false even with nothing left to wait for.
         f.offline("a");
       },
       {"a@1", "a left@1"}, FleetTimeline::kForever, false},
  };
  for (const auto& c : cases) {
    FleetTimeline timeline(c.expected);
    c.feed(timeline);
    // Draining comes first, so the watermark and finished() are checked once all that can be
    // released is out.
    EXPECT_EQ(drain(timeline), c.released) << c.what;
    EXPECT_EQ(timeline.watermark(), c.watermark) << c.what;
    EXPECT_EQ(timeline.finished(), c.finished) << c.what;
  }
}

TEST(FleetTimelineTest, AReportThatComesAfterTheWatermarkPassedItComesAtOnce) {
  FleetTimeline timeline(1);
  timeline.vouch("a", 10.0);
  timeline.heard("a", 4.0, advertisement(1));  // stamped before a batch already sent
  // The watermark is already at 10, so the report at 4 is neither dropped nor held.
  EXPECT_EQ(drain(timeline), std::vector<std::string>{"a@4"});
  EXPECT_EQ(timeline.endTime(), FleetTimeline::kNever);
  timeline.ended("a", 12.0);
  EXPECT_TRUE(timeline.finished());
  EXPECT_EQ(timeline.endTime(), 12.0);
}

TEST(FleetTimelineTest, AVouchReachesAtMostTheLeadPastTheLatestReportAndTheOtherGateways) {
  // SIZE_MAX lifts the bound on held reports, leaving the lead of 60 s as the only limit under
  // test.
  FleetTimeline alone(1, SIZE_MAX, 60.0);
  alone.heard("a", 2.0, advertisement(1));
  // Cut to the latest report plus the lead, 2 + 60 = 62, so one gateway with a wrong clock cannot
  // run the time far ahead.
  alone.vouch("a", 3600.0);
  EXPECT_EQ(alone.watermark(), 62.0);
  alone.heard("a", 100.0, advertisement(2));  // a later report lets time on
  // The vouch has to be made again: the limit is applied when a vouch arrives, now 100 + 60 = 160.
  alone.vouch("a", 3600.0);
  EXPECT_EQ(alone.watermark(), 160.0);

  FleetTimeline two(2, SIZE_MAX, 60.0);
  two.vouch("a", 10.0);
  two.vouch("b", 3600.0);
  // Moves a on after b's vouch was already cut to 70. The watermark is min(20, 70) = 20, and b's
  // 70 is not raised to 80 afterwards.
  two.vouch("a", 20.0);
  EXPECT_EQ(two.watermark(), 20.0);
  two.ended("a", 20.0);
  EXPECT_EQ(two.watermark(), 70.0);  // b alone now: its vouch was taken as 10 + 60

  FleetTimeline first(1, SIZE_MAX, 60.0);
  first.vouch("a", 5000.0);  // nothing yet to judge it by
  EXPECT_EQ(first.watermark(), 5000.0);
}

TEST(FleetTimelineTest, AtMostMaxHeldReportsWaitAndReleasingMakesRoom) {
  // Two gateways expected, and at most two reports held over all gateways together.
  FleetTimeline timeline(2, 2);
  EXPECT_TRUE(timeline.heard("fast", 1.0, advertisement(1)));
  EXPECT_TRUE(timeline.heard("fast", 2.0, advertisement(2)));
  // A refused report is not kept; the false return is how the caller learns of it.
  EXPECT_FALSE(timeline.heard("fast", 3.0, advertisement(3)));
  timeline.vouch("fast", 3.0);
  timeline.vouch("slow", 1.5);
  // The watermark is min(3, 1.5) = 1.5, which frees one place and leaves the report at 2 held.
  EXPECT_EQ(drain(timeline), std::vector<std::string>{"fast@1"});
  EXPECT_TRUE(timeline.heard("slow", 1.6, advertisement(4)));
  // The reports at 2 and 1.6 fill both places, so slow is refused although only one of them is its
  // own.
  EXPECT_FALSE(timeline.heard("slow", 1.7, advertisement(5)));
}

TEST(FleetTimelineTest, AGatewaySetAsideHoldsNothingUntilItsNextSignOfLife) {
  // One expected gateway is enough to start time, but any further one that comes online must be
  // waited for too.
  FleetTimeline timeline(1);
  timeline.online("ghost");
  timeline.heard("a", 1.0, advertisement(1));
  timeline.vouch("a", 5.0);
  EXPECT_EQ(timeline.holdingBack(), std::vector<std::string>{"ghost"});
  EXPECT_TRUE(drain(timeline).empty());
  timeline.setAside("ghost");
  EXPECT_EQ(timeline.watermark(), 5.0);
  EXPECT_EQ(drain(timeline), std::vector<std::string>{"a@1"});
  // With the ghost out of the count, a's own vouch of 5 is the lowest, so a is now the one holding
  // time.
  EXPECT_EQ(timeline.holdingBack(), std::vector<std::string>{"a"});
  timeline.vouch("ghost", 3.0);  // back: it holds the watermark again
  // The watermark itself can go down, here from 5 to 3, when a gateway set aside returns with a
  // lower vouch.
  EXPECT_EQ(timeline.watermark(), 3.0);
  timeline.setAside("ghost");
  timeline.ended("a", 6.0);
  EXPECT_TRUE(timeline.finished());  // the ghost set aside is not waited for
}

}  // namespace
}  // namespace ovt::detail
