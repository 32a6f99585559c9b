/*
 * Checks how business payloads and skill actions are read from parsed JSON and how JSON text is
 * written back. Accepted payloads go through parse, read and write, and the result is compared
 * byte for byte, so key order, spacing and escaping all count. Refused input must still parse as
 * JSON; the reader then has to fail with exactly the expected message. Cases sit in tables, and a
 * trace label names the row that failed.
 */
#include "cli_config/cli_config_payloads.hpp"

#include <gtest/gtest.h>

namespace tirn::cli_config {
namespace {

// The refusal table edits this text by searching for fragments of it. A fragment that no longer
// occurs here leaves the text unedited, so change both together. For example, `"T"` with both
// quotes matches only the brand_short value, not the start of "Test Co".
const char* kFull = R"({"company_name_zh":"测试","company_name_en":"Test Co","brand_short":"T",
  "business_description":"valves","advantages":["a"],
  "product_lines":[{"product_line_id":"p1","name":"Ball","models":["M1"],"hs_code":"8481"}],
  "target_regions":["欧洲"],"target_customer_types":["importer"]})";

// The error of the first step that fails is passed on unchanged, so a failed case shows whether
// parsing, reading or writing refused it.
Result<std::string> roundtrip(const std::string& text) {
  auto node = json::parse(text);
  if (!node) return node.error();
  auto b = read_business_payload(*node);
  if (!b) return b.error();
  return business_payload_text(*b);
}

// Changes only the first match and returns the text as it came when there is none. Replacing "{"
// therefore hits the outer brace, and the inserted key lands at the top level, ahead of the
// others.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Key order and spacing of the input must not reach the output. In the positional form values are
// assigned by place, also inside product lines: `["i","n",["m"],"h"]` becomes id "i", name "n",
// models ["m"] and hs_code "h".
TEST(BusinessPayload, AcceptedFormsAreWrittenCompactInFieldOrder) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"all empty",
       R"({"company_name_zh":"","company_name_en":"","brand_short":"","business_description":"","advantages":[],"product_lines":[],"target_regions":[],"target_customer_types":[]})",
       R"({"company_name_zh":"","company_name_en":"","brand_short":"","business_description":"","advantages":[],"product_lines":[],"target_regions":[],"target_customer_types":[]})"},
      {"keys in another order with spaces and line breaks",
       "{ \"target_customer_types\" : [ ] ,\n \"target_regions\":[],\"product_lines\":[ "
       "{\"hs_code\":\"h\",\"models\":[],"
       "\"name\":\"n\",\"product_line_id\":\"i\"} "
       "],\"advantages\":[],\"business_description\":\"d\",\"brand_short\":\"b\","
       "\"company_name_en\":\"e\",\"company_name_zh\":\"z\" }",
       R"({"company_name_zh":"z","company_name_en":"e","brand_short":"b","business_description":"d","advantages":[],"product_lines":[{"product_line_id":"i","name":"n","models":[],"hs_code":"h"}],"target_regions":[],"target_customer_types":[]})"},
      {"quotes, line breaks and Chinese",
       R"({"company_name_zh":"中文 \"引号\"","company_name_en":"a\nb\\c\u0001","brand_short":"","business_description":"","advantages":[],"product_lines":[],"target_regions":[],"target_customer_types":[]})",
       R"({"company_name_zh":"中文 \"引号\"","company_name_en":"a\nb\\c\u0001","brand_short":"","business_description":"","advantages":[],"product_lines":[],"target_regions":[],"target_customer_types":[]})"},
      {"positional form", R"(["z","e","b","d",["x"],[["i","n",["m"],"h"]],["r"],["t"]])",
       R"({"company_name_zh":"z","company_name_en":"e","brand_short":"b","business_description":"d","advantages":["x"],"product_lines":[{"product_line_id":"i","name":"n","models":["m"],"hs_code":"h"}],"target_regions":["r"],"target_customer_types":["t"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = roundtrip(c.in);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, c.out);
  }
}

TEST(BusinessPayload, RefusedShapesNameTheFault) {
  const std::string full = kFull;
  // The names stand in the order in which the payload is written, and that order is part of the
  // compared message.
  const std::string keys8 =
      "one of `company_name_zh`, `company_name_en`, `brand_short`, `business_description`, `advantages`, "
      "`product_lines`, `target_regions`, `target_customer_types`";
  // The camelCase row both lacks `company_name_en` and has an unknown key, and the unknown key
  // must be the one reported. In the duplicate row the added `brand_short` comes first, so the
  // original one is the repeat. The short product line sits in a full list of eight, so its length
  // error comes from the inner reader.
  struct Case {
    const char* what;
    std::string in;
    std::string error;
  } cases[] = {
      {"missing brand_short", replace(full, R"("brand_short":"T",)", ""), "missing field `brand_short`"},
      {"extra key", replace(full, "{", R"({"legacy":true,)"), "unknown field `legacy`, expected " + keys8},
      {"camelCase key", replace(full, "company_name_en", "companyNameEn"),
       "unknown field `companyNameEn`, expected " + keys8},
      {"extra key in a product line", replace(full, R"("hs_code":"8481")", R"("hs_code":"8481","x":1)"),
       "unknown field `x`, expected one of `product_line_id`, `name`, `models`, `hs_code`"},
      {"models as a string", replace(full, R"(["M1"])", R"("M1")"), "invalid type: string \"M1\", expected a sequence"},
      {"null text", replace(full, R"("T")", "null"), "invalid type: null, expected a string"},
      {"number text", replace(full, R"("T")", "5"), "invalid type: integer `5`, expected a string"},
      {"duplicate key", replace(full, "{", R"({"brand_short":"x",)"), "duplicate field `brand_short`"},
      {"not an object", "\"text\"", "invalid type: string \"text\", expected struct BusinessInfoPayload"},
      {"product line not an object",
       replace(full, R"({"product_line_id":"p1","name":"Ball","models":["M1"],"hs_code":"8481"})", "7"),
       "invalid type: integer `7`, expected struct ProductLinePayload"},
      {"short positional form", R"(["z","e"])",
       "invalid length 2, expected struct BusinessInfoPayload with 8 elements"},
      {"short positional product line", R"(["z","e","b","d",[],[["i"]],[],[]])",
       "invalid length 1, expected struct ProductLinePayload with 4 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsing has to succeed so that the refusal comes from the reader. For the duplicate row this
    // also means the parsed node must still hold both members.
    auto node = json::parse(c.in);
    ASSERT_TRUE(node.ok()) << node.message();
    auto b = read_business_payload(*node);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.message(), c.error);
  }
}

TEST(BusinessPayload, TextThatIsNotUtf8CannotBeWritten) {
  // The payload is filled in directly, without the reader. The byte 0xff cannot occur in valid
  // UTF-8, so the writer has to return an error.
  BusinessInfoPayload b;
  b.brand_short = "\xff";
  auto r = business_payload_text(b);
  EXPECT_FALSE(r.ok());
}

// Case and surrounding blanks count: " disable" and "enable " are unknown words, not trimmed ones.
// Values that are not strings get a type error instead of the unknown variant message.
TEST(SkillActionReader, OnlyTheTwoExactWords) {
  struct Case {
    const char* json;
    std::optional<SkillAction> action;
    std::string error;
  } cases[] = {
      {R"("enable")", SkillAction::Enable, ""},
      {R"("disable")", SkillAction::Disable, ""},
      {R"("Enable")", std::nullopt, "unknown variant `Enable`, expected `enable` or `disable`"},
      {R"(" disable")", std::nullopt, "unknown variant ` disable`, expected `enable` or `disable`"},
      {R"("enable ")", std::nullopt, "unknown variant `enable `, expected `enable` or `disable`"},
      {"1", std::nullopt, "invalid type: integer `1`, expected enum SkillAction"},
      {"null", std::nullopt, "invalid type: null, expected enum SkillAction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced without a check, so each row must hold valid JSON.
    auto r = read_skill_action(*json::parse(c.json));
    if (c.action) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.action);
      // Writing the action must give back the word it was read from.
      EXPECT_EQ(skill_action_word(*r), *c.action == SkillAction::Enable ? "enable" : "disable");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.message(), c.error);
    }
  }
}

// The arguments are subject then body, while the text has body first. Both are strings, so a
// mix-up would compile; the second row has different values and would catch it. Quotes, line
// breaks and tabs are escaped, Chinese stays as it is.
TEST(TemplateData, BodyBeforeSubjectCompact) {
  struct Case {
    std::string subject, body, text;
  } cases[] = {
      {"", "", R"({"body":"","subject":""})"},
      {"Hi \"there\"", "line\nnext 中文\t", R"({"body":"line\nnext 中文\t","subject":"Hi \"there\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(template_data_text(c.subject, c.body), c.text);
}

}  // namespace
}  // namespace tirn::cli_config
