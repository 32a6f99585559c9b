// The gateway commands against the stand-in controller: what it saw of each
// request, and a table of failures scripted through its control API.

#include <gtest/gtest.h>

#include "http_client/command_runner.hpp"
#include "http_client/standin.hpp"
#include "http_client/test_server.hpp"

namespace tirn::commands {
namespace {

using testing::invoke;
using testing::seen_header;
using testing::StandIn;
using Json = nlohmann::ordered_json;
using Method = http_client::Method;

// Runs the gateway commands by name through invoke against a StandIn server, then checks both
// sides of the exchange: the result the command returned and the requests the server recorded.
// Each test follows the same path: script faults or clear the request log, invoke a command, then
// read the log back. The order matters because the log and the faults live in the StandIn, so
// whatever an earlier step left there would count in the next check. Connection details come from
// that object too, through its URLs and token.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// GoogleTest builds a new fixture for each test, so each starts with its own StandIn object.
class GatewayStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the StandIn is built, since everything after it relies on one being
    // available.
    REQUIRE_STANDIN();
    ctl = std::make_unique<StandIn>();
  }
  // Members of extra are written last, so they replace a default of the same name. The slash added
  // to the URL is deliberate input: the paths checked later still begin with a single "/", as in
  // "/api/sessions".
  Json args(Json extra = Json::object()) const {
    Json a{{"gatewayUrl", ctl->gateway_url + "/"}, {"sessionToken", ctl->token}, {"mode", "loopback"}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // Uses EXPECT because the fatal ASSERT macros need a function returning void. With an empty log
  // it returns an empty object, so a caller's lookups yield null and fail their comparisons
  // instead of indexing past the end. Call clear_requests first, or earlier traffic breaks the
  // count of one.
  nlohmann::json only_request() const {
    auto seen = ctl->requests("gateway");
    EXPECT_EQ(seen.size(), 1u) << seen.dump();
    return seen.empty() ? nlohmann::json::object() : seen[0];
  }
  // Null until SetUp fills it.
  std::unique_ptr<StandIn> ctl;
};

// The cases pin the query text exactly, parameter order included. A null profile must leave the
// parameter out rather than send it empty, and a space in a search must become %20, not "+".
TEST_F(GatewayStandIn, ReadsSendTheExactRequests) {
  struct Case {
    std::string command;
    Json extra;
    std::string path, query;
  } cases[] = {
      {"fetch_sessions",
       {{"profile", "tirn-agent"}},
       "/api/sessions",
       "limit=100&order=recent&archived=exclude&profile=tirn-agent"},
      {"fetch_sessions", {{"profile", nullptr}}, "/api/sessions", "limit=100&order=recent&archived=exclude"},
      {"fetch_session_search", {{"q", "越南 CNC"}}, "/api/sessions/search", "q=%E8%B6%8A%E5%8D%97%20CNC&limit=50"},
      {"fetch_cron_jobs", Json::object(), "/api/cron/jobs", ""},
  };
  for (const auto& c : cases) {
    ctl->clear_requests();
    auto r = invoke(c.command, args(c.extra));
    ASSERT_TRUE(r.ok) << c.command << ": " << r.text;
    // The false argument turns exceptions off, so bad JSON gives a discarded value that the next
    // line can test.
    auto body = nlohmann::json::parse(r.value().get<std::string>(), nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << "the body is the gateway's JSON, passed on as text";
    auto seen = only_request();
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["path"], c.path);
    EXPECT_EQ(seen["query"], c.query) << c.command;
    EXPECT_EQ(seen_header(seen, "x-ostrel-session-token"), ctl->token);
    EXPECT_EQ(seen_header(seen, "accept"), "*/*");
    EXPECT_EQ(seen_header(seen, "user-agent"), "<absent>");
    EXPECT_EQ(seen_header(seen, "authorization"), "<absent>");
  }
  // Messages of the first listed session, paged.
  auto list = nlohmann::json::parse(invoke("fetch_sessions", args()).value().get<std::string>());
  // Accepts either a bare array or an object holding the list under "sessions".
  auto sessions = list.is_array() ? list : list["sessions"];
  ASSERT_FALSE(sessions.empty()) << list.dump();
  // A string id is taken with get because dump would keep its quotes; a numeric id such as 7
  // becomes "7".
  std::string id = sessions[0]["id"].is_string() ? sessions[0]["id"].get<std::string>() : sessions[0]["id"].dump();
  ctl->clear_requests();
  auto m = invoke("fetch_session_messages", args({{"sessionId", id}, {"limit", 20}, {"offset", 20}}));
  ASSERT_TRUE(m.ok) << m.text;
  auto seen = only_request();
  EXPECT_EQ(seen["path"], "/api/sessions/" + http_client::query_encode(id) + "/messages");
  EXPECT_EQ(seen["query"], "limit=20&offset=20&order=latest");
}

TEST_F(GatewayStandIn, ProbeLoginAndTicket) {
  auto probe = invoke("probe_gateway", {{"gatewayUrl", ctl->gateway_url}});
  ASSERT_TRUE(probe.ok);
  auto p = probe.value();
  EXPECT_EQ(p["reachable"], true);
  EXPECT_EQ(p["authRequired"], false);
  auto status = nlohmann::json::parse(p["status"].get<std::string>());
  // nlohmann::json keeps object keys sorted and dump() without an indent adds no spaces, so
  // parsing and dumping gives back the same text only if it was already in that form.
  EXPECT_EQ(p["status"], status.dump()) << "compact, members in key order";
  EXPECT_EQ(status["service"], "ostrel");

  ctl->clear_requests();
  auto login =
      invoke("login_password", {{"gatewayUrl", ctl->gateway_url}, {"username", "demo"}, {"password", "tirn-demo"}});
  ASSERT_TRUE(login.ok) << login.text;
  std::string access = login.value()["token"];
  EXPECT_FALSE(access.empty());
  auto seen = ctl->requests("gateway");
  // One login makes two requests, in this order: the provider list, then the password. The
  // assertion is fatal because seen[1] is read below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/api/auth/providers");
  EXPECT_EQ(seen[1]["method"], "POST");
  EXPECT_EQ(seen[1]["path"], "/auth/password-login");
  EXPECT_EQ(seen[1]["body"],
            (nlohmann::json{{"next", ""}, {"password", "tirn-demo"}, {"provider", "local"}, {"username", "demo"}}));
  EXPECT_EQ(seen_header(seen[1], "content-type"), "application/json");

  ctl->clear_requests();
  auto ticket = invoke("mint_ws_ticket", {{"gatewayUrl", ctl->gateway_url}, {"accessToken", access}});
  ASSERT_TRUE(ticket.ok) << ticket.text;
  EXPECT_FALSE(ticket.value()["ticket"].get<std::string>().empty());
  auto t = only_request();
  EXPECT_EQ(t["method"], "POST");
  EXPECT_EQ(t["path"], "/api/auth/ws-ticket");
  EXPECT_EQ(seen_header(t, "authorization"), "Bearer " + access);
  // The POST has no body but still has to state a length of zero.
  EXPECT_EQ(seen_header(t, "content-length"), "0");

  // Gated reads carry the access token as a bearer.
  ctl->clear_requests();
  auto gated =
      invoke("fetch_cron_jobs", {{"gatewayUrl", ctl->gateway_url}, {"sessionToken", access}, {"mode", "gated"}});
  ASSERT_TRUE(gated.ok) << gated.text;
  EXPECT_EQ(seen_header(only_request(), "authorization"), "Bearer " + access);

  auto wrong = invoke("login_password", {{"gatewayUrl", ctl->gateway_url}, {"username", "demo"}, {"password", "nope"}});
  EXPECT_EQ(wrong.message(), "invalid credentials");
}

// Each case scripts at most one fault and compares the command's message. Both 500 cases expect
// the same text, so the "db down" detail must not show up in it. The oversized body is 33554433
// bytes, one more than 32 MiB.
TEST_F(GatewayStandIn, FailureTable) {
  const std::string jobs = "/api/cron/jobs";
  struct Case {
    std::string name;
    nlohmann::json fault;  // null: none
    std::string token;     // "" = the stand-in's
    std::string expected;  // exact, or a prefix ending in "…"
  } cases[] = {
      {"401", nullptr, "wrong-token", "ostrel /api/cron/jobs failed: HTTP 401 Unauthorized"},
      {"404", {{"path", jobs}, {"action", {{"status", 404}}}}, "", "ostrel /api/cron/jobs failed: HTTP 404 Not Found"},
      {"500 with problem body",
       {{"path", jobs}, {"action", {{"status", 500}, {"body", {{"detail", "db down"}}}}}},
       "",
       "ostrel /api/cron/jobs failed: HTTP 500 Internal Server Error"},
      {"500 without body",
       {{"path", jobs}, {"action", {{"status", 500}}}},
       "",
       "ostrel /api/cron/jobs failed: HTTP 500 Internal Server Error"},
      // Twice: a GET on a reused connection that dies is sent once more.
      {"dropped", {{"path", jobs}, {"times", 2}, {"action", {{"drop", true}}}}, "", "ostrel HTTP GET failed: …"},
      {"oversized",
       {{"path", jobs}, {"action", {{"hugeBodyBytes", (32 << 20) + 1}}}},
       "",
       "ostrel response read failed: response body exceeds the limit of 32 MiB"},
  };
  for (const auto& c : cases) {
    // Without this, a fault from the previous case could answer in place of the current one, as
    // they share a path.
    ctl->clear_faults();
    if (!c.fault.is_null()) ctl->fault(c.fault);
    auto r = invoke("fetch_cron_jobs", {{"gatewayUrl", ctl->gateway_url},
                                        {"sessionToken", c.token.empty() ? ctl->token : c.token},
                                        {"mode", "loopback"}});
    ASSERT_FALSE(r.ok) << c.name;
    std::string msg = r.message();
    // "…" takes three bytes in UTF-8, hence the 3. For "ostrel HTTP GET failed: …" the last three
    // of 27 bytes are cut and the other 24 are matched as a prefix, leaving the system's own
    // wording of the error open.
    if (c.expected.size() > 3 && c.expected.substr(c.expected.size() - 3) == "…")
      EXPECT_TRUE(starts_with(msg, c.expected.substr(0, c.expected.size() - 3))) << c.name << ": " << msg;
    else
      EXPECT_EQ(msg, c.expected) << c.name;
  }
  // The oversized fault from the last case is on the same path as the next one.
  ctl->clear_faults();
  // A malformed body is passed on as it came: the page parses it.
  ctl->fault({{"path", jobs}, {"action", {{"malformed", true}}}});
  auto malformed =
      invoke("fetch_cron_jobs", {{"gatewayUrl", ctl->gateway_url}, {"sessionToken", ctl->token}, {"mode", "loopback"}});
  ASSERT_TRUE(malformed.ok);
  EXPECT_TRUE(nlohmann::json::parse(malformed.value().get<std::string>(), nullptr, false).is_discarded());
  // The probe and the ticket read their bodies.
  ctl->fault({{"path", "/api/status"}, {"action", {{"malformed", true}}}});
  auto probe = invoke("probe_gateway", {{"gatewayUrl", ctl->gateway_url}}).value();
  // Reachable means that the gateway answered, even if the answer can't be parsed; the parse
  // failure is reported in status instead.
  EXPECT_EQ(probe["reachable"], true);
  EXPECT_TRUE(starts_with(probe["status"], "response not JSON: "));
  ctl->fault({{"path", "/api/auth/ws-ticket"}, {"action", {{"malformed", true}}}});
  EXPECT_TRUE(
      starts_with(invoke("mint_ws_ticket", {{"gatewayUrl", ctl->gateway_url}, {"accessToken", ctl->token}}).message(),
                  "ws-ticket response not JSON: "));

  // A refused connection is still a successful probe: the outcome is in the value, not in an
  // error.
  auto refused =
      invoke("probe_gateway", {{"gatewayUrl", "http://127.0.0.1:" + std::to_string(testing::closed_port())}}).value();
  EXPECT_EQ(refused["reachable"], false);
}

// The two servers have different URLs, so following the redirect crosses origins. Both credential
// headers are checked, the bearer that gated mode sends and the session token header that loopback
// mode sends.
TEST_F(GatewayStandIn, RedirectToAnotherOriginDropsTheToken) {
  ctl->fault({{"server", "gateway"},
              {"path", "/api/cron/jobs"},
              {"action", {{"redirect", ctl->data_url + "/api/v1/workspace/revision"}}}});
  ctl->clear_requests();
  auto r =
      invoke("fetch_cron_jobs", {{"gatewayUrl", ctl->gateway_url}, {"sessionToken", ctl->token}, {"mode", "gated"}});
  auto at_data = ctl->requests("data");
  ASSERT_EQ(at_data.size(), 1u) << "the redirect was followed";
  EXPECT_EQ(seen_header(at_data[0], "authorization"), "<absent>");
  EXPECT_EQ(seen_header(at_data[0], "x-ostrel-session-token"), "<absent>");
  // The data service refuses a request without credentials; that is the
  // final response the command sees.
  EXPECT_FALSE(r.ok);
  // The message names the path the command asked for, while the status comes from the redirect's
  // target.
  EXPECT_EQ(r.message(), "ostrel /api/cron/jobs failed: HTTP 401 Unauthorized");
}

// Percent-encoding leaves dots as they are, so "/api/sessions/../messages" could be resolved to
// "/api/messages"; such ids must fail before a request is made. Slashes do get encoded, which
// keeps the longer id in one segment.
TEST_F(GatewayStandIn, UnsafeSessionIdsNeverLeave) {
  ctl->clear_requests();
  for (std::string id : {"..", "."}) {
    auto r = invoke("fetch_session_messages", args({{"sessionId", id}}));
    EXPECT_FALSE(r.ok) << id;
  }
  auto odd = invoke("fetch_session_messages", args({{"sessionId", "../../api/cron/jobs"}}));
  EXPECT_FALSE(odd.ok) << "an unknown session, kept inside its segment";
  auto seen = ctl->requests("gateway");
  // Counts all three calls together: only the last one may have reached the gateway.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/api/sessions/..%2F..%2Fapi%2Fcron%2Fjobs/messages");
}

TEST_F(GatewayStandIn, TimeOut) {
  ctl->fault({{"path", "/api/cron/jobs"}, {"action", {{"delayMs", 17000}}}});
  auto start = std::chrono::steady_clock::now();
  auto r =
      invoke("fetch_cron_jobs", {{"gatewayUrl", ctl->gateway_url}, {"sessionToken", ctl->token}, {"mode", "loopback"}});
  EXPECT_EQ(r.message(), "ostrel HTTP GET failed: request timed out after 15 s");
  // The reply is held for 17 s and the limit is 15 s, so finishing sooner shows that the command
  // gave up by itself. A second 15 s attempt after the timeout would break this bound too.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(17));
}

// A delay of 20 s outlasts both limits, 15 s for login and 10 s for the ticket. Only the password
// POST is held up, not the provider request before it.
TEST_F(GatewayStandIn, LoginAndTicketAreBounded) {
  ctl->fault({{"path", "/auth/password-login"}, {"action", {{"delayMs", 20000}}}});
  auto login =
      invoke("login_password", {{"gatewayUrl", ctl->gateway_url}, {"username", "demo"}, {"password", "tirn-demo"}});
  EXPECT_EQ(login.message(), "login request failed: request timed out after 15 s");
  ctl->fault({{"path", "/api/auth/ws-ticket"}, {"action", {{"delayMs", 20000}}}});
  auto ticket = invoke("mint_ws_ticket", {{"gatewayUrl", ctl->gateway_url}, {"accessToken", ctl->token}});
  EXPECT_EQ(ticket.message(), "ws-ticket request failed: request timed out after 10 s");
}

}  // namespace
}  // namespace tirn::commands
