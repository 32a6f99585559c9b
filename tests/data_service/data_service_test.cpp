/*
 * Checks the data-service layer at two levels. The first tests call its functions directly, with
 * no server: path and query rules, error mapping, envelope rewriting, health parsing and view
 * paths. The later ones run commands by name through invoke against local scripted servers, then
 * compare both the reply and the requests the server recorded. Expected errors are mostly built
 * with error_json, so both levels are held to the same error shape. Tests that share one server
 * between cases set its reply before each call, and those that count requests per case clear its
 * log first.
 */
#include "data_service/data_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "data_service/data_views.hpp"
#include "http_client/command_runner.hpp"
#include "http_client/json_body.hpp"
#include "http_client/test_server.hpp"

namespace tirn::data_service {
namespace {

using namespace std::chrono_literals;
using testing::invoke;
using testing::SeenRequest;
using testing::Server;
using testing::Writer;
using Json = nlohmann::ordered_json;

// Worked out once, before the tests run, and shared by those that need a request to fail at the
// network level.
const std::string kBadPort = "http://127.0.0.1:" + std::to_string(testing::closed_port());

// Builds the complete error object, with null for the members a plain error leaves unset. Json
// keeps members in the order given and its equality takes that order into account, so a new member
// has to go in at its place by name.
Json error_json(std::string kind, std::string detail) {
  return {{"detail", detail}, {"error_code", nullptr}, {"error_source", nullptr}, {"field_key", nullptr},
          {"kind", kind},     {"lead_id", nullptr},    {"step", nullptr}};
}

// Each row breaks a rule or, with an empty error, none. The rules have an order: "/api/v2/a b"
// breaks both the prefix and the character rule and must report the prefix.
TEST(PathRule, Table) {
  const std::string prefix = "data service path must start with /api/v1/";
  const std::string chars = "path contains characters outside the safe set [A-Za-z0-9/=?&%._~-]";
  const std::string dots = "path must not contain \".\" or \"..\" segments";
  // Dot segments are looked for after decoding, and encoded separators count: "x%2f..%2fy" decodes
  // to "x/../y" and is refused. "...b" is an ordinary name and passes. The query is exempt, so
  // "x?next=../../y" passes, and a malformed escape such as "%zz" is accepted too.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/api/v1/", ""},
      {"/api/v1/workspace/leads", ""},
      {"/api/v1/workspace/leads/select-all?q=%E7%A0%94", ""},
      {"/api/v1/a%zz", ""},
      {"/api/v1/a/...b/c.d", ""},
      {"/api/v1/x?next=../../y", ""},
      {"/api/v1", prefix},
      {"/API/v1/leads", prefix},
      {"api/v1/leads", prefix},
      {"/api/v2/a b", prefix},
      {"/api/v1/a b", chars},
      {"/api/v1/a#b", chars},
      {"/api/v1/a+b", chars},
      {"/api/v1/a,b", chars},
      {"/api/v1/研", chars},
      {"/api/v1/a\nb", chars},
      {"/api/v1/../health", dots},
      {"/api/v1/./x", dots},
      {"/api/v1/x/..", dots},
      {"/api/v1/%2e%2e/health", dots},
      {"/api/v1/%2E./health", dots},
      {"/api/v1/.%2e", dots},
      {"/api/v1/x%2f..%2fy", dots},
      {"/api/v1/x%5c..", dots},
      {"/api/v1/a%00b", "path must not contain encoded control characters"},
  };
  for (const auto& c : cases) {
    auto r = validate_api_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.path << ": " << (r ? "" : r.error().detail);
    } else {
      // Must be fatal, because the next lines read error(), which only makes sense on a failed
      // result.
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().kind, DataServiceErrorKind::invalid_input);
      EXPECT_EQ(r.error().detail, c.error) << c.path;
    }
  }
}

TEST(QueryRule, Table) {
  // An empty query is valid, and text outside ASCII passes once it is percent-encoded: %E7%A0%94
  // here is the same character that the second list refuses in raw form.
  for (std::string ok : {"", "offset=0&limit=20&sort=created_at&order=desc", "q=%E7%A0%94", "a=b~c.d-e_f"})
    EXPECT_TRUE(validate_query(ok).ok()) << ok;
  // The query is given without its leading "?", so one at the start is an error. The set is
  // narrower than the one for paths: "/" is refused here.
  for (std::string bad : {"a b", "?a=1", "a/b", "a(b", "a#b", "a+b", "研"}) {
    auto r = validate_query(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, DataServiceErrorKind::invalid_input);
  }
}

TEST(CronPath, Table) {
  // The slash must become %2F and the blank %20, so the whole id stays inside one parameter. Limit
  // and offset differ in each call, so swapping them would show. A limit of 0 is passed on
  // unchanged.
  EXPECT_EQ(*cron_executions_path("a b/c", 0, 5), "/api/data/cron_executions?job_id=a%20b%2Fc&limit=0&offset=5");
  EXPECT_EQ(*cron_executions_path(" ", 10, 0), "/api/data/cron_executions?job_id=%20&limit=10&offset=0");
  // Only the empty id is refused. The single blank above is a valid id and is sent as %20.
  auto empty = cron_executions_path("", 1, 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().to_json(), error_json("invalid_input", "cron_executions requires a non-empty job_id"));
}

TEST(MapHttpError, Table) {
  // The status alone picks the kind: 404 gives not_found, 401 and 403 unauthorized, 503 upstream,
  // and the other statuses here http_error. The detail is a string "detail", even an empty one, or
  // else a string "detail.message", or else the status line. The other members count only with the
  // right type: an error_code of 7 becomes null, while an empty field_key is kept.
  struct Case {
    int status;
    std::string body;
    Json expected;
  } cases[] = {
      {404,
       R"({"detail":"lead gone","error_code":"LEAD_GONE"})",
       {{"detail", "lead gone"},
        {"error_code", "LEAD_GONE"},
        {"error_source", nullptr},
        {"field_key", nullptr},
        {"kind", "not_found"},
        {"lead_id", nullptr},
        {"step", nullptr}}},
      {422, R"({"detail":[{"loc":["x"]}]})", error_json("http_error", "HTTP 422 Unprocessable Entity")},
      {400, R"({"detail":{"message":"bad field"}})", error_json("http_error", "bad field")},
      {400, R"({"detail":{"message":5}})", error_json("http_error", "HTTP 400 Bad Request")},
      {400, R"({"detail":""})", error_json("http_error", "")},
      {502, "<html>bad gateway</html>", error_json("http_error", "HTTP 502 Bad Gateway")},
      {500, "", error_json("http_error", "HTTP 500 Internal Server Error")},
      {401, "", error_json("unauthorized", "HTTP 401 Unauthorized")},
      {403, R"({"detail":"forbidden"})", error_json("unauthorized", "forbidden")},
      {503, "", error_json("upstream", "HTTP 503 Service Unavailable")},
      {409, R"([1,2])", error_json("http_error", "HTTP 409 Conflict")},
      {599, "", error_json("http_error", "HTTP 599 <unknown status code>")},
      {409,
       R"({"detail":"x","error_code":7,"error_source":"mail","field_key":"","lead_id":"L1","step":3})",
       {{"detail", "x"},
        {"error_code", nullptr},
        {"error_source", "mail"},
        {"field_key", ""},
        {"kind", "http_error"},
        {"lead_id", "L1"},
        {"step", 3}}},
      {409,
       R"({"detail":{"error_code":"nested"},"step":4294967295})",
       {{"detail", "HTTP 409 Conflict"},
        {"error_code", nullptr},
        {"error_source", nullptr},
        {"field_key", nullptr},
        {"kind", "http_error"},
        {"lead_id", nullptr},
        {"step", 4294967295u}}},
  };
  for (const auto& c : cases) EXPECT_EQ(map_http_error(c.status, c.body).to_json(), c.expected) << c.body;
  // A step must be a plain unsigned integer of at most 4294967295, the largest 32-bit value, which
  // the table above accepts. One more is refused, and so are signs, fractions, exponents and
  // strings, even where the value is whole, as in 3.0.
  for (std::string step : {"-1", "2.5", "3.0", "\"3\"", "4294967296", "1e2", "-0", "null"})
    EXPECT_FALSE(map_http_error(400, R"({"step":)" + step + "}").step) << step;
}

TEST(EmbedPayload, Table) {
  const std::string malformed = "malformed EmbedPayload envelope: missing/empty type";
  // Only a missing, empty or non-string type makes the envelope fail. The other members fall back
  // when their type is wrong: "stale":1 becomes false and "generated_at":5 becomes null. The reply
  // has the same five members in a fixed order, with unknown ones dropped and the keys inside data
  // sorted, so {"b":1,"a":…} is written with "a" first.
  struct Case {
    std::string body;
    std::string expected;  // the reply JSON, or the error detail
    bool ok;
  } cases[] = {
      {R"({"type":"report"})", R"({"type":"report","generated_at":null,"data":null,"stale":false,"stale_since":null})",
       true},
      {R"({"type":"t","generated_at":"2024-01-01","data":{"b":1,"a":[1.5,-2]},"stale":true,"stale_since":"x","extra":1})",
       R"({"type":"t","generated_at":"2024-01-01","data":{"a":[1.5,-2],"b":1},"stale":true,"stale_since":"x"})", true},
      {R"({"type":"t","generated_at":5,"stale":"true","stale_since":false})",
       R"({"type":"t","generated_at":null,"data":null,"stale":false,"stale_since":null})", true},
      // Members in any order, whitespace, and the last of repeated members.
      {" {\n \"stale_since\" : \"s\", \"data\" : 1, \"stale\" : true, \"type\" : \"a\", \"type\" : \"b\", \"data\" : "
       "[ ] , \"stale\" : false }\r\n",
       R"({"type":"b","generated_at":null,"data":[],"stale":false,"stale_since":"s"})", true},
      // Escapes in the envelope's own strings are written in the reply's form.
      {R"({"type":"\u6cb3\"\/\u0001","generated_at":"\ud83d\ude00"})",
       "{\"type\":\"河\\\"/\\u0001\",\"generated_at\":\"😀\",\"data\":null,\"stale\":false,\"stale_since\":null}", true},
      {R"({"type":"t","data":null,"stale":1})",
       R"({"type":"t","generated_at":null,"data":null,"stale":false,"stale_since":null})", true},
      {R"({"type":""})", malformed, false},
      {R"({"type":3})", malformed, false},
      {R"({"type":null})", malformed, false},
      {R"({"data":{}})", malformed, false},
      {R"({"type":"x","type":""})", malformed, false},
      {R"([{"type":"x"}])", malformed, false},
      {"\"text\"", malformed, false},
  };
  for (const auto& c : cases) {
    auto r = embed_reply_text(c.body);
    // Fatal, since the branches below read either the value or the error according to c.ok.
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(*r, c.expected) << c.body;
    } else {
      EXPECT_EQ(r.error().to_json(), error_json("http_error", c.expected)) << c.body;
    }
  }
  // Not JSON: the reader's own message, whatever the envelope would have been.
  for (std::string body : {R"({"type":"t","data":[1,]})", R"({"type":"t","data":{"a":1})", R"({"type":"t"} x)", "",
                           "plain text", R"({"type":"t","data":"\ud800"})"}) {
    // The expected text takes its message from the parser itself, so this pins the prefix and the
    // pass-through without fixing the parser's wording. The bodies include an unfinished object,
    // text after the end, empty input and a lone surrogate.
    auto doc = json::parse(body);
    ASSERT_FALSE(doc.ok()) << body;
    auto r = embed_reply_text(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().to_json(), error_json("http_error", "response not JSON: " + doc.message())) << body;
  }
}

// The reply's `data` written straight from the parsed body reads byte for
// byte like the generic value built from it and written by dump().
TEST(EmbedPayload, DataTextMatchesTheGenericValue) {
  // More members than the small-object sort takes, backwards, one key twice.
  std::string wide = "{";
  // Runs from 40 down to 0 with the key taken modulo 40, giving 41 members but 40 distinct keys:
  // "k0" comes first with 40 and last with 0. The final pass, where i is 0, writes the closing
  // brace in place of a comma.
  for (int i = 40; i >= 0; --i) wide += "\"k" + std::to_string(i % 40) + "\":" + std::to_string(i) + (i ? "," : "}");
  // Besides nesting and repeated keys, the rows cover spots where two writers could easily differ:
  // keys whose order depends on byte values, control characters and escapes, and number limits.
  // 18446744073709551616 is one above the unsigned 64-bit maximum and -9223372036854775809 one
  // below the signed minimum, so neither fits a 64-bit integer.
  const std::string cases[] = {
      wide,
      R"({"leads":[{"company_id":"c-1","company_name":"河内精工","tier":"A","composite_score":91}],"total":1})",
      R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":null},"m":"x"})",
      R"({"k":1,"k":2,"a":0,"k":3})",
      R"({"b":1,"a":2,"b":3,"a":4})",
      R"({"":0,"A":1,"a":2,"_":3,"é":4,"e":5})",
      R"(["\u0000\u001f\b\f\n\r\t\"\\\/","\u00e9\u4e2d\ud83d\ude00",""])",
      R"([0,-0,1,-1,18446744073709551615,-9223372036854775808,18446744073709551616,-9223372036854775809])",
      R"([1.5,-2.25,1e2,1E-7,0.1,123456789.123456789,1.7976931348623157e308,5e-324,-0.0])",
      R"([true,false,null,[],{},[[[]]],{"a":{}}])",
      R"("a lone string")",
      R"(42)",
      // Invalid UTF-8 passed through by the reader: replaced, as the generic writer does.
      "[\"ab\xff\xfe\", {\"k\xc3\":1}]",
  };
  for (const auto& body : cases) {
    auto doc = json::parse(body);
    ASSERT_TRUE(doc.ok()) << body << ": " << doc.message();
    std::string direct;
    http_client::append_sorted_text(direct, *doc);
    // The right-hand side is the reference: it builds a sorted value first and then dumps it. The
    // direct writer skips that value and must still produce the same bytes.
    EXPECT_EQ(direct, dump(http_client::sorted_json(*doc))) << body;
    // Runs the same body again as the data of an envelope, to show that the full reply carries
    // exactly the text checked above.
    auto reply = embed_reply_text(R"({"type":"t","data":)" + body + "}");
    ASSERT_TRUE(reply.ok()) << body;
    EXPECT_EQ(*reply, R"({"type":"t","generated_at":null,"data":)" + direct + R"(,"stale":false,"stale_since":null})");
  }
}

TEST(HealthBody, Table) {
  // Only the exact lower-case "ok" is healthy. "OK" is quoted back in the error, while an absent
  // or non-string status reads as "missing". Version and service are still reported when the
  // result is unhealthy.
  struct Case {
    std::string body, expected;
  } cases[] = {
      {R"({"status":"ok","min_client_version":"0.5.0","version":"1.2","service":"tirn-data"})",
       R"({"healthy":true,"version":"1.2","service":"tirn-data","minClientVersion":"0.5.0","error":null})"},
      {R"({"status":"OK","version":"1"})",
       R"({"healthy":false,"version":"1","service":null,"minClientVersion":null,"error":"service status: OK"})"},
      {R"({"version":"1","service":"s"})",
       R"({"healthy":false,"version":"1","service":"s","minClientVersion":null,"error":"service status: missing"})"},
      {R"({"status":1})",
       R"({"healthy":false,"version":null,"service":null,"minClientVersion":null,"error":"service status: missing"})"},
      {R"([])",
       R"({"healthy":false,"version":null,"service":null,"minClientVersion":null,"error":"service status: missing"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(parse_health_body(*json::parse(c.body)).to_json()), c.expected) << c.body;
}

TEST(ViewPaths, Table) {
  // Ids are percent-encoded, so "a/b?c" stays a single segment. Encoding leaves dots as they are,
  // which is why "." and ".." need a refusal of their own. Views that take no id ignore one that
  // is given, and each view's error names its own parameter, task_id or company_id.
  struct Case {
    DataViewType view;
    std::optional<std::string> id;
    std::string path;  // or the error detail
    bool ok;
  } cases[] = {
      {DataViewType::task_board, "ignored", "/api/v1/workspace/task-board", true},
      {DataViewType::task_leads, "t-1", "/api/v1/workspace/tasks/t-1/leads", true},
      {DataViewType::task_leads, " ", "/api/v1/workspace/tasks/%20/leads", true},
      {DataViewType::task_leads, std::nullopt, "task_leads requires a non-empty task_id", false},
      {DataViewType::task_leads, "", "task_leads requires a non-empty task_id", false},
      {DataViewType::task_leads, "..", "an id must not be \".\" or \"..\"", false},
      {DataViewType::leads_list, std::nullopt, "/api/v1/workspace/leads", true},
      {DataViewType::lead_detail, "c-42", "/api/v1/workspace/leads/c-42", true},
      {DataViewType::lead_detail, "a/b?c", "/api/v1/workspace/leads/a%2Fb%3Fc", true},
      {DataViewType::lead_detail, ".", "an id must not be \".\" or \"..\"", false},
      {DataViewType::lead_detail, "", "lead_detail requires a non-empty company_id", false},
      {DataViewType::mail_status, std::nullopt, "/api/v1/mail/status", true},
      {DataViewType::mail_domain_health, std::nullopt, "/api/v1/mail/domain-health", true},
      {DataViewType::mail_weekly, std::nullopt, "/api/v1/mail/dashboard", true},
  };
  for (const auto& c : cases) {
    auto r = api_path(c.view, c.id);
    ASSERT_EQ(r.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(*r, c.path);
    } else {
      EXPECT_EQ(r.error().to_json(), error_json("invalid_input", c.path));
    }
  }
  // Each time is rounded to one decimal: 0.44 gives 0.4, 12.75 gives 12.8 and 0.05 gives 0.1.
  // Three different values also show that pre, http and post are not mixed up.
  EXPECT_EQ(beacon_path(0.44, 12.75, 0.05), "/api/v1/__perf?view=desktop_backend&pre=0.4&http=12.8&post=0.1");
}

// Commands against a scripted data service.

struct Recorder {
  // The handler reads status, body and headers when a request comes in, so a test scripts the next
  // reply by assigning them between calls.
  int status = 200;
  std::string body = R"({"ok":true})";
  testing::Headers headers = {{"Content-Type", "application/json"}};
  // Must stay the last member. The handler reads the three above through this, so they have to
  // exist before the server starts, and reverse destruction order keeps them alive until it is
  // gone. The captured pointer also means a Recorder must stay where it was built.
  Server server{[this](const SeenRequest&, Writer& w) { w.reply(status, body, headers); }};
};

TEST(PassThrough, ExactRequests) {
  Recorder d;
  // A null or absent token sends no Authorization header, while an empty string still sends one. A
  // null payload is sent as the text null, not as an empty body, and object members keep the
  // caller's order. Slashes at the end of the base URL, even two, do not double up in the target.
  struct Case {
    std::string command;
    Json args;
    std::string method, target, body;
    std::optional<std::string> auth;
  } cases[] = {
      {"get_data_service_raw",
       {{"dataServiceUrl", d.server.url() + "//"}, {"path", "/api/v1/workspace/leads?limit=2"}, {"token", "tk"}},
       "GET",
       "/api/v1/workspace/leads?limit=2",
       "",
       "Bearer tk"},
      {"get_data_service_raw",
       {{"dataServiceUrl", d.server.url()}, {"path", "/api/v1/x"}, {"token", nullptr}},
       "GET",
       "/api/v1/x",
       "",
       std::nullopt},
      {"get_data_service_raw",
       {{"dataServiceUrl", d.server.url()}, {"path", "/api/v1/x"}, {"token", ""}},
       "GET",
       "/api/v1/x",
       "",
       "Bearer"},  // HTTP drops the trailing blank
      {"post_data_service",
       {{"dataServiceUrl", d.server.url()},
        {"path", "/api/v1/reviews"},
        {"payload", {{"b", 1}, {"a", "研"}}},
        {"token", "tk"}},
       "POST",
       "/api/v1/reviews",
       R"({"b":1,"a":"研"})",
       "Bearer tk"},
      {"put_data_service",
       {{"dataServiceUrl", d.server.url()}, {"path", "/api/v1/mail/settings"}, {"payload", nullptr}},
       "PUT",
       "/api/v1/mail/settings",
       "null",
       std::nullopt},
      {"patch_data_service",
       {{"dataServiceUrl", d.server.url()},
        {"path", "/api/v1/leads/1"},
        {"payload", Json::array({1, 2})},
        {"token", "tk"}},
       "PATCH",
       "/api/v1/leads/1",
       "[1,2]",
       "Bearer tk"},
      {"fetch_cron_executions",
       {{"dataServiceUrl", d.server.url() + "/"}, {"jobId", "a b/c"}, {"limit", 0}, {"offset", 20}, {"token", "tk"}},
       "GET",
       "/api/data/cron_executions?job_id=a%20b%2Fc&limit=0&offset=20",
       "",
       "Bearer tk"},
  };
  for (const auto& c : cases) {
    d.server.clear();
    auto r = invoke(c.command, c.args);
    ASSERT_TRUE(r.ok) << c.command << ": " << r.text;
    // The expected value is a JSON string that holds the body text, not an object: pass-through
    // commands do not parse what they return.
    EXPECT_EQ(r.value(), Json(R"({"ok":true})"));
    auto seen = d.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, c.body);
    EXPECT_EQ(seen[0].header("authorization"), c.auth) << c.command;
    // Builds the full list of names expected from header_names(), so an extra header fails the
    // test as surely as a missing one. Content-Type is due only with a body, and Authorization
    // only with a token.
    std::vector<std::string> names{"Accept"};
    if (!c.body.empty()) names.push_back("Content-Type");
    if (c.auth) names.push_back("Authorization");
    auto got = seen[0].header_names();
    // Both lists are sorted because the order in which headers are sent is not part of the check.
    std::sort(got.begin(), got.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(got, names) << c.command;
    if (!c.body.empty()) {
      EXPECT_EQ(seen[0].header("content-type"), "application/json");
    }
  }
}

TEST(PassThrough, UnsafeInputNeverLeaves) {
  Recorder d;
  // One row or more for each kind of refusal: dot segments, a wrong prefix, a line break in the
  // path, an empty job id, a bad or missing view id, and a malformed query.
  struct Case {
    std::string command;
    Json args;
  } cases[] = {
      {"get_data_service_raw", {{"dataServiceUrl", d.server.url()}, {"path", "/api/v1/../health"}}},
      {"get_data_service_raw", {{"dataServiceUrl", d.server.url()}, {"path", "/api/v1/%2e%2e/%2e%2e/api/auth/login"}}},
      {"get_data_service_raw", {{"dataServiceUrl", d.server.url()}, {"path", "/health"}}},
      {"post_data_service",
       {{"dataServiceUrl", d.server.url()}, {"path", "/api/data/cron_executions"}, {"payload", 1}}},
      {"put_data_service", {{"dataServiceUrl", d.server.url()}, {"path", "/api/v1/a\r\nb"}, {"payload", 1}}},
      {"fetch_cron_executions", {{"dataServiceUrl", d.server.url()}, {"jobId", ""}, {"limit", 1}, {"offset", 0}}},
      {"fetch_data_view", {{"dataServiceUrl", d.server.url()}, {"viewType", "lead_detail"}, {"taskId", ".."}}},
      {"fetch_data_view", {{"dataServiceUrl", d.server.url()}, {"viewType", "task_leads"}, {"taskId", nullptr}}},
      {"fetch_data_view", {{"dataServiceUrl", d.server.url()}, {"viewType", "leads_list"}, {"query", "a b"}}},
      {"fetch_data_view", {{"dataServiceUrl", d.server.url()}, {"viewType", "leads_list"}, {"query", "?a=1"}}},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args);
    ASSERT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.value()["kind"], "invalid_input") << c.args.dump();
  }
  // Stricter than finding no requests: the input has to be refused before a connection is even
  // opened. It covers the whole table, as the count is read once at the end.
  EXPECT_EQ(d.server.connections(), 0);
}

TEST(PassThrough, Failures) {
  // A second server with its own URL, and so another origin. It is declared before s because the
  // handler of s refers to it and must not outlive it.
  Server other([](const SeenRequest&, Writer& w) { w.reply(200, "elsewhere"); });
  Server s([&](const SeenRequest& r, Writer& w) {
    std::string p = r.path;
    if (p == "/api/v1/401")
      return void(w.reply(401, R"({"detail":"token expired","error_code":"AUTH","error_source":"auth"})"));
    if (p == "/api/v1/404") return void(w.reply(404, ""));
    if (p == "/api/v1/500") return void(w.reply(500, R"({"detail":{"message":"db down"},"step":2})"));
    if (p == "/api/v1/500plain") return void(w.reply(500, "oops"));
    if (p == "/api/v1/503") return void(w.reply(503, ""));
    if (p == "/api/v1/204") return void(w.reply(204, ""));
    // Ten bytes more than the 32 MiB limit, so the reply is complete and has status 200 but must
    // still be reported as an error.
    if (p == "/api/v1/huge") return void(w.reply(200, std::string((32u << 20) + 10, 'x')));
    if (p == "/api/v1/away") return void(w.reply(302, "", {{"Location", other.url() + "/api/v1/x"}}));
    // Redirects to a path on the same server that answers 204, so the command should succeed with
    // an empty string.
    if (p == "/api/v1/moved") return void(w.reply(308, "", {{"Location", "/api/v1/204"}}));
    w.reply(200, "fine");
  });
  auto get = [&](const std::string& base, const std::string& path) {
    return invoke("get_data_service_raw", {{"dataServiceUrl", base}, {"path", path}, {"token", "secret-token"}});
  };
  struct Case {
    std::string base, path;
    Json expected;  // the reply value (ok) or error value
    bool ok;
  } cases[] = {
      {s.url(),
       "/api/v1/401",
       {{"detail", "token expired"},
        {"error_code", "AUTH"},
        {"error_source", "auth"},
        {"field_key", nullptr},
        {"kind", "unauthorized"},
        {"lead_id", nullptr},
        {"step", nullptr}},
       false},
      {s.url(), "/api/v1/404", error_json("not_found", "HTTP 404 Not Found"), false},
      {s.url(),
       "/api/v1/500",
       {{"detail", "db down"},
        {"error_code", nullptr},
        {"error_source", nullptr},
        {"field_key", nullptr},
        {"kind", "http_error"},
        {"lead_id", nullptr},
        {"step", 2}},
       false},
      {s.url(), "/api/v1/500plain", error_json("http_error", "HTTP 500 Internal Server Error"), false},
      {s.url(), "/api/v1/503", error_json("upstream", "HTTP 503 Service Unavailable"), false},
      {s.url(), "/api/v1/204", "", true},
      {s.url(), "/api/v1/moved", "", true},
      {s.url(), "/api/v1/huge", error_json("http_error", "response body exceeds the limit of 32 MiB"), false},
      {s.url(), "/api/v1/away", "elsewhere", true},
  };
  for (const auto& c : cases) {
    auto r = get(c.base, c.path);
    EXPECT_EQ(r.ok, c.ok) << c.path << " " << r.text;
    // For a success the value is the body as a string, and for a failure it is the error object,
    // so one comparison serves both kinds of row.
    EXPECT_EQ(r.value(), c.expected) << c.path;
  }
  // Only the "away" row leads to this server, so exactly one request is due. The check is fatal
  // because the next line indexes into the list.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("authorization")) << "the token stays with its origin";

  // A refused connection, an empty base and a scheme other than HTTP all count as network errors.
  // The path is valid each time, so the failure comes from the base alone.
  for (std::string base : {kBadPort, std::string(""), std::string("file:///etc")}) {
    auto r = get(base, "/api/v1/x");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value()["kind"], "network") << base;
    EXPECT_FALSE(r.value()["detail"].get<std::string>().empty());
  }
  // Sent as it stands, the line break in this token would end the header and begin another one.
  // The exact message below names the header and the reason but does not repeat the value.
  auto bad_token =
      invoke("get_data_service_raw", {{"dataServiceUrl", s.url()}, {"path", "/api/v1/x"}, {"token", "a\r\nX: y"}});
  EXPECT_EQ(bad_token.value()["detail"], "header Authorization cannot be sent: header value contains a line break");
  for (const auto& r : {bad_token}) EXPECT_EQ(r.text.find("secret-token"), std::string::npos);
}

TEST(PassThrough, WriteTimesOutAfterTwentySeconds) {
  // Sleeps for twice the 20 s limit, so the client has to be the side that gives up.
  Server s([](const SeenRequest&, Writer& w) { w.sleep(40s); });
  auto start = std::chrono::steady_clock::now();
  auto r = invoke("post_data_service", {{"dataServiceUrl", s.url()}, {"path", "/api/v1/x"}, {"payload", 1}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value(), error_json("network", "request timed out after 20 s"));
  // The lower bound tells this limit from the 15 s used for reads. The upper bound leaves a few
  // seconds of slack and is still well short of the server's 40 s.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 25s);
}

TEST(PassThrough, ReadTimesOutAfterFifteenSecondsEvenMidBody) {
  Server s([](const SeenRequest&, Writer& w) {
    // Promises 100 bytes but sends 3 and then stalls. The status and headers have already arrived,
    // so the failure falls in reading the body, which is why the expected detail starts with
    // "response read failed: ".
    w.raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    w.sleep(40s);
  });
  auto r = invoke("get_data_service_raw", {{"dataServiceUrl", s.url()}, {"path", "/api/v1/x"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value(), error_json("network", "response read failed: request timed out after 15 s"));
}

TEST(DataView, SevenViewsAndTheEnvelope) {
  Recorder d;
  // Every row gets this same reply, so the type in the reply is not matched against the view asked
  // for. The extra member "x" must be missing from the result.
  d.body = R"({"type":"leads_list","generated_at":"g","data":{"total":1},"stale":false,"stale_since":null,"x":1})";
  // The query is joined to the path with "?", and both null and an empty string leave the "?" out.
  // Ids are encoded as in ViewPaths: "t 1" becomes t%201.
  struct Case {
    std::string view;
    Json task_id;
    Json query;
    std::string target;
  } cases[] = {
      {"task_board", "ignored", nullptr, "/api/v1/workspace/task-board"},
      {"task_leads", "t 1", "offset=0&limit=20", "/api/v1/workspace/tasks/t%201/leads?offset=0&limit=20"},
      {"leads_list", nullptr, "offset=0&limit=20&sort=created_at&order=desc",
       "/api/v1/workspace/leads?offset=0&limit=20&sort=created_at&order=desc"},
      {"leads_list", nullptr, "", "/api/v1/workspace/leads"},
      {"lead_detail", "a/b?c", nullptr, "/api/v1/workspace/leads/a%2Fb%3Fc"},
      {"mail_status", nullptr, "q=%E7%A0%94", "/api/v1/mail/status?q=%E7%A0%94"},
      {"mail_domain_health", nullptr, nullptr, "/api/v1/mail/domain-health"},
      {"mail_weekly", nullptr, nullptr, "/api/v1/mail/dashboard"},
  };
  for (const auto& c : cases) {
    d.server.clear();
    auto r = invoke("fetch_data_view", {{"dataServiceUrl", d.server.url() + "/"},
                                        {"viewType", c.view},
                                        {"taskId", c.task_id},
                                        {"query", c.query},
                                        {"token", "tk"}});
    ASSERT_TRUE(r.ok) << c.view << ": " << r.text;
    EXPECT_EQ(r.text,
              R"({"type":"leads_list","generated_at":"g","data":{"total":1},"stale":false,"stale_since":null})");
    auto seen = d.server.requests();
    ASSERT_EQ(seen.size(), 1u) << "no beacon unless the trace is on";
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer tk");
  }
  // The view is called mail_weekly, so "weekly" fails while the arguments are being read. Only the
  // fixed start of the message is compared.
  auto weekly = invoke("fetch_data_view", {{"dataServiceUrl", d.server.url()}, {"viewType", "weekly"}});
  EXPECT_EQ(weekly.message().rfind("invalid args `viewType` for command `fetch_data_view`: ", 0), 0u) << weekly.text;
}

TEST(DataView, BodyFailures) {
  Recorder d;
  // A 200 status is not enough, since the body must also be a valid envelope. The row with 200
  // nested arrays is balanced, so it is the depth that gets it refused. For 401 and 503 the status
  // decides first, and the empty 503 body is not reported as bad JSON.
  struct Case {
    int status;
    std::string body;
    std::string kind, detail_prefix;
  } cases[] = {
      {200, "plain text", "http_error", "response not JSON: "},
      {200, "[1]", "http_error", "malformed EmbedPayload envelope: missing/empty type"},
      {200, R"({"type":""})", "http_error", "malformed EmbedPayload envelope: missing/empty type"},
      {200, std::string(200, '[') + std::string(200, ']'), "http_error", "response not JSON: "},
      {200, R"({"type":"x","data":)", "http_error", "response not JSON: "},
      {401, R"({"detail":"expired"})", "unauthorized", "expired"},
      {503, "", "upstream", "HTTP 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    d.status = c.status;
    d.body = c.body;
    auto r = invoke("fetch_data_view", {{"dataServiceUrl", d.server.url()}, {"viewType", "leads_list"}});
    ASSERT_FALSE(r.ok) << c.body;
    EXPECT_EQ(r.value()["kind"], c.kind) << c.body;
    EXPECT_EQ(r.value()["detail"].get<std::string>().rfind(c.detail_prefix, 0), 0u) << r.text;
  }
}

TEST(DataView, TimingBeaconOnlyWithTheTraceOn) {
  Recorder d;
  d.body = R"({"type":"leads_list"})";
  // Only the exact value "1" turns the beacon on: "true" and "1 " with a blank do not. The last
  // row shows that a failed view sends none even with the trace on.
  struct Case {
    const char* value;
    int status;
    bool beacon;
  } cases[] = {{"1", 200, true}, {"true", 200, false}, {"1 ", 200, false}, {nullptr, 200, false}, {"1", 500, false}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("TIRN_PERF_TRACE", c.value, 1);
    else
      ::unsetenv("TIRN_PERF_TRACE");
    d.status = c.status;
    d.server.clear();
    auto r =
        invoke("fetch_data_view", {{"dataServiceUrl", d.server.url()}, {"viewType", "leads_list"}, {"token", "tk"}});
    // The checks in this loop do not end the test, so it reaches the unsetenv after the loop and
    // the variable does not leak into later tests.
    EXPECT_EQ(r.ok, c.status == 200);
    // The view's own request is the first, so a second one means the beacon. An expected beacon
    // gets up to 5 s to arrive, while its absence is judged after 300 ms to keep the test short.
    bool arrived = d.server.wait_requests(2, c.beacon ? 5000ms : 300ms);
    EXPECT_EQ(arrived, c.beacon) << (c.value ? c.value : "unset");
    if (c.beacon) {
      auto beacon = d.server.requests()[1];
      EXPECT_EQ(beacon.method, "GET");
      EXPECT_EQ(beacon.path, "/api/v1/__perf");
      EXPECT_FALSE(beacon.header("authorization"));
      // The times vary from run to run, so only their form is checked: digits, a point and exactly
      // one decimal for each.
      std::regex shape(R"(view=desktop_backend&pre=\d+\.\d&http=\d+\.\d&post=\d+\.\d)");
      EXPECT_TRUE(std::regex_match(beacon.query, shape)) << beacon.query;
    }
  }
  ::unsetenv("TIRN_PERF_TRACE");
}

TEST(DataLogin, RequestAndOutcomes) {
  Recorder d;
  d.body = R"({"token":"T","expires_at":"2030-01-01T00:00:00Z","user":"u"})";
  // Repeats the same login each time, so what differs between calls is the reply set in d. The
  // blanks around the user name must arrive untrimmed.
  auto login = [&] {
    return invoke("login_data_service",
                  {{"dataServiceUrl", d.server.url() + "/"}, {"username", " u "}, {"password", "hunter2"}});
  };
  auto r = login();
  ASSERT_TRUE(r.ok) << r.text;
  // Only the token and its expiry are passed on, and the service's "user" member is dropped.
  EXPECT_EQ(r.text, R"({"token":"T","expires_at":"2030-01-01T00:00:00Z"})");
  auto seen = d.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/login");
  EXPECT_EQ(seen[0].body, R"({"username":" u ","password":"hunter2"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_FALSE(seen[0].header("authorization"));

  // Empty strings are accepted, and an empty 204 reply counts as a login with both members empty.
  // A non-string expires_at is treated as missing. The token is checked first, so {} complains
  // about the token. A redirect is reported as a failure and is not followed.
  struct Case {
    int status;
    std::string body;
    testing::Headers headers;
    bool ok;
    std::string text;
  } cases[] = {
      {204, "", {}, true, R"({"token":"","expires_at":""})"},
      {200, R"({"token":"","expires_at":"e"})", {}, true, R"({"token":"","expires_at":"e"})"},
      {401, R"({"detail":"invalid credentials"})", {}, false, "login failed: invalid credentials"},
      {500, "", {}, false, "login failed: HTTP 500 Internal Server Error"},
      {302, "", {{"Location", "/elsewhere"}}, false, "login failed: HTTP 302 Found"},
      {200, R"({"token":"T","expires_at":5})", {}, false, "login response missing expires_at"},
      {200, R"({})", {}, false, "login response missing token"},
      {200, R"([])", {}, false, "login response missing token"},
  };
  for (const auto& c : cases) {
    d.status = c.status;
    d.body = c.body;
    d.headers = c.headers;
    auto out = login();
    EXPECT_EQ(out.ok, c.ok) << c.body;
    EXPECT_EQ(out.ok ? out.text : out.message(), c.text) << c.body;
  }
  d.status = 200;
  d.body = "nope";
  EXPECT_EQ(login().message().rfind("login response not JSON: ", 0), 0u);
  auto down = invoke("login_data_service", {{"dataServiceUrl", kBadPort}, {"username", "u"}, {"password", "hunter2"}});
  EXPECT_EQ(down.message().rfind("login request failed: ", 0), 0u);
  // The password was part of the failed request, so this makes sure that the error text does not
  // repeat it.
  EXPECT_EQ(down.text.find("hunter2"), std::string::npos);
}

TEST(DataProbe, Outcomes) {
  Recorder d;
  // The command itself succeeds in each row, and trouble is reported inside the reply. With status
  // 500 the body is not used: "ok" in it does not make the service healthy, and the error is the
  // status line.
  struct Case {
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {200, R"({"status":"ok","version":"1","service":"data","min_client_version":"0.5.0"})",
       R"({"healthy":true,"version":"1","service":"data","minClientVersion":"0.5.0","error":null})"},
      {200, R"({"status":"OK"})",
       R"({"healthy":false,"version":null,"service":null,"minClientVersion":null,"error":"service status: OK"})"},
      {500, R"({"status":"ok"})",
       R"({"healthy":false,"version":null,"service":null,"minClientVersion":null,"error":"HTTP 500 Internal Server Error"})"},
  };
  for (const auto& c : cases) {
    d.status = c.status;
    d.body = c.body;
    d.server.clear();
    auto r = invoke("probe_data_service", {{"dataServiceUrl", d.server.url() + "/"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, c.text);
    // at(0) throws if no request arrived, so an empty log fails the test cleanly. The slash at the
    // end of the base URL must not be doubled in the target.
    EXPECT_EQ(d.server.requests().at(0).target, "/health");
  }
  d.status = 200;
  d.body = "<html>";
  auto html = invoke("probe_data_service", {{"dataServiceUrl", d.server.url()}}).value();
  EXPECT_EQ(html["error"].get<std::string>().rfind("health response not JSON: ", 0), 0u);
  auto down = invoke("probe_data_service", {{"dataServiceUrl", kBadPort}});
  // An unreachable service is an answer too: the probe returns healthy as false with a non-empty
  // error, and the command does not fail.
  ASSERT_TRUE(down.ok);
  EXPECT_EQ(down.value()["healthy"], false);
  EXPECT_FALSE(down.value()["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace tirn::data_service
