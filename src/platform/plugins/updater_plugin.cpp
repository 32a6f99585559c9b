// The "updater" plugin: check the configured manifests for a newer release,
// download it with progress events, verify it, install it.
//
// Test settings, honoured only in automation mode (a WebDriver session):
//   TIRN_TEST_UPDATER_ENDPOINTS     manifest addresses, comma-separated
//   TIRN_TEST_UPDATER_PUBKEY        the public key (base64 of the key file)
//   TIRN_TEST_UPDATER_CA            a certificate file to trust instead of the system's
//   TIRN_TEST_UPDATER_INSTALL_PATH  the file an install replaces

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "lib/core/runtime.hpp"
#include "platform/app.hpp"
#include "platform/plugins/framework_plugins.hpp"
#include "platform/plugins/process_control.hpp"
#include "platform/plugins/resources.hpp"
#include "platform/plugins/updater_core.hpp"

namespace tirn::platform::plugins {

namespace {

using namespace std::chrono_literals;
namespace up = update_core;

// Passed to fetch as max_bytes, so a manifest body may take up to 1 MiB and a release up to 256
// MiB. fetch returns the body as one string, so these limits also bound the memory a body takes.
constexpr std::size_t kManifestLimit = 1u << 20;
constexpr std::size_t kDownloadLimit = 256u << 20;
constexpr std::size_t kProgressBytes = 64u << 10;
constexpr auto kProgressEvery = 100ms;

// One update offered to the page, held under a resource id.
struct PendingUpdate final : Resource {
  // check fills release and current before the update gets its id, and run just reads release, so
  // neither needs the mutex. mu guards busy and verified, which calls on different tasks may touch
  // at once.
  up::Release release;
  std::string current;
  std::mutex mu;
  bool busy = false;
  std::optional<std::string> verified;  // the downloaded bytes, once they verified
};

// An unset variable and an empty one both give none, so exporting a variable with no value leaves
// the configured setting in place.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Only names the page could listen to, so an event never goes astray.
bool event_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  // The cast matters because isalnum is undefined for a negative char. "updater:progress" passes,
  // while "my event" fails at the space.
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != ':' && c != '/' && c != '.')
      return false;
  return true;
}

// Holds what initialize read and turns page calls into background tasks. "check" registers a
// PendingUpdate and answers with its id; "download" and "install" come back with that id and meet
// in the update's verified bytes. The tasks work on copies of the settings, so they take no lock
// on the plugin itself.
class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }

  Status initialize(AppHandle& app, const Json& config) override {
    auto s = up::settings_from(config);
    if (!s) return s.error();
    settings_ = std::move(*s);
    // The overrides replace settings one by one, after the configuration has been parsed. A
    // variable that is not set leaves its configured value as it was.
    if (app.automation()) {
      if (auto v = env("TIRN_TEST_UPDATER_ENDPOINTS")) {
        settings_.endpoints.clear();
        std::string list = *v;
        // Empty pieces are skipped. For "a,,b" (size 4) the loop pushes "a", finds the second
        // comma right at start 2 and adds nothing, then pushes "b" from 3 and ends with start at
        // 5.
        for (std::size_t start = 0; start <= list.size();) {
          auto comma = list.find(',', start);
          if (comma == std::string::npos) comma = list.size();
          if (comma > start) settings_.endpoints.push_back(list.substr(start, comma - start));
          start = comma + 1;
        }
      }
      if (auto v = env("TIRN_TEST_UPDATER_PUBKEY")) settings_.pubkey = *v;
      if (auto v = env("TIRN_TEST_UPDATER_CA")) settings_.ca_file = *v;
      if (auto v = env("TIRN_TEST_UPDATER_INSTALL_PATH")) settings_.install_path = *v;
    }
    current_ = app.context().package.version;
    app_ = &app;
    return ok_status();
  }

  bool invoke(std::string_view op, const CallPtr& call) override {
    const Args& a = call->args();
    if (op == "check") {
      // Copied into locals so that the task captures values and not the plugin.
      auto settings = settings_;
      auto current = current_;
      rt::spawn_network([call, settings, current] { check(call, settings, current); });
      return true;
    }
    if (op == "download" || op == "download_and_install" || op == "install") {
      auto rid = a.u32("rid");
      auto update = resources().get<PendingUpdate>(rid);
      // An id that names no PendingUpdate is answered here, before a task starts. The comma
      // expression sends the error and still returns true, since the operation itself is known.
      if (!update) return call->err_text("update handle " + std::to_string(rid) + " is invalid"), true;
      std::optional<std::string> event;
      if (op != "install") {
        event = a.opt_text("onEvent");
        if (event && !event_name_ok(*event)) a.fail("onEvent", "not a usable event name");
      }
      // "download" gives true and false, "install" gives false and true, and
      // "download_and_install" gives true for both.
      bool download = op != "install", install = op != "download";
      auto settings = settings_;
      auto* app = app_;
      // The captured shared pointer keeps the update alive until the task ends, even if the page's
      // handle goes away first. The app is held by plain pointer and must outlive the task.
      rt::spawn_network([=] { run(call, *app, settings, update, event, download, install); });
      return true;
    }
    return false;
  }

 private:
  // Asks the endpoints in order and stops at the first usable manifest, even when its release is
  // not newer. A failed fetch or an unreadable manifest moves on to the next endpoint; a version
  // comparison that fails ends the check with an error.
  static void check(const CallPtr& call, const up::Settings& settings, const std::string& current) {
    // Runs before any request: one refused endpoint fails the whole check, even if others in the
    // list are fine.
    if (auto st = up::check_endpoints(settings); !st) return call->err_text(st.message());
    // Keeps the latest failure alone, so the final error names the last endpoint's reason and not
    // the earlier ones.
    std::string last;
    for (const auto& endpoint : settings.endpoints) {
      auto got = up::fetch(endpoint, {settings.ca_file, 30s, kManifestLimit});
      if (!got) {
        last = got.message();
        continue;  // the next endpoint may answer
      }
      if (got->status == 204) return call->ok(nullptr);  // the endpoint says: nothing new
      auto release = up::parse_manifest(got->body);
      if (!release) {
        last = release.message();
        continue;
      }
      auto newer = up::is_newer(*release, current);
      if (!newer) return call->err_text(newer.message());
      if (!*newer) return call->ok(nullptr);
      auto update = std::make_shared<PendingUpdate>();
      update->release = *release;
      update->current = current;
      // The id must exist before the reply is built, as the page hands it back as "rid" to
      // download or install this very release.
      auto rid = resources().add(update);
      Json reply{{"rid", rid},
                 {"currentVersion", current},
                 {"version", release->version},
                 {"date", release->pub_date ? Json(*release->pub_date) : Json(nullptr)},
                 {"body", release->notes ? Json(*release->notes) : Json(nullptr)},
                 {"rawJson", release->raw}};
      return call->ok(reply);
    }
    call->err_text("no update endpoint gave a usable release: " + last);
  }

  static void run(const CallPtr& call, AppHandle& app, const up::Settings& settings,
                  const std::shared_ptr<PendingUpdate>& update, const std::optional<std::string>& event, bool download,
                  bool install) {
    {
      std::lock_guard lock(update->mu);
      // This return must not go through done: busy belongs to the other call, and clearing it here
      // would let a third one in.
      if (update->busy) return call->err_text("this update is being downloaded or installed already");
      update->busy = true;
    }
    // Ends a call that has claimed the update. busy is cleared before the answer goes out, so a
    // page that reacts to the reply with "install" is not told that the update is still in use.
    auto done = [&](const Status& st) {
      {
        std::lock_guard lock(update->mu);
        update->busy = false;
      }
      if (st)
        call->ok(nullptr);
      else
        call->err_text(st.message());
    };
    if (download) {
      auto bytes = fetch_update(app, settings, update->release, event);
      if (!bytes) return done(bytes.error());
      // Taken after the download, so the mutex is not held during the transfer. The block also has
      // to end before the install step, which locks the same non-recursive mutex again. A failed
      // download returned earlier, so it leaves bytes from a former success in place.
      std::lock_guard lock(update->mu);
      update->verified = std::move(*bytes);
    }
    if (install) {
      // Both install operations read the bytes from the update, so a plain "install" works after
      // an earlier "download". They are copied so that the file is written without holding the
      // mutex.
      std::optional<std::string> bytes;
      {
        std::lock_guard lock(update->mu);
        bytes = update->verified;
      }
      if (!bytes) return done(Error{"the update has not been downloaded"});
      auto target = settings.install_path.empty() ? process_control::current_executable()
                                                  : Result<std::filesystem::path>(settings.install_path);
      if (!target) return done(target.error());
      if (auto st = up::install_executable(*target, *bytes); !st) return done(st);
    }
    done(ok_status());
  }

  // The verified bytes; nothing is kept when the signature does not hold.
  static Result<std::string> fetch_update(AppHandle& app, const up::Settings& settings, const up::Release& release,
                                          const std::optional<std::string>& event) {
    // rfind with position 0 is a prefix test. The address comes from the manifest, so
    // check_endpoints has not covered it.
    if (release.url.rfind("https://", 0) != 0)
      return Error{"the update download address must use https: " + release.url};
    auto emit = [&](const Json& payload) {
      if (event) app.emit(*event, payload);
    };
    std::size_t pending = 0;
    auto last = std::chrono::steady_clock::now();
    // Sends the bytes counted since the last event, then restarts count and clock. With quick 16
    // KiB chunks the fourth reaches 65536 and sends one event with that chunkLength; the page gets
    // increments, not a running total.
    auto flush = [&] {
      if (pending == 0) return;
      emit({{"event", "Progress"}, {"data", {{"chunkLength", pending}}}});
      pending = 0;
      last = std::chrono::steady_clock::now();
    };
    auto got = up::fetch(
        release.url, {settings.ca_file, 30min, kDownloadLimit},
        [&](std::optional<std::uint64_t> length) {
          emit({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
        },
        [&](std::string_view chunk) {
          // Progress in batches: one event per chunk would flood the page.
          pending += chunk.size();
          if (pending >= kProgressBytes || std::chrono::steady_clock::now() - last >= kProgressEvery) flush();
        });
    // Reports the tail that stayed below both thresholds. It runs before the error check, so a
    // broken transfer also reports what had arrived.
    flush();
    if (!got) return got.error();
    // Checked before "Finished" is sent and before the bytes are returned, so a bad signature
    // yields an error without that event and run stores nothing.
    if (auto st = up::verify(got->body, release, settings); !st) return st.error();
    emit({{"event", "Finished"}});
    return std::move(got->body);
  }

  up::Settings settings_;
  std::string current_;
  AppHandle* app_ = nullptr;
};

}  // namespace

PluginPtr updater() { return std::make_shared<UpdaterPlugin>(); }

}  // namespace tirn::platform::plugins
