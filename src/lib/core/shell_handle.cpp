/*
 * Resolves the folders an application handle offers and returns the identifier and version fixed
 * by the build. Config and data folders follow one path: an absolute XDG variable wins, otherwise
 * the home folder plus a fixed subfolder, and the identifier is appended either way. Nothing here
 * creates or checks a folder, so a returned path may not exist.
 */
#include "shell_handle.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifndef TIRN_APP_IDENTIFIER
#error "TIRN_APP_IDENTIFIER must be defined by the build"
#endif
#ifndef TIRN_APP_VERSION
#error "TIRN_APP_VERSION must be defined by the build"
#endif

namespace tirn {

namespace {

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

Result<std::filesystem::path> xdg(const ShellHandle& h, const char* var, const char* fallback) {
  // Relative XDG values are invalid by the XDG rules and ignored.
  if (const char* v = env_nonempty(var); v && v[0] == '/') return std::filesystem::path(v) / ShellHandle::identifier();
  // Looked up only when the variable gave no absolute path, so an unknown home does not matter
  // while XDG values are set.
  auto home = h.home_dir();
  if (!home) return home.error();
  return *home / fallback / ShellHandle::identifier();
}

}  // namespace

Result<std::filesystem::path> ShellHandle::home_dir() const {
  if (const char* h = env_nonempty("HOME")) return std::filesystem::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to report, hence the fixed size. The strings in pw point
  // into buf, so buf must live until the path is built.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && *out->pw_dir)
    return std::filesystem::path(out->pw_dir);
  return Error{"unknown path"};
}

Result<std::filesystem::path> ShellHandle::config_dir() const { return xdg(*this, "XDG_CONFIG_HOME", ".config"); }

Result<std::filesystem::path> ShellHandle::data_dir() const { return xdg(*this, "XDG_DATA_HOME", ".local/share"); }

std::string ShellHandle::identifier() { return TIRN_APP_IDENTIFIER; }
std::string ShellHandle::package_version() { return TIRN_APP_VERSION; }

}  // namespace tirn
