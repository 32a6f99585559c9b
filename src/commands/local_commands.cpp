/*
 * Answers commands that store, load and clear state on this machine: the config, the onboarding
 * pairing and the serve state. A handler reads its arguments from the call, lets a helper do the
 * file work and replies once, either with a result or with the helper's message as error text. The
 * three pairing handlers share one file, pairing.json in the directory from tirn_dir().
 */
#include "lib/core/config.hpp"
#include "lib/core/fs.hpp"
#include "lib/core/local_state.hpp"
#include "register.hpp"

namespace tirn::commands {

using namespace local_state;

namespace {

void save_config(const CallPtr& call) {
  const auto& node = call->args().node("config");
  auto cfg = config::from_node(node, false);
  // The next line dereferences cfg, so this relies on fail() not returning.
  if (!cfg) call->args().fail("config", cfg.message());
  if (auto st = config::save(call->handle(), *cfg); !st) return call->err_text(st.message());
  call->ok(nullptr);
}

void load_config(const CallPtr& call) {
  auto loaded = config::load_shared(call->handle());
  if (!loaded) return call->err_text(loaded.message());
  call->ok_json((*loaded)->json);
}

void save_onboard_pairing(const CallPtr& call) {
  const auto& a = call->args();
  auto gateway = a.text("gatewayUrl");
  auto token = a.text("sessionToken");
  auto profile = a.text("profile");
  auto dir = tirn_dir(call->handle());
  if (!dir) return call->err_text(dir.message());
  if (auto st = write_pairing_file(*dir / "pairing.json", gateway, token, profile); !st)
    return call->err_text(st.message());
  call->ok(nullptr);
}

// Keeps three outcomes apart: a failed load is an error, a load that finds no state replies null,
// and a found state is sent as JSON. The suffix keeps the name apart from the load_serve_state
// called inside.
void load_serve_state_cmd(const CallPtr& call) {
  auto state = load_serve_state(call->handle());
  if (!state) return call->err_text(state.message());
  call->ok(*state ? to_json(**state) : Json(nullptr));
}

void clear_onboard_pairing(const CallPtr& call) {
  auto dir = tirn_dir(call->handle());
  if (!dir) return call->err_text(dir.message());
  if (auto st = remove_pairing_file(*dir / "pairing.json"); !st) return call->err_text(st.message());
  call->ok(nullptr);
}

void load_onboard_pairing(const CallPtr& call) {
  auto dir = tirn_dir(call->handle());
  if (!dir) return call->err_text(dir.message());
  auto path = *dir / "pairing.json";
  // Having no pairing is a normal answer, so a failed metadata check replies null before the read
  // below could turn it into an error.
  if (!fs::metadata_ok(path)) return call->ok(nullptr);
  auto text = fs::read_text(path, fs::kSettingsFileLimit);
  if (!text) return call->err_text(text.message());
  auto pairing = parse_pairing(*text);
  if (!pairing) return call->err_text(pairing.message());
  call->ok(to_json(*pairing));
}

}  // namespace

void register_local_commands(CommandRegistry& r) {
  r.add("save_config", save_config);
  r.add("load_config", load_config);
  r.add("save_onboard_pairing", save_onboard_pairing);
  r.add("load_serve_state", load_serve_state_cmd);
  r.add("clear_onboard_pairing", clear_onboard_pairing);
  r.add("load_onboard_pairing", load_onboard_pairing);
}

}  // namespace tirn::commands
