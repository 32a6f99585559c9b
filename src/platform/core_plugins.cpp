/*
 * Answers page calls about the application's identity and about file paths, through two plugins
 * handed out by the factory functions at the end. Each one compares the operation name in turn and
 * replies before invoke returns; false means that nothing was replied, and the router then
 * answers. initialize must run before invoke, because it stores what the replies read.
 */
#include "core_plugins.hpp"

#include <filesystem>

#include "platform/app.hpp"

namespace tirn::platform {

namespace {

class AppInfoPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  Status initialize(AppHandle& app, const Json&) override {
    package_ = app.context().package;
    return ok_status();
  }
  bool invoke(std::string_view op, const CallPtr& call) override {
    // The comma operator sends the reply first and then makes true the returned value.
    if (op == "version") return call->ok(package_.version), true;
    if (op == "name") return call->ok(package_.product_name), true;
    if (op == "identifier") return call->ok(package_.identifier), true;
    if (op == "framework_version") return call->ok(package_.version), true;
    if (op == "bundle_type") return call->ok(nullptr), true;
    if (op == "supports_multiple_windows") return call->ok(false), true;
    return false;
  }

 private:
  PackageInfo package_;
};

class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }
  Status initialize(AppHandle& app, const Json&) override {
    app_ = &app;
    return ok_status();
  }
  bool invoke(std::string_view op, const CallPtr& call) override {
    namespace fs = std::filesystem;
    const Args& a = call->args();
    if (op == "resolve_directory") {
      auto dir = resolve(a.text("directory"));
      if (!dir) return call->err_text(dir.message()), true;
      return call->ok(dir->string()), true;
    }
    if (op == "join") {
      fs::path out;
      // An absolute part replaces everything before it: "a", "/b", "c" gives "/b/c". An empty list
      // gives an empty string.
      for (const auto& part : a.texts("paths")) out /= part;
      return call->ok(out.string()), true;
    }
    if (op == "dirname") return call->ok(fs::path(a.text("path")).parent_path().string()), true;
    if (op == "basename") return call->ok(fs::path(a.text("path")).filename().string()), true;
    if (op == "extname") {
      auto ext = fs::path(a.text("path")).extension().string();
      // extension() keeps the dot, so "a.tar.gz" is answered with "gz"; "notes" and ".bashrc" have
      // no extension and give an empty string.
      return call->ok(ext.empty() ? ext : ext.substr(1)), true;
    }
    if (op == "is_absolute") return call->ok(fs::path(a.text("path")).is_absolute()), true;
    // Works on the text alone: "a/../b" becomes "b" without a look at the disk, so symbolic links
    // are not resolved.
    if (op == "normalize") return call->ok(fs::path(a.text("path")).lexically_normal().string()), true;
    return false;
  }

 private:
  Result<std::filesystem::path> resolve(const std::string& which) const {
    if (which == "appData" || which == "appLocalData") return app_->data_dir();
    if (which == "appConfig") return app_->config_dir();
    if (which == "home") return app_->home_dir();
    return Error{"unknown directory: " + which};
  }

  AppHandle* app_ = nullptr;
};

}  // namespace

PluginPtr app_plugin() { return std::make_shared<AppInfoPlugin>(); }
PluginPtr path_plugin() { return std::make_shared<PathPlugin>(); }

}  // namespace tirn::platform
