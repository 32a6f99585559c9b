// The one file of the desktop layer that talks to GTK 3 and WebKitGTK 4.1.

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "lib/core/perf.hpp"
#include "lib/core/runtime.hpp"
#include "platform/app.hpp"
#include "platform/bridge.hpp"
#include "platform/bridge_plugins.hpp"
#include "platform/core_plugins.hpp"
#include "platform/csp.hpp"
#include "platform/plugins/automation_plugin.hpp"
#include "platform/plugin_router.hpp"
#include "platform/plugins/resources.hpp"
#include "platform/web_context.hpp"

namespace tirn::platform {

namespace {

using Job = std::function<void()>;

// Signal handlers as plain function pointers (lambdas without captures).
template <class F>
GCallback callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

// The framework's answer to a name that no handler takes.
std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Runs `job` on the main thread: at once when already there, else from the
// main loop. Never runs GTK code on the caller's thread otherwise.
void on_main(Job job) {
  if (g_main_context_is_owner(g_main_context_default())) {
    job();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<Job*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Job(std::move(job)), +[](gpointer data) { delete static_cast<Job*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// An icon that cannot be decoded leaves the window without one; nothing else depends on it.
void set_icon(GtkWindow* win, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(win, icon);
  }
  g_object_unref(loader);
}

// Switches one of the engine's named features; an engine without it keeps its default.
void set_feature(WebKitSettings* settings, const char* identifier, bool enabled) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); i++) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, feature, enabled);
  }
  webkit_feature_list_unref(all);
}

// On X11 the web view hands over finished frames covering the whole window.
// GTK's double buffer would pass each one through a fresh window-sized
// pixmap first (under a software X server that alone is about 30 ms of the
// main thread per animated frame, which every command message then waits
// behind), and unbuffered, the window background drawn under the view on
// every frame would flash between the two. So the view paints straight onto
// the window and the X server fills the background colour itself, only
// where nothing has been drawn yet (on resize). Not at map: there the fill
// (the server's first touch of the window's whole area) holds back the map
// itself, about 30 ms under a software X server. The first draw after the
// map paints the colour instead, under the view's first frame, and hands the
// colour to the X server for later.
void paint_view_frames_directly(GtkWidget* toplevel, const GdkRGBA& background) {
  // By type name: the X11 header's macros clash with our own names.
  if (g_strcmp0(G_OBJECT_TYPE_NAME(gtk_widget_get_display(toplevel)), "GdkX11Display") != 0) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_set_double_buffered(toplevel, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_widget_set_app_paintable(toplevel, TRUE);
  struct FirstDraw {
    GdkRGBA colour;
    gulong handler = 0;
  };
  auto* first = new FirstDraw{background};
  first->handler = g_signal_connect_data(
      toplevel, "draw", callback(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
        auto* first = static_cast<FirstDraw*>(data);
        GdkRGBA colour = first->colour;
        gdk_cairo_set_source_rgba(cr, &colour);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(gtk_widget_get_window(widget), &colour);
        G_GNUC_END_IGNORE_DEPRECATIONS
        // Frees `first`: the closure goes once this emission is over.
        g_signal_handler_disconnect(widget, first->handler);
        return FALSE;
      }),
      first, +[](gpointer data, GClosure*) { delete static_cast<FirstDraw*>(data); }, GConnectFlags{});
}

bool automation_switch() {
  // The entry function passes no arguments on, so read them from the kernel.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');  // skip the program name
  while (start != std::string::npos && start + 1 < all.size()) {
    auto end = all.find('\0', start + 1);
    if (all.compare(start + 1, end - start - 1, "--automation") == 0) return true;
    start = end;
  }
  return false;
}

// The application's own origin, exactly: scheme, host, no port or user.
bool own_origin(const char* uri) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  bool ok = g_strcmp0(g_uri_get_scheme(parsed), kScheme) == 0 && g_strcmp0(g_uri_get_host(parsed), kHost) == 0 &&
            g_uri_get_port(parsed) == -1 && g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ok;
}

GBytes* bytes_of(std::string body) {
  auto* owned = new std::string(std::move(body));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

class GtkApp;

struct Window {
  GtkApp* app = nullptr;
  WindowConfig config;
  GtkWidget* toplevel = nullptr;
  WebKitWebView* view = nullptr;
  Bridge bridge;
  // The address last checked for the application's own origin and the
  // answer: every page message asks, and the address rarely changes.
  std::string checked_uri;
  bool own_page = false;
  bool visible_at_creation = false;
  std::vector<std::string> shown_by;  // "page" or "backend" per show request, for automation checks
};

// Whether the window's view shows the application's own origin now; the
// address is parsed again only when it changed.
bool shows_own_origin(Window& w) {
  const char* uri = webkit_web_view_get_uri(w.view);
  if (!uri) return false;
  if (w.checked_uri != uri) {
    w.own_page = own_origin(uri);
    w.checked_uri = uri;
  }
  return w.own_page;
}

class Handle final : public AppHandle {
 public:
  explicit Handle(GtkApp* app) : app_(app) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  bool has_window(std::string_view label) override;
  Status show_window(std::string_view label) override;
  Status register_plugin(PluginPtr plugin) override;
  const ApplicationContext& context() const override;
  bool automation() const override;

 private:
  GtkApp* app_;
};

class GtkApp final : public App, private PageWindows {
 public:
  GtkApp(ApplicationContext ctx, PageLoadHook page_load, SetupHook setup, CommandHandler handler, bool automation)
      : ctx_(std::move(ctx)),
        page_load_(std::move(page_load)),
        setup_(std::move(setup)),
        handler_(std::move(handler)),
        automation_(automation) {}

  Status init(std::vector<PluginPtr> plugins);
  std::shared_ptr<AppHandle> handle() override { return handle_; }
  void run(std::function<void(RunEvent)> on_event) override;

  const ApplicationContext& context() const { return ctx_; }
  bool automation() const { return automation_; }
  bool window_exists(std::string_view label) const {
    for (const auto& w : ctx_.windows)
      if (w.label == label) return windows_created_.load();
    return false;
  }
  void show(std::string_view label, const char* by);
  void deliver_event(const std::string& event, const std::string& payload) override;
  Status add_plugin(PluginPtr plugin);

 private:
  void create_windows();
  Window& make_window(const WindowConfig& config);
  Window* window_of(WebKitWebView* view);
  Window* window_labelled(std::string_view label);
  void serve(WebKitURISchemeRequest* request);
  void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason);
  void on_message(Window& w, char* text);
  void on_read(Window& w, const std::string& key, Result<Inbound, Refusal> in);
  void run_command(Window& w, Inbound in);
  void run_plugin(Window& w, Inbound in);
  std::optional<Caller> caller() override;
  std::optional<Facts> facts(std::string_view label) override;
  void show(std::string_view label) override { show(label, "page"); }
  Call::Sink reply_sink(Window& w, std::uint64_t id);
  void evaluate(Window& w, const std::string& script);

  ApplicationContext ctx_;
  PageLoadHook page_load_;
  SetupHook setup_;
  CommandHandler handler_;
  bool automation_;
  std::shared_ptr<Handle> handle_;
  WebKitWebContext* web_context_ = nullptr;
  std::vector<PluginPtr> plugins_;
  std::string page_scripts_;
  std::deque<Window> windows_;  // stable addresses for signal data
  std::atomic<bool> windows_created_{false};
  bool automation_view_handed_ = false;
  // Page messages handed on to be read elsewhere and not yet dispatched
  // (main thread only): while any is, the next one follows the same road.
  std::size_t messages_handed_on_ = 0;
  // Automation only: the test helpers, which also keep message arrival
  // times and a policy for the next document response.
  std::shared_ptr<plugins::AutomationPlugin> automation_plugin_;
  // The window whose page's plugin call is being run (main thread).
  Window* calling_ = nullptr;
};

void Handle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  auto* app = app_;
  on_main([app, event = std::string(event), text = dump(payload)] { app->deliver_event(event, text); });
}

bool Handle::has_window(std::string_view label) { return app_->window_exists(label); }

Status Handle::show_window(std::string_view label) {
  if (!app_->window_exists(label)) return Error{"window not found: " + std::string(label)};
  auto* app = app_;
  on_main([app, label = std::string(label)] { app->show(label, "backend"); });
  return ok_status();
}

Status Handle::register_plugin(PluginPtr plugin) {
  if (!plugin) return Error{"no plugin given"};
  // Plugin state is touched on the main thread only.
  if (!g_main_context_is_owner(g_main_context_default())) return Error{"plugins are registered from the main thread"};
  return app_->add_plugin(std::move(plugin));
}

const ApplicationContext& Handle::context() const { return app_->context(); }
bool Handle::automation() const { return app_->automation(); }

Status GtkApp::add_plugin(PluginPtr plugin) {
  for (const auto& p : plugins_)
    if (p->name() == plugin->name()) return Error{"plugin " + std::string(plugin->name()) + " is already registered"};
  auto it = ctx_.plugins.find(std::string(plugin->name()));
  const Json& config = it != ctx_.plugins.end() ? *it : Json(nullptr);
  if (auto st = plugin->initialize(*handle_, config); !st)
    return Error{"plugin " + std::string(plugin->name()) + " failed to initialize: " + st.message()};
  if (auto script = plugin->page_script(); !script.empty()) {
    page_scripts_ += script;
    page_scripts_ += "\n";
    // Windows created already get it from their next page on.
    for (auto& w : windows_) {
      auto* ucm = webkit_web_view_get_user_content_manager(w.view);
      auto* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, us);
      webkit_user_script_unref(us);
    }
  }
  plugins_.push_back(std::move(plugin));
  return ok_status();
}

Status GtkApp::init(std::vector<PluginPtr> plugins) {
  handle_ = std::make_shared<Handle>(this);
  g_set_prgname(ctx_.package.package_name.c_str());
  g_set_application_name(ctx_.package.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  web_context_ = new_web_context();
  auto* security = webkit_web_context_get_security_manager(web_context_);
  // Secure, so the page has a secure context (crypto.randomUUID and the like);
  // CORS-enabled, so its module scripts load.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  webkit_web_context_register_uri_scheme(
      web_context_, kScheme,
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve(request); }, this,
      nullptr);

  if (automation_) {
    // Must be set before the loop runs, or the driver's session never starts.
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* app = static_cast<GtkApp*>(self);
                       auto* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, app->ctx_.package.package_name.c_str());
                       webkit_application_info_set_version(info, 0, 5, 2);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        callback(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto* app = static_cast<GtkApp*>(self);
                                          // The driver gets the main view once; no other windows.
                                          if (app->automation_view_handed_) return nullptr;
                                          app->create_windows();
                                          app->automation_view_handed_ = true;
                                          return app->windows_.front().view;
                                        }),
                                        self);
                     }),
                     this);
  }

  // The bridge's own operations, ahead of every registered plugin.
  for (auto p : {event_plugin(*this), window_plugin(*this)})
    if (auto st = add_plugin(std::move(p)); !st) return st;
  for (auto& p : plugins)
    if (auto st = add_plugin(std::move(p)); !st) return st;
  if (automation_) {
    automation_plugin_ =
        std::make_shared<plugins::AutomationPlugin>([this]() -> std::optional<plugins::AutomationWindow> {
          if (!calling_) return std::nullopt;
          return plugins::AutomationWindow{calling_->config.label,        calling_->toplevel,
                                           calling_->visible_at_creation, calling_->shown_by,
                                           calling_->config.min_width,    calling_->config.min_height};
        });
    if (auto st = add_plugin(automation_plugin_); !st) return st;
  }
  return ok_status();
}

Window& GtkApp::make_window(const WindowConfig& config) {
  Window& w = windows_.emplace_back();
  w.app = this;
  w.config = config;

  auto* ucm = webkit_user_content_manager_new();
  if (!page_scripts_.empty()) {
    auto* us = webkit_user_script_new(page_scripts_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
  }
  g_signal_connect(ucm, "script-message-received::tirn",
                   callback(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* w = static_cast<Window*>(data);
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     w->app->on_message(*w, jsc_value_to_string(value));
                   }),
                   &w);
  webkit_user_content_manager_register_script_message_handler(ucm, "tirn");

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager", ucm,
                                        "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);

  auto* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (automation_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // Scrolled areas paint into the page's own layer. Scrolled on a layer of
  // their own, every growth of the content (a streaming reply) repaints the
  // whole layer from freshly allocated tiles; here only what changed is.
  set_feature(settings, "AsyncOverflowScrolling", false);

  GdkRGBA bg{config.background.r / 255.0, config.background.g / 255.0, config.background.b / 255.0,
             config.background.a / 255.0};
  webkit_web_view_set_background_color(w.view, &bg);

  g_signal_connect(
      w.view, "decide-policy",
      callback(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   gpointer) -> gboolean {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // New windows are never opened; links leave through the opener.
        bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                       (own_origin(uri) || g_strcmp0(uri, "about:blank") == 0 || g_strcmp0(uri, "about:srcdoc") == 0);
        if (allowed) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }),
      nullptr);

  g_signal_connect(w.view, "load-changed", callback(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* w = static_cast<Window*>(data);
                     if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     if (event == WEBKIT_LOAD_COMMITTED) w->bridge.page_committed();
                     PageLoad load{w->config.label, uri ? uri : "",
                                   event == WEBKIT_LOAD_COMMITTED ? PageLoad::Kind::Started : PageLoad::Kind::Finished};
                     for (auto& p : w->app->plugins_) p->on_page_load(load.window, load.url);
                     if (w->app->page_load_) w->app->page_load_(load);
                   }),
                   &w);

  // Session deletion by the driver closes the view.
  g_signal_connect(w.view, "close", callback(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }), nullptr);

  // The load starts the engine's web process, the longest step of the
  // start: the window around the view is built while that process starts.
  std::string url = origin() + "/" + config.url;
  webkit_web_view_load_uri(w.view, url.c_str());

  w.toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* win = GTK_WINDOW(w.toplevel);
  gtk_window_set_title(win, config.title.c_str());
  gtk_window_set_default_size(win, config.width, config.height);
  gtk_window_set_resizable(win, config.resizable ? TRUE : FALSE);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(win, ctx_.window_icon_png);
  // The window's own colour before the page paints.
  auto* css = gtk_css_provider_new();
  // The alpha with a dot whatever the locale (printf would write a decimal comma).
  char alpha[16];
  auto alpha_end =
      std::to_chars(alpha, alpha + sizeof alpha, config.background.a / 255.0, std::chars_format::fixed, 3).ptr;
  std::string rule = "window { background-color: rgba(" + std::to_string(config.background.r) + "," +
                     std::to_string(config.background.g) + "," + std::to_string(config.background.b) + "," +
                     std::string(alpha, alpha_end) + "); }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w.toplevel), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(w.toplevel), GTK_WIDGET(w.view));
  paint_view_frames_directly(w.toplevel, bg);
  // Shown inside the hidden toplevel, so the page is visible to itself.
  gtk_widget_show(GTK_WIDGET(w.view));
  g_signal_connect(w.toplevel, "destroy", callback(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  g_signal_connect(w.toplevel, "focus-in-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* w = static_cast<Window*>(data);
                     w->app->deliver_event("window-focus", dump(Json(w->config.label)));
                     return FALSE;
                   }),
                   &w);
  g_signal_connect(w.toplevel, "focus-out-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* w = static_cast<Window*>(data);
                     w->app->deliver_event("window-blur", dump(Json(w->config.label)));
                     return FALSE;
                   }),
                   &w);

  if (config.visible) {
    gtk_widget_show(w.toplevel);
    w.shown_by.push_back("configuration");
  }
  w.visible_at_creation = gtk_widget_get_visible(w.toplevel);
  return w;
}

void GtkApp::create_windows() {
  if (windows_created_.load()) return;
  for (const auto& config : ctx_.windows) make_window(config);
  windows_created_.store(true);
}

Window* GtkApp::window_of(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w.view == view) return &w;
  return nullptr;
}

Window* GtkApp::window_labelled(std::string_view label) {
  for (auto& w : windows_)
    if (w.config.label == label) return &w;
  return nullptr;
}

void GtkApp::show(std::string_view label, const char* by) {
  Window* w = window_labelled(label);
  if (!w) return;
  w->shown_by.push_back(by);
  gtk_widget_show(w->toplevel);
}

void GtkApp::finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GInputStream* empty = g_memory_input_stream_new();
  auto* response = webkit_uri_scheme_response_new(empty, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(empty);
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!own_origin(uri)) return finish_status(request, 404, "Not Found");
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = ctx_.assets.find(path);
  if (!asset) return finish_status(request, 404, "Not Found");
  auto body = decompress(*asset);
  if (!body) {
    std::fprintf(stderr, "[platform] %s\n", body.message().c_str());
    return finish_status(request, 500, "Internal Server Error");
  }

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  std::string text = std::move(*body);
  if (is_document(path)) {
    Window* w = window_of(webkit_uri_scheme_request_get_web_view(request));
    auto nonce = csp::random_nonce();
    Result<std::string> key = w ? w->bridge.issue_key() : Result<std::string>(Error{"no window for this page"});
    if (!nonce || !key) {
      soup_message_headers_unref(headers);
      std::fprintf(stderr, "[platform] %s\n", (!nonce ? nonce.message() : key.message()).c_str());
      return finish_status(request, 500, "Internal Server Error");
    }
    auto doc = csp::prepare(text, ctx_.content_security_policy, ctx_.assets.script_hashes, *nonce);
    // Automation only: a policy for this document response alone, with
    // "{nonce}" and "{hashes}" filled in; tests prove what the policy refuses.
    if (auto policy = automation_plugin_ ? automation_plugin_->take_policy_override() : std::nullopt) {
      std::string hashes;
      for (auto h : ctx_.assets.script_hashes) hashes += (hashes.empty() ? "" : " ") + std::string(h);
      doc.policy = *policy;
      for (auto [from, to] : {std::pair<std::string, std::string>{"{nonce}", *nonce}, {"{hashes}", hashes}})
        for (auto at = doc.policy.find(from); at != std::string::npos; at = doc.policy.find(from, at + to.size()))
          doc.policy.replace(at, from.size(), to);
    }
    text = csp::insert_in_head(doc.html, Bridge::key_meta(*key));
    soup_message_headers_append(headers, "Content-Security-Policy", doc.policy.c_str());
  }

  GBytes* bytes = bytes_of(std::move(text));
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, std::string(mime_type(path)).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkApp::evaluate(Window& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

Call::Sink GtkApp::reply_sink(Window& w, std::uint64_t id) {
  Window* win = &w;
  std::string key = w.bridge.page_key();
  return [win, id, key](bool ok, std::string json) {
    on_main([win, id, key, ok, json = std::move(json)] {
      // The page that asked is gone (reloaded): its reply goes nowhere.
      if (win->bridge.page_key() != key) return;
      win->app->evaluate(*win, Bridge::reply_script(key, id, ok, json));
    });
  };
}

// Reads page messages off the main thread, in the order they came: a plugin
// call (listen, then unlisten) must not overtake the one sent before it.
// A message past kLargeMessage is read on a thread of its own instead, so
// that the small calls behind it wait neither for it nor in the window; it
// is a command call, and those run in no fixed order anyway.
class MessageLane {
 public:
  static constexpr std::size_t kLargeMessage = std::size_t{1} << 20;
  // Read where it arrives, when nothing is waiting to be read before it:
  // this takes microseconds, less than the two hand-overs between threads
  // cost on a busy machine.
  static constexpr std::size_t kSmallMessage = std::size_t{64} << 10;

  static void post(std::size_t size, Job job) {
    if (size > kLargeMessage && rt::spawn_blocking(job)) return;
    static auto* lane = new MessageLane();  // never destroyed: its thread runs to the end
    lane->push(std::move(job));
  }

 private:
  void push(Job job) {
    std::unique_lock lock(mu_);
    if (!started_) {
      try {
        std::thread([this] { loop(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread to be had: read it here rather than not at all.
        lock.unlock();
        job();
        return;
      }
    }
    jobs_.push_back(std::move(job));
    cv_.notify_one();
  }

  void loop() {
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool started_ = false;
};

void GtkApp::on_message(Window& w, char* text) {
  // Arrival times of page messages, kept in automation mode for benchmarks.
  if (automation_plugin_) automation_plugin_->record_arrival(now_ms());
  // Only the application's own page, in this window, reaches the backend.
  if (!text || !shows_own_origin(w)) {
    g_free(text);
    return;
  }
  std::shared_ptr<char> owned(text, g_free);
  std::size_t size = std::strlen(text);
  std::string key = w.bridge.page_key();
  if (size <= MessageLane::kSmallMessage && messages_handed_on_ == 0) {
    on_read(w, key, Bridge::read(std::string_view(owned.get(), size), key));
    return;
  }
  // Any other is handed on: reading a large one here would freeze the window
  // for as long as it takes.
  ++messages_handed_on_;
  Window* win = &w;
  MessageLane::post(size, [win, owned, size, key] {
    auto in = Bridge::read(std::string_view(owned.get(), size), key);
    on_main([win, key, in = std::make_shared<Result<Inbound, Refusal>>(std::move(in))]() mutable {
      --win->app->messages_handed_on_;
      win->app->on_read(*win, key, std::move(*in));
    });
  });
}

void GtkApp::on_read(Window& w, const std::string& key, Result<Inbound, Refusal> in) {
  // The page that sent it is gone (reloaded): nobody waits for it.
  if (w.bridge.page_key() != key) return;
  if (!in) {
    // Every call is answered once, also one the reader refused.
    if (in.error().id) reply_sink(w, *in.error().id)(false, dump(Json(in.message())));
    std::fprintf(stderr, "[platform] %s\n", in.message().c_str());
    return;
  }
  if (in->kind == Inbound::Kind::Command) {
    run_command(w, std::move(in).value());
  } else {
    run_plugin(w, std::move(in).value());
  }
}

void GtkApp::run_command(Window& w, Inbound in) {
  auto sink = reply_sink(w, in.id);
  Args args(in.name, std::move(in.args));
  if (!handler_ || !handler_(handle_, in.name, std::move(args), sink))
    sink(false, dump(Json(command_not_found(in.name))));
}

void GtkApp::run_plugin(Window& w, Inbound in) {
  CallOrigin from{w.config.label, shows_own_origin(w)};
  // Cleared however the call ends, so no later call sees this window.
  struct Calling {
    Window*& slot;
    ~Calling() { slot = nullptr; }
  } calling{calling_ = &w};
  auto sink = reply_sink(w, in.id);
  route_plugin_call(ctx_.authority, plugins_, from, std::move(in), handle_, std::move(sink));
}

std::optional<PageWindows::Caller> GtkApp::caller() {
  if (!calling_) return std::nullopt;
  return Caller{calling_->config.label, &calling_->bridge};
}

std::optional<PageWindows::Facts> GtkApp::facts(std::string_view label) {
  Window* target = window_labelled(label);
  if (!target) return std::nullopt;
  Facts f{target->config.title, static_cast<bool>(gtk_widget_get_visible(target->toplevel))};
  gtk_window_get_size(GTK_WINDOW(target->toplevel), &f.width, &f.height);
  return f;
}

void GtkApp::deliver_event(const std::string& event, const std::string& payload) {
  for (auto& w : windows_) {
    if (!w.bridge.has_listeners(event)) continue;
    evaluate(w, Bridge::event_script(w.bridge.page_key(), event, payload));
  }
}

void GtkApp::run(std::function<void(RunEvent)> on_event) {
  struct Start {
    GtkApp* app;
    std::function<void(RunEvent)> on_event;
  };
  // On the loop's first turn: the windows, then the setup hook.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        GtkApp* app = start->app;
        app->create_windows();
        if (app->setup_) {
          if (auto st = app->setup_(app->handle_); !st) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         st.message().c_str());
            std::exit(1);
          }
        }
        if (start->on_event) start->on_event(RunEvent::Ready);
        return G_SOURCE_REMOVE;
      },
      new Start{this, on_event}, +[](gpointer data) { delete static_cast<Start*>(data); });
  gtk_main();
  if (on_event) on_event(RunEvent::ExitRequested);
}

}  // namespace

Builder& Builder::on_page_load(PageLoadHook hook) {
  page_load_ = std::move(hook);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::plugin(PluginPtr plugin) {
  if (plugin) plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(ApplicationContext context) {
  bool automation = automation_switch();
  if (automation) {
    // The test helpers' plugin is granted only here.
    context.authority.add(plugins::automation_capability());
  }
  auto app = std::make_unique<GtkApp>(std::move(context), std::move(page_load_), std::move(setup_), std::move(handler_),
                                      automation);
  if (auto st = app->init(std::move(plugins_)); !st) return st.error();
  return std::unique_ptr<App>(std::move(app));
}

Builder default_builder() {
  Builder b;
  b.plugin(app_plugin()).plugin(path_plugin()).plugin(plugins::resources_plugin());
  return b;
}

}  // namespace tirn::platform
