/*
 * Answers HTTP requests on a loopback port from a table of canned routes, and produces key lines
 * and signature files that a minisign verifier can check. The constructor starts a thread that
 * accepts one connection at a time, answers one request on it and closes it. The test thread fills
 * the route table and reads back the requested paths while that thread runs, so both sides share
 * the table and the list under one mutex. The key class shares no state with the server: a test
 * signs a text and serves the result as a route body.
 */
#pragma once

// A loopback stand-in for the tool's release host, and minisign signing with
// a test key pair, for the installer tests.

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tirn::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Route {
  unsigned status = 200;
  std::string body;
  std::string location;      // for a redirect
  bool chunked = false;      // no Content-Length
  int slow_ms_per_byte = 0;  // dribble the body

  // Needed beside the other constructor because `routes_[path]` and the local `Route r` in
  // handle() both start from a default Route.
  Route() = default;
  Route(unsigned s, std::string b, std::string loc = {}, bool ch = false, int slow = 0)
      : status(s), body(std::move(b)), location(std::move(loc)), chunked(ch), slow_ms_per_byte(slow) {}
};

class ReleaseServer {
 public:
  // Port 0 lets the system pick a free port, which base() reads back. The acceptor is already
  // listening when the thread starts, so a client that connects early waits in the queue instead
  // of being refused.
  ReleaseServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ReleaseServer() {
    // Must be set before the connect below: serve() tests it right after accept returns, and would
    // otherwise treat the wake-up connection as a client.
    stopping_ = true;
    boost::system::error_code ec;
    // Wake the blocking accept with one last connection.
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // A second call with the same path replaces the earlier route, also while the server is running.
  void route(const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  std::vector<std::string> requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }

 private:
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      handle(socket);
    }
  }

  void handle(asio::ip::tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    // The target includes any query string, so a route for `/a` does not answer `/a?x=1`.
    std::string path(req.target());
    Route r;
    {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so paths that end in a 404 are listed too, and repeats appear
      // once per request.
      requested_.push_back(path);
      auto it = routes_.find(path);
      // Copied so that the lock is released before a slow body is sent; route() and requested() do
      // not wait for the transfer.
      r = it == routes_.end() ? Route{404, "not here"} : it->second;
    }
    http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
    res.keep_alive(false);
    if (!r.location.empty()) res.set(http::field::location, r.location);
    if (r.slow_ms_per_byte > 0) {
      // Headers first, then the body a byte at a time.
      std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      for (char c : r.body) {
        // Ends the dribble when the client hangs up or the server is being destroyed. Without the
        // second test a 1000-byte body at 10 ms per byte could hold up the join for about ten
        // seconds.
        if (ec || stopping_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(r.slow_ms_per_byte));
        asio::write(socket, asio::buffer(&c, 1), ec);
      }
    } else {
      res.body() = r.body;
      if (r.chunked)
        res.chunked(true);
      else
        res.prepare_payload();
      http::write(socket, res, ec);
    }
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Declared before the acceptor, which is built on it. It is not run, since the socket calls here
  // are all blocking ones.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requested_;
};

// A minisign key pair made for the test.
class TestKey {
 public:
  TestKey() {
    // A negative result means failure; 1 means already initialised, so several keys can be made in
    // one process.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
    randombytes_buf(id_, sizeof id_);
  }

  // The text form of the public key: 2 algorithm bytes, 8 key id bytes and 32 key bytes, 42 in
  // all, which give 56 base64 characters.
  std::string public_line() const {
    unsigned char b[42] = {'E', 'd'};
    std::memcpy(b + 2, id_, 8);
    std::memcpy(b + 10, pk_, 32);
    return b64(b, sizeof b);
  }

  // The four-line signature file over `message`.
  std::string sign(const std::string& message, const std::string& trusted = "timestamp:1700000000\tfile:latest.json",
                   bool prehashed = true) const {
    // The prehashed form signs this 64-byte BLAKE2b digest and is marked `ED`; the other signs the
    // message itself and is marked `Ed`.
    unsigned char hash[64];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    unsigned char sig[74] = {'E', prehashed ? static_cast<unsigned char>('D') : static_cast<unsigned char>('d')};
    std::memcpy(sig + 2, id_, 8);
    if (prehashed)
      crypto_sign_detached(sig + 10, nullptr, hash, sizeof hash, sk_);
    else
      crypto_sign_detached(sig + 10, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           sk_);
    // The second signature covers the 64 raw signature bytes followed by the trusted comment, so
    // changing either one breaks it. The 10 bytes of algorithm and key id are left out.
    std::string global_msg(reinterpret_cast<char*>(sig + 10), 64);
    global_msg += trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk_);
    return "untrusted comment: signature from test key\n" + b64(sig, sizeof sig) + "\ntrusted comment: " + trusted +
           "\n" + b64(global, sizeof global) + "\n";
  }

 private:
  static std::string b64(const unsigned char* b, std::size_t n) {
    // The computed length counts the closing NUL: 74 bytes need 100 characters plus 1. The resize
    // below cuts that NUL off again.
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), b, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
  }

  unsigned char pk_[32];
  unsigned char sk_[64];
  unsigned char id_[8];
};

}  // namespace tirn::testing
