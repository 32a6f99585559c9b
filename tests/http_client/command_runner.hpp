#pragma once

// Runs a command through the application's dispatcher in-process, with an
// application handle that records every event it is asked to emit.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/core/command.hpp"
#include "lib/dispatcher.hpp"

namespace tirn::testing {

struct Event {
  std::string name;
  nlohmann::ordered_json payload;
  std::chrono::steady_clock::time_point at;
};

class RecordingHandle : public ShellHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }
  bool has_window(std::string_view) override { return false; }
  Status show_window(std::string_view) override { return Error{"no window"}; }

  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until `pred` holds for the events seen so far.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds d = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return pred(events_); });
  }
  // The states of the bridge's state events, in order.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name == "revision-signal-state") out.push_back(e.payload["state"].get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

struct Reply {
  bool ok = false;
  std::string text;  // the JSON text of the reply or the error value
  bool answered = false;
  nlohmann::ordered_json value() const { return nlohmann::ordered_json::parse(text); }
  // The error value when it is a plain string.
  std::string message() const {
    auto v = value();
    return v.is_string() ? v.get<std::string>() : text;
  }
};

inline Reply invoke(const std::string& name, const nlohmann::ordered_json& args,
                    std::shared_ptr<ShellHandle> handle = std::make_shared<RecordingHandle>(),
                    std::chrono::milliseconds wait = std::chrono::seconds(40)) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    Reply reply;
  };
  auto st = std::make_shared<State>();
  bool handled = dispatch_command(handle, name, parse_args(name, dump(args)), [st](bool ok, std::string text) {
    std::lock_guard lock(st->mu);
    st->reply = {ok, std::move(text), true};
    st->cv.notify_all();
  });
  if (!handled) return Reply{false, dump(not_found_text(name)), true};
  std::unique_lock lock(st->mu);
  st->cv.wait_for(lock, wait, [&] { return st->reply.answered; });
  return st->reply;
}

}  // namespace tirn::testing
