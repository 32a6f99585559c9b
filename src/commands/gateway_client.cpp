/*
 * Talks HTTP to a gateway and turns its answers into plain values or fixed error texts. A call
 * obtains a client, fills in a request with its own time limit and sends it; the outcome is then
 * judged in a set order: no head, bad status, unreadable body, unexpected content. Reads and the
 * probe take the default_redirect client, login and ticket the no_redirect one. No token is stored
 * here: login_password returns one, and the authenticated calls expect it from their caller.
 */
#include <chrono>

#include "gateway.hpp"
#include "http_client/http_client.hpp"
#include "http_client/json_body.hpp"

namespace tirn::commands {

namespace hc = http_client;

namespace {

std::string profile_suffix(const std::optional<std::string>& profile) {
  if (!profile || profile->empty()) return {};
  // The suffix starts with `&`, so it fits only a path that already has a query: `work` gives
  // `&profile=work`.
  return "&profile=" + hc::query_encode(*profile);
}

// The paths passed in begin with a slash, so those at the end of the base are cut first: `base/`
// and `/api/status` give `base/api/status`, without a double slash.
std::string url_of(const std::string& base, const std::string& path) { return hc::trim_trailing_slashes(base) + path; }

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

bool printable_cookie(const std::string& v) {
  // Tab and 0x20 to 0x7E pass. One control or non-ASCII byte refuses the whole string, and an
  // empty string is accepted.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace

std::pair<std::string, std::string> ostrel_api_auth_header(const std::string& mode, const std::string& token) {
  if (mode == "gated") return {"Authorization", "Bearer " + token};
  return {"X-Ostrel-Session-Token", token};
}

std::string sessions_list_path(const std::optional<std::string>& profile) {
  return "/api/sessions?limit=100&order=recent&archived=exclude" + profile_suffix(profile);
}

std::string sessions_search_path(const std::string& q, const std::optional<std::string>& profile) {
  return "/api/sessions/search?q=" + hc::query_encode(q) + "&limit=50" + profile_suffix(profile);
}

Result<std::string> session_messages_path(const std::string& session_id, const std::optional<std::string>& profile,
                                          std::optional<std::uint32_t> limit, std::uint32_t offset) {
  // The encoder keeps dots, so these two would climb out of the session.
  if (session_id == "." || session_id == "..") return Error{"session id must not be \".\" or \"..\""};
  // Only a missing limit becomes 500; a given 0 is sent as 0. Id `a` with no limit, no profile and
  // offset 0 gives `/api/sessions/a/messages?limit=500&offset=0&order=latest`.
  return "/api/sessions/" + hc::query_encode(session_id) + "/messages?limit=" + std::to_string(limit.value_or(500)) +
         "&offset=" + std::to_string(offset) + "&order=latest" + profile_suffix(profile);
}

Result<std::string> ostrel_api_get(const std::string& gateway_url, const std::string& token, const std::string& mode,
                                   const std::string& path) {
  auto client = hc::default_redirect();
  if (!client) return client.error();
  auto [name, value] = ostrel_api_auth_header(mode, token);
  hc::Request req;
  req.url = url_of(gateway_url, path);
  req.headers.push_back({name, value, true});
  req.timeout = kGatewayReadTimeout;
  auto r = (*client)->send(req);
  if (!r) {
    // A failure may still carry a head, when the answer began and broke off later. The status is
    // judged before the read error, so a 500 with a broken body is reported as HTTP 500, and only
    // a successful status leads to the read-failed text.
    const auto& f = r.error();
    if (!f.head) return Error{"ostrel HTTP GET failed: " + f.message};
    if (!f.head->success()) return Error{"ostrel " + path + " failed: HTTP " + hc::status_text(f.head->status)};
    return Error{"ostrel response read failed: " + f.message};
  }
  if (!r->head.success()) return Error{"ostrel " + path + " failed: HTTP " + hc::status_text(r->head.status)};
  return hc::decode_text(r->body, r->head);
}

ProbeResult probe_gateway(const std::string& gateway_url) {
  ProbeResult out;
  auto client = hc::default_redirect();
  if (!client) {
    out.status = client.message();
    return out;
  }
  hc::Request req;
  req.url = url_of(gateway_url, "/api/status");
  req.timeout = kGatewayProbeTimeout;
  auto r = (*client)->send(req);
  // Once a head has arrived the gateway counts as reachable, whatever its status code: a 404 with
  // a JSON body still takes the full path below.
  if (!r && !r.error().head) {
    out.status = r.message();
    return out;
  }
  out.reachable = true;
  if (!r) {
    out.status = "response not JSON: " + r.message();
    return out;
  }
  auto doc = hc::parse_json(hc::decode_text(r->body, r->head));
  if (!doc) {
    out.status = "response not JSON: " + doc.message();
    return out;
  }
  const json::Node* flag = doc->kind == json::Node::Kind::Object ? doc->find("auth_required") : nullptr;
  // Only a JSON `true` counts. A missing member, the string "true" or an answer that is not an
  // object leaves this false.
  out.authRequired = flag && flag->kind == json::Node::Kind::Bool && flag->boolean;
  // On this path `status` holds the whole answer as compact JSON. With `replace`, invalid UTF-8
  // becomes U+FFFD, where the default handler would throw.
  out.status = hc::sorted_json(*doc).dump(-1, ' ', false, json::Json::error_handler_t::replace);
  return out;
}

std::optional<std::string> pick_password_provider(const json::Node& doc) {
  if (doc.kind != json::Node::Kind::Object) return std::nullopt;
  const json::Node* list = doc.find("providers");
  if (!list || list->kind != json::Node::Kind::Array) return std::nullopt;
  // The first entry that fits wins, in the gateway's order. Entries of the wrong shape are skipped
  // rather than failing the list, so `supports_password: 1` does not qualify.
  for (const auto& p : list->items) {
    if (p.kind != json::Node::Kind::Object) continue;
    const json::Node* pw = p.find("supports_password");
    const json::Node* name = p.find("name");
    if (pw && pw->kind == json::Node::Kind::Bool && pw->boolean && name && name->kind == json::Node::Kind::String)
      return name->str;
  }
  return std::nullopt;
}

std::string login_error_for_status(int status) {
  switch (status) {
    case 401: return "invalid credentials";
    case 404: return "unknown provider";
    case 429: return "too many login attempts, try later";
    case 503: return "gateway provider unreachable";
    default: return "login failed: HTTP " + hc::status_text(status);
  }
}

std::optional<std::string> extract_access_token(const std::vector<std::string>& set_cookies) {
  static const std::string kBase = "ostrel_session_at";
  // Names form the outer loop, so the prefix outranks header order: with `ostrel_session_at=a`
  // first and `__Host-ostrel_session_at=b` second, the result is `b`.
  for (const std::string& name : {"__Host-" + kBase, "__Secure-" + kBase, kBase}) {
    for (const auto& cookie : set_cookies) {
      std::string_view pair(cookie);
      // Drops attributes such as Path. Without a semicolon, find returns npos and substr keeps the
      // whole string.
      pair = pair.substr(0, pair.find(';'));
      // Splitting at the first `=` keeps a value that contains more of them whole, such as one
      // with base64 padding.
      auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = trim_ws(pair.substr(0, eq));
      auto value = trim_ws(pair.substr(eq + 1));
      // An empty value does not end the search; a later cookie, or the next name, may still supply
      // the token.
      if (key == name && !value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

Result<std::string> login_password(const std::string& gateway_url, const std::string& username,
                                   const std::string& password) {
  auto client = hc::no_redirect();
  if (!client) return client.error();

  // The provider name is not an argument, so it is looked up first. This request carries no
  // credentials; they go out only in the second one, after a provider has been picked.
  hc::Request providers;
  providers.url = url_of(gateway_url, "/api/auth/providers");
  providers.timeout = kGatewayLoginTimeout;
  auto pr = (*client)->send(providers);
  if (!pr) {
    const auto& f = pr.error();
    if (!f.head) return Error{"failed to fetch providers: " + f.message};
    if (!f.head->success()) return Error{"failed to fetch providers: HTTP " + hc::status_text(f.head->status)};
    return Error{"providers response not JSON: " + f.message};
  }
  if (!pr->head.success()) return Error{"failed to fetch providers: HTTP " + hc::status_text(pr->head.status)};
  auto doc = hc::parse_json(hc::decode_text(pr->body, pr->head));
  if (!doc) return Error{"providers response not JSON: " + doc.message()};
  auto provider = pick_password_provider(*doc);
  if (!provider) return Error{"no password provider configured on gateway"};

  // std::map keeps the members in ascending key order.
  nlohmann::json body = {{"next", ""}, {"password", password}, {"provider", *provider}, {"username", username}};
  hc::Request login;
  login.method = hc::Method::Post;
  login.url = url_of(gateway_url, "/auth/password-login");
  login.headers.push_back({"Content-Type", "application/json"});
  login.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  login.timeout = kGatewayLoginTimeout;
  // Filled by the callback below, which then returns false to end the transfer. The verdict
  // therefore rests on this head; `lr` only supplies the error text when no head arrived.
  std::optional<hc::Head> head;
  // Only the head matters: the cookies are in it and the body is not read.
  auto lr = (*client)->stream(login, {[&](const hc::Head& h) {
                                        head = h;
                                        return false;
                                      },
                                      {}});
  if (!head) return Error{"login request failed: " + (lr ? std::string("no response") : lr.message())};
  if (!head->success()) return Error{login_error_for_status(head->status)};
  std::vector<std::string> cookies;
  for (auto& v : head->values("set-cookie"))
    if (printable_cookie(v)) cookies.push_back(std::move(v));
  auto token = extract_access_token(cookies);
  // A successful status alone is not a login: without a usable token cookie the call fails.
  if (!token) return Error{"login succeeded but no access_token cookie found"};
  return *token;
}

Result<std::string> mint_ws_ticket(const std::string& gateway_url, const std::string& access_token) {
  auto client = hc::no_redirect();
  if (!client) return client.error();
  hc::Request req;
  req.method = hc::Method::Post;
  req.url = url_of(gateway_url, "/api/auth/ws-ticket");
  req.headers.push_back({"Authorization", "Bearer " + access_token, true});
  req.timeout = kGatewayTicketTimeout;
  auto r = (*client)->send(req);
  if (!r) {
    const auto& f = r.error();
    if (!f.head) return Error{"ws-ticket request failed: " + f.message};
    if (!f.head->success()) return Error{"ws-ticket failed: HTTP " + hc::status_text(f.head->status)};
    return Error{"ws-ticket response not JSON: " + f.message};
  }
  if (!r->head.success()) return Error{"ws-ticket failed: HTTP " + hc::status_text(r->head.status)};
  auto doc = hc::parse_json(hc::decode_text(r->body, r->head));
  if (!doc) return Error{"ws-ticket response not JSON: " + doc.message()};
  const json::Node* t = doc->kind == json::Node::Kind::Object ? doc->find("ticket") : nullptr;
  // An empty ticket is treated like a missing one, so a success holds at least one character.
  if (!t || t->kind != json::Node::Kind::String || t->str.empty()) return Error{"no ticket in ws-ticket response"};
  return t->str;
}

}  // namespace tirn::commands
