/*
 * Stores the machine's chosen role and applies a role by running tool commands in sequence. Saving
 * and loading go through install_role.json in the tool's home folder, with one record reader for
 * both call arguments and file text. For applying, spawn_tirn_apply_role reads the stored serve
 * state, role_argvs turns role and mode into command lines, and ApplyRun runs them one by one,
 * collecting outcomes until the callback gets them all or an error. Saving a role doesn't apply
 * it, nor does applying save it.
 */
#include "role.hpp"

#include <unistd.h>

#include <array>

#include "cli_spawn/locator.hpp"
#include "lib/core/fs.hpp"
#include "lib/core/record.hpp"

namespace tirn::cli_install {

namespace {

using json::Node;

// Read by index in read_role_record: [0] is role, [1] is chosenAt.
const std::array<json::FieldSpec, 2> kRecordFields{{{"role"}, {"chosenAt"}}};

// Maps two exact words to two enum values, first to a and second to b. Case counts, so
// "Controller" is refused with an error that lists both accepted words.
template <class E>
Result<E> read_word(const Node& node, const char* type, const char* first, const char* second, E a, E b) {
  if (node.kind != Node::Kind::String) return Error{json::invalid_type(node, std::string("enum ") + type)};
  if (node.str == first) return a;
  if (node.str == second) return b;
  return Error{"unknown variant `" + node.str + "`, expected `" + first + "` or `" + second + "`"};
}

std::string at_if(bool with_pos, const Node& node) { return with_pos ? json::at(node.end) : std::string(); }

// Chains the steps: each runs on the blocking pool and starts the next.
struct ApplyRun : std::enable_shared_from_this<ApplyRun> {
  std::string tool;
  std::vector<Argv> argvs;
  std::chrono::milliseconds timeout;
  RoleApplyOutcome outcome;
  ApplyCallback done;

  // The number of recorded outcomes doubles as the index of the next command, so no separate
  // counter can drift from it. With three commands it runs 0, 1 and 2, and at 3 hands the outcome
  // over.
  void next() {
    std::size_t i = outcome.steps.size();
    if (i == argvs.size()) return done(std::move(outcome));
    // The callback's copy keeps this object alive while a step runs, after apply_role's own
    // pointer is gone.
    auto self = shared_from_this();
    cli_spawn::run_on_blocking_pool(
        tool, argvs[i], timeout, nullptr,
        [self, i](Result<cli_spawn::CliSpawnOutcome> r) {
          // Ends the chain when a step yields no outcome at all; the steps recorded so far are not
          // passed on.
          if (!r) return self->done(r.error());
          // Must come before next(), which takes its index from the length of this list.
          self->outcome.steps.push_back({self->argvs[i], std::move(*r)});
          self->next();
        },
        cli_spawn::kJoinFailureFullWidth);
  }
};

}  // namespace

Result<DeploymentRole> read_role(const Node& node) {
  return read_word(node, "DeploymentRole", "controller", "desktop", DeploymentRole::Controller,
                   DeploymentRole::Desktop);
}

Result<RoleApplyMode> read_mode(const Node& node) {
  return read_word(node, "RoleApplyMode", "ensure", "reinstall", RoleApplyMode::Ensure, RoleApplyMode::Reinstall);
}

// The word must match what read_role accepts, or a saved record could not be loaded again.
std::string role_word(DeploymentRole role) { return role == DeploymentRole::Controller ? "controller" : "desktop"; }
std::string mode_word(RoleApplyMode mode) { return mode == RoleApplyMode::Ensure ? "ensure" : "reinstall"; }

// Shared by the file, which has positions worth reporting, and by call arguments, which are read
// without them. chosenAt is taken as any string and not checked as a time.
Result<InstallRoleRecord> read_role_record(const Node& node, bool with_pos) {
  json::RecordSpec spec{"InstallRoleRecord", kRecordFields, 2, with_pos};
  auto m = json::match_record(node, spec);
  if (!m) return m.error();
  auto role = read_role(*(*m)[0]);
  if (!role) return Error{role.message() + at_if(with_pos, *(*m)[0])};
  auto chosen = json::as_string(*(*m)[1]);
  if (!chosen) return Error{chosen.message() + at_if(with_pos, *(*m)[1])};
  return InstallRoleRecord{*role, std::move(*chosen)};
}

json::Json to_json(const InstallRoleRecord& r) {
  json::Json j = json::Json::object();
  j["role"] = role_word(r.role);
  j["chosenAt"] = r.chosenAt;
  return j;
}

std::string role_file_text(const InstallRoleRecord& r) { return to_json(r).dump(2); }

Result<std::optional<InstallRoleRecord>> parse_role_file(std::string_view text, const std::string& path) {
  auto fail = [&](const std::string& e) { return Error{"角色记录解析失败（" + path + "）：" + e}; };
  auto node = json::parse(text);
  if (!node) return fail(node.message());
  // A file holding JSON null counts as no recorded choice, not as an error.
  if (node->kind == Node::Kind::Null) return std::optional<InstallRoleRecord>{};
  auto record = read_role_record(*node, true);
  if (!record) return fail(record.message());
  return std::optional<InstallRoleRecord>(std::move(*record));
}

ServeStartOptions serve_options_of(const local_state::ServeState& s) { return {s.bindHost == "0.0.0.0", s.dataPort}; }

// Builds the commands in running order. Controller with Reinstall, lan and port 8080 gives "serve
// uninstall --all", "profile use tirn-agent", then "serve start --lan --port 8080".
std::vector<Argv> role_argvs(DeploymentRole role, RoleApplyMode mode, const std::optional<ServeStartOptions>& options) {
  const Argv profile{"profile", "use", "tirn-agent"};
  const Argv uninstall{"serve", "uninstall", "--all"};
  Argv start{"serve", "start"};
  // Without stored options a bare "serve start" is issued, leaving the binding and port to the
  // tool.
  if (options) {
    if (options->lan) start.emplace_back("--lan");
    start.emplace_back("--port");
    start.push_back(std::to_string(options->port));
  }
  if (role == DeploymentRole::Controller) {
    if (mode == RoleApplyMode::Ensure) return {profile, start};
    return {uninstall, profile, start};
  }
  // A desktop has no services to start, so Ensure yields no commands and Reinstall just the
  // uninstall.
  if (mode == RoleApplyMode::Ensure) return {};
  return {uninstall};
}

json::Json to_json(const RoleApplyOutcome& o) {
  json::Json steps = json::Json::array();
  for (const auto& s : o.steps) {
    json::Json step = json::Json::object();
    step["argv"] = s.argv;
    step["outcome"] = cli_spawn::to_json(s.outcome);
    steps.push_back(std::move(step));
  }
  json::Json j = json::Json::object();
  j["role"] = role_word(o.role);
  j["mode"] = mode_word(o.mode);
  j["steps"] = std::move(steps);
  return j;
}

// Reports through done, on early exits before this function returns. The locator is called at most
// once and before returning, which is why a reference to it is enough.
void apply_role(DeploymentRole role, RoleApplyMode mode, ServeResult serve, const ToolLocator& locate,
                ApplyCallback done, std::chrono::milliseconds step_timeout) {
  std::vector<Argv> argvs;
  if (role == DeploymentRole::Controller) {
    // Without the stored binding the services would come back elsewhere.
    if (auto* failure = std::get_if<std::string>(&serve)) return done(Error{*failure});
    // The variant holds options here, since the failure text was handled just above.
    argvs = role_argvs(role, mode, std::get<0>(serve));
  } else {
    // The desktop commands use no binding, so a held serve failure is ignored for this role.
    argvs = role_argvs(role, mode, std::nullopt);
  }
  // Finishing before the lookup lets an empty sequence succeed on a machine without the tool.
  if (argvs.empty()) return done(RoleApplyOutcome{role, mode, {}});
  auto tool = locate();
  if (!tool) return done(tool.error());
  auto run = std::make_shared<ApplyRun>();
  run->tool = std::move(*tool);
  run->argvs = std::move(argvs);
  run->timeout = step_timeout;
  run->outcome = RoleApplyOutcome{role, mode, {}};
  run->done = std::move(done);
  run->next();
}

// Falls back to the installed path only when no pointer is recorded. A stale or invalid pointer is
// an error, so a different binary is not silently used in its place.
Result<std::string> resolve_tirn_bin_for_install(const ShellHandle& handle) {
  auto bin = cli_spawn::resolve_tirn_bin_state(handle);
  switch (bin.kind) {
    case cli_spawn::CliBinKind::Found: return bin.text;
    case cli_spawn::CliBinKind::Stale: return Error{cli_spawn::stale_pointer_text(bin.text)};
    case cli_spawn::CliBinKind::MarkerInvalid: return Error{bin.text};
    case cli_spawn::CliBinKind::Missing: break;
  }
  auto home = local_state::tirn_dir(handle);
  if (!home) return home.error();
  std::string candidate = (*home / "bin" / "tirn").string();
  if (cli_spawn::is_regular_file(candidate)) return candidate;
  return Error{"尚未安装 tirn CLI（" + candidate + " 不存在）——请先完成「安装」步骤再注册服务"};
}

void save_install_role(const CallPtr& call) {
  auto record = read_role_record(call->args().node("record"), false);
  if (!record) call->args().fail("record", record.message());
  auto home = local_state::tirn_dir(call->handle());
  if (!home) return call->err_text(home.message());
  const auto path = *home / "install_role.json";
  // The home folder may not exist yet when a role is saved before anything is installed.
  if (auto made = fs::create_dirs(*home); !made) return call->err_text(made.message());
  std::string text;
  try {
    text = to_json(*record).dump(2);
  } catch (const json::Json::exception& e) {
    return call->err_text(std::string("角色记录序列化失败：") + e.what());
  }
  // Written whole: a reader never meets half a file, a crash never leaves one.
  if (auto w = fs::write_atomic(path, text, 0666); !w) {
    return call->err_text("角色记录落盘失败（" + path.string() + "）：" + w.message());
  }
  call->ok(nullptr);
}

void load_install_role(const CallPtr& call) {
  auto home = local_state::tirn_dir(call->handle());
  if (!home) return call->err_text(home.message());
  const auto path = *home / "install_role.json";
  // No file means no choice has been saved; the reply is null, just as for a file that holds null.
  if (!fs::metadata_ok(path)) return call->ok(nullptr);
  auto text = fs::read_text(path, fs::kSettingsFileLimit);
  if (!text) return call->err_text(text.message());
  auto record = parse_role_file(*text, path.string());
  if (!record) return call->err_text(record.message());
  if (!*record) return call->ok(nullptr);
  call->ok(to_json(**record));
}

void spawn_tirn_apply_role(const CallPtr& call) {
  auto role = read_role(call->args().node("role"));
  if (!role) call->args().fail("role", role.message());
  auto mode = read_mode(call->args().node("mode"));
  if (!mode) call->args().fail("mode", mode.message());
  // Starts as "no stored options", which stays in force when the state loads but is absent.
  ServeResult serve = std::optional<ServeStartOptions>{};
  auto state = local_state::load_serve_state(call->handle());
  if (!state) {
    // Held instead of replied at once, because only the controller role needs the binding;
    // apply_role decides whether it matters.
    serve = "读取本机服务状态（serve.json）失败，无法复现既有的服务绑定与端口，已中止以免静默改动本机拓扑：" +
            state.message();
  } else if (*state) {
    serve = std::optional<ServeStartOptions>(serve_options_of(**state));
  }
  auto handle = call->shared_handle();
  // Both lambdas capture by value, so the call is still there to reply to when the last step ends,
  // after this function has returned.
  apply_role(
      *role, *mode, std::move(serve), [handle] { return resolve_tirn_bin_for_install(*handle); },
      [call](Result<RoleApplyOutcome> r) {
        if (!r) return call->err_text(r.message());
        call->ok(to_json(*r));
      });
}

}  // namespace tirn::cli_install
