/*
 * Reads whole files up to a size limit and writes them either through a temporary file and a
 * rename or in place, turning failed system calls into Error texts. Opens and the calls of the
 * writers go through the table behind sys(), while stat, read and directory listing call the
 * system directly. write_atomic takes a name from temp_name and hands over to write_replace;
 * temp_owner parses such names back so that remove_stale_temps can tell whose they are. Errors are
 * built from errno, so they must be taken before any clean-up call that may change it.
 */
#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tirn::fs {

namespace {

// open is variadic, so its address does not fit the three-argument pointer in SysOps; this wrapper
// does.
int sys_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

SysOps defaults() { return SysOps{sys_open, ::write, ::fsync, ::close, ::rename, ::fchmod, ::unlink}; }

// Read without a lock by each file operation: swap entries only while no other thread is inside
// one.
SysOps g_ops = defaults();

Error last_error() { return Error{os_error_text(errno)}; }

int open_retry(const char* path, int flags, mode_t mode) {
  return retry_eintr([&] { return sys().open(path, flags, mode); });
}

}  // namespace

// Each pass drops what the system took: if 4 of 10 bytes are accepted, the next call offers the
// remaining 6. On an error the earlier bytes are already in the file, so the caller decides what
// becomes of it.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = retry_eintr([&] { return sys().write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return last_error();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

SysOps& sys() { return g_ops; }
void reset_sys() { g_ops = defaults(); }

std::string os_error_text(int err) {
  char buf[256];
  // This is the GNU form, which may return a static text and leave buf untouched, so the returned
  // pointer is used and not buf. Error 2 gives "No such file or directory (os error 2)".
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// Follows links, and is false for any failure of stat, such as a folder that may not be searched,
// not just for a missing file.
bool metadata_ok(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status create_dirs(const stdfs::path& path) {
  std::error_code ec;
  // A folder that already exists sets no error, so calling this again is harmless.
  stdfs::create_directories(path, ec);
  if (ec) return Error{os_error_text(ec.value())};
  return ok_status();
}

Result<std::string> read_file(const stdfs::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes nothing
  // for the regular file that is all this reads.
  int fd = open_retry(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return last_error();
  // Closes the descriptor on each of the returns below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the checks hold for the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) < 0) return last_error();
  if (S_ISDIR(st.st_mode)) return Error{os_error_text(EISDIR)};
  if (!S_ISREG(st.st_mode))
    return Error{path.filename().string() + " is not a regular file (a device, FIFO or socket)"};
  auto too_large = [&] {
    return Error{path.filename().string() + " is larger than " + std::to_string(limit) +
                 " bytes, more than a file of its kind holds; it was not read"};
  };
  // Refuses early, before any byte is read; a file of exactly the limit passes. The size is just a
  // first check, the loop below counts what really arrives.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) return last_error();
    if (n == 0) break;
    // A file that grows while it is read stops at the limit too.
    if (out.size() + static_cast<std::size_t>(n) > limit) return too_large();
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Takes the sequence length from the lead byte, then shifts in six bits from each continuation
// byte. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC. Empty input is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the loop would read past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses values written longer than needed (C0 80 decodes to 0, below 0x80), values above
    // 0x10FFFF, and surrogates.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

Result<std::string> read_text(const stdfs::path& path, std::size_t limit) {
  auto bytes = read_file(path, limit);
  if (!bytes) return bytes;
  if (!valid_utf8(*bytes)) return Error{"stream did not contain valid UTF-8"};
  return bytes;
}

namespace {

Status sync_path(const char* path, int flags) {
  int fd = open_retry(path, O_RDONLY | O_CLOEXEC | flags, 0);
  if (fd < 0) return last_error();
  int rc = sys().fsync(fd);
  // The text is taken before close, which may overwrite errno.
  Error e{rc < 0 ? os_error_text(errno) : std::string()};
  sys().close(fd);
  if (rc < 0) return e;
  return ok_status();
}

}  // namespace

// A bare file name has an empty parent path, which stands for the current folder.
Status sync_dir(const stdfs::path& dir) { return sync_path(dir.empty() ? "." : dir.c_str(), O_DIRECTORY); }

Status sync_file(const stdfs::path& file) { return sync_path(file.c_str(), 0); }

Status write_replace(const stdfs::path& target, const stdfs::path& tmp, std::string_view bytes, mode_t mode) {
  // A leftover of the same name may be a link or carry a wider mode: start
  // from no file, and create it exclusively.
  sys().unlink(tmp.c_str());
  int fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  // The error arrives already built, so this unlink cannot change its errno text.
  auto fail = [&](Error e) {
    sys().unlink(tmp.c_str());
    return e;
  };
  if (auto st = write_all(fd, bytes); !st) {
    sys().close(fd);
    return fail(st.error());
  }
  // Must come before the rename: otherwise a crash could leave the target's name on a file whose
  // data had not reached the disk.
  if (sys().fsync(fd) < 0) {
    Error e = last_error();
    sys().close(fd);
    return fail(e);
  }
  if (sys().close(fd) < 0) return fail(last_error());
  if (sys().rename(tmp.c_str(), target.c_str()) < 0) return fail(last_error());
  // The rename is durable only once the folder entry is on disk too; but the
  // new file is in place and readable, so a failing sync is no failed save.
  (void)sync_dir(target.parent_path());
  return ok_status();
}

namespace {

constexpr std::string_view kTempMark = ".tmp.";

// The process id in a temporary name of `name`, as `temp_name` makes them
// ("{name}.tmp.{pid}.{n}") or as older saves did ("{name}.tmp.{pid}",
// "{name}.{pid}.tmp"); zero when `file` is not one.
pid_t temp_owner(std::string_view file, std::string_view name) {
  if (file.size() <= name.size() || file.substr(0, name.size()) != name) return 0;
  std::string_view rest = file.substr(name.size());
  std::string_view digits;
  if (rest.substr(0, kTempMark.size()) == kTempMark) {
    digits = rest.substr(kTempMark.size());
    // For "config.json.tmp.412.7" the digits are "412"; without a second dot, find returns npos
    // and the whole rest is kept.
    digits = digits.substr(0, digits.find('.'));
  } else if (rest.size() > 5 && rest.front() == '.' && rest.substr(rest.size() - 4) == ".tmp") {
    // Drops the leading dot and ".tmp", five characters in all: ".412.tmp" leaves "412".
    digits = rest.substr(1, rest.size() - 5);
  } else {
    return 0;
  }
  // Nine digits at most keep the sum below within a 32-bit pid_t.
  if (digits.empty() || digits.size() > 9) return 0;
  pid_t pid = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// Signal 0 delivers nothing and just tests for the process; EPERM means it exists but belongs to
// someone else.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

// The counter separates saves within the process, the process id separates processes. Appending to
// the full path keeps the file in the target's folder, so the rename stays on one file system.
stdfs::path temp_name(const stdfs::path& target) {
  static std::atomic<unsigned> seq{0};
  stdfs::path tmp = target;
  tmp += std::string(kTempMark) + std::to_string(::getpid()) + "." + std::to_string(seq.fetch_add(1));
  return tmp;
}

Status write_atomic(const stdfs::path& target, std::string_view bytes, mode_t mode) {
  return write_replace(target, temp_name(target), bytes, mode);
}

std::size_t remove_stale_temps(const stdfs::path& target) {
  const std::string name = target.filename().string();
  std::size_t removed = 0;
  std::error_code ec;
  stdfs::directory_iterator it(target.parent_path().empty() ? "." : target.parent_path(), ec);
  // An error while listing ends the loop quietly; the count covers what was removed until then.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    pid_t pid = temp_owner(file, name);
    // Zero marks a file that is no temporary of this target. An id since reused by another process
    // counts as running, so its file stays.
    if (pid <= 0 || (pid != ::getpid() && running(pid))) continue;
    if (pid == ::getpid()) continue;  // a save of this process may be under way
    if (sys().unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Truncates the target itself and does not sync, so a failure part way leaves it empty or
// incomplete. Use write_replace where the old content must survive.
Status write_private(const stdfs::path& target, std::string_view bytes, mode_t mode) {
  int fd = open_retry(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  // An older file keeps its wider mode through O_CREAT: narrow it before writing.
  if (sys().fchmod(fd, mode) < 0) {
    Error e = last_error();
    sys().close(fd);
    return e;
  }
  if (auto st = write_all(fd, bytes); !st) {
    sys().close(fd);
    return st;
  }
  if (sys().close(fd) < 0) return last_error();
  return ok_status();
}

Status remove_file(const stdfs::path& path) {
  // A file that is already gone is reported as an error too.
  if (::unlink(path.c_str()) < 0) return last_error();
  return ok_status();
}

}  // namespace tirn::fs
