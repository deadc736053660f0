/*
 * Checks how an error alert is built and compared, and what the broadcast does with an alert
 * before and after someone subscribes.
 */
#include "domain/alert.h"

#include <gtest/gtest.h>

namespace tarvell::domain {
namespace {

TEST(PluginAlertTest, ErrorCarriesSourceAndMessage) {
  const PluginAlert a = PluginAlert::error("clock", "boom");
  EXPECT_EQ(a.source, "clock");
  const auto* err = std::get_if<alert::Error>(&a.kind);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->message, "boom");
  EXPECT_EQ(a, (PluginAlert{"clock", alert::Error{"boom"}}));
  // The text is the same but the alternative differs, and that alone makes the alerts unequal.
  EXPECT_NE(a, (PluginAlert{"clock", alert::Info{"boom"}}));
}

TEST(PluginAlertTest, TravelsOnTheBroadcastAndIsDroppedWithoutReceivers) {
  AlertSender sender(kAlertCapacity);
  EXPECT_EQ(sender.send(PluginAlert::error("x", "nobody listens")), 0u);
  // Subscribing after the first send means the first item read must be the theme alert.
  AlertReceiver receiver = sender.subscribe();
  EXPECT_EQ(sender.send(PluginAlert{"theme", alert::Refresh{}}), 1u);
  auto item = receiver.try_recv();
  ASSERT_TRUE(item);
  const auto* got = std::get_if<PluginAlert>(&*item);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->source, "theme");
  EXPECT_TRUE(std::holds_alternative<alert::Refresh>(got->kind));
}

}  // namespace
}  // namespace tarvell::domain
