// settings_reply_bench [CALLS]
// The settings command's own work for a 100 KB record (the reply text it
// hands to the bridge), against the reply text of the same record written
// from memory, as the bridge's echo does. Two figures: right after the file
// was written, when every call reads it, and once the file has settled.
// Prints one JSON line each: {"figure":..., "ours":..., "floor":...,
// "ratio":...} (µs per call, medians of interleaved rounds).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/command.hpp"
#include "lib/core/config.hpp"

namespace {

class BenchHandle : public tirn::ShellHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool has_window(std::string_view) override { return false; }
  tirn::Status show_window(std::string_view) override { return tirn::Error{"no window"}; }
};

tirn::Json record() {
  return tirn::Json{{"gatewayUrl", ""},
                    {"hasAuthToken", false},
                    {"deviceName", ""},
                    {"dataServiceUrl", "http://127.0.0.1:9719"},
                    {"displayName", std::string(100 * 1024, 'x')},
                    {"theme", nullptr},
                    {"lastConnectedAt", nullptr}};
}

template <class F>
double per_call_us(int calls, F&& body) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) body();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count() / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (calls <= 0) return 2;
  char tmpl[] = "/tmp/settings-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path home(tmpl);
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  BenchHandle handle;
  auto path = tirn::config::config_path(handle);
  if (!path) return 1;
  std::ofstream(*path) << tirn::dump(record());

  std::size_t sink = 0;
  auto ours = [&] {
    auto loaded = tirn::config::load_shared(handle);
    if (!loaded) std::abort();
    std::string reply = (*loaded)->json;
    sink += reply.size();
  };
  auto floor = [&] { sink += tirn::dump(record()).size(); };
  auto figure = [&](const char* name, int rounds) {
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
      a.push_back(per_call_us(calls / 10, ours));
      b.push_back(per_call_us(calls / 10, floor));
    }
    double o = median(a), f = median(b);
    std::printf("{\"figure\":\"%s\",\"ours\":%.1f,\"floor\":%.1f,\"ratio\":%.3f}\n", name, o, f, o / f);
  };
  figure("settings_reply_100kb_fresh_file_us", 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  figure("settings_reply_100kb_us", 10);
  std::filesystem::remove_all(home);
  return sink ? 0 : 1;
}
