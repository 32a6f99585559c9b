// The data-service commands against the stand-in controller: what it saw of
// each request, and a table of failures scripted through its control API.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "http_client/command_runner.hpp"
#include "http_client/standin.hpp"
#include "http_client/test_server.hpp"

namespace tirn::data_service {
namespace {

using namespace std::chrono_literals;
using testing::invoke;
using testing::seen_header;
using testing::StandIn;
using Json = nlohmann::ordered_json;

// Searching from position 0 lets rfind match only at the very start. An empty prefix fits any
// string, and the failure table relies on that to accept whatever detail comes back.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Gives each test its own StandIn and a token from a real login. GoogleTest builds a new fixture
// object per test, so neither member carries over from one test to the next.
class DataStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_STANDIN();
    ctl = std::make_unique<StandIn>();
    auto login = invoke("login_data_service",
                        {{"dataServiceUrl", ctl->data_url + "/"}, {"username", "demo"}, {"password", "tirn-demo"}});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // token.
    ASSERT_TRUE(login.ok) << login.text;
    token = login.value()["token"];
    ASSERT_FALSE(token.empty());
    // Drops the login from the log. Tests that count requests or expect none, such as
    // UnsafePathsNeverLeave, depend on starting from an empty list.
    ctl->clear_requests();
  }
  // The login's token unless told otherwise; nullopt sends none.
  testing::Reply view(const std::string& type, Json task_id = nullptr, Json query = nullptr,
                      std::optional<std::string> tok = std::string("<login>")) {
    // Three cases: nullopt becomes a JSON null, "<login>" is swapped for the fixture's token, and
    // any other text is passed as it is. The marker is needed because a default argument cannot
    // name a non-static member such as token.
    Json t = !tok ? Json(nullptr) : *tok == "<login>" ? Json(token) : Json(*tok);
    return invoke(
        "fetch_data_view",
        {{"dataServiceUrl", ctl->data_url}, {"viewType", type}, {"taskId", task_id}, {"query", query}, {"token", t}});
  }
  // The newest request the data server logged. With an empty log it returns an empty object, so a
  // lookup like ["path"] yields null and the expectation fails, where back() on an empty list
  // would be undefined.
  nlohmann::json last_request() const {
    auto seen = ctl->requests("data");
    return seen.empty() ? nlohmann::json::object() : seen.back();
  }
  // Held by pointer so that it is created inside SetUp, after REQUIRE_STANDIN, and not when the
  // fixture is constructed.
  std::unique_ptr<StandIn> ctl;
  std::string token;
};

TEST_F(DataStandIn, LoginRequest) {
  auto login = invoke("login_data_service",
                      {{"dataServiceUrl", ctl->data_url}, {"username", "demo"}, {"password", "tirn-demo"}});
  ASSERT_TRUE(login.ok);
  auto v = login.value();
  EXPECT_FALSE(v["expires_at"].get<std::string>().empty());
  auto seen = last_request();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["path"], "/api/auth/login");
  // Both sides are JSON values with sorted keys, so the order in which the members were sent does
  // not matter here.
  EXPECT_EQ(seen["body"], (nlohmann::json{{"username", "demo"}, {"password", "tirn-demo"}}));
  EXPECT_EQ(seen_header(seen, "content-type"), "application/json");
  EXPECT_EQ(seen_header(seen, "authorization"), "<absent>");
  auto wrong =
      invoke("login_data_service", {{"dataServiceUrl", ctl->data_url}, {"username", "demo"}, {"password", "x"}});
  EXPECT_EQ(wrong.message(), "login failed: invalid credentials");
}

TEST_F(DataStandIn, SevenViews) {
  auto leads = view("leads_list", nullptr, "offset=0&limit=20&sort=created_at&order=desc");
  ASSERT_TRUE(leads.ok) << leads.text;
  auto env = leads.value();
  EXPECT_EQ(env["type"], "leads_list");
  std::vector<std::string> keys;
  for (auto& [k, v] : env.items()) keys.push_back(k);
  // Compares the keys as a sequence, so the order of the reply's members is pinned as well as
  // their names. Sorted output would put "data" first and fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "generated_at", "data", "stale", "stale_since"}));
  auto seen = last_request();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["path"], "/api/v1/workspace/leads");
  EXPECT_EQ(seen["query"], "offset=0&limit=20&sort=created_at&order=desc");
  EXPECT_EQ(seen_header(seen, "authorization"), "Bearer " + token);

  std::string company = env["data"]["leads"][0]["company_id"];
  auto board = view("task_board");
  ASSERT_TRUE(board.ok) << board.text;
  std::string task = board.value()["data"]["tasks"][0]["task_id"];
  // The view asked for and the type in the reply can differ: mail_status comes back as
  // email_status and mail_weekly as weekly_overview. The task_board row passes an id to show that
  // it does not reach the path.
  struct Case {
    std::string view;
    Json id;
    std::string type, path;
  } cases[] = {
      {"task_board", "ignored", "task_board", "/api/v1/workspace/task-board"},
      {"task_leads", task, "task_leads", "/api/v1/workspace/tasks/" + http_client::query_encode(task) + "/leads"},
      {"lead_detail", company, "lead_detail", "/api/v1/workspace/leads/" + http_client::query_encode(company)},
      {"mail_status", nullptr, "email_status", "/api/v1/mail/status"},
      {"mail_domain_health", nullptr, "domain_health", "/api/v1/mail/domain-health"},
      {"mail_weekly", nullptr, "weekly_overview", "/api/v1/mail/dashboard"},
  };
  for (const auto& c : cases) {
    auto r = view(c.view, c.id);
    ASSERT_TRUE(r.ok) << c.view << ": " << r.text;
    EXPECT_EQ(r.value()["type"], c.type);
    EXPECT_EQ(last_request()["path"], c.path);
    EXPECT_EQ(last_request()["query"], "") << c.view;
  }
}

TEST_F(DataStandIn, PassThroughRequests) {
  auto raw = invoke("get_data_service_raw",
                    {{"dataServiceUrl", ctl->data_url}, {"path", "/api/v1/workspace/revision"}, {"token", token}});
  ASSERT_TRUE(raw.ok) << raw.text;
  // The command returns the body as one JSON string, not as a parsed object, so it has to be
  // parsed again here.
  EXPECT_TRUE(nlohmann::json::parse(raw.value().get<std::string>()).contains("revisions"));
  EXPECT_EQ(seen_header(last_request(), "authorization"), "Bearer " + token);

  struct Case {
    std::string command, method, path;
    nlohmann::json payload;
  } cases[] = {
      {"put_data_service", "PUT", "/api/v1/settings/citation-consent", {{"consent", true}}},
      {"post_data_service", "POST", "/api/v1/leads/ignore", {{"company_ids", {"nope"}}, {"reason", "测试"}}},
      {"patch_data_service", "PATCH", "/api/v1/mail/preview/none/messages", {{"payload_revision", 1}}},
  };
  for (const auto& c : cases) {
    ctl->clear_requests();
    auto r = invoke(c.command,
                    {{"dataServiceUrl", ctl->data_url}, {"path", c.path}, {"payload", c.payload}, {"token", token}});
    if (!r.ok) {
      EXPECT_TRUE(r.value().contains("kind")) << "a typed error: " << r.text;
    }
    auto seen = ctl->requests("data");
    ASSERT_EQ(seen.size(), 1u) << c.command;
    EXPECT_EQ(seen[0]["method"], c.method);
    EXPECT_EQ(seen[0]["path"], c.path);
    EXPECT_EQ(seen[0]["body"], c.payload);
    EXPECT_EQ(seen_header(seen[0], "content-type"), "application/json");
    EXPECT_EQ(seen_header(seen[0], "authorization"), "Bearer " + token);
  }

  ctl->clear_requests();
  auto runs = invoke(
      "fetch_cron_executions",
      {{"dataServiceUrl", ctl->data_url}, {"jobId", "daily digest"}, {"limit", 10}, {"offset", 0}, {"token", token}});
  ASSERT_TRUE(runs.ok) << runs.text;
  // This path lies outside /api/v1/, and the raw command refuses it (see UnsafePathsNeverLeave),
  // so it is reached through a command of its own. The blank in the job id arrives as %20.
  EXPECT_EQ(last_request()["path"], "/api/data/cron_executions");
  EXPECT_EQ(last_request()["query"], "job_id=daily%20digest&limit=10&offset=0");

  auto health = invoke("probe_data_service", {{"dataServiceUrl", ctl->data_url + "/"}});
  ASSERT_TRUE(health.ok);
  EXPECT_EQ(health.text,
            R"({"healthy":true,"version":"0.9.3","service":"tirn-data","minClientVersion":"0.5.0","error":null})");
}

TEST_F(DataStandIn, FailureTable) {
  const std::string leads = "/api/v1/workspace/leads";
  // Each row scripts one fault for the leads path and gives the error expected from it. Members
  // left out default to null, so a row without them also checks that nothing is made up. The
  // oversized body is 33554433 bytes, one more than 32 MiB.
  struct Case {
    std::string name;
    nlohmann::json fault;
    std::string kind, detail;  // detail: exact, or a prefix ending in "…"
    nlohmann::json code = nullptr, source = nullptr, step = nullptr;
  } cases[] = {
      {"500 with a problem body",
       {{"path", leads},
        {"action",
         {{"status", 500},
          {"body", {{"detail", "db down"}, {"error_code", "db"}, {"error_source", "store"}, {"step", 2}}}}}},
       "http_error",
       "db down",
       "db",
       "store",
       2},
      {"500 without a body",
       {{"path", leads}, {"action", {{"status", 500}}}},
       "http_error",
       "HTTP 500 Internal Server Error"},
      {"503", {{"path", leads}, {"action", {{"status", 503}}}}, "upstream", "HTTP 503 Service Unavailable"},
      {"404", {{"path", leads}, {"action", {{"status", 404}, {"body", {{"detail", "gone"}}}}}}, "not_found", "gone"},
      {"malformed", {{"path", leads}, {"action", {{"malformed", true}}}}, "http_error", "response not JSON: …"},
      {"oversized",
       {{"path", leads}, {"action", {{"hugeBodyBytes", (32 << 20) + 1}}}},
       "http_error",
       "response body exceeds the limit of 32 MiB"},
      {"dropped", {{"path", leads}, {"times", 2}, {"action", {{"drop", true}}}}, "network", "…"},
  };
  for (const auto& c : cases) {
    // Removes the previous row's fault first. All rows use the same path, so a leftover fault
    // could answer in place of the new one.
    ctl->clear_faults();
    ctl->fault(c.fault);
    auto r = view("leads_list");
    ASSERT_FALSE(r.ok) << c.name;
    auto e = r.value();
    EXPECT_EQ(e["kind"], c.kind) << c.name;
    std::string detail = e["detail"];
    // The ellipsis takes three bytes in UTF-8, hence the 3. "response not JSON: …" is cut to
    // "response not JSON: " and compared as a prefix, while a lone "…" leaves an empty prefix that
    // accepts any detail.
    if (c.detail.size() >= 3 && c.detail.substr(c.detail.size() - 3) == "…")
      EXPECT_TRUE(starts_with(detail, c.detail.substr(0, c.detail.size() - 3))) << c.name << ": " << detail;
    else
      EXPECT_EQ(detail, c.detail) << c.name;
    EXPECT_EQ(e["error_code"], c.code) << c.name;
    EXPECT_EQ(e["error_source"], c.source) << c.name;
    EXPECT_EQ(e["step"], c.step) << c.name;
  }
  ctl->clear_faults();

  // A missing token is not caught before sending: the request still goes out, as the logged header
  // check below shows, and the error describes the service's refusal.
  auto no_token = view("leads_list", nullptr, nullptr, std::nullopt);
  ASSERT_FALSE(no_token.ok);
  EXPECT_EQ(no_token.value()["kind"], "unauthorized");
  EXPECT_EQ(no_token.value()["error_source"], "auth");
  EXPECT_EQ(seen_header(last_request(), "authorization"), "<absent>");

  auto missing = view("lead_detail", "no-such-company");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value()["kind"], "not_found");

  auto refused =
      invoke("get_data_service_raw",
             {{"dataServiceUrl", "http://127.0.0.1:" + std::to_string(testing::closed_port())}, {"path", "/api/v1/x"}});
  EXPECT_EQ(refused.value()["kind"], "network");
}

TEST_F(DataStandIn, RedirectToAnotherOriginDropsTheToken) {
  ctl->fault({{"server", "data"},
              {"path", "/api/v1/workspace/revision"},
              {"action", {{"redirect", ctl->gateway_url + "/api/status"}}}});
  // Cleared after the fault is set and before the call, so the gateway log holds just the request
  // that followed the redirect.
  ctl->clear_requests();
  auto r = invoke("get_data_service_raw",
                  {{"dataServiceUrl", ctl->data_url}, {"path", "/api/v1/workspace/revision"}, {"token", token}});
  ASSERT_TRUE(r.ok) << r.text;
  auto at_gateway = ctl->requests("gateway");
  ASSERT_EQ(at_gateway.size(), 1u);
  EXPECT_EQ(at_gateway[0]["path"], "/api/status");
  // The gateway has a different base URL from the data server, so following the redirect crosses
  // origins and the bearer token must stay behind.
  EXPECT_EQ(seen_header(at_gateway[0], "authorization"), "<absent>");

  // A write answered with a redirect is not sent on.
  ctl->fault({{"server", "data"},
              {"path", "/api/v1/leads/ignore"},
              {"action", {{"redirect", ctl->data_url + "/api/v1/leads/ignore-recover"}}}});
  ctl->clear_requests();
  auto w = invoke("post_data_service", {{"dataServiceUrl", ctl->data_url},
                                        {"path", "/api/v1/leads/ignore"},
                                        {"payload", {{"company_ids", {"x"}}}},
                                        {"token", token}});
  ASSERT_FALSE(w.ok);
  EXPECT_EQ(w.value()["detail"], "HTTP 302 Found");
  // The redirect points back to the same server, so a followed write would show up as a second
  // entry here. The count of one proves that it stopped at the 302.
  EXPECT_EQ(ctl->requests("data").size(), 1u);
}

TEST_F(DataStandIn, UnsafePathsNeverLeave) {
  // The first three paths hold dot segments, plain or percent-encoded. The last two are real
  // service paths that fail because they do not start with /api/v1/.
  for (std::string path : {"/api/v1/../health", "/api/v1/%2e%2e/%2e%2e/api/auth/login", "/api/v1/./x", "/health",
                           "/api/data/cron_executions"}) {
    auto r = invoke("get_data_service_raw", {{"dataServiceUrl", ctl->data_url}, {"path", path}, {"token", token}});
    ASSERT_FALSE(r.ok) << path;
    EXPECT_EQ(r.value()["kind"], "invalid_input") << path;
  }
  EXPECT_FALSE(view("lead_detail", "..").ok);
  // Covers all the calls above at once, and is meaningful because SetUp emptied the log after
  // logging in.
  EXPECT_TRUE(ctl->requests("data").empty());
}

TEST_F(DataStandIn, TimingBeacon) {
  ::setenv("TIRN_PERF_TRACE", "1", 1);
  // The variable is set for this one call and removed before the first ASSERT, which would
  // otherwise return early and leave the trace on for later tests.
  auto r = view("leads_list");
  ::unsetenv("TIRN_PERF_TRACE");
  ASSERT_TRUE(r.ok);
  nlohmann::json beacon;
  // The beacon may arrive after the command has returned, so the log is polled up to 50 times at
  // 50 ms, about 2.5 s in total, and the loop ends as soon as it is found.
  for (int i = 0; i < 50 && beacon.is_null(); ++i) {
    for (auto& seen : ctl->requests("data"))
      if (seen["path"] == "/api/v1/__perf") beacon = seen;
    if (beacon.is_null()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(beacon.is_null()) << "the beacon reached the stand-in";
  EXPECT_EQ(beacon["method"], "GET");
  EXPECT_TRUE(starts_with(beacon["query"], "view=desktop_backend&pre=")) << beacon["query"];
  EXPECT_EQ(seen_header(beacon, "authorization"), "<absent>");
}

TEST_F(DataStandIn, TimeOut) {
  // The 17 s delay outlasts the 15 s limit by two seconds, so the client gives up first. The test
  // therefore takes about 15 s to run.
  ctl->fault({{"path", "/api/v1/workspace/leads"}, {"action", {{"delayMs", 17000}}}});
  auto r = view("leads_list");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value()["kind"], "network");
  EXPECT_EQ(r.value()["detail"], "request timed out after 15 s");
}

}  // namespace
}  // namespace tirn::data_service
