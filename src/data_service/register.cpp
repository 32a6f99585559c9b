/*
 * Connects command names to the data-service functions. A handler reads its arguments, runs the
 * request and replies with the result or the error. Commands that take a path from the caller
 * check it with validate_api_path() first; cron_executions and data_view have theirs built by the
 * functions they call. Most errors are sent as the typed JSON object, but login sends plain text
 * and the probe carries its failure inside an ok reply.
 */
#include "register.hpp"

#include "data_service.hpp"
#include "data_views.hpp"

namespace tirn::data_service {

namespace {

// Sends the body as one JSON string, unparsed, so the page receives the service's text as it came.
// Taking r by value allows the move.
void reply(const CallPtr& call, Result<std::string, DataServiceError> r) {
  if (!r) return call->err(r.error().to_json());
  call->ok(Json(std::move(*r)));
}

// Shared by the three write commands, which differ only in the method. The payload may be any JSON
// value and is not checked here.
void write_cmd(const CallPtr& call, WriteMethod method) {
  const auto& a = call->args();
  auto base = a.text("dataServiceUrl");
  auto path = a.text("path");
  auto payload = a.any("payload");
  auto token = a.opt_text("token");
  if (auto st = validate_api_path(path); !st) return call->err(st.error().to_json());
  reply(call, authed_write_raw(method, base, path, payload, token));
}

void get_raw(const CallPtr& call) {
  const auto& a = call->args();
  auto base = a.text("dataServiceUrl");
  auto path = a.text("path");
  auto token = a.opt_text("token");
  if (auto st = validate_api_path(path); !st) return call->err(st.error().to_json());
  reply(call, authed_get_raw(base, path, token));
}

void cron_executions(const CallPtr& call) {
  const auto& a = call->args();
  auto base = a.text("dataServiceUrl");
  auto job = a.text("jobId");
  auto limit = a.u32("limit");
  auto offset = a.u32("offset");
  auto token = a.opt_text("token");
  auto path = cron_executions_path(job, limit, offset);
  if (!path) return call->err(path.error().to_json());
  reply(call, authed_get_raw(base, *path, token));
}

// Turns the argument into a view and tells a wrong type from an unknown name. It relies on fail()
// not returning, because an empty view would be dereferenced at the end.
DataViewType read_view(const Args& a) {
  const json::Node& n = a.node("viewType");
  if (n.kind != json::Node::Kind::String) a.fail("viewType", json::invalid_type(n, "enum DataViewType"));
  auto view = view_type_from(n.str);
  if (!view)
    a.fail("viewType", "unknown variant `" + n.str +
                           "`, expected one of `task_board`, `task_leads`, `leads_list`, `lead_detail`, "
                           "`mail_status`, `mail_domain_health`, `mail_weekly`");
  return *view;
}

void data_view(const CallPtr& call) {
  const auto& a = call->args();
  auto base = a.text("dataServiceUrl");
  auto view = read_view(a);
  // Also carries the company id for lead_detail, despite the argument's name.
  auto id = a.opt_text("taskId");
  auto query = a.opt_text("query");
  auto token = a.opt_text("token");
  auto r = fetch_data_view(base, view, id, query, token);
  if (!r) return call->err(r.error().to_json());
  // The reply is already JSON text, so it goes out through ok_json; ok would wrap it in a string,
  // as reply() does.
  call->ok_json(std::move(*r));
}

void login(const CallPtr& call) {
  const auto& a = call->args();
  auto base = a.text("dataServiceUrl");
  auto user = a.text("username");
  auto password = a.text("password");
  auto r = login_data_service(base, user, password);
  if (!r) return call->err_text(r.message());
  Json out = Json::object();
  out["token"] = r->token;
  out["expires_at"] = r->expires_at;
  call->ok(out);
}

// An unreachable service is still an ok reply, with healthy false and the reason in error.
void probe(const CallPtr& call) {
  auto base = call->args().text("dataServiceUrl");
  call->ok(probe_data_service(base).to_json());
}

}  // namespace

// The handlers wait for their HTTP answer before returning, so all are registered with
// Dispatch::Network. The lambdas supply the method that write_cmd() needs as its second argument.
void register_commands(CommandRegistry& r) {
  r.add(
      "put_data_service", [](const CallPtr& c) { write_cmd(c, WriteMethod::Put); }, Dispatch::Network);
  r.add(
      "patch_data_service", [](const CallPtr& c) { write_cmd(c, WriteMethod::Patch); }, Dispatch::Network);
  r.add(
      "post_data_service", [](const CallPtr& c) { write_cmd(c, WriteMethod::Post); }, Dispatch::Network);
  r.add("get_data_service_raw", get_raw, Dispatch::Network);
  r.add("fetch_cron_executions", cron_executions, Dispatch::Network);
  r.add("fetch_data_view", data_view, Dispatch::Network);
  r.add("login_data_service", login, Dispatch::Network);
  r.add("probe_data_service", probe, Dispatch::Network);
}

}  // namespace tirn::data_service
