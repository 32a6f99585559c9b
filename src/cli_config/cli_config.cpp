/*
 * Connects named page commands to single runs of the tool. Most commands are rows of a table
 * holding a name, a timeout and a builder; registration wraps each row in a handler that builds
 * the argument list, hands it to run_config_command and answers through reply_to. Commands that
 * need more than that have handlers of their own. The generate and cancel handlers meet only
 * through the operation id: the run registers a stop flag under it, cancel asks for that id, and
 * the flag's entry is removed before the generate call is answered.
 */
#include "cli_config.hpp"

#include "cli_spawn/cancel_registry.hpp"

namespace tirn::cli_config {

namespace {

using namespace std::chrono_literals;
using cli_spawn::CliSpawnOutcome;

// The returned callback holds its own copy of the call pointer, because the run can finish after
// the handler that started it has returned.
cli_spawn::OutcomeCallback reply_to(const CallPtr& call) {
  return [call](Result<CliSpawnOutcome> r) {
    // An error here means there is no outcome to show, so only its text is sent. Any outcome goes
    // out as a success reply, unexamined; judging what the tool reported is left to the page.
    if (!r) return call->err_text(r.message());
    call->ok(cli_spawn::to_json(*r));
  };
}

// A command whose argument list is built from its arguments alone.
using Builder = Argv (*)(const Args& args);

struct ToolCommand {
  const char* name;
  // Converts implicitly to the milliseconds that run_config_command takes, so 30s arrives there as
  // 30000 ms.
  std::chrono::seconds timeout;
  // A plain function pointer accepts only lambdas without captures, so a row can depend on nothing
  // but the arguments it is given.
  Builder build;
};

// Arguments are read in the order the builders name them, so the first key
// that fails is the one reported.
const ToolCommand kToolCommands[] = {
    {"spawn_tirn_mail_profile_adaptation_restore", 30s,
     [](const Args& a) {
       // The values are read into locals first because C++ leaves the evaluation order of function
       // arguments open. Reading them inside the call below could report expectedRevision when
       // field is missing too.
       auto field = a.text("field");
       auto snapshot = a.text("snapshotJson");
       auto rev = a.u32("expectedRevision");
       return mail_profile_adaptation_restore_args(field, snapshot, rev);
     }},
    {"spawn_tirn_mail_profile_adaptation_discard", 30s,
     [](const Args& a) {
       auto field = a.text("field");
       auto rev = a.u32("expectedRevision");
       // The empty optional leaves the --text flag out; among the actions sharing this builder,
       // set is the one that supplies a text.
       return mail_profile_adaptation_field_args("discard", field, std::nullopt, rev);
     }},
    {"spawn_tirn_mail_profile_adaptation_confirm", 30s,
     [](const Args& a) {
       auto field = a.text("field");
       auto rev = a.u32("expectedRevision");
       return mail_profile_adaptation_field_args("confirm", field, std::nullopt, rev);
     }},
    {"spawn_tirn_mail_profile_adaptation_set", 30s,
     [](const Args& a) {
       auto field = a.text("field");
       auto text = a.text("text");
       auto rev = a.u32("expectedRevision");
       // A plain string becomes a present optional, so an empty text still sends --text followed
       // by an empty value.
       return mail_profile_adaptation_field_args("set", field, text, rev);
     }},
    {"spawn_tirn_mail_profile_adaptation_show", 90s, [](const Args&) { return mail_profile_adaptation_show_args(); }},
    {"spawn_tirn_mail_settings_set", 30s,
     [](const Args& a) { return mail_settings_set_args(a.text("senderAddress")); }},
    {"spawn_tirn_mail_settings", 30s, [](const Args&) { return mail_settings_args(); }},
    {"spawn_tirn_mail_template_variables", 30s, [](const Args&) { return mail_template_variables_args(); }},
    {"spawn_tirn_mail_template_preview", 30s,
     [](const Args& a) {
       auto name = a.text("name");
       // When product is absent the list carries no --product flag at all, which differs from
       // sending an empty one.
       auto product = a.opt_text("product");
       return mail_template_preview_args(name, product);
     }},
    {"spawn_tirn_mail_template_reset", 30s, [](const Args& a) { return mail_template_reset_args(a.text("name")); }},
    {"spawn_tirn_mail_template_delete", 30s, [](const Args& a) { return mail_template_delete_args(a.text("name")); }},
    {"spawn_tirn_mail_template_set", 30s,
     [](const Args& a) {
       auto name = a.text("name");
       auto subject = a.text("subject");
       auto body = a.text("body");
       auto override_existing = a.boolean("overrideExisting");
       // Subject and body are packed into one JSON text here, so the tool receives both as the
       // single value of --data.
       return mail_template_set_args(name, template_data_text(subject, body), override_existing);
     }},
    {"spawn_tirn_mail_template_show", 30s, [](const Args& a) { return mail_template_show_args(a.text("name")); }},
    {"spawn_tirn_mail_template_list", 30s, [](const Args&) { return mail_template_list_args(); }},
    {"spawn_tirn_account_key_rotate", 90s, [](const Args&) { return account_key_rotate_args(); }},
    {"spawn_tirn_cron_set", 30s,
     [](const Args& a) {
       auto job = a.text("job");
       auto schedule = a.opt_text("schedule");
       auto deliver = a.opt_text("deliver");
       // Three states matter: true gives --enabled, false gives --disabled, and an absent key
       // gives neither flag.
       auto enabled = a.opt_bool("enabled");
       return cron_set_args(job, schedule, deliver, enabled);
     }},
    {"spawn_tirn_skills_set", 30s,
     [](const Args& a) {
       auto action = read_skill_action(a.node("action"));
       // The result is dereferenced below without another check, so this relies on fail not
       // returning. It also comes before id is read, so a bad action is reported ahead of a
       // missing id.
       if (!action) a.fail("action", action.message());
       auto id = a.text("id");
       return skills_args(*action, id);
     }},
    {"spawn_tirn_skills_list", 30s, [](const Args&) { return skills_list_args(); }},
    {"spawn_tirn_profile_use", 30s,
     [](const Args& a) {
       auto name = a.text("name");
       auto force = a.boolean("force");
       return profile_use_args(name, force);
     }},
    {"spawn_tirn_cron_list", 30s, [](const Args&) { return cron_list_args(); }},
    {"spawn_tirn_llm_sync", 90s, [](const Args&) { return llm_sync_args(); }},
    {"spawn_tirn_llm_status", 90s, [](const Args&) { return llm_status_args(); }},
    {"spawn_tirn_config_set_llm", 90s,
     [](const Args& a) {
       // The key reaches the tool on its command line, which its interface
       // requires; it is never logged here.
       auto provider = a.text("provider");
       auto plan = a.text("plan");
       auto model = a.text("model");
       auto key = a.text("key");
       auto entry = a.opt_text("entryUrl");
       return llm_args(provider, plan, model, key, entry);
     }},
    {"spawn_tirn_config_llm_options", 30s,
     [](const Args& a) {
       // Both filters are independent: either may be given alone, and with neither the list is
       // just the command words and --json.
       auto provider = a.opt_text("provider");
       auto plan = a.opt_text("plan");
       return llm_options_args(provider, plan);
     }},
    {"spawn_tirn_config_customer_types", 30s, [](const Args&) { return config_customer_types_args(); }},
    {"spawn_tirn_config_regions", 30s, [](const Args&) { return config_regions_args(); }},
    {"spawn_tirn_config_get_business_legacy", 30s, [](const Args&) { return config_get_business_legacy_args(); }},
    {"spawn_tirn_config_get_business", 30s, [](const Args&) { return config_get_business_args(); }},
};

// Kept out of the table because turning the payload into text can fail after the arguments have
// been read, and a builder can only return an argument list.
void set_business(const CallPtr& call) {
  auto payload = read_business_payload(call->args().node("payload"));
  // As with the skill action, fail must not return, since the payload is dereferenced next.
  if (!payload) call->args().fail("payload", payload.message());
  auto text = business_payload_text(*payload);
  // Reached when a string in the payload cannot be written as JSON, for instance because it is not
  // valid UTF-8. The call is answered here and the tool is not started.
  if (!text) return call->err_text("业务画像序列化失败: " + text.message());
  run_config_command(call->handle(), business_args(*text), 30s, reply_to(call));
}

// The page picks the operation id and must send the same one to the cancel command to stop this
// run.
void generate(const CallPtr& call) {
  const Args& a = call->args();
  auto operation_id = a.text("operationId");
  auto all = a.boolean("all");
  auto fields = a.texts("fields");
  // Neither all nor fields overrides the other: if both are given, both reach the tool, and if
  // neither is, the command goes out with no selection.
  run_config_command_cancellable(call->handle(), mail_profile_adaptation_generate_args(all, fields), 90s,
                                 operation_id, reply_to(call));
}

// Answers from the locator's state alone, without going through run_config_command.
void cli_form(const CallPtr& call) {
  call->ok(to_json(cli_form_of(cli_spawn::form_state_of(cli_spawn::resolve_tirn_bin_state(call->handle())))));
}

// The reply only says whether the request found a run. The generate call still gets its own
// separate answer when that run ends.
void cancel(const CallPtr& call) {
  call->ok(spawn_tirn_mail_profile_adaptation_cancel(call->args().text("operationId")));
}

}  // namespace

// The tool is located on the calling thread, so when that fails done runs before this function
// returns. Callers must be ready for the callback to fire during the call as well as later.
void run_config_command(const ShellHandle& handle, Argv args, std::chrono::milliseconds timeout,
                        cli_spawn::OutcomeCallback done) {
  auto bin = cli_spawn::resolve_tirn_bin(handle);
  if (!bin) return done(bin.error());
  // The null stop flag means this run cannot be cancelled by id.
  cli_spawn::run_on_blocking_pool(std::move(*bin), std::move(args), timeout, nullptr, std::move(done));
}

// Each path that leaves this function or the run's callback must drop the id's registration before
// calling done. Otherwise the page could hear the run is over while its id still counts as
// running.
void run_config_command_cancellable(const ShellHandle& handle, Argv args, std::chrono::milliseconds timeout,
                                    const std::string& operation_id, cli_spawn::OutcomeCallback done) {
  // Registered first so that a cancel arriving while the tool is being located already finds the
  // id.
  cli_spawn::StopFlag flag = cli_spawn::register_cancel_token(operation_id);
  auto bin = cli_spawn::resolve_tirn_bin(handle);
  if (!bin) {
    // No run will start, so the callback below will not be there to remove the entry.
    cli_spawn::unregister_cancel_token(operation_id);
    return done(bin.error());
  }
  // The callback copies the id because the parameter is a reference that may be gone by the time
  // the run ends.
  cli_spawn::run_on_blocking_pool(std::move(*bin), std::move(args), timeout, std::move(flag),
                                  [operation_id, done = std::move(done)](Result<CliSpawnOutcome> r) {
                                    cli_spawn::unregister_cancel_token(operation_id);
                                    done(std::move(r));
                                  });
}

// found needs both a controller and a path, while path is copied whatever the form. A desktop
// state with a path therefore gives found false, form "desktop" and the path still filled in.
TirnCliForm cli_form_of(const cli_spawn::FormState& state) {
  TirnCliForm f;
  f.found = state.controller && state.path.has_value();
  f.path = state.path;
  f.form = state.controller ? "controller" : "desktop";
  return f;
}

bool spawn_tirn_mail_profile_adaptation_cancel(const std::string& operation_id) {
  return cli_spawn::request_cancel(operation_id);
}

void register_config_commands(CommandRegistry& registry) {
  for (const ToolCommand& c : kToolCommands) {
    // The row is captured by value, so the handler does not lean on the table. Arguments are read
    // on each call, and before the tool is looked for, so a bad argument is reported even when the
    // tool cannot be found.
    registry.add(c.name, [c](const CallPtr& call) {
      run_config_command(call->handle(), c.build(call->args()), c.timeout, reply_to(call));
    });
  }
  registry.add("spawn_tirn_config_set_business", set_business);
  registry.add("spawn_tirn_mail_profile_adaptation_generate", generate);
  // Inline: a stop request must not wait behind the generation it stops.
  registry.add("spawn_tirn_mail_profile_adaptation_cancel", cancel, Dispatch::Inline);
  registry.add("spawn_tirn_cli_form", cli_form);
}

}  // namespace tirn::cli_config
