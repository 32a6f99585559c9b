/*
 * Tests the update path from its parts up to the plugin: version order, the manifest, the endpoint
 * rules, the signature check, the replacement of the executable and the "check" and "install"
 * operations. A manifest yields a Release whose version must be newer than the running one, and
 * whose signature must fit the downloaded bytes, the configured key and that same version.
 * MinisignSigner makes real signatures for this. The endpoints that tests contact or refuse are on
 * the loopback address, so no outside server is needed.
 */
#include "platform/plugins/updater_core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "lib/core/minisign.hpp"
#include "platform/plugins/framework_plugins.hpp"
#include "plugin_harness.hpp"
#include "support/minisign_signer.hpp"

namespace tirn::platform::plugins::update_core {
namespace {

TEST(Versions, ParseAndOrderAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of compare(a, b)
  };
  // Parts compare as numbers: 0.5.10 is above 0.5.9, although as text "10" sorts before "9". A
  // pre-release ranks below its release, a longer pre-release above its own prefix, and a number
  // below a word. Build data after the plus does not count, and a leading v is accepted.
  const Case cases[] = {
      {"0.5.2", "0.5.2", 0},
      {"0.5.3", "0.5.2", 1},
      {"0.6.0", "0.5.10", 1},
      {"1.0.0", "0.99.99", 1},
      {"0.5.10", "0.5.9", 1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"v0.6.0", "0.6.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare(*a, *b);
    // Reduces the result to its sign, since compare may return any magnitude: 7 gives 1 - 0 = 1,
    // and -3 gives 0 - 1 = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  // Refused are missing or extra parts, leading zeros, empty identifiers, and blanks in front.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", " 1.2.3", "1.2.3-a..b"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Manifest, PicksThisPlatformsEntry) {
  // The expected entry is the linux-x86_64 one, placed second so that taking the first entry would
  // fail.
  auto r = parse_manifest(R"({"version":"0.6.0","notes":"修复","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{"darwin-x86_64":{"url":"https://h/mac","signature":"m"},
                 "linux-x86_64":{"url":"https://h/linux","signature":"s"}}})");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(r->version, "0.6.0");
  EXPECT_EQ(r->url, "https://h/linux");
  EXPECT_EQ(r->signature, "s");
  EXPECT_EQ(r->notes, "修复");
  EXPECT_EQ(r->pub_date, "2026-12-01T00:00:00Z");

  // Without a platforms object, the address and signature are read from the top level. Notes are
  // optional and stay empty when absent.
  auto flat = parse_manifest(R"({"version":"0.6.0","url":"https://h/a","signature":"s"})");
  ASSERT_TRUE(flat) << flat.message();
  EXPECT_EQ(flat->url, "https://h/a");
  EXPECT_FALSE(flat->notes);
}

TEST(Manifest, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* message;
  };
  // A platforms object that lacks this platform is an error of its own; it does not fall back to
  // top-level fields. A missing signature is refused while the manifest is read, before anything
  // is downloaded.
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {R"({"url":"https://h","signature":"s"})", "`version` must be a text"},
      {R"({"version":"six","url":"https://h","signature":"s"})", "not a semantic version"},
      {R"({"version":"0.6.0","platforms":{"darwin-x86_64":{"url":"u","signature":"s"}}})",
       "no release for linux-x86_64"},
      {R"({"version":"0.6.0","platforms":[]})", "`platforms` must be an object"},
      {R"({"version":"0.6.0","platforms":{"linux-x86_64":{"url":"https://h"}}})", "`signature` must be a text"},
      {R"({"version":"0.6.0","signature":"s"})", "`url` must be a text"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.message().find(c.message), std::string::npos) << c.text << ": " << r.message();
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(r.message().rfind("the update manifest is invalid: ", 0), 0u);
  }
}

TEST(Manifest, OnlyANewerVersionIsAnUpdate) {
  struct Case {
    const char* offered;
    bool newer;
  };
  // Only a strictly higher version counts. 0.6.0-rc.1 beats 0.5.2 because its minor number is
  // higher, while 0.5.2-rc.9 is a pre-release of the running version and so ranks below it.
  for (auto c : {Case{"0.5.3", true}, Case{"0.6.0-rc.1", true}, Case{"0.5.2", false}, Case{"0.5.1", false},
                 Case{"0.5.2-rc.9", false}}) {
    Release r;
    r.version = c.offered;
    auto got = is_newer(r, "0.5.2");
    // Checks that the comparison succeeded; its answer is the separate value tested next.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.newer) << c.offered;
  }
}

TEST(Endpoints, OnlyHttpsIsAccepted) {
  Settings s;
  // An empty endpoint list is refused as well.
  EXPECT_FALSE(check_endpoints(s));
  // One plain http entry is enough to refuse the whole list, even after a good one.
  s.endpoints = {"https://a/latest.json", "http://b/latest.json"};
  auto st = check_endpoints(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message(), "The configured updater endpoint must use a secure protocol like `https`.");
  s.endpoints = {"https://a/latest.json", "https://b/latest.json"};
  EXPECT_TRUE(check_endpoints(s));

  auto parsed = settings_from(Json{{"endpoints", {"https://x"}}, {"pubkey", "k"}, {"requireSignedVersion", false}});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->endpoints, std::vector<std::string>{"https://x"});
  EXPECT_FALSE(parsed->require_signed_version);
  // A single text in place of the list is an error and is not wrapped into a list.
  EXPECT_FALSE(settings_from(Json{{"endpoints", "https://x"}}));
}

TEST(SignedVersion, ReadsTheVersionFieldOfTheTrustedComment) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  };
  // The field must begin a word, so "myversion:" does not match, and its value ends at a tab or
  // blank. A blank straight after the colon leaves no value, which counts as no version.
  const Case cases[] = {
      {"timestamp:1765800000\tfile:tirn-desktop\tversion:0.6.0", "0.6.0"},
      {"version:1.0.0 timestamp:1", "1.0.0"},
      {"timestamp:1765800000\tfile:tirn-desktop", std::nullopt},
      {"version: 0.6.0", std::nullopt},
      {"myversion:0.6.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
}

TEST(Verify, InstallsOnlyWhatTheConfiguredKeySignedForThisVersion) {
  // The settings hold maker's public key, so a signature by stranger is well formed but has the
  // wrong key.
  test::MinisignSigner maker, stranger;
  // The literal is split because a hex escape takes in every hex digit that follows: joined, the E
  // of ELF would become part of \x7f.
  const std::string binary =
      "\x7f"
      "ELF new build";
  Release release;
  release.version = "0.6.0";
  Settings settings;
  settings.pubkey = maker.public_key_base64();
  settings.require_signed_version = true;

  struct Case {
    const char* what;
    const test::MinisignSigner* signer;
    std::string comment;
    std::string bytes;
    bool require;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {"signed with the version", &maker, "timestamp:1\tversion:0.6.0", binary, true, nullptr},
      {"signed for another version", &maker, "timestamp:1\tversion:0.5.0", binary, true,
       "made for version 0.5.0, not 0.6.0"},
      {"no version, required", &maker, "timestamp:1\tfile:tirn-desktop", binary, true,
       "The update signature does not specify the version it was signed for, which `requireSignedVersion` requires. "
       "Re-sign and re-publish this release, or disable `requireSignedVersion`."},
      {"no version, not required", &maker, "timestamp:1", binary, false, nullptr},
      {"another key", &stranger, "version:0.6.0", binary, true, "signature was made with another key"},
      {"tampered binary", &maker, "version:0.6.0", binary + "!", true, "signature verification failed"},
  };
  for (const auto& c : cases) {
    // The signature is always made over the original binary while verify receives c.bytes, so the
    // tampered case differs from what was signed by one added character.
    release.signature = minisign::base64_encode(c.signer->sign(binary, c.comment));
    settings.require_signed_version = c.require;
    auto st = verify(c.bytes, release, settings);
    if (!c.error) {
      EXPECT_TRUE(st) << c.what << ": " << st.message();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_NE(st.message().find(c.error), std::string::npos) << c.what << ": " << st.message();
    }
  }

  // An altered trusted comment fails its global signature.
  std::string sig = maker.sign(binary, "timestamp:1\tversion:0.5.0");
  auto at = sig.find("version:0.5.0");
  // Both texts are 13 characters long. The comment now names the release's own version, so the
  // version check has nothing to object to and only the signature over the comment can reveal the
  // change. The signature is passed as plain text here, where the table above wraps it in base64.
  sig.replace(at, 13, "version:0.6.0");
  release.signature = sig;
  settings.require_signed_version = true;
  auto altered = verify(binary, release, settings);
  ASSERT_FALSE(altered);
  EXPECT_NE(altered.message().find("trusted comment"), std::string::npos) << altered.message();

  // An empty key means refusal, not a skipped check.
  settings.pubkey.clear();
  EXPECT_FALSE(verify(binary, release, settings));
}

TEST(Install, ReplacesTheExecutableWholeThroughAStagingFile) {
  test::TempDir dir;
  auto target = dir / "tirn-desktop";
  { std::ofstream(target) << "old build"; }
  ASSERT_TRUE(install_executable(target, "new build"));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new build");
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The old file was created without execute permission, so these bits must come from the
  // installation.
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  // Only the target is left; a staging file that stayed behind would make this 2.
  EXPECT_EQ(entries, 1u);

  // A missing folder is not created, and an empty build never replaces the executable.
  EXPECT_FALSE(install_executable(dir / "missing-folder" / "tirn-desktop", "x"));
  EXPECT_FALSE(install_executable(target, ""));
}

TEST(Fetch, RefusesPlainHttpBeforeConnecting) {
  auto r = fetch("http://127.0.0.1:9/latest.json", {});
  ASSERT_FALSE(r);
  // The text tells a refusal by scheme from a failed connection, which would be an error too.
  EXPECT_NE(r.message().find("non-https"), std::string::npos);
}

TEST(UpdaterPlugin, RefusesAnInsecureEndpointWithItsOwnText) {
  auto app = std::make_shared<test::FakeApp>();
  auto plugin = updater();
  // Initialization accepts the insecure endpoint; the refusal comes with the check, where the page
  // can show it.
  ASSERT_TRUE(plugin->initialize(*app, Json{{"endpoints", {"http://127.0.0.1:9/latest.json"}}, {"pubkey", ""}}));
  auto r = test::invoke(*plugin, app, "check");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, dump(Json("The configured updater endpoint must use a secure protocol like `https`.")));
  // No resource was handed out under this id, so the plugin must report it and not start an
  // installation.
  auto unknown = test::invoke(*plugin, app, "install", R"({"rid":4000000})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.json.find("is invalid"), std::string::npos);
}

TEST(UpdaterPlugin, TestSettingsApplyOnlyInAutomationMode) {
  test::ScopedEnv endpoints("TIRN_TEST_UPDATER_ENDPOINTS", "http://127.0.0.1:9/test.json");
  auto app = std::make_shared<test::FakeApp>();
  // Port 9 is not expected to answer, so using this endpoint ends in a connection error.
  Json config{{"endpoints", {"https://127.0.0.1:9/latest.json"}}};
  {
    auto plugin = updater();
    ASSERT_TRUE(plugin->initialize(*app, config));
    // The configured https endpoint is used (and fails to connect), not the test one.
    auto r = test::invoke(*plugin, app, "check");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json.find("secure protocol"), std::string::npos) << r.json;
  }
  // A new plugin is initialized after the switch, so the result does not depend on whether the
  // mode is read at initialization or at the check.
  app->automation_mode = true;
  auto plugin = updater();
  ASSERT_TRUE(plugin->initialize(*app, config));
  // The refusal of plain http shows that the endpoint from the environment is now the one in use.
  EXPECT_EQ(test::invoke(*plugin, app, "check").json,
            dump(Json("The configured updater endpoint must use a secure protocol like `https`.")));
}

}  // namespace
}  // namespace tirn::platform::plugins::update_core
