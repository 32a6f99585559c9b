/*
 * Turns the JSON state of the tool's home folder into plain structs and back. On a read, text
 * becomes a node tree, match_record sorts that tree into pointers in field-table order, and small
 * typed readers copy the values out, so table order, indexes and struct assignments must stay in
 * step. The first error ends a parse and is handed to the caller. The marker check works on a
 * state that has already been parsed and compares its paths with the file system.
 */
#include "local_state.hpp"

#include <array>
#include <cstdlib>

#include "config.hpp"
#include "fs.hpp"
#include "record.hpp"
#include "text.hpp"

namespace tirn::local_state {

namespace {

// Order matters twice: parse_serve_state picks values by index, and a state written as a JSON
// array is matched by position. The four required fields must stay in front, because the array
// form is accepted from 4 elements on.
constexpr std::array<json::FieldSpec, 10> kServeFields{{
    {"token"},
    {"bindHost", "bind_host"},
    {"ostrelPort", "ostrel_port"},
    {"dataPort", "data_port"},
    {"tirnBin", "tirn_bin", false},
    {"installForm", "install_form", false},
    {"installRoot", "install_root", false},
    {"cliVersion", "cli_version", false},
    {"minClientVersion", "min_client_version", false},
    {"profile", {}, false},
}};

constexpr std::array<json::FieldSpec, 3> kPairingFields{{
    {"gatewayUrl", "gateway_url"},
    {"sessionToken", "session_token"},
    {"profile", {}, false},
}};

// Dereferences n without a test, so callers pass only entries known to be present: required fields
// that match_record has vouched for, or an optional one checked beforehand.
Result<std::string> req_text(const json::RecordSpec& spec, const json::Node* n) {
  auto s = json::as_string(*n);
  if (!s) return json::field_error(spec, *n, s.message());
  return std::move(*s);
}

// An absent field and an explicit null both give an empty optional.
Result<std::optional<std::string>> opt_text(const json::RecordSpec& spec, const json::Node* n) {
  if (!n || n->kind == json::Node::Kind::Null) return std::optional<std::string>{};
  auto s = json::as_string(*n);
  if (!s) return json::field_error(spec, *n, s.message());
  return std::optional<std::string>(std::move(*s));
}

// The limit handed to as_unsigned keeps the cast from losing bits: 70000 must fail here, since
// narrowing would turn it into 4464.
Result<std::uint16_t> port(const json::RecordSpec& spec, const json::Node* n) {
  auto v = json::as_unsigned(*n, 65535, "u16");
  if (!v) return json::field_error(spec, *n, v.message());
  return static_cast<std::uint16_t>(*v);
}

json::Json opt(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

// Resolves symbolic links and dot parts, so the path must exist. The error_code overload reports
// failure as a value instead of throwing.
Result<std::filesystem::path> canonical(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return Error{fs::os_error_text(ec.value())};
  return c;
}

// Compares whole components, so /opt/tirn-old/bin is outside /opt/tirn although the strings share
// a prefix. A path is within itself. Pass canonical paths: a ".." would be compared as an ordinary
// name.
bool within(const std::filesystem::path& child, const std::filesystem::path& root) {
  auto r = root.begin();
  auto c = child.begin();
  for (; r != root.end(); ++r, ++c) {
    if (r->empty()) continue;  // trailing separator
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

}  // namespace

// The home folder is looked up first, so its error is returned even when TIRN_HOME is set. An
// empty TIRN_HOME counts as unset.
Result<std::filesystem::path> tirn_dir(const ShellHandle& handle) {
  auto home = handle.home_dir();
  if (!home) return home.error();
  if (const char* t = std::getenv("TIRN_HOME"); t && *t) return std::filesystem::path(t);
  return *home / ".tirn";
}

Result<ServeState> parse_serve_state(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return node.error();
  json::RecordSpec spec{"ServeState", kServeFields, 4, true};
  // The result points into the node tree, so node has to stay alive for as long as f is used.
  auto m = json::match_record(*node, spec);
  if (!m) return m.error();
  const auto& f = *m;
  ServeState s;
  auto token = req_text(spec, f[0]);
  if (!token) return token.error();
  s.token = std::move(*token);
  auto host = req_text(spec, f[1]);
  if (!host) return host.error();
  s.bindHost = std::move(*host);
  auto op = port(spec, f[2]);
  if (!op) return op.error();
  s.ostrelPort = *op;
  auto dp = port(spec, f[3]);
  if (!dp) return dp.error();
  s.dataPort = *dp;
  // Pairs with fields 4 to 9 of kServeFields in the same order: i = 2 reads f[6] into installRoot.
  // A new optional field needs an entry in both places and a larger loop bound.
  std::optional<std::string>* opts[] = {&s.tirnBin,    &s.installForm,      &s.installRoot,
                                        &s.cliVersion, &s.minClientVersion, &s.profile};
  for (std::size_t i = 0; i < 6; ++i) {
    auto v = opt_text(spec, f[4 + i]);
    if (!v) return v.error();
    *opts[i] = std::move(*v);
  }
  return s;
}

Result<std::optional<ServeState>> load_serve_state(const ShellHandle& handle) {
  auto dir = tirn_dir(handle);
  if (!dir) return dir.error();
  auto path = *dir / "serve.json";
  if (!fs::metadata_ok(path)) return std::optional<ServeState>{};
  auto text = fs::read_text(path, fs::kSettingsFileLimit);
  if (!text) return text.error();
  auto state = parse_serve_state(*text);
  if (!state) return state.error();
  // A profile stored in serve.json is dropped before active_profile is read, so an unreadable or
  // blank active_profile leaves the profile empty rather than stale.
  state->profile.reset();
  if (auto active = fs::read_text(*dir / "active_profile", fs::kSettingsFileLimit)) {
    auto name = text::trim_unicode(*active);
    if (!name.empty()) state->profile = std::move(name);
  }
  return std::optional<ServeState>(std::move(*state));
}

// Writes the camelCase keys; an empty optional becomes null, which opt_text reads back as empty.
json::Json to_json(const ServeState& s) {
  json::Json j = json::Json::object();
  j["token"] = s.token;
  j["bindHost"] = s.bindHost;
  j["ostrelPort"] = s.ostrelPort;
  j["dataPort"] = s.dataPort;
  j["tirnBin"] = opt(s.tirnBin);
  j["installForm"] = opt(s.installForm);
  j["installRoot"] = opt(s.installRoot);
  j["cliVersion"] = opt(s.cliVersion);
  j["minClientVersion"] = opt(s.minClientVersion);
  j["profile"] = opt(s.profile);
  return j;
}

std::string default_profile() { return "default"; }

Result<OnboardPairing> parse_pairing(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return node.error();
  // With a minimum of 2, an array of just the URL and token is accepted and f[2] stays null, which
  // leads to the default profile.
  json::RecordSpec spec{"OnboardPairing", kPairingFields, 2, true};
  auto m = json::match_record(*node, spec);
  if (!m) return m.error();
  const auto& f = *m;
  OnboardPairing p;
  auto gw = req_text(spec, f[0]);
  if (!gw) return gw.error();
  p.gatewayUrl = std::move(*gw);
  auto tok = req_text(spec, f[1]);
  if (!tok) return tok.error();
  p.sessionToken = std::move(*tok);
  if (f[2]) {
    // Only an absent profile takes the default; null is a type error.
    auto prof = req_text(spec, f[2]);
    if (!prof) return prof.error();
    p.profile = std::move(*prof);
  } else {
    p.profile = default_profile();
  }
  return p;
}

json::Json to_json(const OnboardPairing& p) {
  json::Json j = json::Json::object();
  j["gatewayUrl"] = p.gatewayUrl;
  j["sessionToken"] = p.sessionToken;
  j["profile"] = p.profile;
  return j;
}

// Uses the snake_case keys, which parse_pairing accepts as aliases of its camelCase ones.
std::string pairing_file_text(const std::string& gateway_url, const std::string& session_token,
                              const std::string& profile) {
  json::Json j = json::Json::object();
  j["gateway_url"] = gateway_url;
  j["profile"] = profile;
  j["session_token"] = session_token;
  // The replace handler substitutes invalid UTF-8; the default strict handler would throw from
  // dump.
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

// The folder is created first because the temporary file needs a place to go. Mode 0600 limits the
// file to its owner, as it holds the session token.
Status write_pairing_file(const std::filesystem::path& path, const std::string& gateway_url,
                          const std::string& session_token, const std::string& profile) {
  if (auto st = fs::create_dirs(path.parent_path()); !st) return st;
  // Through a temporary file and a rename: a full disk or a kill mid-save
  // leaves the previous login, not a cut or empty file.
  return fs::write_atomic(path, pairing_file_text(gateway_url, session_token, profile), 0600);
}

// A file that is already gone counts as success, so removal can be repeated.
Status remove_pairing_file(const std::filesystem::path& path) {
  if (!fs::metadata_ok(path)) return ok_status();
  return fs::remove_file(path);
}

// The three locations are resolved independently: if one lookup fails, its files are skipped and
// the others are still cleaned.
std::size_t remove_stale_temp_files(const ShellHandle& handle) {
  std::size_t removed = 0;
  if (auto path = config::config_path(handle)) {
    removed += fs::remove_stale_temps(*path);
    removed += fs::remove_stale_temps(path->parent_path() / "vault.key");
  }
  if (auto dir = tirn_dir(handle)) {
    removed += fs::remove_stale_temps(*dir / "pairing.json");
    removed += fs::remove_stale_temps(*dir / "install_role.json");
  }
  if (auto dir = handle.data_dir()) {
    for (const char* name : {"tirn-desktop.hold", "salt.txt"}) removed += fs::remove_stale_temps(*dir / name);
  }
  return removed;
}

// A missing form or "dev" passes without looking at any path. "release" demands a root, a binary
// and a version, none of them empty, and the binary must lie inside the root.
Status validate_cli_marker(const ServeState& s) {
  if (!s.installForm) return ok_status();
  const std::string& form = *s.installForm;
  if (form == "dev") return ok_status();
  if (form != "release") return Error{"install_form 取值非法：" + form + "（应为 dev 或 release）"};
  if (!s.installRoot || s.installRoot->empty()) return Error{"形态标记 install_form=release 但缺 install_root"};
  if (!s.tirnBin || s.tirnBin->empty()) return Error{"形态标记 install_form=release 但缺 tirn_bin 指针"};
  if (!s.cliVersion || s.cliVersion->empty()) return Error{"形态标记 install_form=release 但缺 cli_version"};
  // Both sides are resolved before the comparison, so a link inside the root that leads to a
  // binary elsewhere is judged by its target.
  auto bin = canonical(*s.tirnBin);
  if (!bin) return Error{"tirn_bin 无法解析（" + *s.tirnBin + "）：" + bin.message()};
  auto root = canonical(*s.installRoot);
  if (!root) return Error{"install_root 无法解析（" + *s.installRoot + "）：" + root.message()};
  if (within(*bin, *root)) return ok_status();
  return Error{"tirn_bin（" + bin->string() + "）不在 install_root（" + root->string() + "）内"};
}

}  // namespace tirn::local_state
