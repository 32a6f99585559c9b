/*
 * Pins down the HTTP client against local scripted servers, and its text helpers with plain
 * tables. A typical test builds a Request with get(), sends it through a client that follows
 * redirects or one that does not, and compares both the result and what the Server recorded.
 * Failures are told apart by their FailKind and by whether a response head had already arrived.
 * Checks on the connection count show that a request was refused before it touched the network.
 * The timing tests use short limits against servers that stall much longer.
 */
#include "http_client/http_client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "http_client/json_body.hpp"
#include "lib/core/text.hpp"
#include "http_client/test_server.hpp"

namespace tirn::http_client {
namespace {

using namespace std::chrono_literals;
using testing::SeenRequest;
using testing::Server;
using testing::Writer;

// Dereferences the result unchecked, so the options must be ones that make_client accepts.
ClientPtr client_with(bool follow_redirects, bool https_only = false) {
  ClientOptions options;
  options.follow_redirects = follow_redirects;
  options.https_only = https_only;
  return *make_client(options);
}
// Builds a new client on each call. A test that depends on a connection being kept between
// requests must hold on to one client instead.
ClientPtr follow() { return client_with(true); }
ClientPtr no_follow() { return client_with(false); }

// The default of 5 s keeps a stuck exchange from hanging the run. Tests pass 0ms to switch off
// this overall limit, so that only the head limit, the idle limit or a cancel can end the
// transfer.
Request get(const std::string& url, milliseconds timeout = 5s) {
  Request r;
  r.url = url;
  r.timeout = timeout;
  return r;
}

// Letters, digits and "-._~" pass unchanged, and other bytes become upper-case escapes. A space is
// %20 and not "+", while a literal "+" is %2B. The string of control bytes is given a length
// because it begins with NUL and would otherwise be empty. Note that ".." passes untouched, so
// callers that build path segments have to refuse it themselves.
TEST(QueryEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {" ", "%20"},
      {"a&b=c", "a%26b%3Dc"},
      {"/?#%+", "%2F%3F%23%25%2B"},
      {"研发", "%E7%A0%94%E5%8F%91"},
      {"a/b?c", "a%2Fb%3Fc"},
      {std::string("\x00\n\x7f", 3), "%00%0A%7F"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(query_encode(c.in), c.out) << c.in;
}

TEST(StatusText, CodeAndStandardPhrase) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(302), "302 Found");
  EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a standard phrase still gives a text, with a placeholder after the number.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST(TrimTrailingSlashes, RemovesEveryTrailingSlash) {
  EXPECT_EQ(trim_trailing_slashes("http://127.0.0.1:9119///"), "http://127.0.0.1:9119");
  EXPECT_EQ(trim_trailing_slashes("http://h/a/"), "http://h/a");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes(""), "");
}

// Without a charset the bytes are read as UTF-8, and malformed ones become U+FFFD. How many
// replacements appear matters: a cut-off sequence gives one, the surrogate's three bytes give
// three. A known charset is converted, so e9 in ISO-8859-1 becomes c3 a9, while an unknown one
// falls back to UTF-8. The literal is split before the "b" because a hex escape would take that
// letter in as another digit.
TEST(DecodeText, ReplacesMalformedSequencesAndHonoursCharset) {
  struct Case {
    std::string bytes, content_type, text;
  } cases[] = {
      {"plain", "", "plain"},
      {"caf\xc3\xa9", "application/json", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "text/plain",
       "a\xef\xbf\xbd"
       "b"},
      {"\xe7\xa0", "", "\xef\xbf\xbd"},                              // truncated sequence: one replacement
      {"\xed\xa0\x80", "", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
      {"\xc0\xaf", "", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"caf\xe9", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9"},
      {"\x80", "text/plain; charset=\"windows-1252\"", "\xe2\x82\xac"},
      {"caf\xe9", "text/plain; charset=klingon", "caf\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Head h;
    // An empty content type stands for a missing header, not for a header with an empty value.
    if (!c.content_type.empty()) h.headers.emplace_back("Content-Type", c.content_type);
    EXPECT_EQ(decode_text(c.bytes, h), c.text) << c.bytes;
  }
}

// The scheme is matched without regard to case and a host is required. Credentials before the host
// are refused in each form: name and password, name alone, password alone. An "@" after the host
// belongs to the path or query and is allowed, as the last two cases show.
TEST(CheckUrl, AcceptsOnlyHttpAndHttps) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:9719/health", true},
      {"HTTPS://example.test/x", true},
      {"", false},
      {"/api/cron/jobs", false},
      {"ftp://host/file", false},
      {"file:///etc/passwd", false},
      {"gopher://h/", false},
      {"http://", false},
      {"http://a b/", false},
      {"http://user:pw@host/", false},
      {"https://user@host", false},
      {"http://:pw@host:1/", false},
      {"http://host/a@b", true},
      {"http://host/?to=a@b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(check_url(c.url).ok(), c.ok) << c.url;
  // Credentials get a message of their own, and comparing it in full also shows that the password
  // is not repeated.
  EXPECT_EQ(check_url("http://u:p@h/").message(), text::kCredentialsInUrlText);
}

// A tab is the one control character accepted here, and an empty value is valid.
TEST(CheckHeaderValue, RefusesLineBreaksAndControls) {
  EXPECT_TRUE(check_header_value("Bearer abc\tdef").ok());
  EXPECT_TRUE(check_header_value("").ok());
  EXPECT_FALSE(check_header_value("abc\r\nX-Evil: 1").ok());
  EXPECT_FALSE(check_header_value("abc\n").ok());
  // The explicit length keeps the NUL and the "b" in the string; without it the value would be
  // just "a".
  EXPECT_FALSE(check_header_value(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(check_header_value("a\x7f").ok());
}

// The caller's header list is sent with Accept as the only addition. User-Agent and
// Accept-Encoding, which HTTP libraries often add by themselves, must stay absent, and the list of
// names at the end would reveal others.
TEST(Client, SendsOnlyTheHeadersAsked) {
  Server s;
  auto c = follow();
  auto req = get(s.url() + "/api/x?a=1");
  req.headers.push_back({"Authorization", "Bearer t", true});
  auto r = c->send(req);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->head.status, 200);
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/x?a=1");
  EXPECT_EQ(seen[0].header("accept"), "*/*");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_FALSE(seen[0].header("user-agent"));
  EXPECT_FALSE(seen[0].header("accept-encoding"));
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"Accept", "Authorization"}));
}

// An empty value must not make the header disappear. The gateway commands rely on this when the
// token is empty, and header() tells an empty value from a missing one.
TEST(Client, EmptyHeaderValueIsSent) {
  Server s;
  auto req = get(s.url() + "/");
  req.headers.push_back({"X-Ostrel-Session-Token", ""});
  ASSERT_TRUE(follow()->send(req));
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-ostrel-session-token"), "");
}

TEST(Client, WritesCarryTheirBody) {
  Server s;
  auto c = follow();
  struct Case {
    Method method;
    // An absent body differs from the text "null", which is a body of four bytes.
    std::optional<std::string> body;
    std::string name;
  } cases[] = {{Method::Post, std::string("{\"a\":1}"), "POST"},
               {Method::Put, std::string("null"), "PUT"},
               {Method::Patch, std::string("[]"), "PATCH"},
               {Method::Post, std::nullopt, "POST"}};
  for (const auto& k : cases) {
    s.clear();
    auto req = get(s.url() + "/w");
    req.method = k.method;
    req.body = k.body;
    // The test adds the content type itself, and only with a body. The bodiless case can then show
    // that the client does not invent one.
    if (k.body) req.headers.push_back({"Content-Type", "application/json"});
    auto r = c->send(req);
    ASSERT_TRUE(r) << r.message();
    auto seen = s.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, k.name);
    EXPECT_EQ(seen[0].body, k.body.value_or(""));
    // An Expect header would ask the server for a go-ahead before the body is sent, which can
    // delay the write.
    EXPECT_FALSE(seen[0].header("expect"));
    if (k.body) {
      EXPECT_EQ(seen[0].header("content-type"), "application/json");
    } else {
      EXPECT_FALSE(seen[0].header("content-type")) << "a bodiless POST names no content type";
      // The zero length tells the server that no body follows, so it need not wait for one.
      EXPECT_EQ(seen[0].header("content-length"), "0");
    }
  }
}

TEST(Client, RefusesBadHeaderValuesBeforeSending) {
  Server s;
  // The third value is built with a length of 4 so that its NUL survives. Each value reaches the
  // client inside a normal "Bearer " header.
  for (std::string v : {std::string("tok\r\nX-Injected: 1"), std::string("tok\n"), std::string("tok\0", 4)}) {
    auto req = get(s.url() + "/");
    req.headers.push_back({"Authorization", "Bearer " + v, true});
    auto r = follow()->send(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailKind::InvalidRequest);
    // Error texts may be shown or logged, so they must not carry the token, not even its harmless
    // first part.
    EXPECT_EQ(r.message().find("tok"), std::string::npos) << "the value never appears: " << r.message();
  }
  EXPECT_EQ(s.connections(), 0);
}

// The transfer library would read the address up to its NUL and send the
// request (and its credentials) to what is left.
TEST(Client, RefusesAnAddressHoldingNulBeforeConnecting) {
  Server s;
  // The lengths count the NUL: three bytes for the first tail, nine for the second. The last tail
  // puts it directly after the port, where cutting the address there would leave a valid one.
  for (std::string tail : {std::string("/x\0", 3), std::string("/x\0/other", 9), std::string("\0", 1)}) {
    auto r = follow()->send(get(s.url() + tail));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailKind::InvalidRequest);
    EXPECT_EQ(r.message(), "invalid URL: contains a NUL character");
  }
  EXPECT_EQ(s.connections(), 0);
}

// Nothing was received, so the error carries no head. That lets a caller tell a failed connection
// from an exchange that broke off later.
TEST(Client, RefusedConnectionHasNoHead) {
  auto r = follow()->send(get("http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailKind::Transport);
  EXPECT_FALSE(r.error().head);
  EXPECT_FALSE(r.message().empty());
}

// Heads past the limit, in one header line or in many, are reported as such
// (the library's own refusal of one huge line reads "out of memory").
TEST(Client, OversizedHeadIsReportedAsSuch) {
  struct Case {
    const char* what;
    std::string head;
  } cases[] = {
      {"one 10 MB header", "X-Big: " + std::string(10u << 20, 'h') + "\r\n"},
      {"many small headers",
       [] {
         std::string h;
         // The numbers vary in length, and the 20,000 lines add up to 628,890 bytes. No single
         // line is large, so this case tests the total.
         for (int i = 0; i < 20000; ++i) h += "X-H" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
         return h;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The head is written raw, so the test controls its exact bytes. The server lives inside the
    // loop because its handler refers to the current case.
    Server s(
        [&](const SeenRequest&, Writer& w) { w.raw("HTTP/1.1 200 OK\r\n" + c.head + "Content-Length: 0\r\n\r\n"); });
    auto r = no_follow()->send(get(s.url() + "/"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("response header too large", 0), 0u) << r.error().message;
  }
  // The counterpart: a header of 50,000 bytes is large but still within the limit.
  Server fine([](const SeenRequest&, Writer& w) { w.reply(200, "ok", {{"X-Some", std::string(50000, 'v')}}); });
  auto r = no_follow()->send(get(fine.url() + "/"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "ok");
}

// The value count bounds what a reply may hold, without parsing it; text
// inside strings does not count.
TEST(ReplyValues, CountedOutsideStringsAndRefusedPastTheBound) {
  // Containers count as well as their contents: "[1,2,3]" passes with a bound of 4 and is refused
  // with 3, and the object with one member needs 3. The fifth case is full of brackets and commas,
  // but nearly all are inside strings. Its second string begins with an escaped quote, which must
  // not be taken for the end of the string.
  struct Case {
    std::string text;
    std::size_t max;
    bool read;
  } cases[] = {
      {"[1,2,3]", 4, true},
      {"[1,2,3]", 3, false},
      {R"({"a":1})", 3, true},
      {R"({"a":1})", 2, false},
      {R"(["a,b,c,[{:", "\",[,"])", 4, true},
      {"7", 1, true},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text, c.max);
    EXPECT_EQ(r.ok(), c.read) << c.text << " / " << c.max << ": " << (r.ok() ? "" : r.message());
    if (!c.read) {
      EXPECT_EQ(r.message().rfind("reply too large", 0), 0u) << r.message();
    }
  }
}

// The head and a first piece of the body arrive at once, then the server stalls for 5 s. The limit
// of 300 ms has to cover the whole exchange and not only the wait for the head. The error keeps
// the head that had arrived, so the caller can still see the status.
TEST(Client, TimeOutCoversTheBody) {
  Server s([](const SeenRequest&, Writer& w) {
    w.open_stream(200);
    w.raw("partial");
    w.sleep(5s);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = follow()->send(get(s.url() + "/", 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailKind::Timeout);
  ASSERT_TRUE(r.error().head) << "the head had arrived";
  EXPECT_EQ(r.error().head->status, 200);
  EXPECT_LT(took, 2s);
}

TEST(Client, HeadAndIdleTimeOuts) {
  Server s([](const SeenRequest& r, Writer& w) {
    if (r.path == "/silent") {
      w.sleep(5s);
      return;
    }
    w.open_stream(200);
    w.raw("a");
    w.sleep(5s);
  });
  // With the overall limit off, the head limit alone must end the wait. It is reported as a plain
  // timeout, and there is no head to hand over.
  auto req = get(s.url() + "/silent", 0ms);
  req.head_timeout = 200ms;
  auto r = follow()->send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailKind::Timeout);
  EXPECT_FALSE(r.error().head);

  // Here the head arrives and one byte follows, then silence. The idle limit has its own kind of
  // failure, and the byte received before it was already passed to the caller.
  req = get(s.url() + "/stream", 0ms);
  req.idle_timeout = 200ms;
  std::string got;
  auto st = follow()->stream(req, {[](const Head&) { return true; },
                                   [&](std::string_view c) {
                                     got += c;
                                     return true;
                                   }});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, FailKind::Idle);
  EXPECT_EQ(got, "a");
}

// The limit is inclusive: 4096 bytes pass with a limit of 4096, and the same body is refused with
// 1000.
TEST(Client, BodyOverTheLimitIsRefused) {
  Server s([](const SeenRequest&, Writer& w) { w.reply(200, std::string(4096, 'x')); });
  auto req = get(s.url() + "/");
  req.body_limit = 1000;
  auto r = follow()->send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailKind::BodyTooLarge);
  EXPECT_NE(r.message().find("limit"), std::string::npos);
  req.body_limit = 4096;
  EXPECT_TRUE(follow()->send(req));
}

// A client that collected the body first would hand over both lines together at the end. Recording
// the time of each chunk shows the difference: the server pauses for 300 ms, and a gap of at least
// 200 ms leaves some slack for scheduling.
TEST(Client, StreamsChunksAsTheyArrive) {
  Server s([](const SeenRequest&, Writer& w) {
    w.open_stream(200, {{"Content-Type", "text/event-stream"}});
    w.raw("one\n");
    w.sleep(300ms);
    w.raw("two\n");
  });
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> chunks;
  int status = 0;
  auto r =
      follow()->stream(get(s.url() + "/", 5s), {[&](const Head& h) {
                                                  status = h.status;
                                                  return true;
                                                },
                                                [&](std::string_view c) {
                                                  chunks.emplace_back(std::string(c), std::chrono::steady_clock::now());
                                                  return true;
                                                }});
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(status, 200);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].first, "one\n");
  EXPECT_EQ(chunks[1].first, "two\n");
  EXPECT_GE(chunks[1].second - chunks[0].second, 200ms) << "the first chunk came before the body ended";
}

TEST(Client, CancelEndsAWaitingTransferAtOnce) {
  Server s([](const SeenRequest&, Writer& w) {
    w.open_stream(200);
    w.sleep(10s);
  });
  auto req = get(s.url() + "/", 0ms);
  // The cancel object is shared between the request and the thread, and the thread holds its own
  // pointer. With the overall limit off and the server stalled for 10 s, the cancel is what can
  // end the transfer within a second.
  req.cancel = std::make_shared<Cancel>();
  std::thread t([c = req.cancel] {
    std::this_thread::sleep_for(200ms);
    c->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = follow()->stream(req, {});
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable ends the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Client, ReusesConnections) {
  Server s;
  // One client is kept for all twenty requests, since a new client for each would not show whether
  // its connection is reused.
  auto c = follow();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->send(get(s.url() + "/r")));
  EXPECT_EQ(s.connections(), 1);
}

TEST(Client, AWriteIsNeverSentTwice) {
  // The answer is lost after the server may have acted on the write.
  Server s([](const SeenRequest& r, Writer& w) {
    if (r.method == "POST") {
      // The server closes without a word after reading the write. The client cannot know whether
      // it took effect, so repeating it could apply it twice.
      w.close_after = true;
      return;
    }
    w.reply(200, "ok");
  });
  auto c = follow();
  // This opens the connection that the POST can then reuse. A request that fails on a reused
  // connection is the situation in which clients tend to retry silently.
  ASSERT_TRUE(c->send(get(s.url() + "/warm")));
  auto req = get(s.url() + "/write");
  req.method = Method::Post;
  req.body = "{}";
  auto r = c->send(req);
  EXPECT_FALSE(r);
  int posts = 0;
  for (const auto& seen : s.requests()) posts += seen.method == "POST";
  EXPECT_EQ(posts, 1);
  // A GET on a connection that died is sent again, as any client does.
  ASSERT_TRUE(c->send(get(s.url() + "/after")));
}

// Redirects: where they go, what they carry.
struct Hop {
  std::string path;
  int status;
  std::string location;  // "{other}" is the second server
};

// A GET follows 301 and 302. A 303 turns a POST into a GET without a body. A 307 or 308 repeats
// method and body, but only within the same origin, so the body does not reach another server. The
// remaining writes are not followed. Authorization is carried along only while the origin stays
// the same.
TEST(Redirects, PolicyTable) {
  Server other;
  Server s;
  struct Case {
    std::string name;
    Method method;
    int status;
    bool cross_origin;
    // expected: how many requests reached each server, and the final status
    int first_hits, other_hits, final_status;
    std::string second_method;  // method of the followed request, if any
    bool second_has_body, second_has_auth;
  } cases[] = {
      {"GET 302 same origin", Method::Get, 302, false, 2, 0, 200, "GET", false, true},
      {"GET 301 other origin drops the token", Method::Get, 301, true, 1, 1, 200, "GET", false, false},
      {"POST 307 same origin replays", Method::Post, 307, false, 2, 0, 200, "POST", true, true},
      {"PUT 308 same origin replays", Method::Put, 308, false, 2, 0, 200, "PUT", true, true},
      {"POST 307 other origin is not replayed", Method::Post, 307, true, 1, 0, 307, "", false, false},
      {"POST 302 is not replayed", Method::Post, 302, false, 1, 0, 302, "", false, false},
      {"PATCH 301 is not replayed", Method::Patch, 301, false, 1, 0, 301, "", false, false},
      {"POST 303 becomes a GET", Method::Post, 303, false, 2, 0, 200, "GET", false, true},
  };
  for (const auto& k : cases) {
    s.clear();
    other.clear();
    // The relative form stays on the first server. The absolute one leads to a different port, and
    // so to another origin.
    std::string target = k.cross_origin ? other.url() + "/final" : "/final";
    s.set_handler([&](const SeenRequest& r, Writer& w) {
      if (r.path == "/start")
        w.reply(k.status, "", {{"Location", target}});
      else
        w.reply(200, "done");
    });
    other.set_handler([](const SeenRequest&, Writer& w) { w.reply(200, "elsewhere"); });
    auto req = get(s.url() + "/start");
    req.method = k.method;
    if (k.method != Method::Get) {
      req.body = "{\"secret\":1}";
      req.headers.push_back({"Content-Type", "application/json"});
    }
    req.headers.push_back({"Authorization", "Bearer tok", true});
    auto r = follow()->send(req);
    // A redirect that is not followed is no error: the call succeeds and the 3xx status is passed
    // to the caller.
    ASSERT_TRUE(r) << k.name << ": " << r.message();
    EXPECT_EQ(r->head.status, k.final_status) << k.name;
    auto seen = s.requests();
    auto seen_other = other.requests();
    EXPECT_EQ(static_cast<int>(seen.size()), k.first_hits) << k.name;
    EXPECT_EQ(static_cast<int>(seen_other.size()), k.other_hits) << k.name;
    if (!k.second_method.empty()) {
      // The counts above are checked with EXPECT, which goes on after a failure. Using at() then
      // raises an exception for a missing request instead of reading past the end.
      const SeenRequest& second = k.cross_origin ? seen_other.at(0) : seen.at(1);
      EXPECT_EQ(second.method, k.second_method) << k.name;
      EXPECT_EQ(second.body.empty(), !k.second_has_body) << k.name;
      EXPECT_EQ(second.header("authorization").has_value(), k.second_has_auth) << k.name;
      // When the body is dropped, the header describing it must go as well. In the 303 case the
      // original request had sent a JSON content type.
      if (!k.second_has_body) {
        EXPECT_FALSE(second.header("content-type")) << k.name;
      }
    }
  }
}

TEST(Redirects, LimitsAndSchemes) {
  Server s([](const SeenRequest& r, Writer& w) {
    if (r.path == "/ftp") return void(w.reply(302, "", {{"Location", "ftp://127.0.0.1/x"}}));
    if (r.path == "/file") return void(w.reply(302, "", {{"Location", "file:///etc/passwd"}}));
    // Each numbered path points to the next, so the chain has no end. Other paths must be handled
    // above, because stoi throws on text without a number.
    int n = std::stoi(r.path.substr(1));
    w.reply(302, "", {{"Location", "/" + std::to_string(n + 1)}});
  });
  auto r = follow()->send(get(s.url() + "/0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailKind::TooManyRedirects);
  // The requests run from /0 to /10. The redirect found in the last answer is the eleventh and is
  // not followed.
  EXPECT_EQ(s.requests().size(), 11u) << "the request and ten redirects";

  // A redirect to another scheme is an error with its own kind, not a 302 returned to the caller,
  // so it cannot be taken for an ordinary answer.
  for (std::string path : {"/ftp", "/file"}) {
    auto refused = follow()->send(get(s.url() + path));
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, FailKind::RedirectRefused) << path;
  }

  // With redirects off, the same server gives a plain success: the 302 and its Location are the
  // caller's to judge.
  auto plain = no_follow()->send(get(s.url() + "/5"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->head.status, 302);
  EXPECT_EQ(plain->head.value("location"), "/6");
}

// The chain goes from the first server to the second and back. Comparing only the current address
// with the original would restore the token on the way back, so the removal has to last for the
// rest of the chain.
TEST(Redirects, TokenStaysDroppedAfterLeavingTheOrigin) {
  Server s;
  Server other;
  // The handlers are set after both servers exist, because each one needs the other's address.
  other.set_handler([&](const SeenRequest&, Writer& w) { w.reply(302, "", {{"Location", s.url() + "/back"}}); });
  s.set_handler([&](const SeenRequest& r, Writer& w) {
    if (r.path == "/start")
      w.reply(302, "", {{"Location", other.url() + "/away"}});
    else
      w.reply(200, "ok");
  });
  auto req = get(s.url() + "/start");
  req.headers.push_back({"Authorization", "Bearer tok", true});
  ASSERT_TRUE(follow()->send(req));
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].header("authorization"));
  EXPECT_FALSE(other.requests().at(0).header("authorization"));
}

TEST(SharedClients, BuiltOnceAndShared) {
  auto a = default_redirect();
  auto b = default_redirect();
  ASSERT_TRUE(a && b);
  // Comparing the raw pointers shows that it is the same client object and not merely an equal
  // one. The client that does not follow redirects must be a separate object.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE((*a)->options().follow_redirects);
  auto n = no_redirect();
  ASSERT_TRUE(n);
  EXPECT_FALSE((*n)->options().follow_redirects);
  EXPECT_NE(n->get(), a->get());
}

// A download reports its start once the final head is known, then passes the body to the sink. The
// 302 on the way must not count as the start, so started_with ends up as 200.
TEST(DownloadApi, StartsOnTheFinalHeadAndSkipsErrorBodies) {
  Server s([](const SeenRequest& r, Writer& w) {
    if (r.path == "/missing") return void(w.reply(404, "nope"));
    if (r.path == "/moved") return void(w.reply(302, "", {{"Location", "/a"}}));
    w.reply(200, std::string(10000, 'z'));
  });
  auto c = follow();
  std::size_t bytes = 0;
  int started_with = 0;
  auto d = c->download(
      get(s.url() + "/moved"),
      [&](std::string_view chunk) {
        EXPECT_EQ(started_with, 200) << "the head comes before the body";
        bytes += chunk.size();
        return true;
      },
      [&](const Head& h) { started_with = h.status; });
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 200);
  EXPECT_EQ(bytes, 10000u);

  // The variables still hold the values of the first download, and the zeros checked below would
  // mean nothing without this reset.
  bytes = 0;
  started_with = 0;
  auto missing = c->download(
      get(s.url() + "/missing"),
      [&](std::string_view chunk) {
        bytes += chunk.size();
        return true;
      },
      [&](const Head& h) { started_with = h.status; });
  // A 404 is a successful exchange whose head is returned. The caller must check the status,
  // because neither callback runs to announce the error.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(bytes, 0u) << "an error page is not download data";
  EXPECT_EQ(started_with, 0) << "an error page does not start a download";

  // The sink ends the exchange: a cap of the caller's own.
  auto capped = c->download(get(s.url() + "/a"), [&](std::string_view) { return false; });
  // A sink that returns false stops the transfer, but this counts as a normal end and not as a
  // failure.
  ASSERT_TRUE(capped);
}

// Redirects are allowed here as well, yet the plain address is refused at the start, and the
// server sees no request at all.
TEST(DownloadApi, HttpsOnlyRefusesPlainAddressesBeforeConnecting) {
  Server s([](const SeenRequest&, Writer& w) { w.reply(200, "x"); });
  auto c = client_with(true, true);
  auto r = c->download(get(s.url() + "/a"), [](std::string_view) { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailKind::InvalidRequest);
  EXPECT_EQ(r.message(), "only https addresses are accepted");
  EXPECT_EQ(s.requests().size(), 0u);
}

}  // namespace
}  // namespace tirn::http_client
