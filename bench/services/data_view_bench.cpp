// fetch_data_view("leads_list") through the in-process command path against
// plain libcurl easy requests to the same URL, interleaved in one run; and
// the connections the command path opens. One JSON line per figure.
//   data_view_bench [--data-url URL --token T] [--n N]
// Without --data-url it serves a leads_list envelope itself.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "http_client/test_server.hpp"
#include "data_service/data_views.hpp"
#include "../bench_support.hpp"
#include "lib/dispatcher.hpp"

namespace {

using tirn::bench::Clock;
using tirn::bench::median;
using tirn::bench::ms;
using tirn::bench::QuietHandle;

size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

std::string curl_get(const std::string& url) {
  CURL* e = curl_easy_init();
  std::string body;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  return body;
}

// Connections the data service has accepted, from the stand-in's counters or
// our own server's.
long data_connections(const std::optional<std::string>& stats_url, tirn::testing::Server* own) {
  if (own) return own->connections();
  auto body = curl_get(*stats_url);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return -1;
  return j["connections"]["data"].get<long>();
}

bool command(const std::shared_ptr<tirn::ShellHandle>& h, const std::string& args_text) {
  return tirn::bench::dispatch_and_wait(h, "fetch_data_view", args_text).first;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base, token = "bench-token";
  int n = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--data-url") base = argv[i + 1];
    if (a == "--token") token = argv[i + 1];
    if (a == "--n") n = std::atoi(argv[i + 1]);
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<tirn::testing::Server> own;
  std::optional<std::string> stats;
  const std::string source = base.empty() ? "own-server" : "stand-in";
  if (base.empty()) {
    own = std::make_unique<tirn::testing::Server>([](const tirn::testing::SeenRequest&, tirn::testing::Writer& w) {
      w.reply(
          200,
          R"({"type":"leads_list","generated_at":"2026-01-01T00:00:00Z","data":{"leads":[{"company_id":"c-1","company_name":"河内精工","tier":"A","composite_score":91}],"total":1},"stale":false,"stale_since":null})",
          {{"Content-Type", "application/json"}});
    });
    base = own->url();
  } else {
    stats = base + "/__control/stats";
  }
  const std::string url = base + "/api/v1/workspace/leads";
  const std::string args = tirn::dump(nlohmann::ordered_json{
      {"dataServiceUrl", base}, {"viewType", "leads_list"}, {"taskId", nullptr}, {"query", nullptr}, {"token", token}});
  auto handle = std::make_shared<QuietHandle>();

  CURL* e = curl_easy_init();
  std::string sink;
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  // Warm both paths: connections, the shared client, the runtime.
  for (int i = 0; i < 20; ++i) {
    if (!command(handle, args)) {
      std::fprintf(stderr, "fetch_data_view failed against %s\n", base.c_str());
      return 1;
    }
    sink.clear();
    curl_easy_perform(e);
  }

  // The command body alone (request, envelope, reply text), without the
  // dispatcher's hand-over to a worker thread and back.
  auto body_only = [&] {
    auto r = tirn::data_service::fetch_data_view(base, tirn::data_service::DataViewType::leads_list, std::nullopt,
                                                 std::nullopt, token);
    return r ? r->size() : 0;
  };
  std::vector<double> cmd_ms, curl_ms, body_ms;
  const std::function<void()> steps[] = {[&] { command(handle, args); },
                                         [&] {
                                           sink.clear();
                                           curl_easy_perform(e);
                                         },
                                         [&] { body_only(); }};
  std::vector<double>* times[] = {&cmd_ms, &curl_ms, &body_ms};
  for (int i = 0; i < n; ++i) {
    // Each path takes each place in turn: a request that follows another at
    // once can meet the server still finishing the one before.
    for (int k = 0; k < 3; ++k) {
      int which = (i + k) % 3;
      auto t0 = Clock::now();
      steps[which]();
      times[which]->push_back(ms(Clock::now() - t0));
    }
  }
  long before = data_connections(stats, own.get());
  for (int i = 0; i < 100; ++i) command(handle, args);
  long after = data_connections(stats, own.get());
  // The stand-in counts the stats request's own connection too.
  long opened = after - before - (stats ? 1 : 0);

  double mc = median(cmd_ms), mu = median(curl_ms), over = mc - mu;
  auto line = [&](const char* figure, double value, const std::string& extra) {
    std::printf("{\"bench\":\"fetch_data_view\",\"source\":\"%s\",\"figure\":\"%s\",\"value\":%.4f%s}\n",
                source.c_str(), figure, value, extra.c_str());
  };
  line("command_median_ms", mc, ",\"n\":" + std::to_string(n));
  line("curl_easy_median_ms", mu, ",\"n\":" + std::to_string(n));
  line("command_body_median_ms", median(body_ms), ",\"n\":" + std::to_string(n));
  // Where the overhead goes: the body's own work over the bare request (the
  // envelope read and written again), and the hand-over to a worker and back.
  line("body_over_curl_median_ms", median(body_ms) - mu, "");
  line("hand_over_median_ms", mc - median(body_ms), "");
  line("overhead_median_ms", over, std::string(",\"goal\":\"< 1\",\"pass\":") + (over < 1.0 ? "true" : "false"));
  line("connections_opened_per_100", static_cast<double>(opened),
       std::string(",\"goal\":\"0 (reused)\",\"pass\":") + (opened == 0 ? "true" : "false"));
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  std::fflush(stdout);
  std::_Exit(over < 1.0 && opened == 0 ? 0 : 3);
}
