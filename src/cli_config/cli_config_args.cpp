/*
 * Builds the tool's command lines as lists of strings, with no state and no checks on the values.
 * Each value stays a separate element, so nothing is quoted, escaped or joined here. Builders with
 * optional parts start from the fixed words, append flags through add_opt or a condition, and add
 * --json through with_json as the last step. The order of elements is part of what the tool sees,
 * so positional values such as a template name must stay where they are.
 */
#include "cli_config_args.hpp"

namespace tirn::cli_config {

namespace {

// Adds two elements or none, so a flag is never left without its value. For --product, an absent
// value adds nothing, while an empty text adds "--product" and "".
void add_opt(Argv& argv, std::string_view flag, const OptText& value) {
  if (!value) return;
  argv.emplace_back(flag);
  argv.push_back(*value);
}

// Takes the list by value so callers can move theirs in and get it back without copying the
// strings. Calling it before the other flags are added would break the rule that --json comes
// last.
Argv with_json(Argv argv) {
  argv.emplace_back("--json");
  return argv;
}

}  // namespace

Argv mail_profile_adaptation_show_args() { return {"mail", "profile-adaptation", "show", "--json"}; }

// Serves the discard, confirm and set actions, which differ only in the word and in whether a text
// is present. With action set, field tone, revision 3 and text brief, the result is mail
// profile-adaptation set --field tone --expected-revision 3 --text brief --json.
Argv mail_profile_adaptation_field_args(std::string_view action, const std::string& field, const OptText& text,
                                        std::uint32_t expected_revision) {
  // The action needs an explicit conversion because a string_view does not turn into a string
  // implicitly.
  Argv argv{"mail",
            "profile-adaptation",
            std::string(action),
            "--field",
            field,
            "--expected-revision",
            std::to_string(expected_revision)};
  add_opt(argv, "--text", text);
  return with_json(std::move(argv));
}

// The snapshot goes through as the text the page sent; it is not parsed here, so malformed JSON is
// left for the tool to judge. Revision 0 is sent as "0" and is not treated as absent.
Argv mail_profile_adaptation_restore_args(const std::string& field, const std::string& snapshot_json,
                                          std::uint32_t expected_revision) {
  return {"mail",
          "profile-adaptation",
          "restore",
          "--field",
          field,
          "--snapshot-json",
          snapshot_json,
          "--expected-revision",
          std::to_string(expected_revision),
          "--json"};
}

// With all false and fields a and b this gives --field a --field b before --json. With all true
// and no fields it gives just --all.
Argv mail_profile_adaptation_generate_args(bool all, const std::vector<std::string>& fields) {
  Argv argv{"mail", "profile-adaptation", "generate"};
  if (all) argv.emplace_back("--all");
  // The flag is repeated for each field instead of joining the names, so a name may contain commas
  // or spaces. Order and duplicates are kept.
  for (const auto& f : fields) {
    argv.emplace_back("--field");
    argv.push_back(f);
  }
  return with_json(std::move(argv));
}

Argv mail_settings_args() { return {"mail", "settings", "show", "--json"}; }
Argv mail_settings_set_args(const std::string& sender_address) {
  return {"mail", "settings", "set", "--sender-address", sender_address, "--json"};
}
Argv mail_template_list_args() { return {"mail", "template", "list", "--json"}; }
Argv mail_template_variables_args() { return {"mail", "template", "variables", "--json"}; }
Argv mail_template_show_args(const std::string& name) { return {"mail", "template", "show", name, "--json"}; }
Argv mail_template_reset_args(const std::string& name) { return {"mail", "template", "reset", name, "--json"}; }
Argv mail_template_delete_args(const std::string& name) { return {"mail", "template", "delete", name, "--json"}; }

Argv mail_template_preview_args(const std::string& name, const OptText& product) {
  Argv argv{"mail", "template", "preview", name};
  add_opt(argv, "--product", product);
  return with_json(std::move(argv));
}

// Expects data_text to be finished JSON, as template_data_text produces. Without the override
// flag, what happens to an existing template is the tool's decision.
Argv mail_template_set_args(const std::string& name, const std::string& data_text, bool override_existing) {
  Argv argv{"mail", "template", "set", name, "--data", data_text};
  if (override_existing) argv.emplace_back("--override");
  return with_json(std::move(argv));
}

Argv account_key_rotate_args() { return {"account", "key", "rotate"}; }

// Absent settings are simply not mentioned: a job named daily with only enabled set to false gives
// cron set daily --disabled.
Argv cron_set_args(const std::string& job, const OptText& schedule, const OptText& deliver,
                   std::optional<bool> enabled) {
  Argv argv{"cron", "set", job};
  add_opt(argv, "--schedule", schedule);
  add_opt(argv, "--deliver", deliver);
  // The outer test asks whether a value was given, the inner one which value it was; testing only
  // the inner one would lose the absent case.
  if (enabled) argv.emplace_back(*enabled ? "--enabled" : "--disabled");
  return argv;
}

// The action word doubles as the subcommand, so its spelling comes from skill_action_word and must
// match what the tool accepts.
Argv skills_args(SkillAction action, const std::string& id) { return {"skills", skill_action_word(action), id}; }
Argv skills_list_args() { return {"skills", "list", "--json"}; }

Argv profile_use_args(const std::string& name, bool force) {
  Argv argv{"profile", "use", name};
  if (force) argv.emplace_back("--force");
  return argv;
}

Argv cron_list_args() { return {"cron", "list", "--json"}; }
Argv llm_sync_args() { return {"llm", "sync"}; }
Argv llm_status_args() { return {"llm", "status", "--json"}; }

// The four required values are sent even when empty. Only the entry URL can drop out, together
// with its flag.
Argv llm_args(const std::string& provider, const std::string& plan, const std::string& model, const std::string& key,
              const OptText& entry_url) {
  Argv argv{"config", "set", "llm", "--provider", provider, "--plan", plan, "--model", model, "--key", key};
  add_opt(argv, "--tirn-entry-url", entry_url);
  return with_json(std::move(argv));
}

Argv llm_options_args(const OptText& provider, const OptText& plan) {
  Argv argv{"config", "llm-options"};
  add_opt(argv, "--provider", provider);
  add_opt(argv, "--plan", plan);
  return with_json(std::move(argv));
}

Argv config_customer_types_args() { return {"config", "customer-types", "--json"}; }
Argv config_regions_args() { return {"config", "regions", "--json"}; }
Argv config_get_business_legacy_args() { return {"config", "get", "business-legacy", "--json"}; }
Argv config_get_business_args() { return {"config", "get", "business", "--json"}; }
// Expects the text from business_payload_text, carried whole as one element.
Argv business_args(const std::string& payload_text) { return {"config", "set", "business", "--data", payload_text}; }

}  // namespace tirn::cli_config
