#pragma once

// Shared test helpers: temporary folders, scoped environment variables, a
// recording application handle and a synchronous command call.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/core/shell_handle.hpp"
#include "lib/dispatcher.hpp"

namespace tirn::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tirn-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class RecordingHandle : public ShellHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;  // compact JSON
  };

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), dump(payload)});
    cv_.notify_all();
  }
  bool has_window(std::string_view label) override { return label == "main" && window_; }
  Status show_window(std::string_view) override {
    std::lock_guard lock(mu_);
    ++shows_;
    return ok_status();
  }

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until `pred(events)` holds or the time-out passes.
  template <class Pred>
  bool wait_events(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  int shows() {
    std::lock_guard lock(mu_);
    return shows_;
  }
  bool window_ = true;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  int shows_ = 0;
};

struct Reply {
  bool handled = false;
  bool ok = false;
  std::string json;  // compact JSON of the value or the error
  bool answered_inline = false;
};

// One call's reply, filled by its sink from any thread; the sink may
// outlive the slot (a reply after a time-out).
class ReplySlot {
 public:
  Call::Sink sink() const {
    return [state = state_](bool ok, std::string text) {
      std::lock_guard lock(state->mu);
      state->value.emplace(ok, std::move(text));
      state->cv.notify_all();
    };
  }
  bool answered() const {
    std::lock_guard lock(state_->mu);
    return state_->value.has_value();
  }
  // The reply (ok, compact JSON), or nothing when none came within `timeout`.
  std::optional<std::pair<bool, std::string>> wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value(); })) return std::nullopt;
    return state_->value;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Dispatches one command and waits for its reply.
inline Reply call(const std::shared_ptr<ShellHandle>& handle, const std::string& name, const std::string& args = "{}",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ReplySlot slot;
  Reply r;
  r.handled = dispatch_command(handle, name, parse_args(name, args), slot.sink());
  if (!r.handled) return r;
  r.answered_inline = slot.answered();
  auto value = slot.wait(timeout);
  if (!value) {
    r.json = "<no reply>";
    return r;
  }
  r.ok = value->first;
  r.json = value->second;
  return r;
}

}  // namespace tirn::test
