#include "config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>

#include "command.hpp"
#include "fs.hpp"
#include "record.hpp"
#include "text.hpp"

namespace tirn::config {

namespace {

constexpr std::array<json::FieldSpec, 8> kFields{{
    {"gatewayUrl"},
    {"deviceName"},
    {"displayName"},
    {"hasAuthToken"},
    {"lastConnectedAt", {}, false},
    {"theme", {}, false},
    {"dataServiceUrl", {}, false},
    {"profile", {}, false},
}};

Result<std::optional<std::string>> opt_text(const json::RecordSpec& spec, const json::Node* n) {
  if (!n || n->kind == json::Node::Kind::Null) return std::optional<std::string>{};
  auto s = json::as_string(*n);
  if (!s) return json::field_error(spec, *n, s.message());
  return std::optional<std::string>(std::move(*s));
}

Result<std::string> text(const json::RecordSpec& spec, const json::Node* n) {
  auto s = json::as_string(*n);
  if (!s) return json::field_error(spec, *n, s.message());
  return std::move(*s);
}

std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::timespec mtime{};
  std::timespec ctime{};

  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// A file's times move in steps of the kernel's coarse clock (or coarser on
// some file systems): a write in the same step as a read can leave every
// field unchanged. Only a read made this long after the file's last change
// is kept. No one can set a change time back, so the check holds however
// the modification time was set.
constexpr std::time_t kSettledSeconds = 2;

struct Cache {
  std::mutex mu;
  std::filesystem::path path;
  Stamp stamp;
  std::shared_ptr<const Loaded> value;
};

Cache& cache() {
  static Cache c;
  return c;
}

void forget_cached() {
  auto& c = cache();
  std::lock_guard lock(c.mu);
  c.value.reset();
}

std::shared_ptr<const Loaded> loaded_of(TirnConfig config) {
  auto l = std::make_shared<Loaded>();
  l->json = dump(to_json(config));
  l->config = std::move(config);
  return l;
}

Result<TirnConfig> read_record(const std::filesystem::path& path) {
  auto text = fs::read_text(path, fs::kSettingsFileLimit);
  if (!text) return text.error();
  auto node = json::parse(*text);
  if (!node) return node.error();
  return from_node(*node, true);
}

}  // namespace

std::string default_data_service_url() { return "http://127.0.0.1:9719"; }

TirnConfig defaults() {
  TirnConfig c;
  c.dataServiceUrl = default_data_service_url();
  return c;
}

Result<TirnConfig> from_node(const json::Node& node, bool with_pos) {
  json::RecordSpec spec{"TirnConfig", kFields, 5, with_pos};
  auto m = json::match_record(node, spec);
  if (!m) return m.error();
  const auto& f = *m;
  TirnConfig c;
  auto gw = text(spec, f[0]);
  if (!gw) return gw.error();
  c.gatewayUrl = std::move(*gw);
  auto dev = text(spec, f[1]);
  if (!dev) return dev.error();
  c.deviceName = std::move(*dev);
  auto disp = text(spec, f[2]);
  if (!disp) return disp.error();
  c.displayName = std::move(*disp);
  auto tok = json::as_bool(*f[3]);
  if (!tok) return json::field_error(spec, *f[3], tok.message());
  c.hasAuthToken = *tok;
  auto last = opt_text(spec, f[4]);
  if (!last) return last.error();
  c.lastConnectedAt = std::move(*last);
  auto theme = opt_text(spec, f[5]);
  if (!theme) return theme.error();
  c.theme = std::move(*theme);
  if (f[6]) {
    // Null is a type error here: the field has a default, not an absent value.
    auto url = text(spec, f[6]);
    if (!url) return url.error();
    c.dataServiceUrl = std::move(*url);
  } else {
    c.dataServiceUrl = default_data_service_url();
  }
  auto profile = opt_text(spec, f[7]);
  if (!profile) return profile.error();
  c.profile = std::move(*profile);
  return c;
}

json::Json to_json(const TirnConfig& c) {
  json::Json j = json::Json::object();
  j["gatewayUrl"] = c.gatewayUrl;
  j["deviceName"] = c.deviceName;
  j["displayName"] = c.displayName;
  j["hasAuthToken"] = c.hasAuthToken;
  j["lastConnectedAt"] = c.lastConnectedAt ? json::Json(*c.lastConnectedAt) : json::Json(nullptr);
  j["theme"] = c.theme ? json::Json(*c.theme) : json::Json(nullptr);
  j["dataServiceUrl"] = c.dataServiceUrl;
  if (c.profile) j["profile"] = *c.profile;
  return j;
}

std::string to_file_text(const TirnConfig& c) {
  return to_json(c).dump(2, ' ', false, json::Json::error_handler_t::replace);
}

Result<std::filesystem::path> config_path(const ShellHandle& handle) {
  auto dir = handle.config_dir();
  if (!dir) return dir.error();
  if (auto st = fs::create_dirs(*dir); !st) return st.error();
  return *dir / "config.json";
}

Result<TirnConfig> load(const ShellHandle& handle) {
  auto loaded = load_shared(handle);
  if (!loaded) return loaded.error();
  return (*loaded)->config;
}

Result<std::shared_ptr<const Loaded>> load_shared(const ShellHandle& handle) {
  auto path = config_path(handle);
  if (!path) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return loaded_of(defaults());
  // Taken before the read: what is read is never older than this stamp, so
  // a change during the read shows as a different stamp next time.
  const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  std::timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  auto& c = cache();
  {
    std::lock_guard lock(c.mu);
    if (c.value && c.path == *path && c.stamp == stamp) return c.value;
  }
  auto record = read_record(*path);
  if (!record) return record.error();
  auto loaded = loaded_of(std::move(*record));
  if (now.tv_sec - stamp.ctime.tv_sec > kSettledSeconds) {
    std::lock_guard lock(c.mu);
    c.path = *path;
    c.stamp = stamp;
    c.value = loaded;
  }
  return loaded;
}

Status save(const ShellHandle& handle, const TirnConfig& config) {
  // Credentials in an address would be kept in the clear here and sent with
  // every request: refused before anything is written.
  for (const std::string* url : {&config.gatewayUrl, &config.dataServiceUrl})
    if (text::url_has_credentials(*url)) return Error{text::kCredentialsInUrlText};
  auto path = config_path(handle);
  if (!path) return path.error();
  const std::string bytes = to_file_text(config);
  std::lock_guard lock(save_mutex());
  // A name of its own per save: a concurrent writer in another process can
  // never truncate the file this save is about to rename.
  auto st = fs::write_atomic(*path, bytes, 0666);
  // The new file has a stamp of its own; forgetting is only the quicker way.
  forget_cached();
  return st;
}

}  // namespace tirn::config
