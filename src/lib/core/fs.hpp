#pragma once

// File operations behind a thin seam so that tests can inject failures.
// Failures carry the system's text: "{description} (os error {n})".

#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tirn::fs {

namespace stdfs = std::filesystem;

// The system calls the writers go through; tests swap single entries.
struct SysOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*fchmod)(int fd, mode_t mode);
  int (*unlink)(const char* path);
};
SysOps& sys();
void reset_sys();

// Calls `call` again for as long as it fails with EINTR (a negative result
// and errno EINTR); returns the first other result.
template <class F>
auto retry_eintr(F&& call) {
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// Writes every byte, resuming short and interrupted writes.
Status write_all(int fd, std::string_view bytes);

std::string os_error_text(int err);

bool metadata_ok(const stdfs::path& path);
Status create_dirs(const stdfs::path& path);
// How much the local files may hold, by kind. A settings or state file is
// kilobytes; anything far beyond is a mistake or a trap (a link to a device).
inline constexpr std::size_t kSettingsFileLimit = std::size_t{1} << 20;
inline constexpr std::size_t kSecretFileLimit = std::size_t{64} << 10;
inline constexpr std::size_t kSnapshotFileLimit = std::size_t{16} << 20;

// Reads a regular file of at most `limit` bytes. The file is opened without
// blocking, so a FIFO or device in its place is refused instead of read for
// ever; so is a file that is, or grows, larger than the limit.
Result<std::string> read_file(const stdfs::path& path, std::size_t limit);
// Reads and checks that the bytes are UTF-8.
Result<std::string> read_text(const stdfs::path& path, std::size_t limit);
bool valid_utf8(std::string_view bytes);

// Writes `bytes` to `tmp`, syncs it, renames it over `target` and syncs the
// folder: a crash leaves the old or the new file, never a partial one, and a
// failure leaves the old file and removes `tmp`. A leftover `tmp` is replaced,
// never followed or reused with its old mode. Once the rename is done the save
// has succeeded: a failing folder sync after it is not reported.
Status write_replace(const stdfs::path& target, const stdfs::path& tmp, std::string_view bytes, mode_t mode);
// write_replace through a temporary name of this process and save beside
// the target (`temp_name`), which `remove_stale_temps` recognises.
Status write_atomic(const stdfs::path& target, std::string_view bytes, mode_t mode);
stdfs::path temp_name(const stdfs::path& target);
// Removes the temporary files that saves of `target` by processes no longer
// running left behind; a live process's save in progress is not touched.
// Answers how many were removed.
std::size_t remove_stale_temps(const stdfs::path& target);
// Writes the file in place, created or narrowed to `mode` before any byte.
Status write_private(const stdfs::path& target, std::string_view bytes, mode_t mode);
Status remove_file(const stdfs::path& path);
Status sync_dir(const stdfs::path& dir);
// The file's data on disk (fsync through a read-only descriptor).
Status sync_file(const stdfs::path& file);

}  // namespace tirn::fs
