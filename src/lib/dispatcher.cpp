#include "dispatcher.hpp"

#include <array>
#include <exception>

#include "cli_config/register.hpp"
#include "cli_install/register.hpp"
#include "cli_spawn/register.hpp"
#include "commands/register.hpp"
#include "data_service/register.hpp"
#include "lib/core/runtime.hpp"
#include "revision_stream/register.hpp"

namespace tirn {

namespace {

constexpr std::array<CommandInfo, 60> kTable{{
    {"revision_stream_restart", true},
    {"save_install_role", false},
    {"load_install_role", false},
    {"spawn_tirn_apply_role", false},
    {"spawn_tirn_install_cli", false},
    {"spawn_tirn_mail_profile_adaptation_restore", false},
    {"spawn_tirn_mail_profile_adaptation_discard", false},
    {"spawn_tirn_mail_profile_adaptation_confirm", false},
    {"spawn_tirn_mail_profile_adaptation_set", false},
    {"spawn_tirn_mail_profile_adaptation_cancel", true},
    {"spawn_tirn_mail_profile_adaptation_generate", false},
    {"spawn_tirn_mail_profile_adaptation_show", false},
    {"spawn_tirn_mail_settings_set", false},
    {"spawn_tirn_mail_settings", false},
    {"spawn_tirn_mail_template_variables", false},
    {"spawn_tirn_mail_template_preview", false},
    {"spawn_tirn_mail_template_reset", false},
    {"spawn_tirn_mail_template_delete", false},
    {"spawn_tirn_mail_template_set", false},
    {"spawn_tirn_mail_template_show", false},
    {"spawn_tirn_mail_template_list", false},
    {"spawn_tirn_account_key_rotate", false},
    {"spawn_tirn_cron_set", false},
    {"spawn_tirn_skills_set", false},
    {"spawn_tirn_skills_list", false},
    {"spawn_tirn_profile_use", false},
    {"spawn_tirn_cron_list", false},
    {"spawn_tirn_llm_sync", false},
    {"spawn_tirn_llm_status", false},
    {"spawn_tirn_config_set_llm", false},
    {"spawn_tirn_config_llm_options", false},
    {"spawn_tirn_config_customer_types", false},
    {"spawn_tirn_config_regions", false},
    {"spawn_tirn_config_get_business_legacy", false},
    {"spawn_tirn_config_get_business", false},
    {"spawn_tirn_config_set_business", false},
    {"spawn_tirn_cli_form", false},
    {"spawn_tirn_upgrade_all", false},
    {"spawn_tirn_upgrade_check", false},
    {"put_data_service", false},
    {"patch_data_service", false},
    {"post_data_service", false},
    {"get_data_service_raw", false},
    {"fetch_cron_executions", false},
    {"login_data_service", false},
    {"fetch_data_view", false},
    {"probe_data_service", false},
    {"fetch_session_search", false},
    {"fetch_session_messages", false},
    {"fetch_cron_jobs", false},
    {"fetch_sessions", false},
    {"mint_ws_ticket", false},
    {"save_onboard_pairing", false},
    {"load_serve_state", false},
    {"clear_onboard_pairing", false},
    {"load_onboard_pairing", false},
    {"login_password", false},
    {"probe_gateway", false},
    {"save_config", false},
    {"load_config", false},
}};

const CommandRegistry& registry() {
  static const CommandRegistry r = [] {
    CommandRegistry reg;
    commands::register_local_commands(reg);
    commands::register_gateway_commands(reg);
    cli_spawn::register_commands(reg);
    cli_config::register_commands(reg);
    cli_install::register_commands(reg);
    data_service::register_commands(reg);
    revision_stream::register_commands(reg);
    return reg;
  }();
  return r;
}

const CommandInfo* find(std::string_view name) {
  // Names are 11 to 43 bytes long: anything else is refused unread.
  if (name.size() < 11 || name.size() > 43) return nullptr;
  for (const auto& info : kTable)
    if (info.name == name) return &info;
  return nullptr;
}

void run_body(const CommandBody& body, const CallPtr& call) {
  try {
    body(call);
  } catch (const ArgError& e) {
    call->err_text(invalid_args_text(call->name(), e));
  } catch (const std::exception& e) {
    // A body must always answer: an unexpected fault still settles the call.
    call->err_text(std::string("internal error in ") + call->name() + ": " + e.what());
  }
}

void not_built(const CallPtr& call) { call->err_text("command " + call->name() + " is not available in this build yet"); }

}  // namespace

std::span<const CommandInfo> command_table() { return kTable; }

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Args parse_args(const std::string& command, std::string_view json_text) {
  if (json_text.empty()) return Args(command, json::Node{});
  auto node = json::parse(json_text);
  if (!node) return Args::bytes(command);
  return Args(command, std::move(*node));
}

bool dispatch_command(const std::shared_ptr<ShellHandle>& handle, const std::string& name, Args args, Call::Sink sink) {
  const CommandInfo* info = find(name);
  if (!info) return false;
  const CommandBody* found = registry().find(name);
  CommandBody body = found ? *found : CommandBody(not_built);
  auto call = std::make_shared<Call>(name, std::move(args), handle, std::move(sink));
  if (info->is_inline) {
    run_body(body, call);
  } else {
    rt::spawn([body = std::move(body), call] { run_body(body, call); });
  }
  return true;
}

}  // namespace tirn
