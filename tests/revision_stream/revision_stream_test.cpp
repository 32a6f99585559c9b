/*
 * Checks the revision stream from the bottom up: lines are classified, lines become frames, chunks
 * become frames within size limits, and connection results become retry, connected or fatal
 * verdicts. The later tests run the whole bridge against a local scripted server and watch the
 * events that reach a recording handle. Those tests share process-wide state: the running bridge,
 * the time divisor and XDG_CONFIG_HOME. Each therefore writes the server's address to the
 * configuration before it restarts the bridge, and the fixture ends the bridge before the next
 * test begins.
 */
#include "revision_stream/bridge.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "http_client/command_runner.hpp"
#include "http_client/test_server.hpp"
#include "revision_stream/sse.hpp"

namespace tirn::revision_stream {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::RecordingHandle;
using testing::SeenRequest;
using testing::Server;
using testing::Writer;
using Json = nlohmann::ordered_json;
using K = SseLine::Kind;

// The table fixes the fine points: one trailing carriage return and one blank after the colon are
// removed, no more; field names are case-sensitive; a field name without a colon is ignored; and
// further colons belong to the value.
TEST(SseLines, Classification) {
  struct Case {
    std::string line;
    // Comment, Retry and Ignored lines are expected with an empty value, so their text does not
    // travel on.
    SseLine expected;
  } cases[] = {
      {"", {K::Dispatch, ""}},
      {"\r", {K::Dispatch, ""}},
      {"event: revision", {K::Event, "revision"}},
      {"event:revision", {K::Event, "revision"}},
      {"event:  two blanks", {K::Event, " two blanks"}},
      {"data: {\"a\":1}\r", {K::Data, "{\"a\":1}"}},
      {"data:", {K::Data, ""}},
      {"data", {K::Ignored, ""}},
      {": keep-alive", {K::Comment, ""}},
      {":", {K::Comment, ""}},
      {"retry: 100", {K::Retry, ""}},
      {"id: 7", {K::Ignored, ""}},
      {"Event: revision", {K::Ignored, ""}},
      {"DATA: x", {K::Ignored, ""}},
      {"data: a:b", {K::Data, "a:b"}},
      {"data: x\r\r", {K::Data, "x\r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sse_line(c.line), c.expected) << c.line;
}

// One assembler takes all the lines, so anything it wrongly kept from one frame would show in the
// next. It yields a frame only on the blank line that ends it.
std::vector<SseFrame> assemble(const std::vector<std::string>& lines) {
  SseAssembler a;
  std::vector<SseFrame> out;
  for (const auto& l : lines)
    if (auto f = a.feed(parse_sse_line(l))) out.push_back(*f);
  return out;
}

TEST(SseFrames, Assembly) {
  using F = std::vector<SseFrame>;
  EXPECT_EQ(assemble({"event: revision", "data: {\"domain\":\"tasks\",\"revision\":7}", ""}),
            (F{{"revision", "{\"domain\":\"tasks\",\"revision\":7}"}}));
  // Several data lines become one text joined by a line feed, with none after the last.
  EXPECT_EQ(assemble({"event: revision", "data: a", "data: b", ""}), (F{{"revision", "a\nb"}}));
  // The assembler passes on a frame without an event name; filtering by name happens in SseReader.
  EXPECT_EQ(assemble({"data: x", ""}), (F{{"", "x"}}));
  // A later event line replaces the earlier one, and a name without data is still a frame at this
  // level.
  EXPECT_EQ(assemble({"event: a", "event: b", ""}), (F{{"b", ""}}));
  // Blank lines, comments and retry lines gather nothing, so the dispatches here produce no empty
  // frames.
  EXPECT_EQ(assemble({"", "", ": c", "retry: 5", ""}), F{});
  EXPECT_EQ(assemble({"event: revision", "data: 1", "", "data: 2", ""}), (F{{"revision", "1"}, {"", "2"}}))
      << "the event name does not outlive its frame";
  EXPECT_EQ(assemble({"event: revision", "data: 1"}), F{}) << "an unfinished frame is no frame";
}

// The callbacks hold this, so a Reading must not be copied or moved. The reader is declared last
// so that both vectors exist before it and outlive it.
struct Reading {
  std::vector<std::string> frames;
  std::vector<std::string> diags;
  SseReader reader{[this](const std::string& d) { frames.push_back(d); },
                   [this](const std::string& d) { diags.push_back(d); }};
};

TEST(SseReader, CutsLinesAcrossChunks) {
  Reading r;
  // The first five chunks make up a single frame, cut inside a field name, inside a value and
  // before its blank line, with CRLF endings. The rest use plain line feeds and pack several
  // frames into a chunk.
  for (std::string chunk :
       {"event: rev", "ision\r\nda", "ta: {\"a\":", "1}\r\n", "\r\n", "event: message\ndata: x\n\n",
        "data: no event\n\n", "event: revision\ndata: 2\n\nevent: revision\ndata: 3\n\nevent: revision\ndata: 4"})
    r.reader.feed(chunk);
  // Frames named message or not named at all are skipped without a diagnostic, and data 4 is
  // missing because no blank line ended its frame.
  EXPECT_EQ(r.frames, (std::vector<std::string>{"{\"a\":1}", "2", "3"}));
  EXPECT_TRUE(r.diags.empty());
}

TEST(SseReader, LongLinesAndLargeFramesAreDroppedOnce) {
  Reading r;
  // A 1.5 MiB line in small chunks, then the stream goes on.
  r.reader.feed("event: revision\ndata: ");
  std::string piece(64 * 1024, 'x');
  // 24 pieces of 64 KiB make 1.5 MiB. The limit is passed well before the last piece, yet the line
  // may be reported only once.
  for (int i = 0; i < 24; ++i) r.reader.feed(piece);
  // The first line feed ends the overlong line and the second ends its frame, which is not
  // delivered; reading then resumes with the next event line.
  r.reader.feed("\n\nevent: revision\ndata: after-line\n\n");
  // One line over the limit inside a single chunk.
  r.reader.feed("event: revision\ndata: " + std::string(kMaxLineBytes + 1, 'y') + "\n\n");
  // A frame of many lines whose data passes 4 MiB.
  r.reader.feed("event: revision\n");
  // Each line is half a MiB, below the line limit, so only the frame limit can be hit: nine of
  // them carry 4.5 MiB.
  std::string line = "data: " + std::string(512 * 1024, 'z') + "\n";
  for (int i = 0; i < 9; ++i) r.reader.feed(line);
  r.reader.feed("\nevent: revision\ndata: after-frame\n\n");
  // Exactly at the line limit is still a line.
  r.reader.feed("event: revision\n" + std::string("data: ") + std::string(kMaxLineBytes - 6, 'w') + "\n\n");
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[0], "after-line");
  EXPECT_EQ(r.frames[1], "after-frame");
  // The prefix "data: " takes 6 bytes, so the line measured exactly kMaxLineBytes; the line feed
  // does not count towards it.
  EXPECT_EQ(r.frames[2].size(), kMaxLineBytes - 6);
  EXPECT_EQ(r.diags, (std::vector<std::string>{"[revision_stream] line over 1 MiB dropped",
                                               "[revision_stream] line over 1 MiB dropped",
                                               "[revision_stream] frame over 4 MiB dropped"}));
}

TEST(SseReader, InvalidUtf8IsReplaced) {
  Reading r;
  r.reader.feed("event: revision\ndata: \"a\xff\"\n\n");
  ASSERT_EQ(r.frames.size(), 1u);
  // The stray byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8, and the rest of the frame is
  // kept.
  EXPECT_EQ(r.frames[0], "\"a\xef\xbf\xbd\"");
}

TEST(StreamOutcome, QuotedText) {
  EXPECT_EQ(quoted_text("Recv failure: \"x\"\\y\n"), "\"Recv failure: \\\"x\\\"\\\\y\\n\"");
  // A control character without a short escape is written as its hexadecimal value in braces,
  // without leading zeros.
  EXPECT_EQ(quoted_text(std::string("\x01", 1)), "\"\\u{1}\"");
}

TEST(StateMachine, BackOffAndVerdicts) {
  BridgeStateMachine m;
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 6; ++i) {
    // The last round uses 204 to show that another success status is no open stream: it is retried
    // like a 500.
    auto a = m.on_connect_attempt_result(true, i == 5 ? 204 : 500);
    EXPECT_EQ(a.kind, ConnectAction::Kind::Retry);
    delays.push_back(a.delay.count());
  }
  // The fourth step is the ceiling; further failures repeat it.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{1000, 5000, 30000, 120000, 120000, 120000}));
  EXPECT_EQ(m.on_connect_attempt_result(true, 200).kind, ConnectAction::Kind::Connected);
  EXPECT_EQ(m.next_delay().count(), 1000) << "after an open stream the count starts again";
  auto fatal401 = m.on_connect_attempt_result(true, 401);
  EXPECT_EQ(fatal401.kind, ConnectAction::Kind::Fatal);
  EXPECT_EQ(fatal401.message, "stream 401: token invalid");
  EXPECT_EQ(m.on_connect_attempt_result(true, 404).message, "stream 404: old daemon without endpoint");
  // With false there was no HTTP answer to judge, so the attempt is retried and the status of 0
  // plays no part.
  EXPECT_EQ(m.on_connect_attempt_result(false, 0).kind, ConnectAction::Kind::Retry);
  BridgeStateMachine fast(100);
  // The divisor applies to the delay itself: 1000 ms / 100 = 10 ms.
  EXPECT_EQ(fast.next_delay().count(), 10);
}

TEST(StreamRequest, PathAndCredential) {
  auto r = build_stream_request("http://h:1///", std::string("tok"));
  // All trailing slashes of the base address go, so the path is joined with exactly one.
  EXPECT_EQ(r.url, "http://h:1/api/v1/workspace/revision/stream");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "Authorization");
  EXPECT_EQ(r.headers[0].value, "Bearer tok");
  EXPECT_TRUE(r.headers[0].sensitive);
  EXPECT_EQ(r.timeout.count(), 0);
  EXPECT_TRUE(build_stream_request("http://h", std::nullopt).headers.empty());
  // An empty token is not the same as none: it still produces the header, with nothing after the
  // blank.
  EXPECT_EQ(build_stream_request("http://h", std::string("")).headers.at(0).value, "Bearer ");
}

// The bridge against a scripted data service, with delays divided by 100.

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique, so neither a parallel run nor
    // another test can overwrite this configuration.
    dir_ = std::filesystem::temp_directory_path() / ("tirn-bridge-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    set_time_divisor_for_tests(100);
  }
  void TearDown() override {
    // End the bridge: a refused token closes it, so no task of this test
    // runs on into the next one.
    Server refusing([](const SeenRequest&, Writer& w) { w.open_stream(401); });
    // The refusing address has to be in place before the restart below, or the new bridge would go
    // to the test's own server, which may already be gone.
    write_config(refusing.url());
    auto quiet = std::make_shared<RecordingHandle>();
    ASSERT_TRUE(restart(quiet, std::nullopt));
    // The two states are reconnecting and closed. Waiting for them also keeps the refusing server
    // alive until the bridge has had its answer.
    EXPECT_TRUE(quiet->wait_for(has_states(2), 5s));
    std::filesystem::remove_all(dir_);
  }
  void write_config(const std::string& url) {
    auto path = dir_ / ShellHandle::identifier();
    std::filesystem::create_directories(path);
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // following restart can read it.
    std::ofstream(path / "config.json") << Json{
        {"gatewayUrl", ""},
        {"deviceName", ""},
        {"displayName", ""},
        {"hasAuthToken", false},
        {"dataServiceUrl", url}}.dump();
  }
  // The revision is written before the domain, the reverse of the expected payload, so a bridge
  // that merely passed the frame's text along would fail the text comparison in
  // LiveWithFramesInOrder.
  static std::string frame(int revision, const std::string& domain = "tasks") {
    return "event: revision\ndata: {\"revision\":" + std::to_string(revision) + ",\"domain\":\"" + domain + "\"}\n\n";
  }
  static std::vector<Json> signals(const RecordingHandle& h) {
    std::vector<Json> out;
    for (const auto& e : h.events())
      if (e.name == "revision-signal") out.push_back(e.payload);
    return out;
  }
  static std::vector<Json> state_events(const RecordingHandle& h) {
    std::vector<Json> out;
    for (const auto& e : h.events())
      if (e.name == "revision-signal-state") out.push_back(e.payload);
    return out;
  }
  static std::function<bool(const std::vector<Event>&)> has_signals(std::size_t n) {
    return [n](const std::vector<Event>& ev) {
      std::size_t k = 0;
      for (const auto& e : ev) k += e.name == "revision-signal";
      return k >= n;
    };
  }
  // Counts from the creation of the handle. The initial reconnecting state is included, so
  // has_states(2) means that the first attempt has had its result.
  static std::function<bool(const std::vector<Event>&)> has_states(std::size_t n) {
    return [n](const std::vector<Event>& ev) {
      std::size_t k = 0;
      for (const auto& e : ev) k += e.name == "revision-signal-state";
      return k >= n;
    };
  }
  // The key order matters here, because ordered_json compares objects in order.
  static Json state(const char* s, Json detail = nullptr) { return Json{{"detail", detail}, {"state", s}}; }

  std::filesystem::path dir_;
};

TEST_F(Bridge, LiveWithFramesInOrder) {
  Server s([](const SeenRequest&, Writer& w) {
    w.open_stream(200, {{"Content-Type", "text/event-stream"}});
    w.raw(": hello\n\n");
    // Six frames are valid: these five and the last one. The two between them, one with another
    // name and one that is not JSON, must vanish without disturbing the order.
    for (int i = 1; i <= 5; ++i) w.raw(frame(i));
    w.raw("event: message\ndata: {\"revision\":99}\n\n");
    w.raw("event: revision\ndata: not json\n\n");
    w.raw(frame(6, "leads"));
    // Returning would end the stream and add a reconnecting state, which the exact state list
    // below would reject.
    w.sleep(5s);
  });
  // The added slash checks that a configured address ending in one still leads to the plain path
  // expected below.
  write_config(s.url() + "/");
  auto h = std::make_shared<RecordingHandle>();
  auto reply = testing::invoke("revision_stream_restart", {{"token", "tok-1"}}, h);
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.text, "null");
  ASSERT_TRUE(h->wait_for(has_signals(6), 5s));
  auto sig = signals(*h);
  // Compared as text, which fixes the key order and shows the revision as a plain integer.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(dump(sig[i]), "{\"domain\":\"tasks\",\"revision\":" + std::to_string(i + 1) + "}");
  EXPECT_EQ(sig[5], (Json{{"domain", "leads"}, {"revision", 6}}));
  EXPECT_EQ(state_events(*h), (std::vector<Json>{state("reconnecting"), state("live")}));
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/workspace/revision/stream");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].header_names(), (std::vector<std::string>{"Accept", "Authorization"}));
}

TEST_F(Bridge, WithoutTokenSendsNoCredential) {
  Server s([](const SeenRequest&, Writer& w) {
    w.open_stream(200);
    w.sleep(5s);
  });
  write_config(s.url());
  auto h = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(restart(h, std::nullopt));
  ASSERT_TRUE(h->wait_for(has_states(2), 5s));
  // Tests that the header is absent altogether, not merely present with an empty value.
  EXPECT_FALSE(s.requests().at(0).header("authorization"));
}

TEST_F(Bridge, DropThenReconnectWithBackOff) {
  // The handler runs outside the test's own thread, so both sides take this lock to touch
  // attempts.
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> attempts;
  Server s([&](const SeenRequest& r, Writer& w) {
    {
      std::lock_guard lock(mu);
      attempts.push_back(std::chrono::steady_clock::now());
    }
    // Connection 1 delivers a frame and ends, 2 to 5 are refused with 500, and 6 stays open: six
    // attempts with five gaps between them.
    if (r.connection == 1) {
      w.open_stream(200);
      w.raw(frame(1));
      return;  // the stream ends
    }
    if (r.connection <= 5) return void(w.open_stream(500));
    w.open_stream(200);
    w.raw(frame(2));
    w.sleep(5s);
  });
  write_config(s.url());
  auto h = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(restart(h, std::string("t")));
  // Eight states: reconnecting, live, the end of the stream, four refusals, and live again.
  ASSERT_TRUE(h->wait_for(has_states(8), 10s));
  EXPECT_EQ(
      state_events(*h),
      (std::vector<Json>{state("reconnecting"), state("live"), state("reconnecting", "Eof"),
                         state("reconnecting", "status 500"), state("reconnecting", "status 500"),
                         state("reconnecting", "status 500"), state("reconnecting", "status 500"), state("live")}));
  ASSERT_TRUE(h->wait_for(has_signals(2), 5s));
  EXPECT_EQ(signals(*h)[1]["revision"], 2);
  std::lock_guard lock(mu);
  ASSERT_GE(attempts.size(), 6u);
  // The ladder 1 s, 5 s, 30 s, 120 s divided by 100: the open stream set the
  // count back to its foot, and the failures after it climb from there.
  std::vector<std::chrono::milliseconds> least{10ms, 50ms, 300ms, 1200ms, 1200ms};
  for (std::size_t i = 0; i < least.size(); ++i) {
    // Gap i lies between attempts i and i + 1 as the server saw them. The lower bound is the wait
    // itself; the upper one only catches a wait from the wrong step.
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1] - attempts[i]);
    EXPECT_GE(gap, least[i]) << "attempt " << i + 1;
    EXPECT_LT(gap, 2 * least[i] + 1000ms) << "attempt " << i + 1;  // room for a loaded machine
  }
}

TEST_F(Bridge, FatalStatusesClose) {
  // The second round restarts a bridge that the first has closed, so this also shows that closed
  // is final only until the next restart.
  for (int status : {401, 404}) {
    Server s([&](const SeenRequest&, Writer& w) { w.open_stream(status); });
    write_config(s.url());
    auto h = std::make_shared<RecordingHandle>();
    ASSERT_TRUE(restart(h, std::string("bad")));
    ASSERT_TRUE(h->wait_for(has_states(2), 5s));
    // Leaves room for the 10 and 50 ms steps, so a wrong retry would appear in the request count.
    std::this_thread::sleep_for(300ms);
    std::string detail = status == 401 ? "stream 401: token invalid" : "stream 404: old daemon without endpoint";
    EXPECT_EQ(state_events(*h), (std::vector<Json>{state("reconnecting"), state("closed", detail)}));
    EXPECT_EQ(s.requests().size(), 1u) << "no further attempt after " << status;
  }
}

TEST_F(Bridge, StallIsTreatedAsLostAndCommentsKeepItOpen) {
  Server s([](const SeenRequest& r, Writer& w) {
    w.open_stream(200);
    if (r.connection == 1) {
      // Comments every 100 ms for a second: well past the 300 ms heartbeat.
      for (int i = 0; i < 10; ++i) {
        // A single line feed ends the comment but no frame, so what keeps the stream open is the
        // arrival of data, not a completed frame.
        w.raw(": ping\n");
        if (!w.sleep(100ms)) return;
      }
      // Arrives about a second into the first connection. Later connections send no frame, so the
      // single signal counted below must come from this one.
      w.raw(frame(1));
    }
    w.sleep(10s);  // silence
  });
  write_config(s.url());
  auto h = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(restart(h, std::nullopt));
  // Reconnecting, live, the time-out, and live on the second connection, which falls silent in its
  // turn.
  ASSERT_TRUE(h->wait_for(has_states(4), 5s));
  auto states = state_events(*h);
  EXPECT_EQ(states[2], state("reconnecting", "HeartbeatTimeout"));
  EXPECT_EQ(states[3], state("live"));
  EXPECT_EQ(signals(*h).size(), 1u) << "the frame after a second of comments arrived";
}

TEST_F(Bridge, MalformedAndOversizedFramesLeaveTheStreamOpen) {
  Server s([](const SeenRequest&, Writer& w) {
    w.open_stream(200);
    w.raw("event: revision\ndata: {broken\n\n");
    w.raw(frame(1));
    // Each bad frame is followed by a good one, numbered 1 to 3, so a missing number tells which
    // kind of bad frame upset the reader.
    w.raw("event: revision\ndata: " + std::string(kMaxLineBytes + 100, 'x') + "\n\n");
    w.raw(frame(2));
    w.raw("event: revision\n");
    // Nine lines of 512 KiB pass the 4 MiB frame limit while each stays under the line limit.
    for (int i = 0; i < 9; ++i) w.raw("data: " + std::string(512 * 1024, 'y') + "\n");
    w.raw("\n");
    w.raw(frame(3));
    w.sleep(5s);
  });
  write_config(s.url());
  auto h = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(restart(h, std::nullopt));
  ASSERT_TRUE(h->wait_for(has_signals(3), 10s));
  auto sig = signals(*h);
  EXPECT_EQ(sig[0]["revision"], 1);
  EXPECT_EQ(sig[1]["revision"], 2);
  EXPECT_EQ(sig[2]["revision"], 3);
  EXPECT_EQ(state_events(*h).size(), 2u) << "still live on the first connection";
  EXPECT_EQ(s.connections(), 1);
}

TEST_F(Bridge, RefusedConnectionRetriesWithTheClientsError) {
  write_config("http://127.0.0.1:" + std::to_string(testing::closed_port()));
  auto h = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(restart(h, std::nullopt));
  ASSERT_TRUE(h->wait_for(has_states(4), 5s));
  auto states = state_events(*h);
  EXPECT_EQ(states[0], state("reconnecting"));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(states[i]["state"], "reconnecting");
    // The wording comes from the HTTP client and can differ between systems, so only a non-empty
    // text is required.
    EXPECT_TRUE(states[i]["detail"].is_string());
    EXPECT_FALSE(states[i]["detail"].get<std::string>().empty());
  }
}

TEST_F(Bridge, RestartWhileLiveSilencesTheOldTask) {
  // Atomic because the handlers of the old and the new stream can run at the same time as the test
  // reads it.
  std::atomic<int> open{0};
  Server s([&](const SeenRequest&, Writer& w) {
    ++open;
    w.open_stream(200);
    // Frames keep coming, so a stale task would have something to send.
    for (int i = 0; i < 400 && w.raw(frame(i)); ++i) w.sleep(5ms);
    --open;
  });
  write_config(s.url());
  auto a = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(testing::invoke("revision_stream_restart", {{"token", "A"}}, a).ok);
  ASSERT_TRUE(a->wait_for(has_signals(3), 5s));
  auto b = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(testing::invoke("revision_stream_restart", {{"token", "B"}}, b).ok);
  // The count is read only after the reply, because the old task may still emit up to that moment.
  std::size_t frozen = a->events().size();
  ASSERT_TRUE(b->wait_for(has_signals(3), 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a->events().size(), frozen) << "the old task emitted after the restart's reply";
  EXPECT_EQ(state_events(*b), (std::vector<Json>{state("reconnecting"), state("live")}));
  auto seen = s.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("authorization"), "Bearer B");
  // Gives the old handler time to fail on a write and lower the count.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(open.load(), 1) << "exactly one stream stays open";
}

TEST_F(Bridge, RestartWhileWaitingToReconnect) {
  Server s([&](const SeenRequest& r, Writer& w) {
    // The answer depends on the token, so the two bridges can be told apart by their requests and
    // only the old one keeps failing.
    if (r.header("authorization") == "Bearer A") return void(w.open_stream(503));
    w.open_stream(200);
    w.sleep(5s);
  });
  write_config(s.url());
  auto a = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(restart(a, std::string("A")));
  // Four failures: the old task now waits 1.2 s before its next attempt.
  ASSERT_TRUE(a->wait_for(has_states(5), 5s));
  auto b = std::make_shared<RecordingHandle>();
  ASSERT_TRUE(testing::invoke("revision_stream_restart", {{"token", "B"}}, b).ok);
  std::size_t frozen = a->events().size();
  // Requests before this index may rightly be the old task's; only those from here on are searched
  // for its token.
  std::size_t attempts = s.requests().size();
  ASSERT_TRUE(b->wait_for(has_states(2), 5s));
  // Longer than the 1.2 s wait, so an attempt that was not cancelled would fall within this time.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a->events().size(), frozen);
  std::size_t by_a = 0;
  auto seen = s.requests();
  for (std::size_t i = attempts; i < seen.size(); ++i) by_a += seen[i].header("authorization") == "Bearer A";
  EXPECT_EQ(by_a, 0u) << "the old task made no attempt after the restart";
}

TEST_F(Bridge, TokenThatCannotBeSentIsRefused) {
  auto h = std::make_shared<RecordingHandle>();
  // In a header, the line break would end the value and turn the rest into a header of its own.
  auto r = testing::invoke("revision_stream_restart", {{"token", "a\r\nX-Evil: 1"}}, h);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message(), "token contains a line break or control character");
  std::this_thread::sleep_for(100ms);
  // Not even the initial reconnecting state appears, so the token is refused before any bridge
  // starts to report.
  EXPECT_TRUE(h->events().empty());
}

// The command runner prints the reply, then every event; the token never
// reaches standard error.
TEST_F(Bridge, ThroughTheCommandRunner) {
  Server s([](const SeenRequest&, Writer& w) {
    w.open_stream(200);
    w.raw(frame(7));
    w.sleep(5s);
  });
  write_config(s.url());
  std::string err = (dir_ / "stderr.txt").string();
  // The child process inherits XDG_CONFIG_HOME and so finds the configuration written above. Its
  // standard error goes to a file, which keeps the output compared below free of diagnostics.
  std::string cmd = std::string(TIRN_BINARY_DIR) +
                    "/tirn-invoke revision_stream_restart '{\"token\":\"sekrit-42\"}' --listen 1 2>" + err;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Waits for the child to exit, so its diagnostics file is complete when it is read below; 0
  // means a normal exit with status 0.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out,
            "ok null\n"
            "event revision-signal-state {\"detail\":null,\"state\":\"reconnecting\"}\n"
            "event revision-signal-state {\"detail\":null,\"state\":\"live\"}\n"
            "event revision-signal {\"domain\":\"tasks\",\"revision\":7}\n");
  std::ifstream in(err);
  std::string diag((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Finding the handshake line shows that diagnostics were captured at all; without it, an empty
  // file would satisfy the check for the token.
  EXPECT_NE(diag.find("[revision_stream] handshake status=200"), std::string::npos) << diag;
  EXPECT_EQ(diag.find("sekrit-42"), std::string::npos);
}

}  // namespace
}  // namespace tirn::revision_stream
