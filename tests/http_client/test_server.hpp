/*
 * One accept thread takes connections and starts a serving thread for each, which parses requests
 * in a loop, records them and runs the handler with a Writer on that socket. One mutex guards the
 * handler, the recorded requests, the open descriptors, the thread list and the stop flag. The
 * condition variable wakes both wait_requests() and handlers in sleep(). Handlers run without the
 * mutex, so several connections may be in the same handler at once and state it captures needs its
 * own guard. stop() wakes the blocked threads and joins them, so a handler must not call it.
 */
#pragma once

// A small scripted HTTP/1.1 server on 127.0.0.1 for the service-client
// tests: it records every request (method, target, headers, body, which
// connection) and answers through a handler that can reply at once, stall,
// stream chunks, or drop the connection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tirn::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Headers = std::vector<std::pair<std::string, std::string>>;

inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts are needed because std::tolower is undefined for negative char values.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;
  Headers headers;
  std::string body;
  int connection = 0;  // 1-based number of the connection that carried it

  // Gives the first match; further values of a repeated header are found only in headers.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (iequal(k, name)) return v;
    return std::nullopt;
  }
  // Header names other than the transport's own (Host, Content-Length).
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (!iequal(k, "host") && !iequal(k, "content-length")) out.push_back(k);
    return out;
  }
};

class Server;

// What a handler writes to: raw bytes on the connection.
class Writer {
 public:
  Writer(Server& server, tcp::socket& socket) : server_(server), socket_(socket) {}

  bool raw(std::string_view bytes) {
    boost::system::error_code ec;
    // asio::write goes on until all bytes are sent or an error occurs, so false means the
    // connection can no longer be written to.
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }
  // A complete response with Content-Length; the connection stays open.
  bool reply(int status, std::string_view body, const Headers& headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    // The length is added here, so callers leave it out of their headers; a body of "{}" gives
    // Content-Length: 2.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return raw(out);
  }
  // A head whose body runs until the connection closes (for streams).
  bool open_stream(int status, const Headers& headers = {}) {
    // With no Content-Length, only the close marks the end of the body. The flag makes serve()
    // leave its loop once the handler returns; until then the handler sends chunks with raw().
    close_after = true;
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    return raw(out);
  }
  // Sleeps up to `d`; false when the server is stopping.
  bool sleep(std::chrono::milliseconds d);
  // Read by serve() after the handler returns. A handler may set it itself to drop the connection,
  // with or without a reply.
  bool close_after = false;

 private:
  // Both are references into the serving thread's call, so a handler must not keep the Writer
  // after it returns.
  Server& server_;
  tcp::socket& socket_;
};

using Handler = std::function<void(const SeenRequest&, Writer&)>;

class Server {
 public:
  explicit Server(Handler handler = {}) : handler_(std::move(handler)), acceptor_(io_) {
    // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the socket is listening and port_ is set.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~Server() { stop(); }

  void stop() {
    {
      // The flag is set and the sockets are shut down under one lock. accept_loop() tests the flag
      // under the same lock before it registers a connection, so none slips in between. The
      // shutdown makes reads blocked in serve() return.
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Ends any sleep() at once. The shutdown of the listening socket after it wakes the blocked
    // accept(), which a close alone need not do on Linux.
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    boost::system::error_code ec;
    acceptor_.close(ec);
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      // The accept thread has ended, so no more threads are added. They are joined outside the
      // lock because serve() takes it on its way out; joining under it would deadlock.
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_handler(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  std::vector<SeenRequest> requests() const {
    // Returns a copy, so a test can read it while connections go on adding requests.
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  // Counts the connections accepted so far, including closed ones; clear() does not reset it.
  int connections() const { return connections_.load(); }

  // Waits until `n` requests have been seen (or `d` passed).
  bool wait_requests(std::size_t n, std::chrono::milliseconds d = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    // Counts from the last clear(), and returns at once if enough requests are already there.
    return cv_.wait_for(lock, d, [&] { return seen_.size() >= n; });
  }

  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // Each new request also wakes this wait, but the predicate sends it back to sleep until the
    // time is up or the server stops.
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }

 private:
  void accept_loop() {
    while (true) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      // Held until the thread is stored, so stop() finds both the descriptor and its thread, or
      // neither.
      std::lock_guard lock(mu_);
      if (stopping_) return;
      int id = ++connections_;
      // The descriptor is taken before the socket is moved into the thread below.
      open_fds_.push_back(socket.native_handle());
      threads_.emplace_back([this, s = std::move(socket), id]() mutable { serve(std::move(s), id); });
    }
  }

  void serve(tcp::socket socket, int id) {
    // Lives across requests, since a read may bring in the start of the next request as well.
    boost::beast::flat_buffer buffer;
    while (true) {
      // A parser handles a single message, so each round makes a new one.
      http::request_parser<http::string_body> parser;
      // Allows bodies up to 64 MiB and headers up to 1 MiB; a larger request makes the read fail
      // and ends the connection.
      parser.body_limit(64u << 20);
      parser.header_limit(1u << 20);
      boost::system::error_code ec;
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const auto& msg = parser.get();
      SeenRequest r;
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      auto q = r.target.find('?');
      // For "/a?b=1", q is 2, the path "/a" and the query "b=1". Without a '?', q is npos, so the
      // path is the whole target and the query is empty.
      r.path = r.target.substr(0, q);
      r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
      for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = msg.body();
      r.connection = id;
      Handler h;
      {
        // The request is recorded before it is answered, so wait_requests() can return while the
        // reply is still pending. The handler is copied so that set_handler() can replace it
        // during a call.
        std::lock_guard lock(mu_);
        seen_.push_back(r);
        h = handler_;
      }
      cv_.notify_all();
      Writer w(*this, socket);
      if (h)
        h(r, w);
      else
        w.reply(200, "{}", {{"Content-Type", "application/json"}});
      if (w.close_after) break;
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    // The descriptor leaves the list while the socket is still open, so stop() cannot shut down a
    // number the system has since given to something else.
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), socket.native_handle()), open_fds_.end());
  }

  Handler handler_;
  // Declared before acceptor_, which is built on it and must be destroyed first.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::vector<SeenRequest> seen_;
  std::atomic<int> connections_{0};
};

inline bool Writer::sleep(std::chrono::milliseconds d) { return server_.sleep(d); }

// A port on which nothing listens (bound, then closed).
inline std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port is read before the close, as a closed acceptor has no local endpoint.
  auto p = a.local_endpoint().port();
  a.close();
  return p;
}

}  // namespace tirn::testing
