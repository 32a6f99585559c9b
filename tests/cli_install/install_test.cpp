/*
 * Runs the installer against a test release server and a temporary tool folder. An install fetches
 * the manifest, its signature and the artifact, then replaces bin/tirn through a staging file in
 * the same folder. The fixture supplies a release whose parts agree and an old tool; a test then
 * spoils a route, a key, a path or a file operation and checks the error and that the old tool
 * survived. The tests at the end check digest comparison and the platform names without a server.
 */
#include "cli_install/install.hpp"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cli_install/release_server.hpp"
#include "lib/core/fs.hpp"
#include "lib/core/minisign.hpp"
#include "support/test_support.hpp"

namespace tirn::cli_install {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::Route;

// params() passes this key in directly, so the installs do not depend on platform_key(), which
// returns an error in the build these tests expect.
const std::string kPlatform = "linux-test";
const std::string kArtifact = "#!/bin/sh\necho tirn 9.9.9\n";

// A file that cannot be opened reads as an empty string, so a missing tool shows up as a content
// mismatch.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first platform entry points at another address with a wrong digest, so an install that
// picked the wrong entry would fail. The size of 1 does not match the 26 bytes of the artifact,
// yet installs from this manifest must succeed: size is not enforced.
std::string manifest_for(const std::string& base, const std::string& digest, const std::string& extra = "") {
  return R"({"version":"9.9.9","platforms":{"zeta-os":{"url":"http://127.0.0.1:1/x","sha256":"00"},")" + kPlatform +
         R"(":{"url":")" + base + R"(/artifact","sha256":")" + digest + R"(","size":1}},"notes":"extra members are fine")" +
         extra + "}";
}

// GoogleTest builds a new fixture for each test, so tool folder, server and signing key are not
// shared between tests. Rows of a table within one test do share them.
class InstallTest : public ::testing::Test {
 protected:
  // The text "old tool" is the marker that expect_old_tool_untouched() looks for later.
  void SetUp() override {
    std::filesystem::create_directories(home_.path() / "bin");
    std::ofstream(home_.path() / "bin/tirn") << "old tool";
  }

  // A release whose manifest, signature and artifact all agree.
  void good_release(std::string digest = {}) {
    if (digest.empty()) digest = sha256_hex(kArtifact);
    // The manifest is kept because the signature covers its exact bytes; tests sign the same text
    // again with another key or for another address.
    manifest_ = manifest_for(server_.base(), digest);
    server_.route("/rel/latest.json", {200, manifest_});
    server_.route("/rel/latest.json.sig", {200, key_.sign(manifest_)});
    server_.route("/artifact", {200, kArtifact});
  }

  InstallParams params() {
    InstallParams p;
    p.platform_key = kPlatform;
    p.public_key = key_.public_line();
    p.base_url = server_.base() + "/rel";
    p.tool_home = home_.path();
    p.limits.manifest.timeout = p.limits.signature.timeout = p.limits.artifact.timeout = 2s;
    // This is 1048576 bytes, the number that the size messages in the failure table spell out. The
    // manifest keeps its default size limit, which the manifest download test relies on.
    p.limits.artifact.max_bytes = 1 << 20;
    p.limits.manifest.stall = p.limits.signature.stall = p.limits.artifact.stall = 1s;
    return p;
  }

  // Checks both halves of a clean failure: the old content is still there and no staging file is
  // left. rfind with position 0 matches only at the start of the name, so a result other than 0
  // means the prefix is absent.
  void expect_old_tool_untouched() {
    EXPECT_EQ(read_file(home_.path() / "bin/tirn"), "old tool");
    for (const auto& e : std::filesystem::directory_iterator(home_.path() / "bin"))
      EXPECT_NE(e.path().filename().string().rfind(".tirn.install.", 0), 0u) << e.path();
  }

  test::TempDir home_;
  testing::ReleaseServer server_;
  testing::TestKey key_;
  std::string manifest_;
};

TEST_F(InstallTest, GoodInstallReplacesTheToolAndRemovesStaleStaging) {
  good_release();
  // Stale staging files are recognised by their prefix, whatever the suffix. The folder below has
  // the prefix too and must be passed over, which leaves a count of 2.
  std::ofstream(home_.path() / "bin/.tirn.install.4242") << "crashed earlier";
  std::ofstream(home_.path() / "bin/.tirn.install.x") << "any suffix";
  std::filesystem::create_directories(home_.path() / "bin/.tirn.install.folder");
  auto r = install_cli(params());
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& o = r.value();
  EXPECT_EQ(o.path, (home_.path() / "bin/tirn").string());
  EXPECT_EQ(o.version, "9.9.9");
  EXPECT_EQ(o.cleanedPartials, 2u);  // the folder is neither removed nor counted
  EXPECT_EQ(read_file(home_.path() / "bin/tirn"), kArtifact);
  struct stat st {};
  ASSERT_EQ(::stat((home_.path() / "bin/tirn").c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so the mode must be exactly 0755 with none
  // of them set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::is_directory(home_.path() / "bin/.tirn.install.folder"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "bin/.tirn.install.4242"));
  // Position 0 means that `path` is the first member of the written result.
  EXPECT_EQ(dump(to_json(o)).find(R"({"path":")"), 0u);
}

TEST_F(InstallTest, MissingBinFolderIsCreated) {
  good_release();
  // SetUp() made the folder, so it is removed again to make the installer create it.
  std::filesystem::remove_all(home_.path() / "bin");
  auto r = install_cli(params());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value().cleanedPartials, 0u);
  EXPECT_EQ(read_file(home_.path() / "bin/tirn"), kArtifact);
}

// Every failure leaves the installed tool as it was.
TEST_F(InstallTest, FailuresLeaveTheToolUntouched) {
  // Makes signatures that are well formed but belong to a key other than the one params() hands to
  // the installer.
  testing::TestKey other;
  const std::string base = server_.base();
  const std::string digest = sha256_hex(kArtifact);
  const std::string good = manifest_for(base, digest);
  // The search text is 18 characters long including its line break, so the "x" becomes the first
  // character of the trusted comment. The signature lines stay as they were, and only the check
  // over the comment can fail.
  auto tamper_comment = [&](std::string sig) {
    auto at = sig.find("\ntrusted comment: ");  // not the untrusted one, which nothing covers
    sig.insert(at + 18, "x");
    return sig;
  };
  // The second line is base64 of two algorithm bytes, an eight-byte key id and the signature.
  // Those first ten bytes end within character 13, so character 20 lies in the signature itself
  // and the key id still matches. Choosing between A and B makes sure the character really
  // changes.
  auto flip_signature = [&](std::string sig) {
    auto line2 = sig.find('\n') + 1;
    sig[line2 + 20] = sig[line2 + 20] == 'A' ? 'B' : 'A';
    return sig;
  };
  // Each row spoils one part of a release. Only the start of the message is compared, so details
  // after it may vary. In the row without this platform, the names must come out sorted, although
  // the manifest lists windows-amd64 first. The oversized bodies are one byte over the limit, once
  // with a declared length and once without, so the limit must also hold while the body is being
  // read.
  struct Case {
    const char* what;
    std::string manifest;
    std::string signature;  // empty: a good signature of `manifest`
    Route artifact;
    const char* code;
    std::string message_start;
  } cases[] = {
      {"manifest not JSON", "<html>", "", {200, kArtifact}, "manifest-invalid", "清单解析失败（JSON 形态不符合 schema）："},
      {"manifest without version", R"({"platforms":{}})", "", {200, kArtifact}, "manifest-invalid",
       "清单解析失败（JSON 形态不符合 schema）：missing field `version`"},
      {"platforms as a list", R"({"version":"1","platforms":[]})", "", {200, kArtifact}, "manifest-invalid",
       "清单解析失败（JSON 形态不符合 schema）：invalid type: a sequence, expected a map"},
      {"manifest without this platform", R"({"version":"2.0","platforms":{"windows-amd64":{"url":"u","sha256":"s"},"darwin-arm64":{"url":"u","sha256":"s"}}})",
       "", {200, kArtifact}, "platform-unsupported",
       "清单（版本 2.0）不含本平台 linux-test（清单里有：darwin-arm64, windows-amd64）"},
      {"empty platforms", R"({"version":"2.0","platforms":{}})", "", {200, kArtifact}, "platform-unsupported",
       "清单（版本 2.0）不含本平台 linux-test（清单里有：无）"},
      {"bad signature", good, flip_signature(key_.sign(good)), {200, kArtifact}, "signature-failed",
       "清单签名校验失败（发布产物可能被篡改，或公钥已轮换）："},
      {"signature by another key", good, other.sign(good), {200, kArtifact}, "signature-failed",
       "清单签名校验失败（发布产物可能被篡改，或公钥已轮换）：signature was made with another key"},
      {"trusted comment altered", good, tamper_comment(key_.sign(good)), {200, kArtifact}, "signature-failed",
       "清单签名校验失败（发布产物可能被篡改，或公钥已轮换）：trusted comment verification failed"},
      {"legacy signature", good, key_.sign(good, "t", false), {200, kArtifact}, "signature-failed",
       "清单签名校验失败（发布产物可能被篡改，或公钥已轮换）：legacy signatures"},
      {"signature not in the file format", good, "just text\n", {200, kArtifact}, "signature-failed", "清单签名格式非法："},
      {"digest mismatch", manifest_for(base, std::string(64, 'a')), "", {200, kArtifact}, "checksum-failed",
       "下载产物的 sha256 与清单不符（期望 " + std::string(64, 'a') + "，实得 " + digest + "）——已中止，未落盘"},
      {"digest of another length", manifest_for(base, digest.substr(1)), "", {200, kArtifact}, "checksum-failed",
       "下载产物的 sha256 与清单不符"},
      {"artifact 500", good, "", {500, "boom"}, "fetch-failed",
       "下载失败（" + base + "/artifact）：HTTP 500 Internal Server Error"},
      {"artifact too large", good, "", {200, std::string((1 << 20) + 1, 'x')}, "fetch-failed",
       "读取响应体失败（" + base + "/artifact）：响应体超过上限 1048576 字节"},
      {"artifact too large without a length", good, "", {200, std::string((1 << 20) + 1, 'x'), "", true}, "fetch-failed",
       "读取响应体失败（" + base + "/artifact）：响应体超过上限 1048576 字节"},
      {"artifact stalls past the time-out", good, "", {200, std::string(40, 'x'), "", false, 100}, "fetch-failed",
       "读取响应体失败（" + base + "/artifact）："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three routes are set again for each row, so nothing from the previous row is served.
    server_.route("/rel/latest.json", {200, c.manifest});
    server_.route("/rel/latest.json.sig", {200, c.signature.empty() ? key_.sign(c.manifest) : c.signature});
    server_.route("/artifact", c.artifact);
    auto r = install_cli(params());
    ASSERT_TRUE(!r.ok());
    // The error is checked in its JSON form, which also pins the written code words such as
    // "checksum-failed".
    Json e = to_json(r.error());
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"].get<std::string>().rfind(c.message_start, 0), 0u) << e["message"];
    expect_old_tool_untouched();
  }
}

TEST_F(InstallTest, ArtifactIsNotFetchedBeforeTheSignatureHolds) {
  good_release();
  testing::TestKey other;
  server_.route("/rel/latest.json.sig", {200, other.sign(manifest_)});
  auto r = install_cli(params());
  ASSERT_TRUE(!r.ok());
  // The exact list proves both the order of the requests and that the artifact was not asked for
  // after the signature failed.
  EXPECT_EQ(server_.requested(), (std::vector<std::string>{"/rel/latest.json", "/rel/latest.json.sig"}));
}

TEST_F(InstallTest, ManifestDownloadFailures) {
  const std::string url = server_.base() + "/rel/latest.json";
  // The oversized body has 262145 bytes, one more than the default manifest limit of 262144. The
  // row that is not UTF-8 arrives with status 200, so its fault lies in the content, but it must
  // still be reported as a fetch failure.
  struct Case {
    const char* what;
    Route manifest;
    std::string message_start;
  } cases[] = {
      {"404", {404, "nope"}, "下载失败（" + url + "）：HTTP 404 Not Found"},
      {"500", {500, ""}, "下载失败（" + url + "）：HTTP 500 Internal Server Error"},
      {"too large", {200, std::string(256 * 1024 + 1, ' ')}, "读取响应体失败（" + url + "）：响应体超过上限 262144 字节"},
      {"not UTF-8", {200, "{\"version\":\"\xff\"}"}, "清单不是合法 UTF-8："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores a matching signature and artifact before the manifest route is overridden, so the
    // manifest is the only fault.
    good_release();
    server_.route("/rel/latest.json", c.manifest);
    // The server's request list grows across rows, so each row compares against the count before
    // its own install.
    auto before = server_.requested().size();
    auto r = install_cli(params());
    ASSERT_TRUE(!r.ok());
    const auto& e = r.error();
    EXPECT_EQ(e.code, InstallErrorCode::FetchFailed);
    EXPECT_EQ(e.message.rfind(c.message_start, 0), 0u) << e.message;
    auto asked = server_.requested();
    // A failed manifest download means the signature is not asked for.
    if (std::string(c.what) != "not UTF-8") {
      EXPECT_EQ(asked.size(), before + 1);
    }
    expect_old_tool_untouched();
  }
}

TEST_F(InstallTest, RedirectToTheManifestIsFollowed) {
  good_release();
  // The third field of the route is the redirect target. The new base address has its own
  // signature route, signed over the same manifest bytes that the redirect leads to.
  server_.route("/moved/latest.json", {302, "", server_.base() + "/rel/latest.json"});
  server_.route("/moved/latest.json.sig", {200, key_.sign(manifest_)});
  auto p = params();
  p.base_url = server_.base() + "/moved";
  auto r = install_cli(p);
  ASSERT_TRUE(r.ok()) << r.error().message;
}

TEST_F(InstallTest, BaseAddressFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::string base;
  } cases[] = {
      {"  http://h/rel//  ", "http://h/rel"},
      {"\thttp://h/rel/\n", "http://h/rel"},
      {"///", ""},
      {"   ", "https://downloads.tirn.example/releases/tirn-cli-latest"},
      {std::nullopt, "https://downloads.tirn.example/releases/tirn-cli-latest"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("TIRN_INSTALL_BASE_URL", c.value);
    EXPECT_EQ(base_url_from_env(), c.base);
  }
  // Blanks and trailing slashes gone, the release server is reached.
  good_release();
  test::ScopedEnv env("TIRN_INSTALL_BASE_URL", "  " + server_.base() + "/rel/// ");
  auto p = params();
  p.base_url = base_url_from_env();
  EXPECT_TRUE(install_cli(p).ok());
  // Slashes only: the manifest address is "/latest.json", which fails to fetch.
  test::ScopedEnv slashes("TIRN_INSTALL_BASE_URL", "//");
  // The variable is read again at each call, so the new value takes effect here.
  p.base_url = base_url_from_env();
  auto r = install_cli(p);
  ASSERT_TRUE(!r.ok());
  EXPECT_EQ(r.error().message.rfind("下载失败（/latest.json）：", 0), 0u) << r.error().message;
}

TEST_F(InstallTest, UnwritableToolHome) {
  good_release();
  // A regular file stands where a parent folder is needed. Creating folders below it fails
  // whatever rights the user has, so the test also works when run as root.
  std::ofstream(home_.path() / "a-file") << "x";
  auto p = params();
  p.tool_home = home_.path() / "a-file" / "home";
  auto r = install_cli(p);
  ASSERT_TRUE(!r.ok());
  EXPECT_EQ(r.error().code, InstallErrorCode::WriteFailed);
  EXPECT_EQ(r.error().message.rfind("安装根创建失败（" + (p.tool_home / "bin").string() + "）：", 0), 0u)
      << r.error().message;
  expect_old_tool_untouched();
}

// Injected failures of each file step: the staging file goes, the tool stays.
TEST_F(InstallTest, FileStepFailuresRemoveTheStagingFile) {
  good_release();
  // The release is good, so each install gets as far as the file steps and fails at the injected
  // one. Write and sync share one message; setting the mode and renaming have their own. The
  // lambdas capture nothing, which lets them convert to plain function pointers.
  struct Case {
    const char* what;
    void (*inject)(fs::SysOps&);
    std::string message_start;
  } cases[] = {
      {"write", [](fs::SysOps& o) { o.write = [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; }; },
       "落盘失败（"},
      {"sync", [](fs::SysOps& o) { o.fsync = [](int) { errno = EIO; return -1; }; }, "落盘失败（"},
      {"mode", [](fs::SysOps& o) { o.fchmod = [](int, mode_t) { errno = EPERM; return -1; }; }, "设置可执行位失败（"},
      {"rename", [](fs::SysOps& o) { o.rename = [](const char*, const char*) { errno = EXDEV; return -1; }; },
       "安装替换失败（"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.inject(fs::sys());
    auto r = install_cli(params());
    // The replaced operations are shared by the whole process. They are restored before the first
    // assertion, because a failing ASSERT leaves the test at once and would pass the broken
    // operations on to later tests.
    fs::reset_sys();
    ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().code, InstallErrorCode::WriteFailed);
    EXPECT_EQ(r.error().message.rfind(c.message_start, 0), 0u) << r.error().message;
    expect_old_tool_untouched();
  }
}

// Four installs share one tool folder, and all must succeed. An install that lost its staging file
// to the stale-file cleanup of another would fail here, and mixed writes would show in the final
// content.
TEST_F(InstallTest, ConcurrentInstallsDoNotInterleave) {
  good_release();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { ok += install_cli(params()).ok(); });
  // All threads must have ended before the counter and the installed file are checked.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(read_file(home_.path() / "bin/tirn"), kArtifact);
}

TEST(InstallParts, DigestComparison) {
  const std::string d = sha256_hex("abc");
  // The well-known SHA-256 of "abc"; it also pins that sha256_hex() writes lower-case digits.
  EXPECT_EQ(d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Letter case and blanks around the expected digest are ignored. A missing digit, a "sha256:"
  // prefix or a blank in the middle makes the comparison fail, so a partial match is not accepted.
  struct Case {
    std::string expected;
    bool match;
  } cases[] = {
      {d, true},
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
      {d + "\n", true},
      {"  " + d + "\t", true},
      {d.substr(0, 63), false},
      {"sha256:" + d, false},
      {d.substr(0, 32) + " " + d.substr(32), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sha256_matches(c.expected, d), c.match) << c.expected;
}

// The expected message names linux/x86_64, so this test passes only in a build for that platform.
TEST(InstallParts, ThisBuildIsRefusedWithItsOwnNames) {
  auto key = platform_key();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.message(), "未发布的平台（linux/x86_64）：当前只发布 darwin-arm64 与 windows-amd64");
  // The built-in key is well formed, so a supported build could verify with it.
  EXPECT_TRUE(minisign::parse_public_key(manifest_public_key()).ok());
}

}  // namespace
}  // namespace tirn::cli_install
