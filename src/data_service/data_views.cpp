/*
 * Fetches the data views and handles login and health probing for the data service. A view travels
 * from its name through the kViews table to a path, then through authed_get_raw(), and its reply
 * is rebuilt as a fixed envelope by embed_reply_text(). Login and probe send their requests
 * themselves and judge the status before the body. Views fail with the typed error, login with a
 * plain message, and the probe puts its failure into the health record it returns.
 */
#include "data_views.hpp"

#include <array>
#include <chrono>

#include "http_client/http_client.hpp"
#include "http_client/json_body.hpp"
#include "lib/core/command.hpp"
#include "lib/core/perf.hpp"
#include "lib/core/runtime.hpp"

namespace tirn::data_service {

namespace hc = http_client;
using Kind = json::Node::Kind;

namespace {

struct ViewInfo {
  std::string_view name;
  std::string_view path;  // "{id}" stands for the id segment
  // Sent when the id is missing or empty; left empty for views whose path has no "{id}".
  std::string_view id_error;
};

// Indexed by the value of DataViewType, so the rows must keep the order of its enumerators. A row
// out of place would fetch another view's path without any compile error.
constexpr std::array<ViewInfo, 7> kViews{{
    {"task_board", "/api/v1/workspace/task-board", {}},
    {"task_leads", "/api/v1/workspace/tasks/{id}/leads", "task_leads requires a non-empty task_id"},
    {"leads_list", "/api/v1/workspace/leads", {}},
    {"lead_detail", "/api/v1/workspace/leads/{id}", "lead_detail requires a non-empty company_id"},
    {"mail_status", "/api/v1/mail/status", {}},
    {"mail_domain_health", "/api/v1/mail/domain-health", {}},
    {"mail_weekly", "/api/v1/mail/dashboard", {}},
}};

// Adds whole seconds and the remaining nanoseconds as doubles: 1.5 s is 1 + 500000000 / 1e9 = 1.5,
// times 1000 = 1500 ms.
double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  auto d = b - a;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

// Treats a member of another type like a missing one. The callers pass objects only.
std::optional<std::string> string_member(const json::Node& obj, std::string_view key) {
  const json::Node* n = obj.find(key);
  if (n && n->kind == Kind::String) return n->str;
  return std::nullopt;
}

json::Json opt_json(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

}  // namespace

// The row index is the enum value, which is why the cast is valid. Names must match exactly; an
// unknown one gives nullopt.
std::optional<DataViewType> view_type_from(std::string_view name) {
  for (std::size_t i = 0; i < kViews.size(); ++i)
    if (kViews[i].name == name) return static_cast<DataViewType>(i);
  return std::nullopt;
}

// Fills the view's path template: task_leads with id "42" gives
// "/api/v1/workspace/tasks/42/leads". A view without a slot returns early and ignores any id.
Result<std::string, DataServiceError> api_path(DataViewType view, const std::optional<std::string>& id) {
  const ViewInfo& info = kViews[static_cast<std::size_t>(view)];
  std::string path(info.path);
  auto slot = path.find("{id}");
  if (slot == std::string::npos) return path;
  if (!id || id->empty()) return DataServiceError::of(DataServiceErrorKind::invalid_input, std::string(info.id_error));
  // The encoder keeps dots, and a segment of only dots would climb.
  if (*id == "." || *id == "..")
    return DataServiceError::of(DataServiceErrorKind::invalid_input, "an id must not be \".\" or \"..\"");
  // The 4 is the length of "{id}". The id is encoded after the dot check, which compares it as
  // given.
  path.replace(slot, 4, hc::query_encode(*id));
  return path;
}

// Requires only a non-empty string "type" and fills the rest with defaults.
// {"type":"t","data":[1],"x":2} becomes
// {"type":"t","generated_at":null,"data":[1],"stale":false,"stale_since":null}. The text is
// assembled by hand to fix the member order.
Result<std::string, DataServiceError> embed_reply_text(const json::Node& body) {
  const json::Node* type = body.kind == Kind::Object ? body.find("type") : nullptr;
  if (!type || type->kind != Kind::String || type->str.empty())
    return DataServiceError::of(DataServiceErrorKind::http_error,
                                "malformed EmbedPayload envelope: missing/empty type");
  // A value that is not a string, such as a numeric "generated_at", is written as null and does
  // not fail the reply.
  auto text_or_null = [](std::string& out, const json::Node* n) {
    if (n && n->kind == Kind::String)
      append_json_string(out, n->str);
    else
      out += "null";
  };
  const json::Node* stale = body.find("stale");
  const json::Node* data = body.find("data");
  std::string out = "{\"type\":";
  append_json_string(out, type->str);
  out += ",\"generated_at\":";
  text_or_null(out, body.find("generated_at"));
  out += ",\"data\":";
  // Data may be of any JSON kind, and a missing member becomes null.
  if (data)
    hc::append_sorted_text(out, *data);
  else
    out += "null";
  // Only a JSON true counts as stale; a missing member, the string "true" or 1 all give false.
  out += stale && stale->kind == Kind::Bool && stale->boolean ? ",\"stale\":true" : ",\"stale\":false";
  out += ",\"stale_since\":";
  text_or_null(out, body.find("stale_since"));
  out += '}';
  return out;
}

Result<std::string, DataServiceError> embed_reply_text(const std::string& body) {
  auto doc = hc::parse_json(body);
  if (!doc) return DataServiceError::of(DataServiceErrorKind::http_error, "response not JSON: " + doc.message());
  return embed_reply_text(*doc);
}

json::Json DataServiceHealth::to_json() const {
  json::Json j = json::Json::object();
  j["healthy"] = healthy;
  j["version"] = opt_json(version);
  j["service"] = opt_json(service);
  j["minClientVersion"] = opt_json(minClientVersion);
  j["error"] = opt_json(error);
  return j;
}

// Healthy means that "status" is exactly the string "ok". Version, service and minimum client
// version are kept for an unhealthy service too, so the caller can still show them.
DataServiceHealth parse_health_body(const json::Node& body) {
  DataServiceHealth h;
  if (body.kind != Kind::Object) {
    h.error = "service status: missing";
    return h;
  }
  auto status = string_member(body, "status");
  h.healthy = status && *status == "ok";
  h.version = string_member(body, "version");
  h.service = string_member(body, "service");
  // The service spells this key in snake case, while to_json() sends it on in camel case.
  h.minClientVersion = string_member(body, "min_client_version");
  // Status "down" gives "service status: down"; an absent or non-string status reads as "missing".
  if (!h.healthy) h.error = "service status: " + status.value_or("missing");
  return h;
}

std::string beacon_path(double pre_ms, double http_ms, double post_ms) {
  return "/api/v1/__perf?view=" + std::string(kBeaconLabel) + "&pre=" + perf::one_decimal(pre_ms) +
         "&http=" + perf::one_decimal(http_ms) + "&post=" + perf::one_decimal(post_ms);
}

// Builds and checks the path, fetches it, then rebuilds the reply, leaving at the first failure.
// The clock readings split this into pre (path and query), http (request and decoding) and post
// (envelope), which the beacon reports after a success.
Result<std::string, DataServiceError> fetch_data_view(const std::string& base, DataViewType view,
                                                      const std::optional<std::string>& id,
                                                      const std::optional<std::string>& query,
                                                      const std::optional<std::string>& token) {
  using Clock = std::chrono::steady_clock;
  const auto t_start = Clock::now();
  auto path = api_path(view, id);
  if (!path) return path.error();
  // An empty query counts as none. No path in kViews contains a "?", so the one added here starts
  // the query.
  if (query && !query->empty()) {
    if (auto st = validate_query(*query); !st) return st.error();
    *path += "?" + *query;
  }
  const auto t_path = Clock::now();
  auto body = authed_get_raw(base, *path, token);
  if (!body) return body.error();
  const auto t_body = Clock::now();
  auto payload = embed_reply_text(*body);
  if (!payload) return payload.error();
  if (perf::env_enabled()) {
    const auto t_post = Clock::now();
    std::string beacon =
        beacon_path(ms_between(t_start, t_path), ms_between(t_path, t_body), ms_between(t_body, t_post));
    // Nobody waits for it and its outcome is dropped.
    rt::spawn_network([base, beacon] { (void)authed_get_raw(base, beacon, std::nullopt); });
  }
  return payload;
}

// Posts the credentials as JSON and expects string members "token" and "expires_at" back. Failures
// are plain messages, which name the stage that failed but not the credentials.
Result<DataLoginResult> login_data_service(const std::string& base, const std::string& username,
                                           const std::string& password) {
  auto client = hc::no_redirect();
  if (!client) return client.error();
  json::Json body = json::Json::object();
  body["username"] = username;
  body["password"] = password;
  hc::Request req;
  req.method = hc::Method::Post;
  req.url = hc::trim_trailing_slashes(base) + "/api/auth/login";
  req.timeout = kLoginTimeout;
  req.body = body.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  req.headers.push_back({"Content-Type", "application/json"});
  auto r = (*client)->send(req);
  // A failed send can still carry a head when the status arrived and the body did not, so both
  // cases are brought together here and judged by status.
  std::optional<hc::Head> head = r ? std::optional<hc::Head>(r->head) : r.error().head;
  if (!head) return Error{"login request failed: " + r.message()};
  if (!head->success()) {
    // When the body was not read, the empty text makes problem_detail_or_status() fall back to the
    // status.
    std::string text = r ? hc::decode_text(r->body, r->head) : std::string();
    return Error{"login failed: " + problem_detail_or_status(head->status, text)};
  }
  // A 204 has no body to parse and counts as success with an empty token and expiry. This must
  // stay ahead of the read and JSON checks, which would turn it into an error.
  if (head->status == 204) return DataLoginResult{};
  if (!r) return Error{"login response read failed: " + r.message()};
  auto doc = hc::parse_json(hc::decode_text(r->body, r->head));
  if (!doc) return Error{"login response not JSON: " + doc.message()};
  const json::Node* token = doc->kind == Kind::Object ? doc->find("token") : nullptr;
  if (!token || token->kind != Kind::String) return Error{"login response missing token"};
  // The token check has already ruled out a document that is not an object, so find() needs no
  // second test.
  const json::Node* expires = doc->find("expires_at");
  if (!expires || expires->kind != Kind::String) return Error{"login response missing expires_at"};
  return DataLoginResult{token->str, expires->str};
}

// Reports through the record alone: healthy starts as false, and every early return sets error and
// leaves it so. Only a readable JSON answer with a success status gets as far as
// parse_health_body().
DataServiceHealth probe_data_service(const std::string& base) {
  DataServiceHealth h;
  auto client = hc::default_redirect();
  if (!client) {
    h.error = client.message();
    return h;
  }
  hc::Request req;
  req.url = hc::trim_trailing_slashes(base) + "/health";
  req.timeout = kProbeTimeout;
  auto r = (*client)->send(req);
  std::optional<hc::Head> head = r ? std::optional<hc::Head>(r->head) : r.error().head;
  if (!head) {
    h.error = r.message();
    return h;
  }
  if (!head->success()) {
    h.error = "HTTP " + hc::status_text(head->status);
    return h;
  }
  // The status was a success but the body is absent, so this must come before r->body is used
  // below.
  if (!r) {
    h.error = "health response read failed: " + r.message();
    return h;
  }
  auto doc = hc::parse_json(hc::decode_text(r->body, r->head));
  if (!doc) {
    h.error = "health response not JSON: " + doc.message();
    return h;
  }
  return parse_health_body(*doc);
}

}  // namespace tirn::data_service
