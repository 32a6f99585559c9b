#include "http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "lib/core/text.hpp"

namespace tirn::http_client {

namespace {

using Clock = std::chrono::steady_clock;

// Idle handles kept per client; each keeps its live connections.
constexpr std::size_t kMaxIdleHandles = 16;

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  std::string part(CURLUPart which, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, which, &out, flags) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

using tirn::text::ascii_lower;

bool same_name(std::string_view a, std::string_view b) { return tirn::text::ascii_iequals(a, b); }

bool token_char(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

Status check_header_name(std::string_view name) {
  if (name.empty()) return Error{"empty header name"};
  for (unsigned char c : name)
    if (!token_char(c)) return Error{"header name contains a character that is not allowed"};
  return ok_status();
}

bool credential_header(const Header& h) {
  return h.sensitive || same_name(h.name, "authorization") || same_name(h.name, "cookie") ||
         same_name(h.name, "proxy-authorization");
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_write(Method m) { return m != Method::Get && m != Method::Head; }

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

std::string curl_text(CURLcode code, const char* errbuf) {
  std::string s = curl_easy_strerror(code);
  if (errbuf && *errbuf) {
    std::string detail(errbuf);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (!detail.empty() && detail != s) s += ": " + detail;
  }
  return s;
}

std::string seconds_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

Status global_init() {
  // Once per process; a failure is retried by the next build.
  static std::mutex mu;
  static bool done = false;
  std::lock_guard lock(mu);
  if (done) return ok_status();
  // On a thread of its own: the TLS library keeps per-thread state for the
  // thread that initialises it, freed only when that thread ends.
  CURLcode rc = CURLE_FAILED_INIT;
  std::thread([&rc] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); }).join();
  if (rc != CURLE_OK) return Error{curl_easy_strerror(rc)};
  done = true;
  return ok_status();
}

Failure head_too_large() {
  return Failure{
      FailKind::Transport,
      "response header too large: the response's head passed the limit of " + std::to_string(kHeadLimit >> 10) + " KiB",
      std::nullopt};
}

}  // namespace

void Cancel::cancel() {
  cancelled_.store(true);
  std::lock_guard lock(mu_);
  if (waiting_) curl_multi_wakeup(static_cast<CURLM*>(waiting_));
}

Status check_url(const std::string& url) {
  UrlHandle u;
  if (!u.h) return Error{"out of memory"};
  // The transfer library reads the address up to its first NUL: refused, not cut.
  if (url.find('\0') != std::string::npos) return Error{"invalid URL: contains a NUL character"};
  CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Error{std::string("invalid URL: ") + curl_url_strerror(rc)};
  std::string scheme = ascii_lower(u.part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return Error{"only http and https addresses are accepted"};
  if (u.part(CURLUPART_HOST).empty()) return Error{"invalid URL: no host"};
  // Sent as Basic credentials on every request, and kept wherever the address
  // is: never used.
  if (!u.part(CURLUPART_USER).empty() || !u.part(CURLUPART_PASSWORD).empty() || text::url_has_credentials(url))
    return Error{text::kCredentialsInUrlText};
  return ok_status();
}

std::string origin_of(const std::string& url) {
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  return ascii_lower(u.part(CURLUPART_SCHEME)) + "://" + ascii_lower(u.part(CURLUPART_HOST)) + ":" +
         u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

struct Client::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

// One exchange on one address: what the callbacks see and decide.
struct Client::Hop {
  const Client* client = nullptr;
  const StreamSink* sink = nullptr;
  Method method = Method::Get;
  std::string url;
  std::string origin;            // of the request that started the chain
  bool credentials_kept = true;  // still on the first origin

  Head head;
  bool head_done = false;
  bool in_head = false;
  bool following = false;  // this response is a redirect that will be followed
  std::string next_url;
  Method next_method = Method::Get;
  bool next_keeps_body = false;
  std::optional<Failure> refused;  // redirect refused inside a callback
  bool stopped = false;
  Clock::time_point last_data;
  std::size_t head_bytes = 0;  // of this hop's heads, interim ones included

  void start_head() {
    head = Head{};
    head.url = url;
    in_head = true;
  }

  // Called once the final response's head is complete.
  bool decide() {
    head_done = true;
    last_data = Clock::now();
    if (client->options_.follow_redirects && is_redirect(head.status)) {
      auto location = head.value("location");
      if (location) {
        UrlHandle u;
        if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
            curl_url_set(u.h, CURLUPART_URL, location->c_str(), 0) != CURLUE_OK) {
          refused = Failure{FailKind::RedirectRefused, "redirect to an address that cannot be parsed", std::nullopt};
          return false;
        }
        std::string target = u.part(CURLUPART_URL);
        std::string scheme = ascii_lower(u.part(CURLUPART_SCHEME));
        if (client->options_.https_only && scheme != "https") {
          refused =
              Failure{FailKind::RedirectRefused, "redirect refused: only https addresses are accepted", std::nullopt};
          return false;
        }
        if (scheme != "http" && scheme != "https") {
          refused = Failure{FailKind::RedirectRefused, "redirect refused: only http and https addresses are accepted",
                            std::nullopt};
          return false;
        }
        bool same_origin = credentials_kept && origin_of(target) == origin;
        if (!is_write(method)) {
          following = true;
          next_method = method;
          next_keeps_body = false;
        } else if (head.status == 307 || head.status == 308) {
          // The body goes again only to the origin it was meant for.
          following = same_origin;
          next_method = method;
          next_keeps_body = true;
        } else if (head.status == 303) {
          following = true;
          next_method = Method::Get;
          next_keeps_body = false;
        }
        // A write answered 301 or 302 is handed over as it is: turning it
        // into a GET would report a write that never ran as done.
        if (following) {
          next_url = std::move(target);
          return true;
        }
      }
    }
    if (sink->on_head && !sink->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::size_t len = size * n;
    hop->head_bytes += len;
    if (hop->head_bytes > kHeadLimit) {
      hop->refused = head_too_large();
      return 0;
    }
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      hop->start_head();
      std::size_t sp = line.find(' ');
      int status = 0;
      if (sp != std::string_view::npos) {
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          status = status * 10 + (line[i] - '0');
        }
      }
      hop->head.status = status;
      return len;
    }
    if (!hop->in_head) return len;
    if (line.empty()) {
      hop->in_head = false;
      if (hop->head.status >= 100 && hop->head.status < 200) return len;  // interim response
      return hop->decide() ? len : 0;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !hop->head.headers.empty()) {
      hop->head.headers.back().second += " ";
      hop->head.headers.back().second += std::string(line.substr(1));
      return len;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    hop->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return len;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    std::size_t len = size * n;
    hop->last_data = Clock::now();
    if (hop->following || !hop->head_done) return len;  // a redirect's body is not wanted
    if (hop->sink->on_chunk && !hop->sink->on_chunk(std::string_view(data, len))) {
      hop->stopped = true;
      return 0;
    }
    return len;
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() = default;

std::size_t Client::idle_handles() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<Client::Handle> Client::acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (!h->easy || !h->multi) return nullptr;
  return h;
}

void Client::release(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(mu_);
  // The most recently used handle is taken first: its connection is warm.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

// Hands the pooled handle back whichever way the exchange ends.
class Client::Lease {
 public:
  Lease(Client& client, std::unique_ptr<Handle> handle) : client_(client), handle_(std::move(handle)) {}
  ~Lease() {
    if (handle_) client_.release(std::move(handle_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  CURL* easy() const { return handle_->easy; }
  CURLM* multi() const { return handle_->multi; }

 private:
  Client& client_;
  std::unique_ptr<Handle> handle_;
};

// One request and the redirects it follows: each stage of a hop is one step.
struct Client::Exchange {
  Client& client;
  const Request& req;
  const StreamSink& sink;
  const Clock::time_point deadline;
  const Clock::time_point head_deadline;

  // What the next hop sends; redirects change it.
  Method method;
  std::string url;
  const std::optional<std::string>* body;
  const std::optional<std::string> no_body;
  std::vector<Header> headers;
  const std::string origin;
  bool credentials_kept = true;

  Exchange(Client& c, const Request& r, const StreamSink& s, Clock::time_point started)
      : client(c),
        req(r),
        sink(s),
        deadline(started + r.timeout),
        head_deadline(started + r.head_timeout),
        method(r.method),
        url(r.url),
        body(&r.body),
        headers(r.headers),
        origin(origin_of(r.url)) {}

  // What a hop's transfer loop ended with, before it is judged.
  struct Transfer {
    CURLcode code = CURLE_OK;
    std::optional<Failure> failure;  // a time-out, an abort or a multi-handle fault of ours
  };

  Failure timed_out() const {
    return Failure{FailKind::Timeout, "request timed out after " + seconds_text(req.timeout), std::nullopt};
  }

  std::optional<Failure> validate() const {
    for (const auto& h : req.headers) {
      if (auto st = check_header_name(h.name); !st)
        return Failure{FailKind::InvalidRequest, st.message(), std::nullopt};
      if (auto st = check_header_value(h.value); !st)
        return Failure{FailKind::InvalidRequest, "header " + h.name + " cannot be sent: " + st.message(), std::nullopt};
    }
    if (auto st = check_url(req.url); !st) return Failure{FailKind::InvalidRequest, st.message(), std::nullopt};
    if (client.options_.https_only && ascii_lower(req.url.substr(0, 8)) != "https://")
      return Failure{FailKind::InvalidRequest, "only https addresses are accepted", std::nullopt};
    return std::nullopt;
  }

  // Transport options and callbacks; fails only when the time is used up.
  std::optional<Failure> set_transport(CURL* e, Hop& hop, char* errbuf) const {
    const ClientOptions& o = client.options_;
    curl_easy_reset(e);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, o.https_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (!o.use_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    if (req.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return timed_out();
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    return std::nullopt;
  }

  void set_headers(CURL* e, SList& list) const {
    bool has_type = false;
    for (const auto& h : headers) {
      if (same_name(h.name, "content-type")) has_type = true;
      // "Name;" is curl's way of sending a header with an empty value.
      list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    list.add("Expect:");
    if ((body->has_value() || method == Method::Post) && !has_type) list.add("Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list);
  }

  void set_method_and_body(CURL* e) const {
    // libcurl sends a request again on a fresh connection when a reused one
    // dies before the answer; for a write that may already have run, so a
    // write never goes out on a reused connection.
    if (is_write(method)) curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    switch (method) {
      case Method::Get: break;
      case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
      case Method::Post: curl_easy_setopt(e, CURLOPT_POST, 1L); break;
      default: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method_name(method)).c_str()); break;
    }
    const bool with_body = body->has_value();
    if (method == Method::Post && !with_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else if (with_body && method != Method::Get && method != Method::Head) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>((*body)->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, (*body)->data());
    }
  }

  // Lets `Cancel::cancel` wake the transfer; false when it was cancelled already.
  bool watch_cancel(CURLM* m) const {
    if (!req.cancel) return true;
    std::lock_guard lock(req.cancel->mu_);
    if (req.cancel->cancelled()) return false;
    req.cancel->waiting_ = m;
    return true;
  }

  void unwatch_cancel() const {
    if (!req.cancel) return;
    std::lock_guard lock(req.cancel->mu_);
    req.cancel->waiting_ = nullptr;
  }

  // The first of the time limits that has passed, if any.
  std::optional<Failure> limit_passed(const Hop& hop, Clock::time_point now) const {
    if (req.cancel && req.cancel->cancelled()) return Failure{FailKind::Cancelled, "request cancelled", std::nullopt};
    if (req.head_timeout.count() > 0 && !hop.head_done && now >= head_deadline)
      return Failure{FailKind::Timeout, "no response within " + seconds_text(req.head_timeout), std::nullopt};
    if (req.idle_timeout.count() > 0 && hop.head_done && !hop.following && now - hop.last_data >= req.idle_timeout)
      return Failure{FailKind::Idle, "no data for " + seconds_text(req.idle_timeout), std::nullopt};
    if (req.timeout.count() > 0 && now >= deadline) return timed_out();
    return std::nullopt;
  }

  // How long to wait for the network before the next limit is due.
  milliseconds poll_wait(const Hop& hop, Clock::time_point now) const {
    auto wait = milliseconds(1000);
    auto shorten = [&](Clock::time_point t) {
      auto d = std::chrono::duration_cast<milliseconds>(t - now) + milliseconds(1);
      wait = std::min(wait, std::max(d, milliseconds(1)));
    };
    if (req.head_timeout.count() > 0 && !hop.head_done) shorten(head_deadline);
    if (req.idle_timeout.count() > 0 && hop.head_done) shorten(hop.last_data + req.idle_timeout);
    if (req.timeout.count() > 0) shorten(deadline);
    return wait;
  }

  Transfer transfer(CURLM* m, CURL* e, const Hop& hop) const {
    Transfer out;
    bool finished = false;
    curl_multi_add_handle(m, e);
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        out.failure = Failure{FailKind::Transport, curl_multi_strerror(mc), std::nullopt};
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          out.code = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      auto now = Clock::now();
      if ((out.failure = limit_passed(hop, now))) break;
      curl_multi_poll(m, nullptr, 0, static_cast<int>(poll_wait(hop, now).count()), nullptr);
    }
    curl_multi_remove_handle(m, e);
    if (!finished && !out.failure) out.code = CURLE_RECV_ERROR;
    return out;
  }

  // The exchange's end after this hop, or nothing when a redirect is to be followed.
  std::optional<Result<StreamEnd, Failure>> judge(Transfer t, Hop& hop, const char* errbuf) const {
    std::optional<Head> seen;
    if (hop.head_done && !hop.following) seen = hop.head;
    if (t.failure) {
      t.failure->head = seen;
      return *t.failure;
    }
    if (hop.refused) return *hop.refused;
    if (t.code != CURLE_OK && !(hop.stopped && t.code == CURLE_WRITE_ERROR)) {
      if (t.code == CURLE_OPERATION_TIMEDOUT && req.timeout.count() > 0) {
        Failure f = timed_out();
        f.head = seen;
        return f;
      }
      // The library refuses a single header line past its own limit with
      // "out of memory"; it is the head that was too large.
      if (t.code == CURLE_OUT_OF_MEMORY && !hop.head_done) return head_too_large();
      FailKind kind = t.code == CURLE_OPERATION_TIMEDOUT ? FailKind::Timeout : FailKind::Transport;
      if (t.code == CURLE_UNSUPPORTED_PROTOCOL || t.code == CURLE_URL_MALFORMAT) kind = FailKind::InvalidRequest;
      return Failure{kind, curl_text(t.code, errbuf), seen};
    }
    if (!hop.following) return StreamEnd{std::move(hop.head), hop.stopped};
    return std::nullopt;
  }

  // Aims the next hop at the redirect's target: credentials stay with the
  // first origin, a body only goes again where the status allows it.
  void follow(const Hop& hop) {
    if (credentials_kept && origin_of(hop.next_url) != origin) {
      credentials_kept = false;
      headers.erase(std::remove_if(headers.begin(), headers.end(), credential_header), headers.end());
    }
    if (!hop.next_keeps_body) {
      body = &no_body;
      headers.erase(std::remove_if(headers.begin(), headers.end(),
                                   [](const Header& h) { return same_name(h.name, "content-type"); }),
                    headers.end());
    }
    method = hop.next_method;
    url = hop.next_url;
  }

  Result<StreamEnd, Failure> run_hop(const Lease& lease, Hop& hop) const {
    CURL* e = lease.easy();
    char errbuf[CURL_ERROR_SIZE] = {0};
    if (auto f = set_transport(e, hop, errbuf)) return *f;
    SList list;
    set_headers(e, list);
    set_method_and_body(e);
    if (!watch_cancel(lease.multi())) return Failure{FailKind::Cancelled, "request cancelled", std::nullopt};
    Transfer t = transfer(lease.multi(), e, hop);
    unwatch_cancel();
    // The handle still points at this hop's locals; clear them before reuse.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    if (auto end = judge(std::move(t), hop, errbuf)) return std::move(*end);
    // A redirect to follow: its target is in the hop.
    return StreamEnd{};
  }

  Result<StreamEnd, Failure> run() {
    if (auto f = validate()) return *f;
    auto handle = client.acquire();
    if (!handle) return Failure{FailKind::Transport, "cannot create a transfer handle", std::nullopt};
    Lease lease(client, std::move(handle));
    for (int redirects = 0;; ++redirects) {
      Hop hop;
      hop.client = &client;
      hop.sink = &sink;
      hop.method = method;
      hop.url = url;
      hop.origin = origin;
      hop.credentials_kept = credentials_kept;
      auto end = run_hop(lease, hop);
      if (!end || !hop.following) return end;
      if (redirects >= client.options_.max_redirects)
        return Failure{FailKind::TooManyRedirects,
                       "too many redirects (more than " + std::to_string(client.options_.max_redirects) + ")",
                       std::nullopt};
      follow(hop);
    }
  }
};

Result<StreamEnd, Failure> Client::run_hops(const Request& req, const StreamSink& sink) {
  return Exchange(*this, req, sink, Clock::now()).run();
}

Result<StreamEnd, Failure> Client::stream(const Request& request, const StreamSink& sink) {
  return run_hops(request, sink);
}

Result<Response, Failure> Client::send(const Request& request) {
  Response out;
  bool too_large = false;
  StreamSink sink;
  sink.on_head = [&](const Head& h) {
    out.head = h;
    return true;
  };
  sink.on_chunk = [&](std::string_view chunk) {
    if (out.body.size() + chunk.size() > request.body_limit) {
      too_large = true;
      return false;
    }
    out.body.append(chunk);
    return true;
  };
  auto r = run_hops(request, sink);
  if (!r) return r.error();
  if (too_large) {
    std::size_t mib = request.body_limit >> 20;
    std::string limit = mib > 0 && (request.body_limit & ((1u << 20) - 1)) == 0
                            ? std::to_string(mib) + " MiB"
                            : std::to_string(request.body_limit) + " bytes";
    return Failure{FailKind::BodyTooLarge, "response body exceeds the limit of " + limit, r->head};
  }
  out.head = std::move(r->head);
  return out;
}

Result<Head, Failure> Client::download(const Request& request, const std::function<bool(std::string_view)>& on_chunk,
                                       const std::function<void(const Head&)>& on_start) {
  // An error status's body is not handed to the caller as download data.
  StreamSink sink;
  sink.on_head = [&](const Head& h) {
    if (!h.success()) return false;
    if (on_start) on_start(h);
    return true;
  };
  sink.on_chunk = on_chunk;
  auto r = run_hops(request, sink);
  if (!r) return r.error();
  return r->head;
}

Result<ClientPtr> make_client(ClientOptions options) {
  if (auto st = global_init(); !st) return st.error();
  return std::make_shared<Client>(std::move(options));
}

namespace {

Result<ClientPtr> shared(const char* label, const ClientOptions& options) {
  // Never destroyed: the bridge's detached thread may still use a client
  // while the process ends.
  static auto* mu = new std::mutex;
  static auto* clients = new ClientPtr[2];
  const int slot = options.follow_redirects ? 1 : 0;
  std::lock_guard lock(*mu);
  if (clients[slot]) return clients[slot];
  auto built = make_client(options);
  if (!built) return Error{std::string(label) + "（仅 TLS 后端初始化失败可 Err）: " + built.message()};
  clients[slot] = *built;
  return clients[slot];
}

}  // namespace

Result<ClientPtr> no_redirect() {
  ClientOptions options;
  options.max_redirects = 0;
  return shared("no_redirect client build", options);
}

Result<ClientPtr> default_redirect() {
  ClientOptions options;
  options.follow_redirects = true;
  return shared("default_redirect client build", options);
}

}  // namespace tirn::http_client
