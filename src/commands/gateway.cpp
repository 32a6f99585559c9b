/*
 * Adapts the gateway client to page commands: a handler copies its arguments into locals, makes
 * one synchronous client call and replies with ok or an error text. The four fetch handlers share
 * reply_text, since their result is a plain body text. The probe, login and ticket handlers wrap
 * theirs in small objects instead.
 */
#include "gateway.hpp"

#include "register.hpp"

namespace tirn::commands {

namespace {

void reply_text(const CallPtr& call, const Result<std::string>& r) {
  if (!r) return call->err_text(r.message());
  // The body goes out as one JSON string, not as parsed JSON: a body of `[]` reaches the page as
  // the text "[]".
  call->ok(Json(*r));
}

void fetch_sessions(const CallPtr& call) {
  const auto& a = call->args();
  auto url = a.text("gatewayUrl");
  auto token = a.text("sessionToken");
  auto mode = a.text("mode");
  auto profile = a.opt_text("profile");
  reply_text(call, ostrel_api_get(url, token, mode, sessions_list_path(profile)));
}

void fetch_session_messages(const CallPtr& call) {
  const auto& a = call->args();
  auto url = a.text("gatewayUrl");
  auto token = a.text("sessionToken");
  auto mode = a.text("mode");
  auto session = a.text("sessionId");
  auto profile = a.opt_text("profile");
  auto limit = a.opt_u32("limit");
  auto offset = a.opt_u32("offset");
  // A missing offset becomes 0 here, whereas a missing limit is passed on empty and gets its
  // default in session_messages_path.
  auto path = session_messages_path(session, profile, limit, offset.value_or(0));
  // A refused id ends the command before any request is made, yet it carries the same prefix as a
  // failed GET.
  if (!path) return call->err_text("ostrel HTTP GET failed: " + path.message());
  reply_text(call, ostrel_api_get(url, token, mode, *path));
}

void fetch_session_search(const CallPtr& call) {
  const auto& a = call->args();
  auto url = a.text("gatewayUrl");
  auto token = a.text("sessionToken");
  auto mode = a.text("mode");
  auto q = a.text("q");
  auto profile = a.opt_text("profile");
  reply_text(call, ostrel_api_get(url, token, mode, sessions_search_path(q, profile)));
}

void fetch_cron_jobs(const CallPtr& call) {
  const auto& a = call->args();
  auto url = a.text("gatewayUrl");
  auto token = a.text("sessionToken");
  auto mode = a.text("mode");
  reply_text(call, ostrel_api_get(url, token, mode, "/api/cron/jobs"));
}

void probe_gateway_cmd(const CallPtr& call) {
  auto url = call->args().text("gatewayUrl");
  auto p = probe_gateway(url);
  // There is no error branch: an unreachable gateway also replies ok, with `reachable` false and
  // the reason in `status`.
  Json out = Json::object();
  out["reachable"] = p.reachable;
  out["authRequired"] = p.authRequired;
  out["status"] = p.status;
  call->ok(out);
}

void login_password_cmd(const CallPtr& call) {
  const auto& a = call->args();
  auto url = a.text("gatewayUrl");
  auto user = a.text("username");
  auto password = a.text("password");
  auto r = login_password(url, user, password);
  if (!r) return call->err_text(r.message());
  call->ok(Json{{"token", *r}});
}

void mint_ws_ticket_cmd(const CallPtr& call) {
  const auto& a = call->args();
  auto url = a.text("gatewayUrl");
  auto token = a.text("accessToken");
  auto r = mint_ws_ticket(url, token);
  if (!r) return call->err_text(r.message());
  call->ok(Json{{"ticket", *r}});
}

}  // namespace

void register_gateway_commands(CommandRegistry& r) {
  // These handlers hold their thread for the whole HTTP exchange, and a login makes up to two
  // requests of 15 s each.
  r.add("fetch_sessions", fetch_sessions, Dispatch::Network);
  r.add("fetch_session_messages", fetch_session_messages, Dispatch::Network);
  r.add("fetch_session_search", fetch_session_search, Dispatch::Network);
  r.add("fetch_cron_jobs", fetch_cron_jobs, Dispatch::Network);
  r.add("probe_gateway", probe_gateway_cmd, Dispatch::Network);
  r.add("login_password", login_password_cmd, Dispatch::Network);
  r.add("mint_ws_ticket", mint_ws_ticket_cmd, Dispatch::Network);
}

}  // namespace tirn::commands
