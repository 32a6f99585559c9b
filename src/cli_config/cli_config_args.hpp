#pragma once

// The tool's argument lists, one pure function per command: fixed words,
// then positional values, then each optional flag with its value when the
// value is present (an empty text is present), and "--json" last where the
// page reads the output as JSON. Values are passed unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_config/cli_config_payloads.hpp"

namespace tirn::cli_config {

using Argv = std::vector<std::string>;
using OptText = std::optional<std::string>;

// Mail profile adaptation.
Argv mail_profile_adaptation_show_args();
Argv mail_profile_adaptation_field_args(std::string_view action, const std::string& field, const OptText& text,
                                        std::uint32_t expected_revision);
Argv mail_profile_adaptation_restore_args(const std::string& field, const std::string& snapshot_json,
                                          std::uint32_t expected_revision);
Argv mail_profile_adaptation_generate_args(bool all, const std::vector<std::string>& fields);

// Mail settings and templates.
Argv mail_settings_args();
Argv mail_settings_set_args(const std::string& sender_address);
Argv mail_template_list_args();
Argv mail_template_variables_args();
Argv mail_template_show_args(const std::string& name);
Argv mail_template_reset_args(const std::string& name);
Argv mail_template_delete_args(const std::string& name);
Argv mail_template_preview_args(const std::string& name, const OptText& product);
Argv mail_template_set_args(const std::string& name, const std::string& data_text, bool override_existing);

// Account, scheduled jobs, skills, profile, LLM.
Argv account_key_rotate_args();
Argv cron_set_args(const std::string& job, const OptText& schedule, const OptText& deliver,
                   std::optional<bool> enabled);
Argv skills_args(SkillAction action, const std::string& id);
Argv skills_list_args();
Argv profile_use_args(const std::string& name, bool force);
Argv cron_list_args();
Argv llm_sync_args();
Argv llm_status_args();
Argv llm_args(const std::string& provider, const std::string& plan, const std::string& model, const std::string& key,
              const OptText& entry_url);
Argv llm_options_args(const OptText& provider, const OptText& plan);

// Business profile and reference data.
Argv config_customer_types_args();
Argv config_regions_args();
Argv config_get_business_legacy_args();
Argv config_get_business_args();
Argv business_args(const std::string& payload_text);

}  // namespace tirn::cli_config
