/*
 * Checks the asset table built into the program against the page build on disk, together with the
 * helpers around it. The table comes from page_assets(); entries are looked up by rooted path,
 * unpacked with decompress() and compared with the original files or with a known error text. The
 * comparison reads the page-dist folder under TIRN_BINARY_DIR, so the page has to be built before
 * these tests run.
 */
#include "platform/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "platform/csp.hpp"
#include "platform/page_assets.hpp"

namespace tirn::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they lie on disk, which the byte for byte comparison needs. A
// file that can't be opened gives an empty string rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Spells a script hash the way a Content Security Policy does: the raw 32-byte digest as 44 base64
// characters, after sha256- and between single quotes. It is worked out from the file on disk,
// apart from the hashes the table records.
std::string sha256_source(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out = "'sha256-";
  out += csp::base64(std::string(reinterpret_cast<char*>(digest), len));
  out += '\'';
  return out;
}

// The extension is taken from the last path part and without regard to case: b.PNG is a PNG, while
// the dot in /dir.v2/file belongs to a folder, so that file gets the fallback type, as does an
// unknown extension.
TEST(Assets, MimeTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-AB12.js", "text/javascript"},
      {"/assets/x.mjs", "text/javascript"},
      {"/assets/index.css", "text/css"},
      {"/favicon.svg", "image/svg+xml"},
      {"/a/b.PNG", "image/png"},
      {"/f.woff2", "font/woff2"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type(c.path), c.type) << c.path;
  EXPECT_TRUE(is_document("/index.html"));
  EXPECT_FALSE(is_document("/assets/a.js"));
}

// The embedded table holds every file of the page build, byte for byte,
// and a hash source for every script.
TEST(Assets, TableMatchesThePageBuild) {
  fs::path dist = fs::path(TIRN_BINARY_DIR) / "page-dist";
  ASSERT_TRUE(fs::exists(dist / "index.html")) << dist;
  auto assets = page_assets();
  std::set<std::string> on_disk, expected_hashes;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/";
    // The leading slash and the forward slashes of generic_string() give the form the table is
    // keyed by: assets/a.js becomes /assets/a.js.
    path += fs::relative(entry.path(), dist).generic_string();
    on_disk.insert(path);
    const EmbeddedAsset* a = assets.find(path);
    ASSERT_NE(a, nullptr) << path;
    auto bytes = decompress(*a);
    ASSERT_TRUE(bytes) << bytes.message();
    std::string original = read_file(entry.path());
    EXPECT_EQ(*bytes, original) << path;
    // Data that hardly compresses can grow a little when packed; 16 bytes is the room allowed for
    // that.
    EXPECT_LT(a->compressed.size(), original.size() + 16) << path;
    if (path.ends_with(".js")) expected_hashes.insert(sha256_source(original));
  }
  // The loop found each file on disk in the table; equal counts now rule out entries in the table
  // that the build does not have.
  EXPECT_EQ(on_disk.size(), assets.files.size());
  std::set<std::string> table_hashes(assets.script_hashes.begin(), assets.script_hashes.end());
  EXPECT_EQ(table_hashes, expected_hashes);
  // Two empty sets would also compare equal, so this makes sure there was at least one script to
  // compare.
  EXPECT_FALSE(expected_hashes.empty());
  ASSERT_EQ(assets.page_hashes.size(), 1u);
  EXPECT_EQ(assets.page_hashes[0].page, "/index.html");
  EXPECT_TRUE(assets.page_hashes[0].hashes.empty());
}

// The placeholder has to survive the page build, because csp::prepare() puts a style nonce into
// the policy where it finds this text in the HTML.
TEST(Assets, HostDocumentCarriesTheStyleNoncePlaceholder) {
  auto assets = page_assets();
  const EmbeddedAsset* doc = assets.find("/index.html");
  ASSERT_NE(doc, nullptr);
  auto html = decompress(*doc);
  ASSERT_TRUE(html);
  EXPECT_NE(html->find(std::string("nonce=\"") + std::string(csp::kStyleNoncePlaceholder) + "\""), std::string::npos);
  EXPECT_NE(html->find("id=\"startup-splash\""), std::string::npos);
  EXPECT_NE(html->find("rel=\"modulepreload\""), std::string::npos);
}

// The first three entries are copies of a good one with a single field changed, so the error comes
// from that field. The recorded size must match exactly: one byte too many or too few is refused
// just as half a stream is.
TEST(Assets, CorruptOrMisrecordedEntriesAreErrors) {
  auto assets = page_assets();
  const EmbeddedAsset* doc = assets.find("/index.html");
  ASSERT_NE(doc, nullptr);
  EmbeddedAsset longer = *doc;
  longer.size += 1;
  EmbeddedAsset shorter = *doc;
  shorter.size -= 1;
  EmbeddedAsset truncated = *doc;
  // subspan gives a shorter view of the same bytes, so the table's own entry stays whole.
  truncated.compressed = truncated.compressed.subspan(0, truncated.compressed.size() / 2);
  static const unsigned char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EmbeddedAsset junk{"/junk", garbage, 100};
  for (const auto* a : {&longer, &shorter, &truncated, &junk}) {
    auto r = decompress(*a);
    ASSERT_FALSE(r) << a->path << " size " << a->size;
    std::string expected = "embedded asset ";
    expected.append(a->path).append(" is corrupt");
    EXPECT_EQ(r.message(), expected);
  }
  EXPECT_EQ(assets.find("/missing.js"), nullptr);
  EXPECT_EQ(assets.find("index.html"), nullptr);  // paths are from the root
}

}  // namespace
}  // namespace tirn::platform
