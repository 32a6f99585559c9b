/*
 * Tests the message channel between the web page and the native side. A page's key comes into
 * force through issue_key() followed by page_committed(), and that commit also drops the listeners
 * of the page before. accept() then turns JSON text carrying this key into a command or a plugin
 * call, while Bridge::read() does the reading against a key passed in and reports which call to
 * answer when it refuses. The script builders serve the other direction and wrap replies and
 * events into a call of the page's receiver.
 */
#include "platform/bridge.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/core/command.hpp"

namespace tirn::platform {
namespace {

// rest is pasted in as raw JSON members, unchecked, so that a case can hold broken or repeated
// ones. With key K and rest "id":1 the result is {"k":"K","id":1}.
std::string message(const std::string& key, const std::string& rest) { return "{\"k\":\"" + key + "\"," + rest + "}"; }

// A page served and committed: its key is the one that counts.
std::string committed(Bridge& b) {
  // The order matters: a key just issued is pending, and the commit is what puts it in force.
  auto key = b.issue_key();
  EXPECT_TRUE(key);
  b.page_committed();
  return *key;
}

// A "c" member makes a command, "p" together with "o" a plugin call; the command or plugin ends up
// in name, the plugin's operation in operation. Arguments that are left out read as a null node,
// not as an empty object and not as an error.
TEST(Bridge, AcceptsCommandsAndPluginCallsOfThePageShown) {
  Bridge b;
  auto key = committed(b);
  auto cmd = b.accept(message(key, R"("id":7,"c":"load_config","a":{"x":1})"));
  ASSERT_TRUE(cmd) << cmd.message();
  EXPECT_EQ(cmd->kind, Inbound::Kind::Command);
  EXPECT_EQ(cmd->id, 7u);
  EXPECT_EQ(cmd->name, "load_config");
  EXPECT_EQ(cmd->args.kind, json::Node::Kind::Object);

  auto plugin = b.accept(message(key, R"("id":8,"p":"window","o":"show","a":{"label":"main"})"));
  ASSERT_TRUE(plugin) << plugin.message();
  EXPECT_EQ(plugin->kind, Inbound::Kind::Plugin);
  EXPECT_EQ(plugin->name, "window");
  EXPECT_EQ(plugin->operation, "show");

  auto no_args = b.accept(message(key, R"("id":9,"c":"load_config")"));
  ASSERT_TRUE(no_args);
  EXPECT_EQ(no_args->args.kind, json::Node::Kind::Null);
}

// Of two "a" members the last one counts as a whole: x from the first is gone, not merged in.
// Comparing the dump also shows that nested lists, text beyond ASCII and an explicit null come
// through unchanged.
TEST(Bridge, HandsOnTheArgumentsWholeAndTheLastOfRepeatedOnes) {
  Bridge b;
  auto key = committed(b);
  auto in = b.accept(message(key, R"("id":1,"c":"save","a":{"x":1},"a":{"body":{"rows":[1,"两"]},"n":null})"));
  ASSERT_TRUE(in) << in.message();
  ASSERT_EQ(in->args.kind, json::Node::Kind::Object);
  EXPECT_EQ(dump(json::to_json(in->args)), R"({"body":{"rows":[1,"两"]},"n":null})");
}

TEST(Bridge, RefusesMessagesWithoutThePagesKey) {
  Bridge b;
  // Before any page committed, nothing is accepted, not even an empty key.
  EXPECT_FALSE(b.accept(R"({"k":"","id":1,"c":"load_config"})"));
  auto old_key = committed(b);
  auto new_key = committed(b);  // a reload
  // If both pages had the same key, the first case below could not tell them apart.
  ASSERT_NE(old_key, new_key);
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"key of the page before the reload", message(old_key, R"("id":1,"c":"load_config")")},
      {"no key", R"({"id":1,"c":"load_config"})"},
      {"key of another type", R"({"k":5,"id":1,"c":"load_config"})"},
      {"not JSON", "load_config"},
      {"not an object", "[1,2]"},
      {"no id", message(new_key, R"("c":"load_config")")},
      {"negative id", message(new_key, R"("id":-1,"c":"load_config")")},
      {"neither command nor plugin", message(new_key, R"("id":1)")},
      {"plugin without operation", message(new_key, R"("id":1,"p":"window")")},
      {"name of another type", message(new_key, R"("id":1,"c":5)")},
  };
  for (const auto& c : cases) EXPECT_FALSE(b.accept(c.text)) << c.what;
  // The same kind of message with the current key is still accepted, so the refusals come from the
  // cases themselves and have not shut the bridge for the page shown.
  EXPECT_TRUE(b.accept(message(new_key, R"("id":1,"c":"load_config")")));
}

// Every call of the page shown is answered, also one the reader refuses:
// the refusal names the call whenever its id can be read.
TEST(Bridge, RefusalsNameTheCallToAnswerWhenItsIdCanBeRead) {
  // A key written by hand is enough here, since read() takes it as an argument and needs no
  // committed page.
  const std::string key = "K+/=";
  // The 200 opening brackets are all closed again, so the depth is the sole fault in this text.
  std::string deep = R"({"k":"K+/=","id":4,"c":"x","a":)" + std::string(200, '[') + std::string(200, ']') + "}";
  std::string large = message(key, R"("id":6,"c":"post_data_service","a":{"payload":")");
  // The padding leaves room for the closing quote and two braces. With n bytes so far, n + (limit
  // - n - 2) + 3 comes to limit + 1, one byte too many.
  large += std::string(kMaxPageMessageBytes - large.size() - 2, 'x') + "\"}}";
  ASSERT_EQ(large.size(), kMaxPageMessageBytes + 1);
  // Small in bytes, but each number would become a value of its own.
  std::string many = R"({"k":"K+/=","id":9,"c":"post_data_service","a":{"payload":[)";
  // A million entries of two bytes each make about 2 MB, far below the size limit, so the count of
  // values is what gets refused. The string appended after them is full of commas and brackets
  // that must not be counted.
  for (std::size_t i = 0; i < kMaxPageMessageValues; ++i) many += "1,";
  many += R"("a,b,[{"]}})";
  // id is nullopt where the refusal must not name a call: the key is not the page's, the text ends
  // inside the "id" name, the id is missing, or it is 09, which JSON does not allow as a number.
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::uint64_t> id;
    const char* starts;
  } cases[] = {
      {"lone high surrogate", message(key, R"("id":1,"c":"spawn_tirn_mail_template_set","a":{"body":"\ud83d"})"), 1,
       "页面消息无法读取，未处理: "},
      {"lone low surrogate", message(key, R"("id":2,"c":"x","a":{"body":"\ude00!"})"), 2, "页面消息无法读取，未处理: "},
      {"number out of range", message(key, R"("id":3,"c":"post_data_service","a":{"payload":{"w":1e999}})"), 3,
       "页面消息无法读取，未处理: number out of range"},
      {"nesting past the limit", deep, 4, "页面消息无法读取，未处理: recursion limit exceeded"},
      {"neither command nor plugin", message(key, R"("id":5)"), 5, "malformed page message"},
      {"too large to read", large, 6, "页面消息过大（50331649 字节，上限 48 MiB）"},
      {"too many values", many, 9, "页面消息的值过多（超过 1000000 个）"},
      {"refused, from another page", message("old", R"("id":7,"c":"x","a":{"w":1e999})"), std::nullopt, "页面消息"},
      {"cut before the id ends", message(key, R"("id":8)").substr(0, 15), std::nullopt, "页面消息"},
      {"id that is no JSON number", message(key, R"("id":09,"c":"x")"), std::nullopt, "页面消息"},
      {"no id", message(key, R"("c":"x","a":{"w":1e999})"), std::nullopt, "页面消息"},
  };
  for (const auto& c : cases) {
    auto r = Bridge::read(c.text, key);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().id, c.id) << c.what;
    // rfind from position 0 can match nowhere but at the very start, so this compares a prefix and
    // leaves the rest of the reader's error text open.
    EXPECT_EQ(r.message().rfind(c.starts, 0), 0u) << c.what << ": " << r.message();
  }
  // Separators inside strings are no values: just at the limits a message is read.
  // Six values before the list: the object, its members and the arguments.
  many.erase(many.find("1,"), 2 * 7);
  // Seven numbers are gone: 999,993 are left, the string makes 999,994 items, and the six values
  // before the list bring the message to exactly 1,000,000.
  auto counted = Bridge::read(many, key);
  ASSERT_TRUE(counted) << counted.message();
  EXPECT_EQ(counted->args.find("payload")->items.size(), kMaxPageMessageValues - 6);
  // Removes the last x of the padding, just before the closing quote and braces, which brings the
  // text down to exactly the limit.
  large.erase(large.size() - 4, 1);
  auto fits = Bridge::read(large, key);
  ASSERT_TRUE(fits) << fits.message();
  EXPECT_EQ(fits->id, 6u);
}

// A document that was requested but is not shown yet must not cut off the page on screen. Until
// the commit, page_key() gives the old key and a message with the pending one is refused.
TEST(Bridge, KeyIssuedForADocumentCountsOnlyOnceItCommits) {
  Bridge b;
  auto shown = committed(b);
  auto pending = b.issue_key();
  ASSERT_TRUE(pending);
  EXPECT_EQ(b.page_key(), shown);
  EXPECT_FALSE(b.accept(message(*pending, R"("id":1,"c":"load_config")")));
  b.page_committed();
  EXPECT_EQ(b.page_key(), *pending);
}

// Listeners are kept by event name and id, so an event has listeners until its last id is dropped.
// Names are compared whole: listening to revision-signal does not cover revision-signal-state.
TEST(Bridge, ListenersBelongToOnePage) {
  Bridge b;
  committed(b);
  b.listen("revision-signal", 1);
  b.listen("revision-signal", 2);
  EXPECT_TRUE(b.has_listeners("revision-signal"));
  EXPECT_FALSE(b.has_listeners("revision-signal-state"));
  b.unlisten("revision-signal", 1);
  EXPECT_TRUE(b.has_listeners("revision-signal"));
  b.unlisten("revision-signal", 2);
  EXPECT_FALSE(b.has_listeners("revision-signal"));
  b.unlisten("never-listened", 3);  // harmless

  b.listen("revision-signal", 4);
  committed(b);  // reload: the new page has not listened yet
  EXPECT_FALSE(b.has_listeners("revision-signal"));
}

// The value is finished JSON text and goes into the script as it is, so the caller has to quote an
// error text beforehand and pass null for an event without a payload. The event name, in contrast,
// is quoted by event_script().
TEST(Bridge, ScriptsCallTheReceiverWithOneJsonLiteral) {
  EXPECT_EQ(Bridge::reply_script("K", 3, true, R"({"a":[1,"x"]})"),
            R"(window.__tirn_ipc({"k":"K","id":3,"ok":true,"v":{"a":[1,"x"]}}))");
  EXPECT_EQ(Bridge::reply_script("K", 4, false, R"("Command x not found")"),
            R"(window.__tirn_ipc({"k":"K","id":4,"ok":false,"v":"Command x not found"}))");
  // Event names are quoted as JSON, whatever they hold.
  EXPECT_EQ(Bridge::event_script("K", "a\"b", "null"), R"(window.__tirn_ipc({"k":"K","e":"a\"b","v":null}))");
  // Base64 characters need no escaping in a quoted attribute, so the key appears unchanged.
  EXPECT_EQ(Bridge::key_meta("K+/="), R"(<meta name="tirn-ipc-key" content="K+/=">)");
}

}  // namespace
}  // namespace tirn::platform
