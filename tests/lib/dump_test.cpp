#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lib/core/command.hpp"
#include "lib/core/json_reader.hpp"

namespace tirn {
namespace {

using json::Json;

std::string library(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Replies keep the JSON library's compact text byte for byte, whatever the strings hold.
TEST(Dump, SameTextAsTheLibrary) {
  const std::string cases[] = {
      "",
      "plain ascii text",
      "中文回复：已发起标准档背调（50 credits）",
      "emoji 🚀 and é",
      "quote \" backslash \\ slash /",
      std::string("nul \0 inside", 12),
      "tab\tnew\nline\rbell\x07 del\x7f",
      "\xC0\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 above U+10FFFF",
      "truncated \xE4\xB8",
      "\xE4\xB8\xAD\xE6",
      "lone continuation \x80",
      "\xF0\x9F\x98",
  };
  for (const auto& s : cases) {
    Json j = Json::object();
    j[s.empty() ? "empty" : s] = s;
    j["list"] = Json::array({s, 1, -2.5, true, nullptr, Json::object(), Json::array()});
    EXPECT_EQ(dump(j), library(j)) << library(Json(s));
    EXPECT_EQ(dump(Json(s)), library(Json(s)));
  }
  Json nested = Json::parse(R"({"a":{"b":[1,2,{"c":"d"}],"e":1e300,"f":-0.0,"g":12345678901234567890},"h":[]})");
  EXPECT_EQ(dump(nested), library(nested));
}

TEST(Dump, RandomBytesMatchTheLibrary) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 24);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    for (int n = len(rng); n > 0; --n) s.push_back(static_cast<char>(byte(rng)));
    Json j = Json::array({s, Json::object({{s, s}})});
    ASSERT_EQ(dump(j), library(j)) << i;
  }
}

TEST(JsonReader, LongStringsKeepPositionsAfterThem) {
  std::string text = "{\"a\":\"" + std::string(5000, 'x') + "\",\n \"b\": tru}";
  auto r = json::parse(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.message().find("line 2"), std::string::npos) << r.message();
  auto ok = json::parse("{\"a\":\"" + std::string(5000, 'y') + "\\n中\"}");
  ASSERT_TRUE(ok);
}

}  // namespace
}  // namespace tirn
