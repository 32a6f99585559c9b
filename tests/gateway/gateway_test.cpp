/*
 * Exercises the gateway commands at two levels. Path builders, the auth header chooser, the
 * provider picker and the cookie reader are called directly with tables of inputs. The commands
 * themselves go through invoke(), which hands them to the application's dispatcher and blocks
 * until the reply, while a local scripted Server answers and records what arrived. Tests then
 * compare both ends: the recorded request and the reply or error text. Server handlers capture
 * test variables by reference, so a test sets those before it invokes and reads the recorded
 * requests afterwards.
 */
#include "commands/gateway.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "http_client/command_runner.hpp"
#include "http_client/test_server.hpp"

namespace tirn::commands {
namespace {

using namespace std::chrono_literals;
using testing::invoke;
using testing::SeenRequest;
using testing::Server;
using testing::Writer;
using Json = nlohmann::ordered_json;

// Evaluated once and shared by the read, probe and login tests that need a connection to fail
// instead of a server that answers.
const std::string kBadPort = "http://127.0.0.1:" + std::to_string(testing::closed_port());

// Dereferences the parse result unchecked, so the text must be valid JSON. It suits the literal
// documents of the provider table, not input meant to fail.
json::Node parse(const std::string& text) { return *json::parse(text); }

// Only the exact mode "gated" selects Authorization with a Bearer prefix. Any other spelling in
// the table, such as "Gated", "gated " with a trailing space or an empty mode, falls back to the
// session token header with the bare token. An empty token still yields a header: "Bearer " keeps
// its space, and the fallback header has an empty value.
TEST(GatewayPaths, AuthHeaderByMode) {
  struct Case {
    std::string mode, token, name, value;
  } cases[] = {
      {"gated", "t", "Authorization", "Bearer t"},      {"gated", "", "Authorization", "Bearer "},
      {"loopback", "t", "X-Ostrel-Session-Token", "t"}, {"Gated", "t", "X-Ostrel-Session-Token", "t"},
      {"GATED", "t", "X-Ostrel-Session-Token", "t"},    {"", "", "X-Ostrel-Session-Token", ""},
      {"gated ", "t", "X-Ostrel-Session-Token", "t"},
  };
  for (const auto& c : cases) {
    auto [n, v] = ostrel_api_auth_header(c.mode, c.token);
    EXPECT_EQ(n, c.name) << c.mode;
    EXPECT_EQ(v, c.value) << c.mode;
  }
}

TEST(GatewayPaths, Builders) {
  // An absent profile and an empty one give the same path, without a profile parameter. A single
  // space is not empty, so it is kept and escaped as %20.
  EXPECT_EQ(sessions_list_path(std::nullopt), "/api/sessions?limit=100&order=recent&archived=exclude");
  EXPECT_EQ(sessions_list_path(""), "/api/sessions?limit=100&order=recent&archived=exclude");
  EXPECT_EQ(sessions_list_path(" "), "/api/sessions?limit=100&order=recent&archived=exclude&profile=%20");
  // The two characters take three UTF-8 bytes each, and each byte becomes its own escape, which
  // gives six.
  EXPECT_EQ(sessions_list_path("研发"),
            "/api/sessions?limit=100&order=recent&archived=exclude&profile=%E7%A0%94%E5%8F%91");
  // The q parameter stays even when the query is empty. In "a&b=c" the separators must be escaped,
  // or the server would read b as a parameter of its own.
  EXPECT_EQ(sessions_search_path("", std::nullopt), "/api/sessions/search?q=&limit=50");
  EXPECT_EQ(sessions_search_path("a&b=c", std::nullopt), "/api/sessions/search?q=a%26b%3Dc&limit=50");
  EXPECT_EQ(sessions_search_path("x", "p"), "/api/sessions/search?q=x&limit=50&profile=p");
  // An absent limit becomes 500. A limit of 0, as in the next case, is a real value and is sent as
  // limit=0, so the two must not be merged.
  EXPECT_EQ(*session_messages_path("s1", std::nullopt, std::nullopt, 0),
            "/api/sessions/s1/messages?limit=500&offset=0&order=latest");
  // Escaping "/" and "?" keeps the id inside one path segment. Left raw, "a/b?c" would end the
  // path at b and turn the rest into the query.
  EXPECT_EQ(*session_messages_path("a/b?c", "p", 0, 40),
            "/api/sessions/a%2Fb%3Fc/messages?limit=0&offset=40&order=latest&profile=p");
  EXPECT_EQ(*session_messages_path("...", std::nullopt, 20, 0),
            "/api/sessions/.../messages?limit=20&offset=0&order=latest");
  // Both ids consist of bytes that need no escaping, yet as path segments they have a meaning:
  // "/api/sessions/../messages" normalises to "/api/messages". The builder therefore returns no
  // path for them, while "..." above is an ordinary segment.
  for (std::string id : {".", ".."}) EXPECT_FALSE(session_messages_path(id, std::nullopt, 20, 0)) << id;
}

// The first entry wins whose supports_password is the JSON value true and whose name is a string.
// In the second case the entry named 5 is passed over and "b" is picked. The string "true" does
// not count, while an empty name is returned as it is. Documents of the wrong shape, such as an
// object in place of the list or an array at the root, give no provider instead of an error.
TEST(GatewayLogin, PickPasswordProvider) {
  struct Case {
    std::string doc;
    std::optional<std::string> name;
  } cases[] = {
      {R"({"providers":[{"name":"sso"},{"name":"local","supports_password":true}]})", "local"},
      {R"({"providers":[{"name":5,"supports_password":true},{"name":"b","supports_password":true}]})", "b"},
      {R"({"providers":[{"name":"","supports_password":true}]})", ""},
      {R"({"providers":[{"name":"a","supports_password":"true"}]})", std::nullopt},
      {R"({"providers":[]})", std::nullopt},
      {R"({"providers":{}})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_password_provider(parse(c.doc)), c.name) << c.doc;
}

// Four statuses have a sentence of their own. The 302 and 500 lines show the fallback, which
// appends the code and its standard phrase.
TEST(GatewayLogin, ErrorTextByStatus) {
  EXPECT_EQ(login_error_for_status(401), "invalid credentials");
  EXPECT_EQ(login_error_for_status(404), "unknown provider");
  EXPECT_EQ(login_error_for_status(429), "too many login attempts, try later");
  EXPECT_EQ(login_error_for_status(503), "gateway provider unreachable");
  EXPECT_EQ(login_error_for_status(302), "login failed: HTTP 302 Found");
  EXPECT_EQ(login_error_for_status(500), "login failed: HTTP 500 Internal Server Error");
}

// The cookie's name decides, not its position: in the first case the __Host- cookie stands second
// and still wins, and it also beats __Secure-. An empty value is skipped, so the third case falls
// through to "bare". Attributes after ";" are cut off and blanks around name and value are
// trimmed. Only the first "=" separates, which keeps the padding of "abc==". Names are compared
// with case, so the upper-case cookie is not found.
TEST(GatewayLogin, ExtractAccessToken) {
  using V = std::vector<std::string>;
  struct Case {
    V cookies;
    std::optional<std::string> token;
  } cases[] = {
      {{"ostrel_session_at=plain", "__Host-ostrel_session_at=hosted"}, "hosted"},
      {{"__Secure-ostrel_session_at=sec; Path=/", "__Host-ostrel_session_at=h"}, "h"},
      {{"__Secure-ostrel_session_at=", "ostrel_session_at=bare"}, "bare"},
      {{" ostrel_session_at = spaced ; HttpOnly"}, "spaced"},
      {{"ostrel_session_at=abc=="}, "abc=="},
      {{"ostrel_session_at"}, std::nullopt},
      {{"OSTREL_SESSION_AT=x"}, std::nullopt},
      {{"other=1"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_access_token(c.cookies), c.token);
}

// Commands against a scripted gateway.

TEST(GatewayReads, ExactRequests) {
  // The same body answers every path, because the subject here is the request. A wrong path
  // therefore shows up in the target comparison below, not as a failed command.
  Server s([](const SeenRequest&, Writer& w) {
    w.reply(200, R"({"sessions":[]})", {{"Content-Type", "application/json"}});
  });
  struct Case {
    std::string command;
    Json args;
    // The target holds path and query as the server received them. Some gateway addresses in the
    // table end in slashes, and the target must still begin with exactly one.
    std::string target;
    std::string header, value;
  } cases[] = {
      {"fetch_sessions",
       {{"gatewayUrl", s.url() + "///"}, {"sessionToken", "tok"}, {"mode", "loopback"}, {"profile", "研发"}},
       "/api/sessions?limit=100&order=recent&archived=exclude&profile=%E7%A0%94%E5%8F%91",
       "X-Ostrel-Session-Token",
       "tok"},
      {"fetch_sessions",
       {{"gatewayUrl", s.url()}, {"sessionToken", "tok"}, {"mode", "gated"}, {"profile", nullptr}},
       "/api/sessions?limit=100&order=recent&archived=exclude",
       "Authorization",
       "Bearer tok"},
      {"fetch_session_messages",
       {{"gatewayUrl", s.url()}, {"sessionToken", "t"}, {"mode", "loopback"}, {"sessionId", "a/b?c"}},
       "/api/sessions/a%2Fb%3Fc/messages?limit=500&offset=0&order=latest",
       "X-Ostrel-Session-Token",
       "t"},
      {"fetch_session_messages",
       {{"gatewayUrl", s.url()},
        {"sessionToken", "t"},
        {"mode", "gated"},
        {"sessionId", "s"},
        {"profile", "p"},
        {"limit", 20},
        {"offset", 40}},
       "/api/sessions/s/messages?limit=20&offset=40&order=latest&profile=p",
       "Authorization",
       "Bearer t"},
      {"fetch_session_search",
       {{"gatewayUrl", s.url()}, {"sessionToken", ""}, {"mode", ""}, {"q", "a&b=c"}},
       "/api/sessions/search?q=a%26b%3Dc&limit=50",
       "X-Ostrel-Session-Token",
       ""},
      {"fetch_cron_jobs",
       {{"gatewayUrl", s.url() + "/"}, {"sessionToken", "t"}, {"mode", "gated"}},
       "/api/cron/jobs",
       "Authorization",
       "Bearer t"},
  };
  for (const auto& c : cases) {
    // Without this the server would still hold the requests of earlier cases, and the check for
    // exactly one request would fail from the second case on.
    s.clear();
    auto r = invoke(c.command, c.args);
    ASSERT_TRUE(r.ok) << c.command << ": " << r.text;
    // The command does not interpret the gateway's JSON. It hands the body back as text, so the
    // expected value is a JSON string holding the document and not the parsed object.
    EXPECT_EQ(r.value(), Json(R"({"sessions":[]})")) << "the body as a JSON string";
    auto seen = s.requests();
    ASSERT_EQ(seen.size(), 1u) << c.command;
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].header(c.header), c.value) << c.command;
    // Comparing the whole list of names catches headers the command should not send, which looking
    // up single headers would miss.
    EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"Accept", c.header})) << c.command;
    EXPECT_EQ(seen[0].body, "");
  }
}

// The command takes only an address, a token and a mode, and its path is fixed. The scripted
// server therefore uses the token to choose its answer: token "404" gets a 404, token "huge" an
// oversized body.
TEST(GatewayReads, Failures) {
  // A second server on its own port is another origin. It is declared first because the handler of
  // the next one asks for its address.
  Server other([](const SeenRequest&, Writer& w) { w.reply(200, "elsewhere"); });
  Server s([&](const SeenRequest& r, Writer& w) {
    if (r.path == "/api/cron/jobs") {
      // The calls below use loopback mode, which sends the token without a prefix, so the header
      // value equals the case's token exactly.
      auto want = r.header("x-ostrel-session-token").value_or("");
      // The void cast drops whatever reply() yields, so the early return fits a handler that
      // returns nothing.
      if (want == "401") return void(w.reply(401, R"({"detail":"no"})"));
      if (want == "404") return void(w.reply(404, ""));
      if (want == "500") return void(w.reply(500, R"({"detail":"boom"})"));
      if (want == "599") return void(w.reply(599, ""));
      if (want == "204") return void(w.reply(204, ""));
      // One byte past the limit: 32 << 20 is 33,554,432, and the body has 33,554,433 bytes.
      if (want == "huge") return void(w.reply(200, std::string((32u << 20) + 1, 'x')));
      // The byte ff never occurs in UTF-8. The table expects it to come back as ef bf bd, the
      // replacement character, and the read to succeed.
      if (want == "utf8") return void(w.reply(200, "ok\xff"));
      if (want == "away") return void(w.reply(302, "", {{"Location", other.url() + "/api/cron/jobs"}}));
      if (want == "moved") return void(w.reply(301, "", {{"Location", "/api/cron/jobs2"}}));
    }
    if (r.path == "/api/cron/jobs2") return void(w.reply(200, "moved here"));
    w.reply(404, "");
  });
  auto jobs = [&](const std::string& url, const std::string& token) {
    return invoke("fetch_cron_jobs", {{"gatewayUrl", url}, {"sessionToken", token}, {"mode", "loopback"}});
  };
  // Error statuses name the path and the status but leave out the body: the detail "boom" of the
  // 500 case does not appear. A 204 is a success with empty text, and the relative redirect is
  // followed. The last rows fail before any request is sent, on the address or on the token.
  struct Case {
    std::string url, token;
    bool ok;
    std::string text;  // exact, or a prefix when it ends with "…"
  } cases[] = {
      {s.url(), "401", false, "ostrel /api/cron/jobs failed: HTTP 401 Unauthorized"},
      {s.url(), "404", false, "ostrel /api/cron/jobs failed: HTTP 404 Not Found"},
      {s.url(), "500", false, "ostrel /api/cron/jobs failed: HTTP 500 Internal Server Error"},
      {s.url(), "599", false, "ostrel /api/cron/jobs failed: HTTP 599 <unknown status code>"},
      {s.url(), "204", true, ""},
      {s.url(), "utf8", true, "ok\xef\xbf\xbd"},
      {s.url(), "moved", true, "moved here"},
      {s.url(), "huge", false, "ostrel response read failed: response body exceeds the limit of 32 MiB"},
      {kBadPort, "t", false, "ostrel HTTP GET failed: …"},
      {"", "t", false, "ostrel HTTP GET failed: invalid URL…"},
      {"ftp://127.0.0.1", "t", false, "ostrel HTTP GET failed: only http and https addresses are accepted"},
      {s.url(), "tok\r\nX-Evil: 1", false,
       "ostrel HTTP GET failed: header X-Ostrel-Session-Token cannot be sent: header value contains a line break"},
  };
  for (const auto& c : cases) {
    auto r = jobs(c.url, c.token);
    EXPECT_EQ(r.ok, c.ok) << c.token << " " << r.text;
    std::string got = r.ok ? r.value().get<std::string>() : r.message();
    // The ellipsis takes three bytes in UTF-8, hence the 3. "ostrel HTTP GET failed: …" is thus
    // compared by its first 24 bytes, and the length check then demands that some detail follows,
    // whose wording may vary.
    if (c.text.size() >= 3 && c.text.substr(c.text.size() - 3) == "…") {
      std::string prefix = c.text.substr(0, c.text.size() - 3);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
      EXPECT_GT(got.size(), prefix.size()) << "the client's own error follows";
    } else {
      EXPECT_EQ(got, c.text) << c.token;
    }
  }
  // The token never follows a redirect to another origin.
  s.clear();
  // Kept apart from the table because it also has to look at what the second server received.
  auto away = jobs(s.url(), "away");
  ASSERT_TRUE(away.ok) << away.text;
  EXPECT_EQ(away.value(), "elsewhere");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("x-ostrel-session-token"));
}

// Both ids are refused while the path is built. The message still carries the usual GET prefix,
// and the connection count proves that not even a socket was opened.
TEST(GatewayReads, UnsafeSessionIdsNeverLeave) {
  Server s;
  for (std::string id : {".", ".."}) {
    auto r = invoke("fetch_session_messages",
                    {{"gatewayUrl", s.url()}, {"sessionToken", "t"}, {"mode", "gated"}, {"sessionId", id}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), "ostrel HTTP GET failed: session id must not be \".\" or \"..\"");
  }
  EXPECT_EQ(s.connections(), 0);
}

// Arguments are checked before the address is used: "x" is no valid address, yet the message is
// about the limit. The limit accepts no negative number. Only the start of that message is fixed,
// since the reason follows it.
TEST(GatewayReads, ArgumentErrors) {
  auto r = invoke("fetch_session_messages",
                  {{"gatewayUrl", "x"}, {"sessionToken", "t"}, {"mode", "m"}, {"sessionId", "s"}, {"limit", -1}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message().rfind("invalid args `limit` for command `fetch_session_messages`: ", 0), 0u) << r.message();
  // A missing key is reported by name, with the command named both in the wrapper and in the
  // reason.
  r = invoke("fetch_cron_jobs", {{"gatewayUrl", "x"}, {"mode", "m"}});
  EXPECT_EQ(r.message(),
            "invalid args `sessionToken` for command `fetch_cron_jobs`: command fetch_cron_jobs missing required key "
            "sessionToken");
}

// The server stays silent for 30 s, twice the command's limit, so an answer at about 15 s can only
// come from the client's own timeout. invoke() waits up to 40 s by default and so does not give up
// first. The bounds of 14 s and 20 s leave room for a slow machine.
TEST(GatewayReads, TimeOutAfterFifteenSeconds) {
  Server s([](const SeenRequest&, Writer& w) { w.sleep(30s); });
  auto start = std::chrono::steady_clock::now();
  auto r = invoke("fetch_cron_jobs", {{"gatewayUrl", s.url()}, {"sessionToken", "t"}, {"mode", "gated"}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "ostrel HTTP GET failed: request timed out after 15 s");
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 20s);
}

// The probe judges the body, not the status code: a 401 still means reachable. Only a JSON true in
// auth_required sets authRequired, so the string "true" and a root array both give false. The
// status text is the document written out again, which is why the second case comes back without
// blanks and with its keys sorted as a, auth_required, z.
TEST(GatewayProbe, Table) {
  Server s([](const SeenRequest& r, Writer& w) {
    auto mode = r.header("x-test");
    (void)mode;
    w.reply(200, "");
  });
  struct Case {
    int status;
    std::string body;
    Json expected;  // reachable, authRequired, status
  } cases[] = {
      {401,
       R"({"auth_required":true,"version":"1"})",
       {{"reachable", true}, {"authRequired", true}, {"status", R"({"auth_required":true,"version":"1"})"}}},
      {200,
       R"({ "z" : 1, "a" : [1, 2], "auth_required": "true" })",
       {{"reachable", true}, {"authRequired", false}, {"status", R"({"a":[1,2],"auth_required":"true","z":1})"}}},
      {200, "[true]", {{"reachable", true}, {"authRequired", false}, {"status", "[true]"}}},
  };
  for (const auto& c : cases) {
    // The handler refers to the current case, so it is replaced on each turn before the command
    // runs.
    s.set_handler([&](const SeenRequest&, Writer& w) { w.reply(c.status, c.body); });
    s.clear();
    auto r = invoke("probe_gateway", {{"gatewayUrl", s.url() + "/"}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value(), c.expected) << c.body;
    auto seen = s.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/status");
    // The probe runs without a token, so Accept is the only header it may send.
    EXPECT_EQ(seen[0].header_names(), std::vector<std::string>{"Accept"});
  }
  // A page that is not JSON still proves that something answered. It counts as reachable, with the
  // parse problem in the status text.
  s.set_handler([](const SeenRequest&, Writer& w) { w.reply(200, "<html>hi</html>"); });
  auto html = invoke("probe_gateway", {{"gatewayUrl", s.url()}}).value();
  EXPECT_EQ(html["reachable"], true);
  EXPECT_EQ(html["authRequired"], false);
  EXPECT_EQ(html["status"].get<std::string>().rfind("response not JSON: ", 0), 0u);

  // With no server behind the address the command still succeeds and reports reachable as false.
  // The status then holds the connection error, which must not be mistaken for a parse problem.
  auto down = invoke("probe_gateway", {{"gatewayUrl", kBadPort}});
  ASSERT_TRUE(down.ok) << "the probe never fails";
  EXPECT_EQ(down.value()["reachable"], false);
  EXPECT_FALSE(down.value()["status"].get<std::string>().empty());
  EXPECT_EQ(down.value()["status"].get<std::string>().rfind("response not JSON", 0), std::string::npos);
}

// A reply of 31 MiB of tiny values is refused before it is parsed: the call
// answers within seconds and the process stays far from the gigabytes that
// a node per value would cost.
TEST(GatewayProbe, FloodOfTinyValuesIsRefusedCheaply) {
  // Each "0," adds two bytes, so the text ends up with 16,252,929 zeros in 32,505,859 bytes. That
  // stays under the 32 MiB at which the cron read above is cut off, so the refusal has to come
  // from the number of values and not from the size.
  std::string flood = "[";
  flood.reserve(31u << 20);
  while (flood.size() < (31u << 20)) flood += "0,";
  flood += "0]";
  Server s([&](const SeenRequest&, Writer& w) { w.reply(200, flood); });
  auto start = std::chrono::steady_clock::now();
  auto r = invoke("probe_gateway", {{"gatewayUrl", s.url()}});
  ASSERT_TRUE(r.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.value()["reachable"], true);
  EXPECT_EQ(r.value()["status"].get<std::string>().rfind("response not JSON: reply too large", 0), 0u)
      << r.value()["status"].get<std::string>().substr(0, 200);
  // The peak covers the whole process and never falls, so memory used by the server thread and by
  // tests run earlier in the same process counts too. Linux reports it in KiB, which makes the
  // bound 400 MiB.
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  EXPECT_LT(ru.ru_maxrss, 400 * 1024) << "peak resident KiB";
}

// Unlike the cron read, a timed-out probe is a successful reply with reachable set to false. The
// server would stay silent for 30 s, so finishing within 13 s shows that the probe's own limit
// ended the wait.
TEST(GatewayProbe, TimeOutAfterTenSeconds) {
  Server s([](const SeenRequest&, Writer& w) { w.sleep(30s); });
  auto start = std::chrono::steady_clock::now();
  auto r = invoke("probe_gateway", {{"gatewayUrl", s.url()}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value()["reachable"], false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 13s);
}

// The defaults describe a login that succeeds; a test changes fields before it invokes. The
// handler reads them through this at the time of each request, so the object must stay where it
// was built and is passed by reference. The server comes last on purpose: members are initialised
// in order, so the fields exist before a handler can run, and they are destroyed after it.
struct LoginGateway {
  std::string providers = R"({"providers":[{"name":"sso"},{"name":"local","supports_password":true}]})";
  int providers_status = 200;
  int login_status = 200;
  // Two cookies are offered so that a successful login also has to choose between them.
  testing::Headers login_headers = {{"Set-Cookie", "ostrel_session_at=plain; Path=/"},
                                    {"Set-Cookie", "__Host-ostrel_session_at=hosted; Secure"}};
  Server server{[this](const SeenRequest& r, Writer& w) {
    if (r.path == "/api/auth/providers") return void(w.reply(providers_status, providers));
    if (r.path == "/auth/password-login") return void(w.reply(login_status, "{}", login_headers));
    w.reply(404, "");
  }};
};

// Login takes two requests in a fixed order, because the second needs the provider name found by
// the first. The trailing "//" of the address must not show up in either target.
TEST(GatewayLogin, SuccessSendsTheExactRequests) {
  LoginGateway g;
  auto r =
      invoke("login_password", {{"gatewayUrl", g.server.url() + "//"}, {"username", "u ser"}, {"password", "p\"w"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"token":"hosted"})");
  auto seen = g.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/auth/providers");
  EXPECT_EQ(seen[0].header_names(), std::vector<std::string>{"Accept"});
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/auth/password-login");
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  // The provider is "local" because "sso" does not support passwords. The quote in the password
  // must arrive escaped, and the whole text is compared, including the order of the keys.
  EXPECT_EQ(seen[1].body, R"({"next":"","password":"p\"w","provider":"local","username":"u ser"})");
}

// Each case starts from a fresh gateway that would accept the login and breaks one thing, so the
// message can be traced to that change.
TEST(GatewayLogin, Failures) {
  struct Case {
    std::string name;
    std::function<void(LoginGateway&)> setup;
    std::string text;
  } cases[] = {
      {"providers 500", [](LoginGateway& g) { g.providers_status = 500; },
       "failed to fetch providers: HTTP 500 Internal Server Error"},
      {"providers html", [](LoginGateway& g) { g.providers = "<html>"; }, "providers response not JSON: …"},
      {"no provider", [](LoginGateway& g) { g.providers = R"({"providers":[{"name":"sso"}]})"; },
       "no password provider configured on gateway"},
      {"401", [](LoginGateway& g) { g.login_status = 401; }, "invalid credentials"},
      {"404", [](LoginGateway& g) { g.login_status = 404; }, "unknown provider"},
      {"429", [](LoginGateway& g) { g.login_status = 429; }, "too many login attempts, try later"},
      {"503", [](LoginGateway& g) { g.login_status = 503; }, "gateway provider unreachable"},
      {"302 is not followed",
       [](LoginGateway& g) {
         // Following the redirect would lead to the handler's 404 branch. The expected text names
         // the 302, so the first answer is the one that was judged.
         g.login_status = 302;
         g.login_headers = {{"Location", "/elsewhere"}};
       },
       "login failed: HTTP 302 Found"},
      {"no cookie",
       [](LoginGateway& g) {
         g.login_headers = {{"Set-Cookie", "other=1"}};
       },
       "login succeeded but no access_token cookie found"},
      {"non-ASCII cookie skipped",
       [](LoginGateway& g) {
         // The cookie has the right name, but its value contains the two bytes of a non-ASCII
         // letter. It is treated as absent, so the message is the same as without a cookie.
         g.login_headers = {{"Set-Cookie", "ostrel_session_at=caf\xc3\xa9"}};
       },
       "login succeeded but no access_token cookie found"},
  };
  for (const auto& c : cases) {
    LoginGateway g;
    c.setup(g);
    auto r = invoke("login_password", {{"gatewayUrl", g.server.url()}, {"username", "u"}, {"password", "hunter2"}});
    ASSERT_FALSE(r.ok) << c.name;
    std::string msg = r.message();
    if (c.text.size() >= 3 && c.text.substr(c.text.size() - 3) == "…")
      EXPECT_EQ(msg.rfind(c.text.substr(0, c.text.size() - 3), 0), 0u) << c.name << ": " << msg;
    else
      EXPECT_EQ(msg, c.text) << c.name;
    // The password is a distinctive word so that this search can show it did not leak into the
    // error text.
    EXPECT_EQ(msg.find("hunter2"), std::string::npos);
  }
  // The provider lookup comes first, so an unreachable gateway is reported with that step's prefix
  // and not as a failed login.
  auto down = invoke("login_password", {{"gatewayUrl", kBadPort}, {"username", "u"}, {"password", "hunter2"}});
  EXPECT_EQ(down.message().rfind("failed to fetch providers: ", 0), 0u) << down.message();
}

TEST(GatewayTicket, RequestAndFailures) {
  // The handler reads both variables by reference, so assigning to them scripts the next answer.
  std::string body = R"({"ticket":"tk-1"})";
  int status = 200;
  Server s([&](const SeenRequest&, Writer& w) { w.reply(status, body); });
  auto mint = [&](const std::string& token) {
    return invoke("mint_ws_ticket", {{"gatewayUrl", s.url() + "/"}, {"accessToken", token}});
  };
  auto r = mint("acc");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"ticket":"tk-1"})");
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/ws-ticket");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer acc");
  // The ticket request is a POST that carries nothing but the token: no body and, by the list of
  // names below, no content type.
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"Accept", "Authorization"}));

  // A ticket must be a non-empty string, so "", 5 and a missing key share one message. The status
  // is checked before the body: the 401 case fails although it contains a ticket. A 307 is
  // reported as a failure like the others.
  struct Case {
    int status;
    std::string body, text;
  } cases[] = {
      {200, R"({"ticket":""})", "no ticket in ws-ticket response"},
      {200, R"({"ticket":5})", "no ticket in ws-ticket response"},
      {200, R"({})", "no ticket in ws-ticket response"},
      {401, R"({"ticket":"x"})", "ws-ticket failed: HTTP 401 Unauthorized"},
      {500, "", "ws-ticket failed: HTTP 500 Internal Server Error"},
      {307, "", "ws-ticket failed: HTTP 307 Temporary Redirect"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    EXPECT_EQ(mint("acc").message(), c.text) << c.body;
  }
  // The last case left the status at 307, which would hide the parse error wanted here.
  status = 200;
  body = "not json";
  EXPECT_EQ(mint("acc").message().rfind("ws-ticket response not JSON: ", 0), 0u);
  // The line break is refused before sending, and the message names the header without repeating
  // the token.
  auto bad = mint("a\nb");
  EXPECT_EQ(bad.message(),
            "ws-ticket request failed: header Authorization cannot be sent: header value contains a line break");
}

}  // namespace
}  // namespace tirn::commands
