/*
 * Starts a Node script as a child process, learns its addresses and token from the first line it
 * prints, and then drives it over HTTP. The constructor blocks until that line has arrived, so a
 * constructed object has its URLs, token and client filled in. The helpers for faults, requests
 * and connection counts all go through control(), which sends to the data URL. The destructor ends
 * the child. REQUIRE_STANDIN() skips a test where the script, its node_modules or node is absent,
 * so it belongs ahead of construction.
 */
#pragma once

// The stand-in controller (gateway and data service on loopback) run as a
// child process for the integration tests, with its control API.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client/http_client.hpp"

extern char** environ;

namespace tirn::testing {

inline std::string standin_main() { return std::string(TIRN_SOURCE_DIR) + "/tools/standins/controller/main.mjs"; }

class StandIn {
 public:
  // The stand-in is there and node can run it.
  static bool available() {
    return std::filesystem::exists(standin_main()) &&
           std::filesystem::exists(std::string(TIRN_SOURCE_DIR) + "/tools/standins/controller/node_modules") &&
           std::system("node --version >/dev/null 2>&1") == 0;
  }

  explicit StandIn(std::vector<std::string> extra = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's stdout becomes the pipe's write end, which is how the ready line reaches the
    // parent.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{"node", standin_main(), "--heartbeat-ms", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must not change between this loop and
    // the spawn. posix_spawnp needs the null entry at the end.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn node");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // One read may bring only part of the line, so pieces are gathered until a newline is in. The
    // time left is worked out anew each round, so the 30 seconds cover the whole start and not
    // each read. The parent has closed its own write end, so a child that exits early makes read()
    // return 0 instead of blocking.
    while (line.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) throw std::runtime_error("the stand-in did not start");
      char buf[1024];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("the stand-in ended before it was ready");
      line.append(buf, static_cast<std::size_t>(n));
    }
    out_fd_ = out[0];
    // Only the text before the first newline is parsed; bytes read after it are dropped.
    auto ready = nlohmann::json::parse(line.substr(0, line.find('\n')));
    gateway_url = ready["gatewayUrl"];
    data_url = ready["dataServiceUrl"];
    token = ready["token"];
    client_ = *http_client::make_client(http_client::ClientOptions{});
  }

  ~StandIn() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Polls up to 100 times, 20 ms apart, so the child has about two seconds to end after SIGTERM.
    // A poll that reaps the child makes the next waitpid return -1 and not 0, so SIGKILL goes only
    // to a child that is still running.
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_fd_);
  }

  // The object owns the process and the pipe's read end; a copy would signal and close them a
  // second time.
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // One control call on the data server (both servers share the state).
  nlohmann::json control(http_client::Method method, const std::string& path,
                         const nlohmann::json& body = nullptr) const {
    http_client::Request req;
    req.method = method;
    req.url = data_url + "/__control/" + path;
    req.timeout = std::chrono::seconds(10);
    // A null body, the default, sends neither a body nor a Content-Type.
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.push_back({"Content-Type", "application/json"});
    }
    auto r = client_->send(req);
    if (!r) throw std::runtime_error("control " + path + ": " + r.message());
    if (r->body.empty()) return nullptr;
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw.
    return nlohmann::json::parse(r->body, nullptr, false);
  }
  void fault(const nlohmann::json& f) const { control(http_client::Method::Post, "faults", f); }
  void clear_faults() const { control(http_client::Method::Delete, "faults"); }
  void clear_requests() const { control(http_client::Method::Delete, "requests"); }
  // Requests seen, optionally only those of one server.
  nlohmann::json requests(const std::string& server = "") const {
    return control(http_client::Method::Get, server.empty() ? "requests" : "requests?server=" + server);
  }
  long connections(const std::string& server) const {
    return control(http_client::Method::Get, "stats")["connections"][server].get<long>();
  }

  std::string gateway_url;
  std::string data_url;
  std::string token;

 private:
  pid_t pid_ = -1;
  // The pipe's read end, held until the destructor so that the child's stdout keeps a reader.
  int out_fd_ = -1;
  http_client::ClientPtr client_;
};

// Header value of a request record of the stand-in (names in lower case).
inline std::string seen_header(const nlohmann::json& request, const std::string& name) {
  const auto& h = request["headers"];
  // Looking up a missing key in a const json object is undefined, so contains() has to come first.
  if (!h.contains(name)) return "<absent>";
  const auto& v = h[name];
  // A value that is not a string comes back as its JSON text, such as ["a","b"] for an array.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace tirn::testing

// GTEST_SKIP returns from the function it stands in, so this must be used in the test body itself
// and not in a helper that returns a value.
#define REQUIRE_STANDIN()                     \
  if (!::tirn::testing::StandIn::available()) \
  GTEST_SKIP() << "the stand-in controller is not here (tools/standins/controller/main.mjs)"
