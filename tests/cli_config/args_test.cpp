/*
 * Pins the exact argument lists that the builder functions make for the command-line tool. The
 * tests are tables of a label, the list a builder returned and the list expected, and one shared
 * helper compares them. No tool is run, so the order, spelling and presence of arguments are all
 * that is judged. The awkward values shared by the tables show that builders neither trim, quote
 * nor split a value.
 */
#include "cli_config/cli_config_args.hpp"

#include <gtest/gtest.h>

namespace tirn::cli_config {
namespace {

// The builder's result is computed while the table is built, so a builder that throws ends the
// whole test before the first comparison.
struct Case {
  const char* what;
  Argv got;
  Argv want;
};

// A failed expectation does not stop the loop, so one run reports every mismatch, and the trace
// adds the label of the row at fault.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

// Awkward values must reach the tool as one argument each, unchanged.
const std::string kSpaces = "  two  blanks ";
const std::string kQuotes = R"(say "hi" 'there' `x`)";
// An ordinary literal, so it holds real line breaks; in a raw string the escapes would stay as
// written.
const std::string kNewline = "line one\nline two\r\n";
// Looks like a flag, yet it has to stay a plain value, with no separator such as -- put before it.
const std::string kDash = "--force";
const std::string kChinese = "品牌 名";

// An optional text without a value leaves out its flag, while an empty one keeps the flag and adds
// an empty argument. Revisions are written in decimal, from 0 up to 4294967295, the largest
// unsigned 32-bit number. Order counts: set puts the revision before the text, restore puts it
// after the snapshot. Generate keeps the given fields in order with their duplicates, even beside
// --all.
TEST(ConfigArgs, MailProfileAdaptation) {
  check({
      {"show", mail_profile_adaptation_show_args(), {"mail", "profile-adaptation", "show", "--json"}},
      {"discard has no text",
       mail_profile_adaptation_field_args("discard", "brand_short", std::nullopt, 0),
       {"mail", "profile-adaptation", "discard", "--field", "brand_short", "--expected-revision", "0", "--json"}},
      {"confirm at the largest revision",
       mail_profile_adaptation_field_args("confirm", "advantages:0", std::nullopt, 4294967295u),
       {"mail", "profile-adaptation", "confirm", "--field", "advantages:0", "--expected-revision", "4294967295",
        "--json"}},
      {"set with an empty text keeps the flag",
       mail_profile_adaptation_field_args("set", "", std::string(), 7),
       {"mail", "profile-adaptation", "set", "--field", "", "--expected-revision", "7", "--text", "", "--json"}},
      {"set with awkward text",
       mail_profile_adaptation_field_args("set", kDash, kNewline, 12),
       {"mail", "profile-adaptation", "set", "--field", kDash, "--expected-revision", "12", "--text", kNewline,
        "--json"}},
      {"restore forwards the snapshot unparsed",
       mail_profile_adaptation_restore_args("product_line:9", R"({"source_sha256":"ab","candidate":null})", 3),
       {"mail", "profile-adaptation", "restore", "--field", "product_line:9", "--snapshot-json",
        R"({"source_sha256":"ab","candidate":null})", "--expected-revision", "3", "--json"}},
      {"restore with an empty snapshot",
       mail_profile_adaptation_restore_args("", "", 0),
       {"mail", "profile-adaptation", "restore", "--field", "", "--snapshot-json", "", "--expected-revision", "0",
        "--json"}},
      {"generate nothing",
       mail_profile_adaptation_generate_args(false, {}),
       {"mail", "profile-adaptation", "generate", "--json"}},
      {"generate all",
       mail_profile_adaptation_generate_args(true, {}),
       {"mail", "profile-adaptation", "generate", "--all", "--json"}},
      {"generate all and fields, duplicates and empties kept",
       mail_profile_adaptation_generate_args(true, {"a", "", "a", kDash}),
       {"mail", "profile-adaptation", "generate", "--all", "--field", "a", "--field", "", "--field", "a", "--field",
        kDash, "--json"}},
  });
}

// Template names are positional, so even --force goes straight after the verb. The product flag is
// left out without a value and kept with an empty one. A false override adds nothing, as there is
// no opposite flag.
TEST(ConfigArgs, MailSettingsAndTemplates) {
  check({
      {"settings", mail_settings_args(), {"mail", "settings", "show", "--json"}},
      {"settings set, spaces kept",
       mail_settings_set_args(kSpaces),
       {"mail", "settings", "set", "--sender-address", kSpaces, "--json"}},
      {"settings set empty", mail_settings_set_args(""), {"mail", "settings", "set", "--sender-address", "", "--json"}},
      {"list", mail_template_list_args(), {"mail", "template", "list", "--json"}},
      {"variables", mail_template_variables_args(), {"mail", "template", "variables", "--json"}},
      {"show", mail_template_show_args(kQuotes), {"mail", "template", "show", kQuotes, "--json"}},
      {"reset", mail_template_reset_args(kDash), {"mail", "template", "reset", kDash, "--json"}},
      {"delete", mail_template_delete_args(kChinese), {"mail", "template", "delete", kChinese, "--json"}},
      {"preview without product",
       mail_template_preview_args("t", std::nullopt),
       {"mail", "template", "preview", "t", "--json"}},
      {"preview with an empty product",
       mail_template_preview_args("t", std::string()),
       {"mail", "template", "preview", "t", "--product", "", "--json"}},
      {"preview with a product",
       mail_template_preview_args("t", kDash),
       {"mail", "template", "preview", "t", "--product", kDash, "--json"}},
      {"set without override",
       mail_template_set_args("t", "{}", false),
       {"mail", "template", "set", "t", "--data", "{}", "--json"}},
      {"set with override",
       mail_template_set_args("t", "{}", true),
       {"mail", "template", "set", "t", "--data", "{}", "--override", "--json"}},
  });
}

// The enabled value has three states: none adds no flag, false adds --disabled and true adds
// --enabled, so a schedule can be set without naming the on/off state. Key rotation, cron set,
// skills enable and disable, profile use and llm sync take no --json, while the list and status
// commands end with it.
TEST(ConfigArgs, AccountCronSkillsProfileLlm) {
  check({
      {"key rotate", account_key_rotate_args(), {"account", "key", "rotate"}},
      {"cron set, job only",
       cron_set_args("daily", std::nullopt, std::nullopt, std::nullopt),
       {"cron", "set", "daily"}},
      {"cron set, disabled",
       cron_set_args("daily", std::nullopt, std::nullopt, false),
       {"cron", "set", "daily", "--disabled"}},
      {"cron set, enabled",
       cron_set_args("daily", std::nullopt, std::nullopt, true),
       {"cron", "set", "daily", "--enabled"}},
      {"cron set, empty schedule",
       cron_set_args("daily", std::string(), std::nullopt, std::nullopt),
       {"cron", "set", "daily", "--schedule", ""}},
      {"cron set, everything",
       cron_set_args(kSpaces, "every 5m", "telegram,local", true),
       {"cron", "set", kSpaces, "--schedule", "every 5m", "--deliver", "telegram,local", "--enabled"}},
      {"cron set, deliver only",
       cron_set_args("j", std::nullopt, kDash, std::nullopt),
       {"cron", "set", "j", "--deliver", kDash}},
      {"skills enable", skills_args(SkillAction::Enable, "mining"), {"skills", "enable", "mining"}},
      {"skills disable, dash id", skills_args(SkillAction::Disable, "-rf"), {"skills", "disable", "-rf"}},
      {"skills list", skills_list_args(), {"skills", "list", "--json"}},
      {"profile use", profile_use_args("acme", false), {"profile", "use", "acme"}},
      {"profile use, forced, dash name", profile_use_args("--help", true), {"profile", "use", "--help", "--force"}},
      {"cron list", cron_list_args(), {"cron", "list", "--json"}},
      {"llm sync", llm_sync_args(), {"llm", "sync"}},
      {"llm status", llm_status_args(), {"llm", "status", "--json"}},
      {"set llm, no entry address",
       llm_args("deepseek", "payg", "deepseek-chat", "sk 1", std::nullopt),
       {"config", "set", "llm", "--provider", "deepseek", "--plan", "payg", "--model", "deepseek-chat", "--key", "sk 1",
        "--json"}},
      {"set llm, empty entry address",
       llm_args("", "", "", "", std::string()),
       {"config", "set", "llm", "--provider", "", "--plan", "", "--model", "", "--key", "", "--tirn-entry-url", "",
        "--json"}},
      {"options, neither", llm_options_args(std::nullopt, std::nullopt), {"config", "llm-options", "--json"}},
      {"options, plan only",
       llm_options_args(std::nullopt, "payg"),
       {"config", "llm-options", "--plan", "payg", "--json"}},
      {"options, provider only",
       llm_options_args("kimi", std::nullopt),
       {"config", "llm-options", "--provider", "kimi", "--json"}},
      {"options, both",
       llm_options_args("kimi", "token"),
       {"config", "llm-options", "--provider", "kimi", "--plan", "token", "--json"}},
  });
  // Three words, four flags with a value each, and --json: 3 + 4 * 2 + 1 = 12.
  EXPECT_EQ(llm_args("a", "b", "c", "d", std::nullopt).size(), 12u);
  // An empty address still counts as given and adds its flag and value: 12 + 2 = 14.
  EXPECT_EQ(llm_args("a", "b", "c", "d", std::string()).size(), 14u);
}

// The business data is one opaque argument: the value used here is not JSON and still passes
// unchanged, so the builder does not check it.
TEST(ConfigArgs, BusinessAndReferenceData) {
  check({
      {"customer types", config_customer_types_args(), {"config", "customer-types", "--json"}},
      {"regions", config_regions_args(), {"config", "regions", "--json"}},
      {"legacy", config_get_business_legacy_args(), {"config", "get", "business-legacy", "--json"}},
      {"business", config_get_business_args(), {"config", "get", "business", "--json"}},
      {"set business has no --json", business_args(kNewline), {"config", "set", "business", "--data", kNewline}},
  });
}

}  // namespace
}  // namespace tirn::cli_config
