/*
 * Keeps one background bridge that follows a server's stream of revisions and passes each JSON
 * frame to the page as an event. restart starts a bridge on its own thread, puts it in the single
 * slot and stops the one it displaced. run_bridge then loops: connect, forward frames, report the
 * state, and wait for a delay chosen by BridgeStateMachine before trying again. It ends on an
 * abort, a fatal status or a client that cannot be set up.
 */
#include "bridge.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "http_client/json_body.hpp"
#include "lib/core/config.hpp"
#include "lib/core/perf.hpp"
#include "lib/core/runtime.hpp"
#include "sse.hpp"

namespace tirn::revision_stream {

namespace hc = http_client;
using std::chrono::milliseconds;

namespace {

// One bridge task. Its emits and its stop take the same lock, so once
// `stop` has returned the task can send nothing more to the page.
struct BridgeTask {
  std::shared_ptr<rt::TaskHandle> task;
  std::shared_ptr<hc::Cancel> cancel = std::make_shared<hc::Cancel>();
  std::mutex emit_mu;
  bool stopped = false;

  // The lock is held during the send itself, so stop waits for a send in progress. The mutex is
  // not recursive: nothing called from here may come back into emit, diag or stop on the same
  // thread.
  bool emit(ShellHandle& h, std::string_view event, const json::Json& payload) {
    std::lock_guard lock(emit_mu);
    if (stopped) return false;
    h.emit(event, payload);
    return true;
  }
  void diag(const std::string& line) {
    std::lock_guard lock(emit_mu);
    if (!stopped) perf::write_stderr_line(line);
  }
  void stop() {
    {
      std::lock_guard lock(emit_mu);
      stopped = true;
    }
    // Done after the lock is released. The cancel breaks off a request in progress, and the abort
    // ends the loop.
    cancel->cancel();
    if (task) task->abort();
  }
};

std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

// The returned reference may be read or changed only while slot_mutex is held.
std::shared_ptr<BridgeTask>& BRIDGE_TASK() {
  static std::shared_ptr<BridgeTask> slot;
  return slot;
}

// Never less than 1 ms: 500 ms divided by 1000 would round down to 0 and turn a wait into none.
milliseconds scaled(milliseconds d, std::int64_t divisor) {
  return milliseconds(std::max<std::int64_t>(1, d.count() / divisor));
}

void emit_state(BridgeTask& bt, ShellHandle& h, const char* state, const std::optional<std::string>& detail) {
  json::Json payload = json::Json::object();
  payload["detail"] = detail ? json::Json(*detail) : json::Json(nullptr);
  payload["state"] = state;
  bt.emit(h, "revision-signal-state", payload);
}

void on_revision(BridgeTask& bt, ShellHandle& h, const std::string& data) {
  auto doc = hc::parse_json(data);
  // A bad frame costs only itself; the connection stays open for the next one.
  if (!doc) return bt.diag("[revision_stream] non-JSON revision frame dropped: " + doc.message());
  bt.emit(h, "revision-signal", hc::sorted_json(std::move(*doc)));
}

void run_bridge(const std::shared_ptr<BridgeTask>& bt, const std::shared_ptr<ShellHandle>& handle,
                const std::optional<std::string>& token, const std::shared_ptr<rt::TaskHandle>& task) {
  // Captures only the cancel object. Capturing the BridgeTask would form a cycle, since that
  // object owns the task holding this callback.
  task->on_abort([cancel = bt->cancel] { cancel->cancel(); });
  const std::int64_t divisor = time_divisor();
  auto cfg = config::load(*handle);
  // Read once per bridge, so a changed address takes effect only after a restart. A configuration
  // that cannot be loaded falls back to the default address.
  const std::string base = cfg ? cfg->dataServiceUrl : config::default_data_service_url();

  auto client = hc::default_redirect();
  if (!client) {
    bt->diag("[revision_stream] " + client.message());
    emit_state(*bt, *handle, "closed", client.message());
    return;
  }
  // Lives outside the loop so that failures add up from one attempt to the next.
  BridgeStateMachine machine(divisor);
  emit_state(*bt, *handle, "reconnecting", std::nullopt);

  while (!task->aborted()) {
    hc::Request req = build_stream_request(base, token);
    req.head_timeout = scaled(HANDSHAKE_TIMEOUT, divisor);
    req.idle_timeout = scaled(HEARTBEAT_TIMEOUT, divisor);
    req.cancel = bt->cancel;

    // Stays empty when no response head arrives, which is how the code after the stream tells a
    // failed connection from a refused one.
    std::optional<ConnectAction> action;
    int status = 0;
    // A fresh reader for each connection, so half a frame from a broken stream is not joined to
    // the start of the next.
    SseReader reader([&](const std::string& data) { on_revision(*bt, *handle, data); },
                     [&](const std::string& line) { bt->diag(line); });
    hc::StreamSink sink;
    sink.on_head = [&](const hc::Head& head) {
      status = head.status;
      bt->diag("[revision_stream] handshake status=" + std::to_string(status));
      action = machine.on_connect_attempt_result(true, status);
      if (action->kind != ConnectAction::Kind::Connected) return false;
      emit_state(*bt, *handle, "live", std::nullopt);
      return true;
    };
    sink.on_chunk = [&](std::string_view chunk) {
      reader.feed(chunk);
      return !task->aborted();
    };
    auto r = (*client)->stream(req, sink);
    // Comes before any state is reported, so an aborted bridge does not announce a reconnection.
    if (task->aborted()) return;

    milliseconds delay{0};
    if (!action) {
      delay = machine.next_delay();
      emit_state(*bt, *handle, "reconnecting", r ? std::string("no response") : r.message());
    } else if (action->kind == ConnectAction::Kind::Connected) {
      std::string outcome = r                                      ? "Eof"
                            : r.error().kind == hc::FailKind::Idle ? "HeartbeatTimeout"
                                                                   : "ChunkError(" + quoted_text(r.message()) + ")";
      bt->diag("[revision_stream] stream ended: " + outcome);
      emit_state(*bt, *handle, "reconnecting", outcome);
      // The successful handshake reset the failure count, so a stream that had been live retries
      // with the first, shortest-counted step of the table.
      delay = machine.next_delay();
    } else if (action->kind == ConnectAction::Kind::Fatal) {
      emit_state(*bt, *handle, "closed", action->message);
      return;
    } else {
      emit_state(*bt, *handle, "reconnecting", "status " + std::to_string(status));
      // Already worked out when the head arrived; calling next_delay again would count one failure
      // twice.
      delay = action->delay;
    }
    if (!task->sleep_for(delay)) return;
  }
}

bool sendable(const std::string& token) { return hc::check_header_value("Bearer " + token).ok(); }

}  // namespace

namespace {
std::atomic<std::int64_t> g_time_divisor{1};
}  // namespace

// The lower bound of 1 rules out a division by zero in scaled.
void set_time_divisor_for_tests(std::int64_t divisor) { g_time_divisor = std::clamp<std::int64_t>(divisor, 1, 1000); }

std::int64_t time_divisor() { return g_time_divisor.load(); }

// Only 200 connects and clears the failure count. 401 and 404 are fatal, as repeating the same
// request would not change them; any other status is retried with a growing count.
ConnectAction BridgeStateMachine::on_connect_attempt_result(bool response_arrived, int status) {
  if (response_arrived && status == 200) {
    failures_ = 0;
    return {ConnectAction::Kind::Connected, {}, milliseconds(0)};
  }
  if (response_arrived && status == 401)
    return {ConnectAction::Kind::Fatal, "stream 401: token invalid", milliseconds(0)};
  if (response_arrived && status == 404)
    return {ConnectAction::Kind::Fatal, "stream 404: old daemon without endpoint", milliseconds(0)};
  return {ConnectAction::Kind::Retry, {}, next_delay()};
}

milliseconds BridgeStateMachine::next_delay() {
  // Counts 0, 1 and 2 pick the first three table entries, and 3 or more stay on the fourth. The
  // counter stops at its maximum instead of wrapping to 0, which would start the table again.
  std::size_t index = failures_ < 3 ? static_cast<std::size_t>(failures_) : 3;
  if (failures_ != UINT64_MAX) ++failures_;
  return scaled(milliseconds(RECONNECT_BACKOFF_MS[index]), divisor_);
}

hc::Request build_stream_request(const std::string& base_url, const std::optional<std::string>& token) {
  hc::Request req;
  // Trailing slashes are trimmed so that a base ending in "/" does not give a double slash before
  // "api".
  req.url = hc::trim_trailing_slashes(base_url) + "/api/v1/workspace/revision/stream";
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token, true});
  return req;
}

Status restart(std::shared_ptr<ShellHandle> handle, std::optional<std::string> token) {
  // Refused here rather than retried for ever: such a token can never be sent.
  if (token && !sendable(*token)) return Error{"token contains a line break or control character"};
  auto bt = std::make_shared<BridgeTask>();
  bt->task = std::make_shared<rt::TaskHandle>();
  // On the blocking pool: the bridge holds its thread for as long as it runs,
  // and those threads are never joined, so a process that leaves normally
  // does not wait for a bridge that would never end.
  auto started = rt::spawn_blocking(
      [bt, handle = std::move(handle), token = std::move(token)] { run_bridge(bt, handle, token, bt->task); });
  // Returns before the slot is touched, so if the new bridge cannot start, the previous one keeps
  // running.
  if (!started) return Error{"cannot start the bridge: " + started.message()};
  std::shared_ptr<BridgeTask> previous;
  {
    std::lock_guard lock(slot_mutex());
    // Swapping under the lock gives each of several simultaneous restarts a different predecessor
    // to stop. The stop itself runs outside the lock, as it may wait for a send to finish.
    previous = std::exchange(BRIDGE_TASK(), bt);
  }
  if (previous) previous->stop();
  return ok_status();
}

}  // namespace tirn::revision_stream
