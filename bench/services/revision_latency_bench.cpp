// Latency from the data service writing a revision frame to the event line
// reaching a listener of `tirn-invoke revision_stream_restart --listen`:
// median over N frames, one frame in flight at a time. One JSON line per
// figure.
//   revision_latency_bench TIRN_INVOKE [--n N]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "http_client/test_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times numbered frames on their way from a local event-stream server, through a child process, to
// a line of that child's output. The main thread raises `next` under `mu`; the server's handler,
// waiting on `cv`, stamps `written[i]` and sends frame i; the main thread reads lines until that
// revision appears, then asks for the next. Both stamps come from this process's steady clock, so
// they can be subtracted.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  int next = -1;  // frame the server is asked to write
  bool stop = false;
  std::vector<Clock::time_point> written;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: revision_latency_bench TIRN_INVOKE [--n N]\n");
    return 2;
  }
  std::string invoke = argv[1];
  int n = 1000;
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--n") n = std::atoi(argv[i + 1]);

  Shared sh;
  sh.written.resize(n);
  tirn::testing::Server server([&](const tirn::testing::SeenRequest&, tirn::testing::Writer& w) {
    w.open_stream(200, {{"Content-Type", "text/event-stream"}});
    w.raw(": stream open\n\n");
    for (int i = 0; i < n; ++i) {
      std::unique_lock lock(sh.mu);
      // The predicate also catches a frame asked for before the wait began. With `next` at 5, a
      // newly opened stream writes frames 0 to 5 without waiting.
      sh.cv.wait(lock, [&] { return sh.next >= i || sh.stop; });
      if (sh.stop) return;
      lock.unlock();
      std::string frame = "event: revision\ndata: {\"domain\":\"leads\",\"revision\":" + std::to_string(i) + "}\n\n";
      // Stamped before the write, so the latency includes the write itself.
      sh.written[i] = Clock::now();
      if (!w.raw(frame)) return;
    }
    w.sleep(std::chrono::seconds(5));
  });

  auto dir = std::filesystem::temp_directory_path() / ("tirn-bench-" + std::to_string(::getpid()));
  auto cfg = dir / "dev.tirn.desktop";
  std::filesystem::create_directories(cfg);
  std::ofstream(cfg / "config.json")
      << "{\"gatewayUrl\":\"\",\"deviceName\":\"\",\"displayName\":\"\",\"hasAuthToken\":false,"
         "\"dataServiceUrl\":\"" +
             server.url() + "\"}";
  std::string cmd = "XDG_CONFIG_HOME='" + dir.string() + "' '" + invoke +
                    "' revision_stream_restart '{\"token\":\"bench\"}' --listen 600 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 1;

  std::vector<double> lat;
  char buf[8192];
  // No frame is asked for until the live line is read, so connecting is not counted in the first
  // latency.
  bool live = false;
  while (!live && std::fgets(buf, sizeof buf, p)) live = std::strstr(buf, "\"state\":\"live\"") != nullptr;
  if (!live) {
    std::fprintf(stderr, "the bridge never went live\n");
    return 1;
  }
  for (int i = 0; i < n; ++i) {
    {
      std::lock_guard lock(sh.mu);
      sh.next = i;
    }
    sh.cv.notify_all();
    // The closing brace makes the match exact: revision 1 does not match a line for revision 10.
    std::string want = "\"revision\":" + std::to_string(i) + "}";
    bool got = false;
    while (!got && std::fgets(buf, sizeof buf, p))
      got = std::strncmp(buf, "event revision-signal ", 22) == 0 && std::strstr(buf, want.c_str());
    // Taken before the lock, so waiting for `mu` is not counted.
    auto at = Clock::now();
    if (!got) {
      std::fprintf(stderr, "frame %d never arrived\n", i);
      break;
    }
    std::lock_guard lock(sh.mu);
    lat.push_back(std::chrono::duration<double, std::milli>(at - sh.written[i]).count());
  }
  {
    // Releases a handler still waiting for a frame after the loop broke off early.
    std::lock_guard lock(sh.mu);
    sh.stop = true;
  }
  sh.cv.notify_all();
  std::vector<double> sorted = lat;
  std::sort(sorted.begin(), sorted.end());
  double med = sorted.empty() ? 1e9 : sorted[sorted.size() / 2];
  // Integer arithmetic keeps the index in range: 1000 samples give index 950, a single one gives
  // 0.
  double p95 = sorted.empty() ? 1e9 : sorted[sorted.size() * 95 / 100];
  std::printf(
      "{\"bench\":\"revision_latency\",\"figure\":\"frame_to_listener_median_ms\",\"value\":%.4f,\"n\":%zu,"
      "\"goal\":\"< 2\",\"pass\":%s}\n",
      med, lat.size(), med < 2.0 && static_cast<int>(lat.size()) == n ? "true" : "false");
  std::printf("{\"bench\":\"revision_latency\",\"figure\":\"frame_to_listener_p95_ms\",\"value\":%.4f,\"n\":%zu}\n",
              p95, lat.size());
  // _Exit need not flush stdio and runs no destructors, so the flush and the removal of the folder
  // come first.
  std::fflush(stdout);
  std::filesystem::remove_all(dir);
  // The runner is still listening; leave without waiting for it.
  std::_Exit(med < 2.0 && static_cast<int>(lat.size()) == n ? 0 : 3);
}
