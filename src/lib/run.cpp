/*
 * Assembles the desktop application and runs its event loop, leaving trace marks along the way.
 * run() fills a builder with hooks, plugins and the command handler, has the context made on a
 * separate thread, then builds and starts the application. The hooks run later as callbacks and
 * hold the same trace through a shared pointer. Failures in essential steps end the process
 * through fatal, while lesser ones are written to stderr and start-up goes on.
 */
#include "run.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "lib/core/local_state.hpp"
#include "lib/core/perf.hpp"
#include "lib/core/runtime.hpp"
#include "lib/dispatcher.hpp"
#include "platform/app.hpp"
#include "platform/page_assets.hpp"
#include "platform/perf_boundary.hpp"
#include "platform/plugins/framework_plugins.hpp"

namespace tirn {

namespace {

using perf::PerfTrace;
using TracePtr = std::shared_ptr<PerfTrace>;

constexpr std::chrono::seconds kFallbackDelay{3};
constexpr const char* kMainWindow = "main";
constexpr const char* kSaltFile = "salt.txt";
constexpr std::size_t kContextStack = std::size_t{8} * 1024 * 1024;

// _Exit runs no destructors or atexit handlers, so static objects are not torn down under threads
// that still use them.
[[noreturn]] void fatal(const std::string& message) {
  perf::write_stderr_line(message);
  std::_Exit(101);
}

platform::PluginPtr boundary(const TracePtr& trace, const char* label) {
  return std::make_shared<platform::PerfPluginBoundary>(trace, label);
}

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it; the main thread does nothing meanwhile.
platform::ApplicationContext build_context(platform::EmbeddedAssets assets) {
  // The new thread writes into this object on the caller's stack, so the join must come before the
  // fields are read and before this function returns.
  struct Job {
    platform::EmbeddedAssets assets;
    std::optional<platform::ApplicationContext> context;
    std::string failure;
  } job{assets, std::nullopt, {}};

  // std::thread has no setting for the stack size, hence the pthread calls.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        pthread_setname_np(pthread_self(), "tirn-context");
        // An exception leaving the thread's start function would terminate the process without the
        // start-up message, so it is carried back as text and context stays empty.
        try {
          job->context = platform::run::inner(job->assets);
        } catch (const std::exception& e) {
          job->failure = e.what();
        } catch (...) {
          job->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, so strerror takes rc. There is
  // no thread to join in this case.
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("[startup] the generated application context failed during creation: " + job.failure);
  return std::move(*job.context);
}

void show_main_window_fallback(const std::shared_ptr<ShellHandle>& handle, const TracePtr& trace) {
  // Nothing cancels this wait: the mark, the event and the show request follow three seconds later
  // even when the window is already visible.
  std::this_thread::sleep_for(kFallbackDelay);
  trace->mark("t_show_fallback");
  trace->emit_event("fallback_show");
  if (!handle->has_window(kMainWindow)) {
    perf::write_stderr_line("[startup] fallback show skipped: main window not found");
    return;
  }
  // Shown whatever its state: showing a shown window changes nothing.
  if (auto st = handle->show_window(kMainWindow); !st)
    perf::write_stderr_line("[startup] fallback window.show() failed: " + st.message());
}

// Starts the revision-signal bridge without a token. This goes through the
// dispatcher's inline `revision_stream_restart`, which answers before it
// returns; when the revision_stream module offers a direct call, call it here.
Status start_revision_bridge_without_token(const std::shared_ptr<ShellHandle>& handle) {
  // The sink writes here by reference, so it must run before dispatch_command returns. This holds
  // only while the command is dispatched inline and answers within its body.
  std::optional<Status> outcome;
  const std::string name = "revision_stream_restart";
  bool handled = dispatch_command(handle, name, parse_args(name, "{}"), [&](bool ok, const std::string& text) {
    if (ok) {
      outcome = ok_status();
      return;
    }
    // With exceptions turned off, text that is not JSON gives a discarded value, and the raw text
    // becomes the message. A JSON string is unwrapped, so the reply "port busy" loses its quotes.
    auto value = Json::parse(text, nullptr, false);
    outcome = Error{value.is_string() ? value.get<std::string>() : text};
  });
  if (!handled) return Error{not_found_text(name)};
  // A handled call that left no reply counts as a success.
  return outcome.value_or(ok_status());
}

Status setup_hook(const TracePtr& trace, const std::shared_ptr<platform::AppHandle>& app) {
  trace->mark("t_setup_start");
  try {
    // The thread stores its own copies of both shared pointers, so the handle and the trace
    // outlive this hook during the wait.
    std::thread(show_main_window_fallback, std::shared_ptr<ShellHandle>(app), trace).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
  trace->mark("t_fallback_armed");
  // Saves killed half-way leave temporary files; clear them off the main thread.
  try {
    std::thread([handle = std::shared_ptr<ShellHandle>(app)] {
      local_state::remove_stale_temp_files(*handle);
    }).detach();
  } catch (const std::system_error& e) {
    // Start-up does not depend on the sweep, so a thread that cannot start is only reported,
    // unlike the fallback thread above.
    perf::write_stderr_line(std::string("[startup] temporary-file sweep not started: ") + e.what());
  }

  auto dir = app->local_data_dir();
  // Checked before the vault is requested, so an unresolved data folder ends the process even when
  // vault() would return null.
  if (!dir) fatal("could not resolve app local data dir: " + dir.message());
  auto salt = *dir / kSaltFile;
  trace->mark("t_sh_plugin_in");
  // A null vault is passed over. A failed registration leaves the hook at once, so the bridge is
  // not started and the closing marks are not set.
  if (auto vault = platform::plugins::vault(salt)) {
    if (auto st = app->register_plugin(std::move(vault)); !st) return st;
  }
  trace->mark("t_sh_plugin_out");

  if (auto st = start_revision_bridge_without_token(app); !st)
    perf::write_stderr_line("[revision_stream] setup start failed: " + st.message());

  trace->mark("t_setup_end");
  trace->emit("setup_end");
  return ok_status();
}

void page_load_hook(const TracePtr& trace, const platform::PageLoad& load) {
  // Finished is dropped, so a load that reports both kinds is marked once, at its start.
  if (load.kind != platform::PageLoad::Kind::Started) return;
  trace->mark("t_webview");
  trace->emit("page_load");
}

}  // namespace

void run() {
  // Comes first because the arena limit has to be set before any thread exists.
  rt::share_allocator_arenas();
  TracePtr trace = PerfTrace::start();
  trace->mark("t_backend_entry");

  auto builder = platform::default_builder();
  builder.on_page_load([trace](const platform::PageLoad& load) { page_load_hook(trace, load); });
  builder.setup([trace](const std::shared_ptr<platform::AppHandle>& app) { return setup_hook(trace, app); });

  namespace plugins = platform::plugins;
  // Plugins initialise in the order registered, so each boundary is reached after the plugin
  // before it; reordering the chain changes what the time between two labels covers.
  builder.plugin(boundary(trace, "t_pi_begin"))
      .plugin(plugins::shell())
      .plugin(boundary(trace, "t_pi_shell"))
      .plugin(plugins::opener(true))
      .plugin(boundary(trace, "t_pi_opener"))
      .plugin(plugins::notification())
      .plugin(boundary(trace, "t_pi_notification"))
      .plugin(plugins::log())
      .plugin(boundary(trace, "t_pi_log"))
      .plugin(plugins::updater())
      .plugin(boundary(trace, "t_pi_updater"))
      .plugin(plugins::process())
      .plugin(boundary(trace, "t_pi_process"))
      .plugin(plugins::dialog())
      .plugin(boundary(trace, "t_pi_dialog"));
  trace->mark("t_plugins_end");

  // The dispatcher already has the handler's signature, including the false result for an unknown
  // name, so no adapter is needed.
  builder.invoke_handler(dispatch_command);

  // Built after the plugins are registered but before build(), which takes ownership of the
  // context; it must not be used after that move.
  platform::ApplicationContext context = build_context(platform::page_assets());
  trace->mark("t_ctx_made");

  auto app = builder.build(std::move(context));
  if (!app) fatal("error while building tirn desktop: " + app.message());
  trace->mark("t_build_done");

  (*app)->run([](platform::RunEvent) {});
}

}  // namespace tirn
