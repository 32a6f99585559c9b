// load_config's latency alone, and while 3 x cores data-service reads wait on
// a service that takes their connections and never answers (a black-holed
// address, an overloaded controller). A local-file command must not wait
// behind them. One JSON line per figure.
//   local_under_load_bench [--n N]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.hpp"
#include "lib/dispatcher.hpp"

namespace {

using tirn::bench::Clock;
using tirn::bench::median;
using tirn::bench::ms;
using tirn::bench::QuietHandle;

bool call(const std::shared_ptr<tirn::ShellHandle>& h, const std::string& name, const std::string& args) {
  return tirn::bench::dispatch_and_wait(h, name, args).first;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 200;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--n") n = std::max(1, std::atoi(argv[i + 1]));

  // A settings folder of its own: the figure is the command, not the user's files.
  std::string home = (std::filesystem::temp_directory_path() / "tirn-bench-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  ::setenv("TIRN_HOME", (home + "/tirn").c_str(), 1);

  // The kernel completes each connection into the listening queue; nobody reads.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "local_under_load_bench: no listening socket\n");
    return 1;
  }
  const std::string slow_args = R"({"dataServiceUrl":"http://127.0.0.1:)" + std::to_string(ntohs(addr.sin_port)) +
                                R"(","path":"/api/v1/workspace/leads"})";

  auto handle = std::make_shared<QuietHandle>();
  for (int i = 0; i < 20; ++i) call(handle, "load_config", "{}");  // warm the runtime and the file cache
  std::vector<double> alone, loaded;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    call(handle, "load_config", "{}");
    alone.push_back(ms(Clock::now() - t0));
  }

  const unsigned slow_calls = 3 * std::max(1u, std::thread::hardware_concurrency());
  std::atomic<unsigned> answered{0};
  for (unsigned i = 0; i < slow_calls; ++i)
    tirn::dispatch_command(handle, "get_data_service_raw", tirn::parse_args("get_data_service_raw", slow_args),
                           [&](bool, std::string) { answered.fetch_add(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reads connect and wait
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    call(handle, "load_config", "{}");
    loaded.push_back(ms(Clock::now() - t0));
  }
  // Measured while every slow read was still waiting, or the figure means nothing.
  const bool held = answered.load() == 0;
  ::close(fd);  // resets the queued connections: the reads end

  double a = median(alone), l = median(loaded), worst = *std::max_element(loaded.begin(), loaded.end());
  const bool pass = held && worst < 250;
  auto line = [&](const char* figure, double value, const std::string& extra) {
    std::printf("{\"bench\":\"load_config_under_network_load\",\"figure\":\"%s\",\"value\":%.4f%s}\n", figure, value,
                extra.c_str());
  };
  line("alone_median_ms", a, ",\"n\":" + std::to_string(n));
  line("with_slow_calls_median_ms", l,
       ",\"n\":" + std::to_string(n) + ",\"slow_calls\":" + std::to_string(slow_calls) +
           ",\"slow_calls_still_waiting\":" + (held ? "true" : "false"));
  line("with_slow_calls_max_ms", worst,
       ",\"slow_calls\":" + std::to_string(slow_calls) +
           ",\"goal\":\"< 250 (the reads wait 15000)\",\"pass\":" + (pass ? "true" : "false"));
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  std::fflush(stdout);
  std::_Exit(pass ? 0 : 3);
}
