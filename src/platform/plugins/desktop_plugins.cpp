// The plugins that hand things to the desktop: "shell" (open), "opener"
// (open_url, reveal_item_in_dir, and the link switch) and "notification"
// (libnotify). Launches go through GIO's default handlers: the address is
// one argument of the handler's own command line, never a shell's.

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <memory>

#include "lib/core/runtime.hpp"
#include "platform/app.hpp"
#include "platform/plugins/external_url.hpp"
#include "platform/plugins/framework_plugins.hpp"

namespace tirn::platform::plugins {

namespace {

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Status launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return Error{"cannot open " + uri + ": " + gerror_text(error)};
  return ok_status();
}

void open_checked(const CallPtr& call, const std::string& url) {
  if (auto st = external_url_allowed(url); !st) return call->err_text(st.message());
  rt::spawn([call, url] {
    auto st = launch_default(url);
    if (st)
      call->ok(nullptr);
    else
      call->err_text(st.message());
  });
}

// shell: open {path} for the same addresses as the opener; choosing the
// program (`with`) is not offered.
class ShellPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  bool invoke(std::string_view op, const CallPtr& call) override {
    if (op != "open") return false;
    const Args& a = call->args();
    if (a.opt_node("with")) a.fail("with", "opening with a chosen program is not allowed");
    open_checked(call, a.text("path"));
    return true;
  }
};

// Makes clicks on links that would open a new window (target "_blank", or
// Ctrl or Shift held) to web, mail and telephone addresses go to the
// system's default handler. It takes the page's bridge key from the host
// document while it is parsed, as the page's own transport does, and uses
// message ids far above the transport's so replies never meet its calls.
constexpr const char* kLinkScript = R"JS((() => {
  if (window.top !== window) return;
  let key = null;
  const take = () => {
    const meta = document.querySelector('meta[name="tirn-ipc-key"]');
    if (meta && meta.content) key = meta.content;
    return key !== null;
  };
  if (!take()) {
    const watch = new MutationObserver(() => { if (take()) watch.disconnect(); });
    watch.observe(document, { childList: true, subtree: true });
  }
  let id = 2 ** 52;
  const schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || key === null) return;
    const link = event.composedPath().find((n) => n instanceof Element && n.matches('a[href], area[href]'));
    if (!link) return;
    const newWindow = (link.getAttribute('target') || '').toLowerCase() === '_blank' || event.ctrlKey || event.shiftKey;
    if (!newWindow) return;
    let url;
    try { url = new URL(link.href); } catch { return; }
    if (!schemes.includes(url.protocol)) return;
    const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tirn;
    if (!channel) return;
    event.preventDefault();
    channel.postMessage(JSON.stringify({ k: key, id: id++, p: 'opener', o: 'open_url', a: { url: url.href } }));
  });
})();)JS";

// Shows `path` in the file manager (FileManager1 over D-Bus), or opens its
// folder with the default handler when no file manager answers.
Status reveal(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string item = uri;
  g_free(uri);

  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    const char* items[] = {item.c_str(), nullptr};
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                    "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""),
                                    nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 3000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return ok_status();
    }
  }
  if (error) g_error_free(error);
  GFile* folder = g_file_new_for_path(path.parent_path().c_str());
  char* folder_uri = g_file_get_uri(folder);
  g_object_unref(folder);
  std::string target = folder_uri;
  g_free(folder_uri);
  return launch_default(target);
}

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(bool open_links_outside) : links_(open_links_outside) {}
  std::string_view name() const override { return "opener"; }
  std::string page_script() const override { return links_ ? kLinkScript : ""; }

  bool invoke(std::string_view op, const CallPtr& call) override {
    const Args& a = call->args();
    if (op == "open_url") {
      if (a.opt_node("with")) a.fail("with", "opening with a chosen program is not allowed");
      open_checked(call, a.text("url"));
      return true;
    }
    if (op == "reveal_item_in_dir") {
      std::vector<std::string> paths;
      if (auto one = a.opt_text("path"))
        paths.push_back(*one);
      else
        paths = a.texts("paths");
      if (paths.empty()) a.fail("paths", "no path given");
      for (const auto& p : paths) {
        std::error_code ec;
        if (!std::filesystem::path(p).is_absolute()) return call->err_text("not an absolute path: " + p), true;
        if (!std::filesystem::exists(p, ec)) return call->err_text("no such file or folder: " + p), true;
      }
      rt::spawn([call, paths] {
        for (const auto& p : paths)
          if (auto st = reveal(std::filesystem::path(p).lexically_normal()); !st) return call->err_text(st.message());
        call->ok(nullptr);
      });
      return true;
    }
    return false;
  }

 private:
  bool links_;
};

// Desktop notifications have no per-application permission here: the
// answer is always "granted", and a missing notification service shows up
// as an error of `notify`.
class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  Status initialize(AppHandle& app, const Json&) override {
    if (!notify_is_initted() && !notify_init(app.context().package.product_name.c_str()))
      return Error{"the notification library cannot start"};
    return ok_status();
  }

  bool invoke(std::string_view op, const CallPtr& call) override {
    if (op == "is_permission_granted") return call->ok(true), true;
    if (op == "request_permission" || op == "permission_state" || op == "check_permissions")
      return call->ok("granted"), true;
    if (op == "notify" || op == "show") {
      const Args& a = call->args();
      // Either the fields themselves or wrapped in `options`.
      Json fields = a.opt_node("options") ? a.any("options")
                                          : Json{{"title", a.opt_text("title").value_or("")},
                                                 {"body", a.opt_text("body").value_or("")},
                                                 {"icon", a.opt_text("icon").value_or("")}};
      auto text = [&](const char* key) {
        auto it = fields.find(key);
        return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      std::string title = text("title"), body = text("body"), icon = text("icon");
      if (title.empty()) a.fail("title", "a notification needs a title");
      rt::spawn([call, title, body, icon] {
        NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                                        icon.empty() ? nullptr : icon.c_str());
        GError* error = nullptr;
        bool shown = notify_notification_show(n, &error);
        g_object_unref(n);
        if (shown)
          call->ok(nullptr);
        else
          call->err_text("the notification could not be shown: " + gerror_text(error));
      });
      return true;
    }
    return false;
  }
};

}  // namespace

PluginPtr shell() { return std::make_shared<ShellPlugin>(); }
PluginPtr opener(bool open_links_outside) { return std::make_shared<OpenerPlugin>(open_links_outside); }
PluginPtr notification() { return std::make_shared<NotificationPlugin>(); }

}  // namespace tirn::platform::plugins
