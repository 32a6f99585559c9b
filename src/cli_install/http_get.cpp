#include "http_get.hpp"

#include "http_client/http_client.hpp"

namespace tirn::cli_install {

namespace hc = tirn::http_client;

Result<std::string> http_get_bytes(const std::string& url, const DownloadLimits& limits) {
  // A client of its own per download, with the environment's proxies, never
  // one of the services' shared clients.
  hc::ClientOptions options;
  options.follow_redirects = true;
  options.use_proxy = true;
  auto client = hc::make_client(options);
  if (!client) return Error{"HTTP 客户端构建失败：" + client.message()};
  hc::Request request;
  request.url = url;
  request.timeout = limits.timeout;
  request.idle_timeout = limits.stall;
  std::string bytes;
  bool too_large = false;
  auto got = (*client)->download(request, [&](std::string_view chunk) {
    if (bytes.size() + chunk.size() > limits.max_bytes) {
      too_large = true;
      return false;
    }
    bytes.append(chunk);
    return true;
  });
  if (too_large)
    return Error{"读取响应体失败（" + url + "）：响应体超过上限 " + std::to_string(limits.max_bytes) + " 字节"};
  if (!got) {
    const auto& f = got.error();
    // With a good status in hand the failure happened while reading the body.
    if (f.head && f.head->success()) return Error{"读取响应体失败（" + url + "）：" + f.message};
    return Error{"下载失败（" + url + "）：" + f.message};
  }
  if (!got->success()) return Error{"下载失败（" + url + "）：HTTP " + hc::status_text(got->status)};
  return bytes;
}

}  // namespace tirn::cli_install
