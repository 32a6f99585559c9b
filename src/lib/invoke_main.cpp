// tirn-invoke NAME [JSON] [--listen SECONDS]
// Runs one command through the application's own dispatcher and bodies with
// a headless application handle: prints "ok <json>" or "err <json>" (exit 0
// or 1), then each event as "event <name> <json>"; an unknown name exits 2.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/dispatcher.hpp"

namespace {

class HeadlessHandle : public tirn::ShellHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    std::string line = "event " + std::string(event) + " " + tirn::dump(payload);
    if (replied_) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    } else {
      pending_.push_back(std::move(line));
    }
  }
  bool has_window(std::string_view) override { return false; }
  tirn::Status show_window(std::string_view) override { return tirn::Error{"no window in the headless runner"}; }

  // The reply line comes first; events emitted before it follow in order.
  void print_reply(const std::string& line) {
    std::lock_guard lock(mu_);
    std::printf("%s\n", line.c_str());
    for (const auto& e : pending_) std::printf("%s\n", e.c_str());
    pending_.clear();
    replied_ = true;
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;
  bool replied_ = false;
  std::vector<std::string> pending_;
};

int usage() {
  std::fprintf(stderr, "usage: tirn-invoke NAME [JSON] [--listen SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  double listen = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--listen") {
      if (i + 1 >= argc) return usage();
      char* end = nullptr;
      listen = std::strtod(argv[++i], &end);
      if (!end || *end || listen < 0) return usage();
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2) return usage();
  const std::string& name = positional[0];
  std::string args_text = positional.size() > 1 ? positional[1] : "{}";

  auto handle = std::make_shared<HeadlessHandle>();
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  bool handled =
      tirn::dispatch_command(handle, name, tirn::parse_args(name, args_text), [&](bool is_ok, const std::string& text) {
        handle->print_reply((is_ok ? "ok " : "err ") + text);
        std::lock_guard lock(mu);
        done = true;
        ok = is_ok;
        cv.notify_all();
      });
  if (!handled) {
    std::printf("err %s\n", tirn::dump(tirn::not_found_text(name)).c_str());
    return 2;
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  if (listen > 0) std::this_thread::sleep_for(std::chrono::duration<double>(listen));
  std::fflush(stdout);
  // Detached blocking threads and the bridge may still run: leave at once.
  std::_Exit(ok ? 0 : 1);
}
