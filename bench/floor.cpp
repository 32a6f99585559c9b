// The floor of the benchmarks: a bare GTK window with a web view that serves
// the same embedded page from memory and answers every page message in the
// fastest form measured here (string message in, one-argument evaluate of a
// JSON literal out). No dispatcher, no runtime, no policy, no plugins.
//
//   bench-floor [--automation]
// Replies: commands get a settings-like record; with "bench":"large" in the
// arguments, the same record with a 100 KB field. "window"/"show" shows the
// window; "automation"/"echo" answers like a command ("large": true for the
// 100 KB record). In automation mode "automation"/"arrivals" returns the
// arrival times of the messages (ms), like the application.
// With TIRN_PERF_TRACE=1 it prints the application's start-up trace lines,
// with the application's labels at the same steps, so that the benchmark
// can set each start stage beside the application's.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "lib/core/perf.hpp"
#include "platform/page_assets.hpp"
#include "platform/web_context.hpp"

namespace {

using tirn::platform::EmbeddedAssets;

EmbeddedAssets g_assets;
GtkWidget* g_window = nullptr;
WebKitWebView* g_view = nullptr;
std::vector<double> g_arrivals;
bool g_automation = false;
std::string g_small, g_large;

const char* kKey = "floor";

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::string record(std::size_t display_name_bytes) {
  std::string out =
      R"({"gatewayUrl":"","hasAuthToken":false,"deviceName":"","dataServiceUrl":"http://127.0.0.1:9719","displayName":")";
  out.append(display_name_bytes, 'x');
  out += R"(","theme":null,"lastConnectedAt":null})";
  return out;
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const auto* asset = g_assets.find(path);
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto body = tirn::platform::decompress(*asset);
  std::string text = body ? std::move(*body) : std::string();
  if (path == "/index.html") {
    auto at = text.find("<head>");
    if (at != std::string::npos)
      text.insert(at + 6, std::string("<meta name=\"tirn-ipc-key\" content=\"") + kKey + "\">");
  }
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   std::string(tirn::platform::mime_type(path)).c_str());
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void reply(const char* id_start, std::size_t id_len, const std::string& value) {
  std::string s = "window.__tirn_ipc({\"k\":\"";
  s += kKey;
  s += "\",\"id\":";
  s.append(id_start, id_len);
  s += ",\"ok\":true,\"v\":";
  s += value;
  s += "})";
  webkit_web_view_evaluate_javascript(g_view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  g_arrivals.push_back(now_ms());
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const char* id = std::strstr(text, "\"id\":");
  if (id) {
    id += 5;
    std::size_t len = std::strspn(id, "0123456789");
    if (std::strstr(text, "\"c\":")) {
      reply(id, len, std::strstr(text, "\"bench\":\"large\"") ? g_large : g_small);
    } else if (std::strstr(text, "\"o\":\"echo\"")) {
      reply(id, len, std::strstr(text, "\"large\":true") ? g_large : g_small);
    } else if (std::strstr(text, "\"o\":\"show\"")) {
      gtk_widget_show(g_window);
      reply(id, len, "null");
    } else if (std::strstr(text, "\"o\":\"arrivals\"")) {
      std::string list = "[";
      for (std::size_t i = 0; i < g_arrivals.size(); ++i) {
        if (i) list += ',';
        list += std::to_string(g_arrivals[i]);
      }
      list += "]";
      g_arrivals.clear();
      reply(id, len, list);
    } else {
      reply(id, len, "\"0.5.2\"");
    }
  }
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  auto trace = tirn::perf::PerfTrace::start();
  trace->mark("t_backend_entry");
  for (int i = 1; i < argc; ++i) g_automation = g_automation || std::strcmp(argv[i], "--automation") == 0;
  g_small = record(0);
  g_large = record(100 * 1024);
  g_assets = tirn::platform::page_assets();
  gtk_init(nullptr, nullptr);

  // The application's engine set-up, so that memory after mount compares alike.
  WebKitWebContext* ctx = tirn::platform::new_web_context();
  auto* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, "tirn");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tirn");
  webkit_web_context_register_uri_scheme(ctx, "tirn", serve, nullptr, nullptr);
  if (g_automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(
        ctx, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
          g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) { return g_view; }),
                           nullptr);
        }),
        nullptr);
  }

  trace->mark("t_build_done");

  auto* ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::tirn", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "tirn");
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                        "is-controlled-by-automation", g_automation ? TRUE : FALSE, nullptr));
  // The application's colour before the page paints, so first paints compare alike.
  GdkRGBA bare{10 / 255.0, 26 / 255.0, 47 / 255.0, 1.0};
  webkit_web_view_set_background_color(g_view, &bare);
  g_signal_connect(g_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     auto* trace = static_cast<tirn::perf::PerfTrace*>(data);
                     trace->mark("t_webview");
                     trace->emit("page_load");
                   }),
                   trace.get());
  g_signal_connect(g_view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer) { gtk_main_quit(); }), nullptr);

  g_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(g_window), "Tirn Desktop");
  gtk_window_set_default_size(GTK_WINDOW(g_window), 1280, 800);
  auto* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0a1a2f; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(g_window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_container_add(GTK_CONTAINER(g_window), GTK_WIDGET(g_view));
  gtk_widget_show(GTK_WIDGET(g_view));
  g_signal_connect(g_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(g_view, "tirn://localhost/index.html");
  trace->mark("t_setup_start");
  gtk_main();
  return 0;
}
