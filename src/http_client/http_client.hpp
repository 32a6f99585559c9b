#pragma once

// The process's HTTP clients, on libcurl: the system's TLS and trust store,
// per-request time-outs that cover the whole exchange, redirects followed by
// this code (so that every hop is checked), optional proxies, bodies as
// streams of chunks, and pooled connections kept alive between requests.
//
// Every outgoing request of the application goes through a `Client`: the
// service clients share `no_redirect()` and `default_redirect()`; the
// installer and the updater build their own with `make_client`.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/core/result.hpp"

namespace tirn::http_client {

using std::chrono::milliseconds;

// 32 MiB: far above any body the services send, low enough that a broken
// or hostile peer cannot exhaust memory.
constexpr std::size_t kDefaultBodyLimit = 32u << 20;
constexpr int kMaxRedirects = 10;
// The status line and headers of one response: no service needs more.
constexpr std::size_t kHeadLimit = 256u << 10;

enum class Method { Get, Head, Post, Put, Patch, Delete };
std::string_view method_name(Method method);

struct Header {
  std::string name;
  std::string value;
  // Credentials: dropped when a redirect leaves the request's origin.
  bool sensitive = false;
};

// Ends a request from another thread (a task abort, a restart). Wakes a
// transfer that is waiting for the network at once.
class Cancel {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  friend class Client;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  void* waiting_ = nullptr;  // the multi handle of the transfer in progress
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;             // sent as given when present (an empty body too)
  milliseconds timeout{0};                     // the whole exchange, redirects and body included; 0: none
  milliseconds head_timeout{0};                // until the final response's head has arrived; 0: none
  milliseconds idle_timeout{0};                // longest silence between two body chunks; 0: none
  std::size_t body_limit = kDefaultBodyLimit;  // for `send`; `stream` leaves it to the sink
  std::shared_ptr<Cancel> cancel;
};

// Status line and headers of the response the caller sees.
struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received, repeats kept
  std::string url;                                           // after redirects

  // Every value of a header, names compared without regard to case.
  std::vector<std::string> values(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

struct Response {
  Head head;
  std::string body;  // the bytes as received (no decompression)
};

enum class FailKind {
  InvalidRequest,    // the URL or a header cannot be sent; nothing left the machine
  Transport,         // connecting, TLS, sending or receiving failed
  Timeout,           // the request's time-out or head time-out passed, or the TLS library's own time-out
  Idle,              // no body chunk within the idle time-out
  BodyTooLarge,      // the body passed the request's limit
  TooManyRedirects,  // more than the client's redirect limit
  RedirectRefused,   // a redirect to an address that is not http or https, or that cannot be parsed
  Cancelled,         // the request's `Cancel` was triggered before or during the exchange
};

struct Failure {
  FailKind kind;
  std::string message;       // readable, never holds a header value or a body
  std::optional<Head> head;  // set when the final response's head had arrived
};

// Callbacks of a streamed response. `on_head` sees the final response (not
// the redirects before it); returning false ends the exchange before the
// body. `on_chunk` returning false ends it after that chunk.
struct StreamSink {
  std::function<bool(const Head&)> on_head;
  std::function<bool(std::string_view)> on_chunk;
};

struct StreamEnd {
  Head head;
  bool stopped = false;  // a callback ended the exchange
};

struct ClientOptions {
  bool follow_redirects = false;
  int max_redirects = kMaxRedirects;
  bool use_proxy = false;   // the environment's proxy settings, when true
  bool https_only = false;  // plain http refused, for the address and every redirect
  std::string ca_file;      // trusted certificates instead of the system's store, when set
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return options_; }

  // The whole exchange; the body is held up to `request.body_limit` bytes.
  Result<Response, Failure> send(const Request& request);
  // The body handed over chunk by chunk as it arrives.
  Result<StreamEnd, Failure> stream(const Request& request, const StreamSink& sink);

  // For the installer and the updater: GET whose body goes to `on_chunk`
  // (false stops it); `on_start` sees the final head first. A status other
  // than 2xx ends the exchange before its body, which is not read.
  Result<Head, Failure> download(const Request& request, const std::function<bool(std::string_view)>& on_chunk,
                                 const std::function<void(const Head&)>& on_start = {});

  // Connections currently pooled (idle handles); for tests.
  std::size_t idle_handles() const;

 private:
  struct Handle;
  struct Hop;
  class Lease;
  struct Exchange;
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> handle);
  Result<StreamEnd, Failure> run_hops(const Request& request, const StreamSink& sink);

  ClientOptions options_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

using ClientPtr = std::shared_ptr<Client>;

// Initialises the TLS back-end once per process; fails only when it cannot be.
Result<ClientPtr> make_client(ClientOptions options);

// The two shared clients, each built on its first use. A build that fails is
// tried again on the next use.
Result<ClientPtr> no_redirect();       // 3xx handed to the caller; no proxies
Result<ClientPtr> default_redirect();  // up to 10 redirects followed; no proxies

// Percent-encodes every byte except ASCII letters, digits and - . _ ~ (a
// blank gives %20): for query values and single path segments.
std::string query_encode(std::string_view text);

// A base address without its trailing "/" characters.
std::string trim_trailing_slashes(std::string_view base);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(int status);
// The standard reason phrase, or an empty text.
std::string_view reason_phrase(int status);

// The body as text, decoded by the Content-Type's charset (UTF-8 when it
// names none or one this client does not know); malformed sequences become
// U+FFFD.
std::string decode_text(std::string_view bytes, const Head& head);
// The same, keeping the bytes as they are when they are UTF-8 already.
std::string decode_text(std::string&& bytes, const Head& head);
std::string lossy_utf8(std::string_view bytes);

// Nothing, or why the value cannot be sent as a header value (a line break
// or another control character).
Status check_header_value(std::string_view value);

// Only http and https addresses; nothing, or why the address is refused.
Status check_url(const std::string& url);

// "scheme://host:port" with the default port filled in, lower-case; empty
// when the address cannot be parsed.
std::string origin_of(const std::string& url);

}  // namespace tirn::http_client
