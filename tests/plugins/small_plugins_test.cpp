/*
 * Tests the small desktop plugins at two levels: their helper functions directly, through tables
 * of inputs and expected results, and their operations through test::invoke with a FakeApp. The
 * resource test joins the two, since it adds a handle to the shared registry and then closes it
 * through the plugin. The exit operation ends its process, so it runs in a death test.
 */
#include "platform/plugins/process_control.hpp"

#include <gtest/gtest.h>

#include "platform/plugins/external_url.hpp"
#include "platform/plugins/framework_plugins.hpp"
#include "platform/plugins/resources.hpp"
#include "plugin_harness.hpp"

namespace tirn::platform::plugins {
namespace {

TEST(ExternalUrl, OnlyMailTelephoneAndWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // A web address needs its scheme in lower case with both slashes. Blanks and line breaks are
  // refused even after an accepted scheme, so one address cannot turn into several arguments.
  const Case cases[] = {
      {"https://example.com/report?id=1", true},
      {"http://192.0.2.1:8080/", true},
      {"mailto:sales@example.com", true},
      {"tel:+8613800000000", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"smb://host/share", false},
      {"HTTPS://EXAMPLE.COM", false},  // the scope is written in lower case
      {"https:/example.com", false},
      {"/usr/bin/xterm", false},
      {"", false},
      {"https://example.com/a b", false},
      {"https://example.com/\n--new-window", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(external_url_allowed(c.url)), c.allowed) << c.url;
}

TEST(ProcessControl, CommandLineAndExecutablePath) {
  using V = std::vector<std::string>;
  // The explicit length keeps the embedded NULs, at which a plain C string would stop: 17
  // characters, a NUL, 12 characters and a NUL make 31. The final NUL ends the last argument and
  // adds no empty one.
  EXPECT_EQ(process_control::split_command_line(std::string("/opt/tirn-desktop\0--automation\0", 31)),
            (V{"/opt/tirn-desktop", "--automation"}));
  // An empty argument in the middle is kept, and the last one needs no closing NUL.
  EXPECT_EQ(process_control::split_command_line(std::string("a\0\0b", 4)), (V{"a", "", "b"}));
  EXPECT_EQ(process_control::split_command_line(""), V{});
  EXPECT_EQ(process_control::without_deleted_suffix("/opt/tirn/tirn-desktop (deleted)"), "/opt/tirn/tirn-desktop");
  EXPECT_EQ(process_control::without_deleted_suffix("/opt/tirn/tirn-desktop"), "/opt/tirn/tirn-desktop");
  auto self = process_control::current_executable();
  ASSERT_TRUE(self);
  // Ties the test to the name of its own binary; renaming that target breaks this line.
  EXPECT_EQ(self->filename(), "plugins_test");
}

TEST(LogLine, OneLinePerCallWhateverTheMessageHolds) {
  struct Case {
    int level;
    const char* message;
    const char* location;
    const char* line;
  };
  // Control characters come out as visible escapes, so a newline becomes a backslash and an n. A
  // level without a name of its own, such as 9, is written as LOG.
  const Case cases[] = {
      {3, "mounted", "", "[page] INFO: mounted"},
      {5, "登录失败", "App.vue:12", "[page] ERROR App.vue:12: 登录失败"},
      {4, "two\nlines\r\n", "", "[page] WARN: two\\nlines\\r\\n"},
      {1, "tab\tand\x1b[31mcolour", "", "[page] TRACE: tab\\tand\\x1b[31mcolour"},
      {9, "odd level", "", "[page] LOG: odd level"},
  };
  for (const auto& c : cases) EXPECT_EQ(process_control::log_line(c.level, c.message, c.location), c.line);
}

TEST(Resources, HandlesAreReleasedOnceByTheirId) {
  struct Thing : Resource {};
  auto app = std::make_shared<test::FakeApp>();
  auto rid = resources().add(std::make_shared<Thing>());
  EXPECT_NE(resources().get<Thing>(rid), nullptr);
  auto plugin = resources_plugin();
  EXPECT_TRUE(test::invoke(*plugin, app, "close", "{\"rid\":" + std::to_string(rid) + "}").ok);
  EXPECT_EQ(resources().get<Thing>(rid), nullptr);
  // The first close removed the id from the registry, so a second one is an error and not a silent
  // success.
  auto again = test::invoke(*plugin, app, "close", "{\"rid\":" + std::to_string(rid) + "}");
  EXPECT_FALSE(again.ok);
  EXPECT_NE(again.json.find("is invalid"), std::string::npos);
}

TEST(LogAndProcessPlugins, AnswerTheirOperations) {
  auto app = std::make_shared<test::FakeApp>();
  auto l = log();
  EXPECT_TRUE(test::invoke(*l, app, "log", R"({"level":3,"message":"hello"})").ok);
  EXPECT_FALSE(test::invoke(*l, app, "log", R"({"level":3})").ok);
  auto p = process();
  // The refusal has to come before the process exits, or the test program would end here.
  auto bad = test::invoke(*p, app, "exit", R"({"code":-1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("invalid args `code`"), std::string::npos) << bad.json;
  EXPECT_FALSE(test::invoke(*p, app, "kill").known);
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test program.
  EXPECT_EXIT(test::invoke(*p, app, "exit", R"({"code":3})"), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace tirn::platform::plugins
