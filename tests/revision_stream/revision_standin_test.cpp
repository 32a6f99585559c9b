// The revision bridge against the stand-in controller's revision stream,
// driven through its control API, with every delay divided by 100.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_client/command_runner.hpp"
#include "http_client/standin.hpp"
#include "revision_stream/bridge.hpp"

namespace tirn::revision_stream {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::invoke;
using testing::RecordingHandle;
using testing::seen_header;
using testing::StandIn;
using Json = nlohmann::ordered_json;
using Method = http_client::Method;
using Pred = std::function<bool(const std::vector<Event>&)>;

// Json is ordered_json, whose objects are equal only when their keys come in the same order, so
// detail has to stay ahead of state to match the payloads the bridge emits.
Json state(const char* s, Json detail = nullptr) { return Json{{"detail", detail}, {"state", s}}; }

std::vector<Json> of(const std::vector<Event>& ev, const std::string& name) {
  std::vector<Json> out;
  for (const auto& e : ev)
    if (e.name == name) out.push_back(e.payload);
  return out;
}
Pred states_at_least(std::size_t n) {
  return [n](const auto& ev) { return of(ev, "revision-signal-state").size() >= n; };
}
Pred signals_at_least(std::size_t n) {
  return [n](const auto& ev) { return of(ev, "revision-signal").size() >= n; };
}
// Counts the live states seen since the handle was made, not the present state: live_count(2) is
// met once a stream has opened, been lost and opened again.
Pred live_count(std::size_t n) {
  return [n](const auto& ev) {
    std::size_t k = 0;
    for (const auto& s : of(ev, "revision-signal-state")) k += s["state"] == "live";
    return k >= n;
  };
}

class BridgeStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_STANDIN();
    ctl = std::make_unique<StandIn>();
    // Process id and test name together keep test processes that run side by side from sharing a
    // configuration directory.
    dir = std::filesystem::temp_directory_path() / ("tirn-bridge-standin-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto cfg = dir / ShellHandle::identifier();
    std::filesystem::create_directories(cfg);
    std::ofstream(cfg / "config.json") << Json{
        {"gatewayUrl", ctl->gateway_url},
        {"deviceName", ""},
        {"displayName", ""},
        {"hasAuthToken", false},
        {"dataServiceUrl",
         ctl->data_url + "/"}}.dump();
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    set_time_divisor_for_tests(100);
    // Comments well inside the 300 ms heartbeat time-out keep streams open.
    ctl->control(Method::Post, "heartbeat", {{"intervalMs", 100}});
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped early, and ctl is then still null.
    if (!ctl) return;
    // Close the bridge (a refused handshake ends its task) before the
    // stand-in goes.
    ctl->control(Method::Post, "stream", {{"kind", "unauthorized"}, {"times", 0}});
    auto quiet = std::make_shared<RecordingHandle>();
    (void)restart(quiet, std::string("bye"));
    quiet->wait_for(states_at_least(2), 5s);
    ctl.reset();
    std::filesystem::remove_all(dir);
  }
  // A missing token travels as JSON null. Failure is recorded with EXPECT rather than ASSERT,
  // because this method must still return a handle.
  std::shared_ptr<RecordingHandle> start(const std::optional<std::string>& token) {
    auto h = std::make_shared<RecordingHandle>();
    auto r = invoke("revision_stream_restart", {{"token", token ? Json(*token) : Json(nullptr)}}, h);
    EXPECT_TRUE(r.ok) << r.text;
    return h;
  }
  void revision(const nlohmann::json& body) { ctl->control(Method::Post, "revision", body); }
  void script(const nlohmann::json& body) { ctl->control(Method::Post, "stream", body); }

  std::unique_ptr<StandIn> ctl;
  std::filesystem::path dir;
};

TEST_F(BridgeStandIn, LiveAndFramesInOrder) {
  auto h = start(ctl->token);
  ASSERT_TRUE(h->wait_for(live_count(1), 5s));
  // These bodies give no revision number, so the checks below can rely only on the numbers rising
  // from one frame to the next.
  for (int i = 0; i < 3; ++i) revision({{"domain", "leads"}});
  revision({{"domain", "tasks"}, {"revision", 99}});
  revision({{"event", "message"}, {"data", {{"domain", "leads"}, {"revision", 1000}}}});
  // Sent after the frame named message, so once this one arrives as the fifth signal, revision
  // 1000 would already have shown up had it been let through.
  revision({{"domain", "tasks"}, {"revision", 100}});
  ASSERT_TRUE(h->wait_for(signals_at_least(5), 5s));
  auto sig = of(h->events(), "revision-signal");
  ASSERT_EQ(sig.size(), 5u) << "the frame named message is dropped";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sig[i]["domain"], "leads");
  EXPECT_LT(sig[0]["revision"].get<double>(), sig[1]["revision"].get<double>());
  EXPECT_LT(sig[1]["revision"].get<double>(), sig[2]["revision"].get<double>());
  EXPECT_EQ(sig[3], (Json{{"domain", "tasks"}, {"revision", 99}}));
  EXPECT_EQ(sig[4], (Json{{"domain", "tasks"}, {"revision", 100}}));
  // The exact list also proves that no frame, the dropped one included, caused a reconnection.
  EXPECT_EQ(of(h->events(), "revision-signal-state"), (std::vector<Json>{state("reconnecting"), state("live")}));
  auto seen = ctl->requests("data");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["path"], "/api/v1/workspace/revision/stream");
  EXPECT_EQ(seen_header(seen[0], "authorization"), "Bearer " + ctl->token);
}

TEST_F(BridgeStandIn, DropAndEndReconnectWithBackOff) {
  auto h = start(ctl->token);
  ASSERT_TRUE(h->wait_for(live_count(1), 5s));
  script({{"kind", "drop"}});
  ASSERT_TRUE(h->wait_for(live_count(2), 5s));
  script({{"kind", "end"}});
  ASSERT_TRUE(h->wait_for(live_count(3), 5s));
  auto states = of(h->events(), "revision-signal-state");
  // Two states for the first connection, then a reconnecting and live pair for each loss: index 2
  // belongs to the drop and index 4 to the end.
  ASSERT_EQ(states.size(), 6u);
  EXPECT_EQ(states[2]["state"], "reconnecting");
  std::string dropped = states[2]["detail"];
  // A cut connection can surface as a plain end or as a chunk error, and only the start of the
  // latter's text is fixed.
  EXPECT_TRUE(dropped == "Eof" || dropped.rfind("ChunkError(\"", 0) == 0) << dropped;
  EXPECT_EQ(states[4], state("reconnecting", "Eof"));
  // Frames flow again on the new stream.
  revision({{"domain", "leads"}});
  EXPECT_TRUE(h->wait_for(signals_at_least(1), 5s));

  // The failures are queued before the drop. In the other order the bridge could reconnect
  // successfully before they were in place.
  script({{"kind", "status"}, {"status", 500}, {"times", 3}});
  script({{"kind", "drop"}});
  ASSERT_TRUE(h->wait_for(live_count(4), 10s));
  states = of(h->events(), "revision-signal-state");
  // tail[0] is the loss of the stream, tail[1] to tail[3] are the three refused attempts, and
  // tail[4] is the fourth attempt, which succeeds.
  std::vector<Json> tail(states.end() - 5, states.end());
  EXPECT_EQ(tail[1], state("reconnecting", "status 500"));
  EXPECT_EQ(tail[2], state("reconnecting", "status 500"));
  EXPECT_EQ(tail[3], state("reconnecting", "status 500"));
  EXPECT_EQ(tail[4], state("live"));
  // 10 ms after the stream, then 50, 300 and 1200 ms: the waits add up.
  auto events = h->events();
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& e : events)
    if (e.name == "revision-signal-state") at.push_back(e.at);
  // Measured from the loss of the stream to the last live state, which spans all four waits: 10 +
  // 50 + 300 + 1200 = 1560 ms at least.
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(at.back() - at[at.size() - 5]);
  EXPECT_GE(spent, 10ms + 50ms + 300ms + 1200ms);
  EXPECT_LT(spent, 5s);
}

TEST_F(BridgeStandIn, RefusedTokenAndMissingStreamClose) {
  auto bad = start(std::string("not-a-token"));
  ASSERT_TRUE(bad->wait_for(states_at_least(2), 5s));
  EXPECT_EQ(of(bad->events(), "revision-signal-state"),
            (std::vector<Json>{state("reconnecting"), state("closed", "stream 401: token invalid")}));

  script({{"kind", "no-stream"}});
  auto old = start(ctl->token);
  ASSERT_TRUE(old->wait_for(states_at_least(2), 5s));
  // Longer than the first two back-off steps of 10 and 50 ms, so a bridge that wrongly retried
  // after the 404 would have added a state by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(of(old->events(), "revision-signal-state"),
            (std::vector<Json>{state("reconnecting"), state("closed", "stream 404: old daemon without endpoint")}));
}

TEST_F(BridgeStandIn, StallIsLostButHeartbeatsKeepItOpen) {
  auto h = start(ctl->token);
  ASSERT_TRUE(h->wait_for(live_count(1), 5s));
  std::this_thread::sleep_for(1200ms);  // four times the 300 ms heartbeat time-out
  EXPECT_EQ(of(h->events(), "revision-signal-state").size(), 2u) << "comments kept the stream open";
  // The connection stays up but falls silent, so only the heartbeat time-out can reveal the loss.
  script({{"kind", "stall"}});
  ASSERT_TRUE(h->wait_for(live_count(2), 5s));
  auto states = of(h->events(), "revision-signal-state");
  EXPECT_EQ(states[2], state("reconnecting", "HeartbeatTimeout"));
}

TEST_F(BridgeStandIn, MalformedAndLongFramesLeaveTheStreamOpen) {
  auto h = start(ctl->token);
  ASSERT_TRUE(h->wait_for(live_count(1), 5s));
  script({{"kind", "malformed"}});
  revision({{"domain", "leads"}});
  // 1.5 MiB, above the reader's 1 MiB line limit. The valid frame sent after each bad one shows
  // that the reader finds the next frame boundary again.
  script({{"kind", "long-line"}, {"bytes", 1536 * 1024}});
  revision({{"domain", "tasks"}});
  ASSERT_TRUE(h->wait_for(signals_at_least(2), 5s));
  auto sig = of(h->events(), "revision-signal");
  EXPECT_EQ(sig[0]["domain"], "leads");
  EXPECT_EQ(sig[1]["domain"], "tasks");
  EXPECT_EQ(of(h->events(), "revision-signal-state").size(), 2u) << "no reconnection";
}

TEST_F(BridgeStandIn, RestartWhileConnected) {
  auto a = start(ctl->token);
  ASSERT_TRUE(a->wait_for(live_count(1), 5s));
  auto b = start(ctl->token);
  // Taken after the restart has replied: from that point the old handle's event count must not
  // change, even by a closing state.
  std::size_t frozen = a->events().size();
  ASSERT_TRUE(b->wait_for(live_count(1), 5s));
  for (int i = 0; i < 5; ++i) revision({{"domain", "leads"}});
  ASSERT_TRUE(b->wait_for(signals_at_least(5), 5s));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a->events().size(), frozen) << "the old bridge sent nothing after the restart's reply";
  // Silence on the old handle alone would not show this, since a muted task could still hold its
  // connection.
  EXPECT_EQ(ctl->control(Method::Get, "state")["openStreams"], 1) << "the old stream was closed";
}

TEST_F(BridgeStandIn, RestartWhileWaitingToReconnect) {
  // The refusals have to last for at least four attempts, so they are ended by the clear below and
  // not by a count.
  script({{"kind", "status"}, {"status", 503}, {"times", 0}});
  auto a = start(ctl->token);
  ASSERT_TRUE(a->wait_for(states_at_least(5), 5s));  // now waiting 1.2 s
  // Clearing comes before the second start so that its first attempt succeeds, and the emptied
  // request log then counts only attempts made from here on.
  script({{"kind", "clear"}});
  ctl->clear_requests();
  auto b = start(ctl->token);
  std::size_t frozen = a->events().size();
  ASSERT_TRUE(b->wait_for(live_count(1), 5s));
  // Outlasts the old bridge's 1.2 s wait, so an attempt it still had pending would appear in the
  // request log.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a->events().size(), frozen);
  EXPECT_EQ(ctl->requests("data").size(), 1u) << "only the new bridge connected";
}

}  // namespace
}  // namespace tirn::revision_stream
