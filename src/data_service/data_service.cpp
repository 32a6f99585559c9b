/*
 * Builds, sends and judges the HTTP requests to the data service. The validators refuse bad input
 * before sending; the authed functions assemble a request and hand it to fetch(), which returns
 * the decoded body of a success or a typed error. An error status goes through map_http_error(),
 * which picks the kind from the status and fills the other fields from a JSON body if there is
 * one. The authed functions do not check the path themselves, so a caller with an outside path
 * must run validate_api_path() first.
 */
#include "data_service.hpp"

#include <limits>

#include "http_client/http_client.hpp"
#include "http_client/json_body.hpp"

namespace tirn::data_service {

namespace hc = http_client;

namespace {

// Compares ASCII ranges directly, so the result does not depend on the locale and bytes from 0x80
// up are refused.
bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Takes both letter cases, so 'e' and 'E' give 14; -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2e" into 2 * 16 + 14 = 46, a dot. A "%" without two hex digits after it is kept as it
// stands, so malformed input does not fail here.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // The loop's own ++i steps over the third character of the escape.
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// A server that decodes the path before routing must never see a segment
// that climbs to another path, written plainly or percent-encoded.
bool climbs(std::string_view path) {
  // Decoding comes before splitting, so that "%2e%2e" is seen as ".." and an encoded slash
  // separates segments. The string must outlive the loop, because seg is a view into it.
  std::string decoded = percent_decode(path);
  std::size_t start = 0;
  // With <= a trailing slash yields one last empty segment, and the loop still ends, since after
  // the last segment start becomes size + 1. For "/api/v1/%2e%2e/x" the segments are "", "api",
  // "v1" and "..", where it stops with true.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find_first_of("/\\", start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view seg(decoded.data() + start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

// The loop variable must be unsigned: as a signed char, a byte such as 0xC3 would be negative and
// count as below 0x20.
bool encoded_control(std::string_view path) {
  for (unsigned char c : percent_decode(path))
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Names the same characters as alnum() plus kExtra in validate_api_path(), so change both
// together.
const std::string kPathSet = "path contains characters outside the safe set [A-Za-z0-9/=?&%._~-]";

// Runs one request and sorts its outcome. A failure without a head got no status and is a network
// error. With a head, the status decides first: a 503 with a broken body is still upstream, while
// a 200 is http_error for a body that is too large and network for one that broke off.
Result<std::string, DataServiceError> fetch(hc::Request req, hc::Method method) {
  req.method = method;
  auto client = hc::default_redirect();
  if (!client) return DataServiceError::of(DataServiceErrorKind::network, client.message());
  auto r = (*client)->send(req);
  if (!r) {
    const auto& f = r.error();
    if (!f.head) return DataServiceError::of(DataServiceErrorKind::network, f.message);
    // An error status whose body cannot be read is mapped as if empty.
    if (!f.head->success()) return map_http_error(f.head->status, "");
    // Repeating a request whose answer is too large cannot help.
    if (f.kind == hc::FailKind::BodyTooLarge) return DataServiceError::of(DataServiceErrorKind::http_error, f.message);
    return DataServiceError::of(DataServiceErrorKind::network, "response read failed: " + f.message);
  }
  // Moves only the body out, so the head can still be read on the next line. Decoding precedes the
  // status check because the error mapping reads the text too.
  std::string text = hc::decode_text(std::move(r->body), r->head);
  if (!r->head.success()) return map_http_error(r->head.status, text);
  return text;
}

hc::Request base_request(const std::string& base, const std::string& path, const std::optional<std::string>& token,
                         std::chrono::milliseconds timeout) {
  hc::Request req;
  // Trimming the base means that one ending in "/" does not give a double slash before the path.
  req.url = hc::trim_trailing_slashes(base) + path;
  req.timeout = timeout;
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token, true});
  return req;
}

}  // namespace

std::string_view kind_name(DataServiceErrorKind kind) {
  switch (kind) {
    case DataServiceErrorKind::network: return "network";
    case DataServiceErrorKind::unauthorized: return "unauthorized";
    case DataServiceErrorKind::upstream: return "upstream";
    case DataServiceErrorKind::not_found: return "not_found";
    case DataServiceErrorKind::http_error: return "http_error";
    case DataServiceErrorKind::invalid_input: return "invalid_input";
  }
  // Reached only by a value outside the enumerators. A new kind needs its own case, or the page
  // will read it as "network".
  return "network";
}

json::Json DataServiceError::to_json() const {
  auto opt = [](const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); };
  json::Json j = json::Json::object();
  j["detail"] = detail;
  j["error_code"] = opt(error_code);
  j["error_source"] = opt(error_source);
  j["field_key"] = opt(field_key);
  j["kind"] = std::string(kind_name(kind));
  j["lead_id"] = opt(lead_id);
  // Written apart from the others because opt takes strings and step is a number.
  j["step"] = step ? json::Json(*step) : json::Json(nullptr);
  return j;
}

// Checks the prefix and the character set on the whole path, then segments and encoded bytes on
// the route alone. The set lets "%" through, so "%00" passes the second check and is caught by the
// last one.
Result<Unit, DataServiceError> validate_api_path(const std::string& path) {
  if (path.size() < 8 || path.compare(0, 8, "/api/v1/") != 0)
    return DataServiceError::of(DataServiceErrorKind::invalid_input, "data service path must start with /api/v1/");
  static const std::string_view kExtra = "/=?&%._~-";
  for (unsigned char c : path)
    if (!alnum(c) && kExtra.find(static_cast<char>(c)) == std::string_view::npos)
      return DataServiceError::of(DataServiceErrorKind::invalid_input, kPathSet);
  std::string_view route(path);
  // Cuts off the query, where dots do not act as path segments: "/api/v1/x?p=.." is accepted.
  // Without a "?" find() gives npos and substr() keeps the whole path.
  route = route.substr(0, route.find('?'));
  if (climbs(route))
    return DataServiceError::of(DataServiceErrorKind::invalid_input, "path must not contain \".\" or \"..\" segments");
  if (encoded_control(route))
    return DataServiceError::of(DataServiceErrorKind::invalid_input, "path must not contain encoded control characters");
  return Unit{};
}

// Expects the query without its leading "?", which the caller adds. Leaving out "/", "?" and "#"
// keeps the text inside the query part. An empty query passes.
Result<Unit, DataServiceError> validate_query(const std::string& query) {
  static const std::string_view kExtra = "=&%._~-";
  for (unsigned char c : query)
    if (!alnum(c) && kExtra.find(static_cast<char>(c)) == std::string_view::npos)
      return DataServiceError::of(DataServiceErrorKind::invalid_input,
                                  "query contains characters outside the safe set [A-Za-z0-9=&%._~-]");
  return Unit{};
}

// Encodes the job id, so an "&" in it cannot start another parameter. Job "a" with limit 20 and
// offset 40 gives "/api/data/cron_executions?job_id=a&limit=20&offset=40". That prefix is not the
// one validate_api_path() demands, so the result must not be passed through it.
Result<std::string, DataServiceError> cron_executions_path(const std::string& job_id, std::uint32_t limit, std::uint32_t offset) {
  if (job_id.empty())
    return DataServiceError::of(DataServiceErrorKind::invalid_input, "cron_executions requires a non-empty job_id");
  return "/api/data/cron_executions?job_id=" + hc::query_encode(job_id) + "&limit=" + std::to_string(limit) +
         "&offset=" + std::to_string(offset);
}

Result<std::string, DataServiceError> authed_get_raw(const std::string& base, const std::string& path,
                                     const std::optional<std::string>& token) {
  return fetch(base_request(base, path, token, kReadTimeout), hc::Method::Get);
}

Result<std::string, DataServiceError> authed_write_raw(WriteMethod method, const std::string& base, const std::string& path,
                                       const json::Json& payload, const std::optional<std::string>& token) {
  hc::Request req;
  req.url = hc::trim_trailing_slashes(base) + path;
  req.timeout = kWriteTimeout;
  // Writes compact JSON. With the replace handler, invalid UTF-8 in the payload becomes the
  // replacement character, where the default handler would throw.
  req.body = payload.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  req.headers.push_back({"Content-Type", "application/json"});
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token, true});
  hc::Method m = method == WriteMethod::Put ? hc::Method::Put
                 : method == WriteMethod::Patch ? hc::Method::Patch
                                                : hc::Method::Post;
  return fetch(std::move(req), m);
}

// Looks for a string "detail", then for a string "message" inside an object "detail", and falls
// back to the status. {"detail":{"message":"busy"}} gives "busy"; an empty, non-JSON or
// differently shaped body gives the "HTTP " text.
std::string problem_detail_or_status(int status, const std::string& body) {
  auto doc = hc::parse_json(body);
  if (doc && doc->kind == json::Node::Kind::Object) {
    if (const json::Node* d = doc->find("detail")) {
      if (d->kind == json::Node::Kind::String) return d->str;
      if (d->kind == json::Node::Kind::Object) {
        const json::Node* m = d->find("message");
        if (m && m->kind == json::Node::Kind::String) return m->str;
      }
    }
  }
  return "HTTP " + hc::status_text(status);
}

DataServiceError map_http_error(int status, const std::string& body) {
  DataServiceError e;
  e.detail = problem_detail_or_status(status, body);
  e.kind = status == 401 || status == 403 ? DataServiceErrorKind::unauthorized
           : status == 404                ? DataServiceErrorKind::not_found
           : status == 503                ? DataServiceErrorKind::upstream
                                          : DataServiceErrorKind::http_error;
  // Kind and detail are set by now, so a body that is no JSON object still returns a usable error.
  // The optional fields are read from the top level, not from inside "detail".
  auto doc = hc::parse_json(body);
  if (!doc || doc->kind != json::Node::Kind::Object) return e;
  // A member that is missing or not a string stays unset instead of failing the mapping.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::Node* n = doc->find(key);
    if (n && n->kind == json::Node::Kind::String) return n->str;
    return std::nullopt;
  };
  e.error_code = text("error_code");
  e.error_source = text("error_source");
  e.field_key = text("field_key");
  e.lead_id = text("lead_id");
  const json::Node* step = doc->find("step");
  // Accepts 0 to 4294967295, so the cast below loses nothing; -1, 1.5 or "3" leave step unset.
  if (step && step->kind == json::Node::Kind::Integer && !step->negative &&
      step->u64 <= std::numeric_limits<std::uint32_t>::max())
    e.step = static_cast<std::uint32_t>(step->u64);
  return e;
}

}  // namespace tirn::data_service
