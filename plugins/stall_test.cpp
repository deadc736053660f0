/*
 * Drives the mailbox and stall watch on one thread, with the test itself playing the worker by
 * taking items from the queue when it wants room. Fixture joins a queue, parked slot, watch and
 * alert channel, and time moves when a test adds to now, so stalls of minutes need no waiting. The
 * last tests cover the request queue, deadline cell and text truncation, which need no fixture.
 */
#include "plugins/stall.h"

#include "async/channel.h"
#include "base/log.h"
#include "plugins/deadline.h"

#include <gtest/gtest.h>

namespace tarvell::plugins {
namespace {

using namespace std::chrono_literals;

// A mailbox over a queue nobody reads (a worker stuck in a long call), with
// a hand-moved clock for the stall watch.
struct Fixture {
  // The watch's clock lambda reads this member through `this`, so a Fixture must stay where it was
  // built and not be copied or moved.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  SharedFlag announced = make_flag();
  std::pair<RequestSender, RequestReceiver> queue = request_queue(kMailboxCapacity);
  std::shared_ptr<ParkedSlot> parked = std::make_shared<ParkedSlot>();
  std::shared_ptr<StallWatch> watch =
      std::make_shared<StallWatch>("stuck", std::chrono::nanoseconds(120s), announced, [this] { return now; });
  // Shares parked, watch and the queue's sender with the fixture, and must be declared after them
  // because members are initialised in declaration order.
  Mailbox mailbox{queue.first, parked, watch};
  domain::AlertSender alerts{domain::kAlertCapacity};
  domain::AlertReceiver alert_rx = alerts.subscribe();

  // A query whose batch queue the test keeps the receiving end of.
  std::pair<Request, async::Receiver<domain::ResultBatch>> query(std::string text) {
    auto [tx, rx] = async::bounded_channel<domain::ResultBatch>(1);
    return {Request{request::Query{domain::SearchQuery::create(text), 300ms, std::move(tx)}}, std::move(rx)};
  }
  // Counts by draining, so a second call sees just the alerts sent since the first.
  int alerts_seen() {
    int n = 0;
    while (alert_rx.try_recv()) ++n;
    return n;
  }
};

TEST(Mailbox, ParksTheNewestQueryWhenFull) {
  Fixture f;
  std::vector<async::Receiver<domain::ResultBatch>> replies;
  // Eight sends fill the queue, which makes the ninth the first to find it full.
  for (int i = 0; i < 8; ++i) {
    auto [req, rx] = f.query("q" + std::to_string(i));
    ASSERT_TRUE(f.mailbox.try_send(std::move(req), f.alerts));
    replies.push_back(std::move(rx));
  }
  auto [ninth, ninth_rx] = f.query("ninth");
  EXPECT_TRUE(f.mailbox.try_send(std::move(ninth), f.alerts));  // parked, reported as sent
  ASSERT_TRUE(f.parked->request);
  auto [tenth, tenth_rx] = f.query("tenth");
  EXPECT_TRUE(f.mailbox.try_send(std::move(tenth), f.alerts));
  ASSERT_TRUE(f.parked->request);
  EXPECT_EQ(std::get<request::Query>(*f.parked->request).query.text, "tenth");
  // The replaced query was released unanswered: its batch queue ended.
  EXPECT_FALSE(ninth_rx.recv_blocking());

  // A request that is not a query is never parked: it comes back to the caller with its content
  // intact, and the parked query is left alone.
  auto refused = f.mailbox.try_send(Request{request::Activate{"key", domain::activation::None{}}}, f.alerts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MailboxRefusal::Kind::Full);
  EXPECT_TRUE(std::holds_alternative<request::Activate>(refused.error().request));
}

TEST(Mailbox, APostedQueryDropsTheParkedOne) {
  Fixture f;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.mailbox.try_send(Request{request::Command{"c"}}, f.alerts));
  auto [parked, parked_rx] = f.query("parked");
  ASSERT_TRUE(f.mailbox.try_send(std::move(parked), f.alerts));
  // Frees one slot so that the next query goes into the queue itself.
  ASSERT_TRUE(f.queue.second.try_recv().item);  // the worker takes one
  auto [posted, posted_rx] = f.query("posted");
  ASSERT_TRUE(f.mailbox.try_send(std::move(posted), f.alerts));
  EXPECT_FALSE(f.parked->request);
  EXPECT_FALSE(parked_rx.recv_blocking());
}

TEST(Mailbox, DisconnectedHandsTheRequestBack) {
  Fixture f;
  { auto gone = std::move(f.queue.second); }
  auto [q, rx] = f.query("x");
  auto refused = f.mailbox.try_send(std::move(q), f.alerts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, MailboxRefusal::Kind::Disconnected);
  EXPECT_TRUE(is_query(refused.error().request));
  // A query is parked for a full queue but not for a closed one, where no worker is left to pick
  // it up.
  EXPECT_FALSE(f.parked->request);
}

TEST(StallWatch, ReportsOncePerStall) {
  Fixture f;
  log::Capture capture;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.mailbox.try_send(Request{request::Command{"c"}}, f.alerts));
  auto full_send = [&] { (void)f.mailbox.try_send(Request{request::Command{"c"}}, f.alerts); };

  full_send();  // starts the clock
  f.now += 10s;
  full_send();  // exactly the threshold: not yet
  EXPECT_EQ(f.alerts_seen(), 0);
  f.now += 1ms;
  full_send();
  auto reported = capture.find("worker not responding: mailbox full past the stall threshold");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].field("plugin")->value, "stuck");
  EXPECT_EQ(reported[0].target, "tarvell_plugins::stall");
  // Takes the alert off the channel, so the count after the next 60 seconds starts from zero.
  auto alert = f.alert_rx.try_recv();
  ASSERT_TRUE(alert);
  auto* got = std::get_if<domain::PluginAlert>(&*alert);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, domain::PluginAlert::error("stuck", "plugin is not responding; restart tarvell to stop it"));
  f.now += 60s;
  full_send();
  EXPECT_EQ(f.alerts_seen(), 0);

  // One send that gets through re-arms the report.
  ASSERT_TRUE(f.queue.second.try_recv().item);
  // Fills the freed slot and resets the watch. The full send after it starts a new clock, and 11 s
  // later the stall is past 10 s again.
  ASSERT_TRUE(f.mailbox.try_send(Request{request::Command{"c"}}, f.alerts));
  full_send();
  f.now += 11s;
  full_send();
  EXPECT_EQ(f.alerts_seen(), 1);
}

// The limit becomes 10 s + 120 s = 130 s. The sends at 11 s and 129 s after the first refusal stay
// quiet, and the one at 131 s reports.
TEST(StallWatch, AnnouncedTaskAddsItsAllowance) {
  Fixture f;
  f.announced->store(true);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(f.mailbox.try_send(Request{request::Command{"c"}}, f.alerts));
  auto full_send = [&] { (void)f.mailbox.try_send(Request{request::Command{"c"}}, f.alerts); };
  full_send();
  f.now += 11s;
  full_send();
  f.now += 118s;
  full_send();
  EXPECT_EQ(f.alerts_seen(), 0);
  f.now += 2s;  // 131 s > 10 s + 120 s
  full_send();
  EXPECT_EQ(f.alerts_seen(), 1);
}

// Losing the last sender does not discard what is queued: both items are still delivered before
// the receiver sees the end.
TEST(RequestQueue, EndsWhenEverySenderIsGoneAndDrained) {
  auto [tx, rx] = request_queue(2);
  ASSERT_EQ(tx.try_send(Request{request::Command{"a"}}).status, SendStatus::Ok);
  ASSERT_EQ(tx.try_send(Request{request::Command{"b"}}).status, SendStatus::Ok);
  auto full = tx.try_send(Request{request::Command{"c"}});
  EXPECT_EQ(full.status, SendStatus::Full);
  ASSERT_TRUE(full.returned);
  EXPECT_EQ(std::get<request::Command>(*full.returned).name, "c");
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Item);
  EXPECT_TRUE(rx.recv());
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Disconnected);
  EXPECT_FALSE(rx.recv());
}

// The cell keeps whole milliseconds since started, rounded down, so 2 s and 999 µs is stored as
// 2000. A deadline before the start is stored as 0, which is already expired, and not as a
// negative number wrapped to a huge one. When the guard goes, the cell returns to kNoDeadline,
// after which just the stop flag can make the clock expire.
TEST(Deadlines, ArmAndRelease) {
  auto cell = make_deadline_cell();
  auto started = std::chrono::steady_clock::now();
  {
    auto guard = worker::arm_deadline(cell, started, started + 2s + 999us);
    EXPECT_EQ(cell->load(), 2000u);
  }
  EXPECT_EQ(cell->load(), kNoDeadline);
  {
    auto guard = worker::arm_deadline(cell, started, started - 5s);
    EXPECT_EQ(cell->load(), 0u);
    DeadlineClock clock{started, cell, make_flag()};
    EXPECT_TRUE(clock.expired());
  }
  DeadlineClock idle{started, cell, make_flag()};
  EXPECT_FALSE(idle.expired());
  idle.stop->store(true);
  EXPECT_TRUE(idle.expired());
}

// The limit counts characters and not bytes: 161 two-byte letters take 322 bytes and lose exactly
// one letter. The ellipsis comes on top of the 160, and a text of exactly 160 is left as it is.
TEST(Deadlines, TruncateCountsCharacters) {
  EXPECT_EQ(worker::truncate(std::string(200, 'x'), 160), std::string(160, 'x') + "\u2026");
  EXPECT_EQ(worker::truncate(std::string(160, 'x'), 160), std::string(160, 'x'));
  std::string two_byte;
  for (int i = 0; i < 161; ++i) two_byte += "\u00e9";
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "\u00e9";
  EXPECT_EQ(worker::truncate(two_byte, 160), expected + "\u2026");
}

}  // namespace
}  // namespace tarvell::plugins
