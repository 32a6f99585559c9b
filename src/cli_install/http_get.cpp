#include "http_get.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tirn::cli_install {

namespace {

struct Body {
  CURL* curl = nullptr;
  std::string bytes;
  std::size_t max = 0;
  bool too_large = false;
  bool bad_status = false;
};

bool success(long code) { return code >= 200 && code <= 299; }

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  long code = 0;
  curl_easy_getinfo(body->curl, CURLINFO_RESPONSE_CODE, &code);
  if (!success(code)) {
    body->bad_status = true;  // the body of a failed request is not read
    return 0;
  }
  std::size_t len = size * n;
  if (body->bytes.size() + len > body->max) {
    body->too_large = true;
    return 0;
  }
  body->bytes.append(data, len);
  return len;
}

}  // namespace

std::string status_text(long code) {
  static const std::pair<long, const char*> kPhrases[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {425, "Too Early"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [c, phrase] : kPhrases)
    if (c == code) return std::to_string(code) + " " + phrase;
  return std::to_string(code);
}

Result<std::string> http_get_bytes(const std::string& url, const DownloadLimits& limits) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return Error{"HTTP 客户端构建失败：curl_easy_init failed"};
  Body body;
  body.curl = curl;
  body.max = limits.max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A manifest or a redirect must not reach local files or other schemes.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall.count()));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);

  if (body.bad_status || (rc == CURLE_OK && !success(code))) return Error{"下载失败（" + url + "）：HTTP " + status_text(code)};
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return Error{"读取响应体失败（" + url + "）：响应体超过上限 " + std::to_string(limits.max_bytes) + " 字节"};
  if (rc != CURLE_OK) {
    std::string e = curl_easy_strerror(rc);
    if (errbuf[0]) e += ": " + std::string(errbuf);
    // With a good status in hand the failure happened while reading the body.
    if (success(code)) return Error{"读取响应体失败（" + url + "）：" + e};
    return Error{"下载失败（" + url + "）：" + e};
  }
  return std::move(body.bytes);
}

}  // namespace tirn::cli_install
