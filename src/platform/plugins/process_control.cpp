/*
 * Restarts the application in place and formats the page's log lines. For a restart, the
 * executable path and the old arguments are read from /proc first, so a failure there returns with
 * the process unchanged. Only then are the streams flushed, the extra descriptors marked and execv
 * called. The log formatting is independent of this and only builds a string.
 */
#include "process_control.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "lib/core/fs.hpp"

namespace tirn::platform::plugins::process_control {

std::filesystem::path without_deleted_suffix(std::string link) {
  constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/app (deleted)" becomes "/opt/app"; a link that is nothing but the suffix is kept.
  if (link.size() > kDeleted.size() && link.compare(link.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    link.resize(link.size() - kDeleted.size());
  return link;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error{"cannot find the running executable: " + ec.message()};
  return without_deleted_suffix(p.string());
}

std::vector<std::string> split_command_line(std::string_view raw) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The closing NUL adds no empty entry, but an empty argument between two NULs is kept.
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string_view::npos) end = raw.size();
    out.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

namespace {

// Marks descriptors instead of closing them, so they still work if execv fails.
void close_on_exec_beyond_stdio() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  int own = ::dirfd(dir);
  while (auto* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory listing.
    if (*end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

Status reexec() {
  auto exe = current_executable();
  if (!exe) return exe.error();
  auto raw = fs::read_file("/proc/self/cmdline", fs::kSettingsFileLimit);
  if (!raw) return Error{"cannot read the command line: " + raw.message()};
  auto args = split_command_line(*raw);
  if (args.empty()) args.push_back(exe->string());
  // These pointers lead into `args`, which must stay unchanged until execv.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A successful execv discards whatever is still in the stdio buffers.
  std::fflush(stdout);
  std::fflush(stderr);
  close_on_exec_beyond_stdio();
  ::execv(exe->c_str(), argv.data());
  return Error{"cannot restart " + exe->string() + ": " + fs::os_error_text(errno)};
}

std::string log_line(int level, std::string_view message, std::string_view location) {
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  std::string out = "[page] ";
  out += level >= 1 && level <= 5 ? kNames[level - 1] : "LOG";
  auto append = [&out](std::string_view text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters.
    for (unsigned char c : text) {
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else if (c < 0x20 || c == 0x7F) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  };
  if (!location.empty()) {
    out += " ";
    append(location);
  }
  out += ": ";
  append(message);
  return out;
}

}  // namespace tirn::platform::plugins::process_control
