/*
 * Carries out the steps of an update, from reading the settings to replacing the executable. The
 * parsed manifest gives a Release, which the version comparison and the signature check both take,
 * and the download function serves for any https address. The functions share no state, so the
 * caller keeps the order. Installing checks only that the bytes are not empty, so the signature
 * check must have passed on the same bytes before.
 */
#include "updater_core.hpp"

#include <unistd.h>

#include <charconv>
#include <climits>

#include "lib/core/fs.hpp"
#include "lib/core/minisign.hpp"
#include "lib/core/shell_handle.hpp"
#include "http_client/http_client.hpp"

namespace tirn::platform::plugins::update_core {

namespace {

// Keeps empty pieces: "a..b" gives "a", "" and "b", and empty text gives one empty piece. The
// version parser relies on this to reject stray dots. The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// "0" and "10" pass; "01", an empty text and a value beyond 64 bits give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  // No leading zeros in a version number, as semantic versions require.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_ok(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

Result<std::string> text_at(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return Error{std::string("`") + key + "` must be a text"};
  return it->get<std::string>();
}

// Unlike text_at, treats a value of the wrong type as absent.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Missing keys keep the defaults of Settings. An empty endpoint list or key is not an error here;
// check_endpoints and verify refuse those later.
Result<Settings> settings_from(const Json& config) {
  Settings s;
  if (!config.is_object()) return Error{"the updater has no configuration"};
  if (auto it = config.find("endpoints"); it != config.end()) {
    if (!it->is_array()) return Error{"`endpoints` must be a list of addresses"};
    for (const auto& e : *it) {
      if (!e.is_string()) return Error{"`endpoints` must be a list of addresses"};
      s.endpoints.push_back(e.get<std::string>());
    }
  }
  if (auto it = config.find("pubkey"); it != config.end() && it->is_string()) s.pubkey = it->get<std::string>();
  if (auto it = config.find("requireSignedVersion"); it != config.end()) {
    if (!it->is_boolean()) return Error{"`requireSignedVersion` must be true or false"};
    s.require_signed_version = it->get<bool>();
  }
  return s;
}

// One address without https refuses the whole list.
Status check_endpoints(const Settings& settings) {
  if (settings.endpoints.empty()) return Error{"no updater endpoints are configured"};
  for (const auto& e : settings.endpoints)
    if (e.rfind("https://", 0) != 0) return Error{std::string(kInsecureEndpoint)};
  return ok_status();
}

// Takes "v1.4.0-beta.2+build.7" apart from the end: the build part is checked and dropped,
// "beta.2" becomes the pre-release list, and "1.4.0" must give exactly three numbers. Dropped
// build data plays no part in comparisons.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // The build part goes first because it may itself contain a dash, which would be mistaken for
  // the start of the pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_ok(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  Version v;
  auto ma = number(core[0]), mi = number(core[1]), pa = number(core[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      // Purely numeric identifiers may not start with zero: "rc.01" is refused, "rc.0a" is not.
      // compare depends on this.
      if (!identifier_ok(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Returns -1, 0 or 1 by semantic version precedence. Both sides should come from parse_version,
// whose rules the identifier comparison needs.
int compare(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A pre-release comes before its release.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // Without leading zeros the longer number is the larger, and equal lengths sort as text, so
      // beta.2 comes before beta.11 and no identifier can overflow an integer.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;  // numeric identifiers sort first
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the shorter list comes first: 1.0.0-rc before 1.0.0-rc.1.
  return cmp(a.pre.size(), b.pre.size());
}

Result<Release> parse_manifest(std::string_view text, std::string_view target) {
  auto invalid = [](const std::string& why) { return Error{"the update manifest is invalid: " + why}; };
  // With exceptions turned off, bad JSON comes back as a discarded value.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return invalid("not a JSON object");
  Release r;
  auto version = text_at(doc, "version");
  if (!version) return invalid(version.message());
  if (!parse_version(*version)) return invalid("`version` " + *version + " is not a semantic version");
  // Kept as written, including a leading "v"; later steps parse it again.
  r.version = *version;
  r.notes = optional_text(doc, "notes");
  r.pub_date = optional_text(doc, "pub_date");
  // `url` and `signature` come from the top level unless `platforms` exists; then the entry for
  // `target` is required, with no fallback to the top level.
  const Json* entry = &doc;
  if (auto it = doc.find("platforms"); it != doc.end()) {
    if (!it->is_object()) return invalid("`platforms` must be an object");
    auto p = it->find(std::string(target));
    if (p == it->end() || !p->is_object()) return invalid("no release for " + std::string(target));
    entry = &*p;
  }
  auto url = text_at(*entry, "url");
  if (!url) return invalid(url.message());
  auto signature = text_at(*entry, "signature");
  if (!signature) return invalid(signature.message());
  r.url = *url;
  r.signature = *signature;
  // Moved last, because `entry` points into `doc`.
  r.raw = std::move(doc);
  return r;
}

Result<bool> is_newer(const Release& release, std::string_view current) {
  auto ours = parse_version(current);
  if (!ours) return Error{"the application's version " + std::string(current) + " is not a semantic version"};
  auto theirs = parse_version(release.version);
  if (!theirs) return Error{"the update manifest is invalid: `version` is not a semantic version"};
  // Equal versions are not newer, so the same release is not offered again.
  return compare(*theirs, *ours) > 0;
}

// Finds the first field with a value after "version:", which is 8 characters long. "timestamp:1
// version:1.4.0" gives "1.4.0"; a bare "version:" is skipped.
std::optional<std::string> signed_version(std::string_view comment) {
  std::size_t i = 0;
  while (i < comment.size()) {
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < comment.size() && comment[end] != ' ' && comment[end] != '\t') ++end;
    auto field = comment.substr(i, end - i);
    if (field.rfind("version:", 0) == 0 && field.size() > 8) return std::string(field.substr(8));
    i = end;
  }
  return std::nullopt;
}

// Checks the signature over the whole of `bytes`. The trusted comment is consulted only after that
// check has succeeded.
Status verify(std::string_view bytes, const Release& release, const Settings& settings) {
  if (settings.pubkey.empty()) return Error{"the updater has no public key configured; updates cannot be verified"};
  auto key = minisign::parse_public_key_base64(settings.pubkey);
  if (!key) return Error{"the updater's public key is unusable: " + key.message()};
  auto sig = minisign::parse_signature(release.signature);
  if (!sig) return Error{"the update's signature is unusable: " + sig.message()};
  if (auto e = minisign::verify(*key, *sig, bytes))
    return Error{"the update's signature does not verify: " + e->message};
  if (settings.require_signed_version) {
    auto v = signed_version(sig->trusted_comment);
    if (!v) return Error{std::string(kUnsignedVersion)};
    // Compares parsed versions, so "v1.4.0" in the comment matches "1.4.0" in the manifest.
    auto signed_for = parse_version(*v), offered = parse_version(release.version);
    // A signed older build must not pass for the version the manifest offers.
    if (!signed_for || !offered || compare(*signed_for, *offered) != 0)
      return Error{"the update's signature was made for version " + *v + ", not " + release.version};
  }
  return ok_status();
}

Status install_executable(const stdfs::path& target, std::string_view bytes) {
  if (bytes.empty()) return Error{"the update is empty"};
  stdfs::path dir = target.parent_path();
  // For target /opt/app/tirn and process 42 this is /opt/app/.tirn.update.42, next to the target.
  // A leftover of that name is removed first.
  stdfs::path staging = dir / ("." + target.filename().string() + ".update." + std::to_string(::getpid()));
  ::unlink(staging.c_str());
  if (auto st = fs::write_replace(target, staging, bytes, 0755); !st) {
    ::unlink(staging.c_str());
    return Error{"cannot install the update at " + target.string() + ": " + st.message()};
  }
  return ok_status();
}

// ---- fetch -----------------------------------------------------------------

Result<FetchResult> fetch(const std::string& url, const Fetch& how,
                          const std::function<void(std::optional<std::uint64_t>)>& on_start,
                          const std::function<void(std::string_view)>& on_chunk) {
  namespace hc = tirn::http_client;
  // Checks the first address only; since redirects are followed, the client gets https_only as
  // well.
  if (url.rfind("https://", 0) != 0) return Error{"refusing a non-https address: " + url};
  hc::ClientOptions options;
  options.follow_redirects = true;
  options.max_redirects = 5;
  options.https_only = true;
  options.ca_file = how.ca_file;
  auto client = hc::make_client(options);
  if (!client) return Error{"the HTTP library cannot start"};

  hc::Request request;
  request.url = url;
  request.headers.push_back({"User-Agent", "tirn-desktop/" + ShellHandle::package_version()});
  request.timeout = how.timeout;
  // A stalled transfer ends before the time-out.
  request.idle_timeout = std::chrono::seconds(30);
  std::string body;
  bool started = false;
  bool too_large = false;
  // Lets on_start run at most once, whether the response head or the fallback after the download
  // triggers it.
  auto start = [&](std::optional<std::uint64_t> length) {
    if (started) return;
    started = true;
    if (on_start) on_start(length);
  };
  auto got = (*client)->download(
      request,
      [&](std::string_view chunk) {
        // Tested before appending, so `body` never grows past max_bytes. Returning false stops the
        // transfer.
        if (body.size() + chunk.size() > how.max_bytes) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        if (on_chunk) on_chunk(chunk);
        return true;
      },
      [&](const hc::Head& head) {
        std::optional<std::uint64_t> length;
        // A missing header or one that is not a plain number leaves the length unknown.
        if (auto v = head.value("content-length")) {
          std::uint64_t n = 0;
          auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
          if (ec == std::errc() && p == v->data() + v->size()) length = n;
        }
        start(length);
      });
  // Comes before the check of `got`, so that a transfer stopped for its size is reported as too
  // large.
  if (too_large)
    return Error{"the response from " + url + " is larger than " + std::to_string(how.max_bytes) + " bytes"};
  if (!got) return Error{"cannot fetch " + url + ": " + got.message()};
  // on_chunk may already have seen the body of an error response, so its bytes count only once
  // fetch succeeds.
  if (!got->success()) return Error{"cannot fetch " + url + ": status " + std::to_string(got->status)};
  start(std::nullopt);  // an empty body still starts and ends
  return FetchResult{got->status, std::move(body)};
}

}  // namespace tirn::platform::plugins::update_core
