/*
 * Checks `DesktopNotifier` against the mock notification server on the private session bus that
 * `NotificationBus` provides. A notice goes out under the application name, with the title as
 * summary and the body as body. The body is escaped only when the server's capabilities include
 * body-markup, and the summary is never escaped. A server refusal comes back as an error that
 * contains the server's text.
 */
#include "notices/desktop_notifier.h"

#include <gtest/gtest.h>

#include "notification_bus.h"

namespace ormavel::ui {
namespace {

using testing::NotificationBus;

class DesktopNotifierTest : public ::testing::Test {
 protected:
  // The bus is shared by the whole process, so each test clears the recorded calls and restores
  // the default capabilities and Notify that an earlier test may have replaced.
  void SetUp() override { bus().reset(); }
  static NotificationBus& bus() { return NotificationBus::instance(); }
};

TEST_F(DesktopNotifierTest, SendsTitleAndBodyUnderTheApplicationName) {
  DesktopNotifier notifier;
  ASSERT_TRUE(notifier.notify("Documents", "Záloha byla dokončena."));
  ASSERT_TRUE(notifier.notify("Ormavel", "Backup cancelled."));
  auto sent = bus().notices();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].app_name, "Ormavel");
  EXPECT_EQ(sent[0].summary, "Documents");
  EXPECT_EQ(sent[0].body, "Záloha byla dokončena.");
  EXPECT_EQ(sent[1].summary, "Ormavel");
  EXPECT_EQ(sent[1].body, "Backup cancelled.");
}

TEST_F(DesktopNotifierTest, EscapesTheBodyOnlyForAServerThatReadsMarkup) {
  DesktopNotifier notifier;
  ASSERT_TRUE(notifier.notify("<b>A</b> & B", "<b>A</b> & B failed"));
  // Dropping body-markup changes the output of the same notifier object, so capabilities are asked
  // for on each notify.
  bus().replace_method("GetCapabilities", "", "as", "ret = ['body']");
  ASSERT_TRUE(notifier.notify("<b>A</b> & B", "<b>A</b> & B failed"));
  auto sent = bus().notices();
  ASSERT_EQ(sent.size(), 2u);
  // The summary is plain text in the notification protocol, never markup.
  EXPECT_EQ(sent[0].summary, "<b>A</b> & B");
  EXPECT_EQ(sent[0].body, "&lt;b&gt;A&lt;/b&gt; &amp; B failed");
  EXPECT_EQ(sent[1].summary, "<b>A</b> & B");
  EXPECT_EQ(sent[1].body, "<b>A</b> & B failed");
}

TEST_F(DesktopNotifierTest, ReportsARefusalWithTheServersText) {
  // Notify now raises a D-Bus error; the test only requires the server's message to appear
  // somewhere in the returned error.
  bus().replace_method("Notify", "susssasa{sv}i", "u",
                       "raise dbus.exceptions.DBusException('no notices now', name='org.freedesktop.DBus.Error.Failed')");
  DesktopNotifier notifier;
  auto refused = notifier.notify("Documents", "Backup completed.");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no notices now"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace ormavel::ui
