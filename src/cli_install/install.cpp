/*
 * Downloads a signed manifest, checks it, and puts the matching artifact in place as bin/tirn.
 * Control runs from spawn_tirn_install_cli, which fills the parameters, to install_cli, which
 * holds the process-wide lock and does the downloads, to install_from_parts, which orders
 * signature check, parsing, cleanup, artifact download, digest check and commit. That order
 * matters: nothing in the bin folder changes before the signature holds, and no artifact byte is
 * written before its digest matches. Failures travel back as an InstallError whose code names the
 * stage.
 */
#include "install.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "commands/local_state.hpp"
#include "lib/core/fs.hpp"
#include "lib/core/minisign.hpp"
#include "lib/core/text.hpp"

namespace tirn::cli_install {

namespace {

using json::Node;

// Shared by stage_and_commit, which appends the process id, and cleanup_stale_partials, which
// matches on it; the two must agree or leftovers are no longer found.
constexpr std::string_view kStagingPrefix = ".tirn.install.";

InstallError err(InstallErrorCode code, std::string message) { return {code, std::move(message)}; }

std::string default_base_url() { return TIRN_INSTALL_DEFAULT_BASE_URL; }

// A function-local static, so the mutex is built on first use, and that construction is itself
// thread-safe.
std::mutex& install_lock() {
  static std::mutex m;
  return m;
}

// Closes and removes the staging file on every early return.
struct Staging {
  std::string path;
  // Set to -1 when there is nothing to close, either because open failed or because
  // stage_and_commit has taken the descriptor back.
  int fd = -1;
  // True when the path must not be unlinked: it belongs to someone else, or the rename has already
  // moved it to its final name.
  bool keep = false;
  ~Staging() {
    if (fd >= 0) fs::sys().close(fd);
    if (!keep) ::unlink(path.c_str());
  }
};

// Loops because one write may take only part of the data: if 4 of 10 bytes go out, the view
// shrinks to the remaining 6 and the next turn sends those. Empty input succeeds without a write.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = fs::sys().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return Error{fs::os_error_text(errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

}  // namespace



// Decided entirely by the preprocessor. The key must equal a key of the manifest's platforms map;
// a target outside the two published ones gets an error naming it, for example linux/x86_64.
Result<std::string> platform_key() {
#if defined(__APPLE__) && defined(__aarch64__)
  return std::string("darwin-arm64");
#elif defined(_WIN32) && (defined(__x86_64__) || defined(_M_X64))
  return std::string("windows-amd64");
#else
#if defined(__APPLE__)
  const char* os = "macos";
#elif defined(__linux__)
  const char* os = "linux";
#elif defined(_WIN32)
  const char* os = "windows";
#else
  const char* os = "unknown";
#endif
#if defined(__x86_64__)
  const char* arch = "x86_64";
#elif defined(__aarch64__)
  const char* arch = "aarch64";
#elif defined(__i386__)
  const char* arch = "x86";
#else
  const char* arch = "unknown";
#endif
  return Error{std::string("未发布的平台（") + os + "/" + arch + "）：当前只发布 darwin-arm64 与 windows-amd64"};
#endif
}

std::string manifest_public_key() { return TIRN_MANIFEST_PUBLIC_KEY; }

std::string base_url_from_env() {
  const char* raw = std::getenv("TIRN_INSTALL_BASE_URL");
  if (!raw || !fs::valid_utf8(raw)) return default_base_url();
  std::string value = text::trim_unicode(raw);
  if (value.empty()) return default_base_url();
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

// Checks run from key to signature to manifest, so a broken built-in key is reported as such and
// not mistaken for a bad download.
Status verify_manifest_signature(const std::string& public_key, std::string_view manifest, std::string_view signature) {
  auto key = minisign::parse_public_key(public_key);
  if (!key) return Error{"内置公钥解析失败（构建期常量损坏）：" + key.message()};
  auto sig = minisign::parse_signature(signature);
  if (!sig) return Error{"清单签名格式非法：" + sig.message()};
  // Only the prehashed form: a legacy signature covers the raw file instead.
  if (!sig->prehashed)
    return Error{"清单签名校验失败（发布产物可能被篡改，或公钥已轮换）：legacy signatures (over the raw file) are not accepted"};
  // The sense is reversed here: a value from verify is the failure, and an empty result means the
  // signature holds.
  if (auto v = minisign::verify(*key, *sig, manifest))
    return Error{"清单签名校验失败（发布产物可能被篡改，或公钥已轮换）：" + v->message};
  return ok_status();
}

std::string sha256_hex(std::string_view bytes) { return minisign::sha256_hex(bytes); }

// Ignores surrounding whitespace and ASCII letter case, so " AB12" matches "ab12". Different
// lengths after trimming are a mismatch.
bool sha256_matches(const std::string& expected, const std::string& actual) {
  std::string a = text::trim_unicode(expected), b = text::trim_unicode(actual);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> cleanup_stale_partials(const std::filesystem::path& bin) {
  std::vector<std::string> removed;
  DIR* dir = ::opendir(bin.c_str());
  // A bin folder that can't be opened, as before a first install, just means nothing was removed.
  if (!dir) return removed;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Accepts names that start with the prefix, whatever process id follows, so leftovers of
    // earlier processes are caught too.
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    // Removed as a file: a folder of that name stays and is not counted.
    if (::unlink((bin / name).c_str()) == 0) removed.push_back(name);
  }
  ::closedir(dir);
  return removed;
}

// Replaces the tool in one step: the staging file lives in the same folder as the target, so the
// rename stays within one filesystem and a reader sees either the old file or the complete new
// one. Any failure before the rename leaves the existing target as it was.
Result<std::filesystem::path> stage_and_commit(const std::filesystem::path& bin, std::string_view bytes) {
  if (auto made = fs::create_dirs(bin); !made) return Error{"安装根创建失败（" + bin.string() + "）：" + made.message()};
  Staging staging{(bin / (std::string(kStagingPrefix) + std::to_string(::getpid()))).string()};
  const auto target = bin / "tirn";
  // Fresh and private until it is complete: never through a planted link,
  // never executable before the last byte is on disk.
  staging.fd = fs::sys().open(staging.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (staging.fd < 0) {
    staging.keep = errno == EEXIST;  // not ours to remove
    return Error{"落盘失败（" + staging.path + "）：" + fs::os_error_text(errno)};
  }
  if (auto w = write_all(staging.fd, bytes); !w) return Error{"落盘失败（" + staging.path + "）：" + w.message()};
  // Flushed before the rename, so that the final name is not given to contents the disk has yet to
  // receive.
  if (fs::sys().fsync(staging.fd) != 0) return Error{"落盘失败（" + staging.path + "）：" + fs::os_error_text(errno)};
  // fchmod sets exactly 0755; a mode passed to open would be cut down by the umask.
  if (fs::sys().fchmod(staging.fd, 0755) != 0)
    return Error{"设置可执行位失败（" + staging.path + "）：" + fs::os_error_text(errno)};
  // Ownership leaves the guard before the close. Otherwise the destructor would close the same
  // number again after a failure, by which time another thread may have been given it.
  int fd = staging.fd;
  staging.fd = -1;
  if (fs::sys().close(fd) != 0) return Error{"落盘失败（" + staging.path + "）：" + fs::os_error_text(errno)};
  if (fs::sys().rename(staging.path.c_str(), target.c_str()) != 0)
    return Error{"安装替换失败（" + staging.path + " → " + target.string() + "）：" + fs::os_error_text(errno)};
  // The staging name is gone after the rename, so the guard has nothing left to remove.
  staging.keep = true;
  // The new entry is durable once the folder is synced; the tool is in place either way.
  (void)fs::sync_dir(bin);
  return target;
}

// Takes the manifest and signature as plain bytes and the download as a callback, so it makes no
// network request of its own. It doesn't take the install lock either; install_cli holds it around
// the call.
Result<InstallOutcome, InstallError> install_from_parts(const std::string& public_key, const std::string& manifest,
                                                 const std::string& signature, const std::string& platform,
                                                 const std::filesystem::path& bin, const ArtifactProvider& artifact) {
  if (auto v = verify_manifest_signature(public_key, manifest, signature); !v)
    return err(InstallErrorCode::SignatureFailed, v.message());
  // Parsed after the signature check, so the address, digest and version used from here on come
  // from signed bytes.
  auto verified = parse_manifest(manifest);
  if (!verified) return verified.error();
  const auto& m = *verified;
  auto entry = platform_entry(m, platform);
  if (!entry) return err(InstallErrorCode::PlatformUnsupported, entry.message());
  // Runs ahead of staging because process ids are reused: a leftover with this process's name
  // would make the exclusive open fail.
  auto cleaned = cleanup_stale_partials(bin);
  auto bytes = artifact(*entry);
  if (!bytes) return bytes.error();
  const auto& data = *bytes;
  // The digest covers the whole artifact held in memory, the same bytes that stage_and_commit then
  // writes.
  std::string actual = sha256_hex(data);
  if (!sha256_matches(entry->sha256, actual))
    return err(InstallErrorCode::ChecksumFailed,
               "下载产物的 sha256 与清单不符（期望 " + entry->sha256 + "，实得 " + actual + "）——已中止，未落盘");
  auto target = stage_and_commit(bin, data);
  if (!target) return err(InstallErrorCode::WriteFailed, target.message());
  InstallOutcome out;
  out.path = target->string();  // the reply writes bytes that are not UTF-8 as U+FFFD
  out.version = m.version;
  out.cleanedPartials = static_cast<std::uint32_t>(cleaned.size());
  return out;
}

Result<InstallOutcome, InstallError> install_cli(const InstallParams& p) {
  // Two installs never interleave their staging, cleanup and rename.
  std::lock_guard lock(install_lock());
  const auto bin = p.tool_home / "bin";
  const std::string manifest_url = p.base_url + "/latest.json";
  const std::string signature_url = p.base_url + "/latest.json.sig";
  auto manifest = http_get_bytes(manifest_url, p.limits.manifest);
  if (!manifest) return err(InstallErrorCode::FetchFailed, manifest.message());
  auto signature = http_get_bytes(signature_url, p.limits.signature);
  if (!signature) return err(InstallErrorCode::FetchFailed, signature.message());
  // Both texts are checked before parsing, and bad encoding counts as a failed fetch, not as an
  // invalid manifest or signature.
  if (!fs::valid_utf8(*manifest)) return err(InstallErrorCode::FetchFailed, "清单不是合法 UTF-8：invalid utf-8 sequence");
  if (!fs::valid_utf8(*signature))
    return err(InstallErrorCode::FetchFailed, "签名文件不是合法 UTF-8：invalid utf-8 sequence");
  // This early parse serves only to report a malformed manifest or a missing platform under its
  // own code, ahead of any signature error. Its result is dropped; install_from_parts parses again
  // after verifying.
  auto unverified = parse_manifest(*manifest);
  if (!unverified) return unverified.error();
  if (auto entry = platform_entry(*unverified, p.platform_key); !entry)
    return err(InstallErrorCode::PlatformUnsupported, entry.message());
  // The artifact is fetched from the verified manifest's address only.
  ArtifactProvider download = [&](const ManifestPlatform& verified) -> Result<std::string, InstallError> {
    auto bytes = http_get_bytes(verified.url, p.limits.artifact);
    if (!bytes) return err(InstallErrorCode::FetchFailed, bytes.message());
    return std::move(*bytes);
  };
  return install_from_parts(p.public_key, *manifest, *signature, p.platform_key, bin, download);
}

// Runs the whole install before it returns, replying once on each path. The limits keep their
// defaults, so an artifact may have up to 512 << 20 = 536870912 bytes and take 600 seconds.
void spawn_tirn_install_cli(const CallPtr& call) {
  // Refused before any file or network access on a build without releases.
  auto key = platform_key();
  if (!key) return call->err(to_json(err(InstallErrorCode::PlatformUnsupported, key.message())));
  InstallParams params;
  params.platform_key = *key;
  params.public_key = manifest_public_key();
  params.base_url = base_url_from_env();
  auto home = commands::tirn_dir(call->handle());
  if (!home) return call->err(to_json(err(InstallErrorCode::WriteFailed, home.message())));
  params.tool_home = *home;
  auto result = install_cli(params);
  if (!result) return call->err(to_json(result.error()));
  call->ok(to_json(*result));
}

}  // namespace tirn::cli_install
