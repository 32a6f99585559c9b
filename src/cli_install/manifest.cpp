/*
 * Turns manifest JSON into typed records and the installer's results back into JSON.
 * parse_manifest wraps read_manifest, which reads the version and then hands each platform entry
 * to read_platform; the first error stops the reading and comes back as ManifestInvalid.
 * platform_entry then looks up one key in the result. Nothing here checks a signature, so that is
 * up to the caller.
 */
#include "manifest.hpp"

#include <array>

#include "lib/core/record.hpp"

namespace tirn::cli_install {

namespace {

using json::Node;

InstallError err(InstallErrorCode code, std::string message) { return {code, std::move(message)}; }

// These words are the "code" member of the error reply, so changing one changes what callers
// receive.
const char* code_text(InstallErrorCode c) {
  switch (c) {
    case InstallErrorCode::PlatformUnsupported: return "platform-unsupported";
    case InstallErrorCode::FetchFailed: return "fetch-failed";
    case InstallErrorCode::ManifestInvalid: return "manifest-invalid";
    case InstallErrorCode::SignatureFailed: return "signature-failed";
    case InstallErrorCode::ChecksumFailed: return "checksum-failed";
    case InstallErrorCode::WriteFailed: return "write-failed";
  }
  return "write-failed";
}

// The order is a contract: match_record's result is read by index, here [0] for version and [1]
// for platforms.
const std::array<json::FieldSpec, 2> kManifestFields{{{"version"}, {"platforms"}}};
// Read by index in read_platform: [0] is url, [1] is sha256.
const std::array<json::FieldSpec, 2> kPlatformFields{{{"url"}, {"sha256"}}};

// Adds the position of the value's end to a type error, since as_string's message is used here
// without one.
Result<std::string> text_field(const Node* n) {
  auto s = json::as_string(*n);
  if (!s) return Error{s.message() + json::at(n->end)};
  return std::move(*s);
}

// Checks that both members are strings, not that they look like an address or a digest; a
// malformed digest shows up later as a checksum mismatch.
Result<ManifestPlatform> read_platform(const Node& node) {
  json::RecordSpec spec{"ManifestPlatform", kPlatformFields, 2, true};
  auto m = json::match_record(node, spec);
  if (!m) return m.error();
  auto url = text_field((*m)[0]);
  if (!url) return url.error();
  auto sha = text_field((*m)[1]);
  if (!sha) return sha.error();
  return ManifestPlatform{std::move(*url), std::move(*sha)};
}

Result<InstallManifest> read_manifest(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return node.error();
  json::RecordSpec spec{"InstallManifest", kManifestFields, 2, true};
  auto m = json::match_record(*node, spec);
  if (!m) return m.error();
  InstallManifest out;
  auto version = text_field((*m)[0]);
  if (!version) return version.error();
  out.version = std::move(*version);
  const Node& platforms = *(*m)[1];
  // The kind is tested before the members are walked. An empty object passes and gives an empty
  // map, which platform_entry later reports as a missing platform.
  if (platforms.kind != Node::Kind::Object)
    return Error{json::invalid_type(platforms, "a map") + json::at(platforms.end)};
  for (const auto& [key, value] : platforms.members) {
    auto entry = read_platform(value);
    if (!entry) return entry.error();
    out.platforms[key] = std::move(*entry);  // a repeated key: the later entry wins
  }
  return out;
}

}  // namespace

json::Json to_json(const InstallError& e) {
  json::Json j = json::Json::object();
  j["code"] = code_text(e.code);
  j["message"] = e.message;
  return j;
}
json::Json to_json(const InstallOutcome& o) {
  json::Json j = json::Json::object();
  j["path"] = o.path;
  j["version"] = o.version;
  j["cleanedPartials"] = o.cleanedPartials;
  return j;
}

Result<InstallManifest, InstallError> parse_manifest(std::string_view text) {
  auto m = read_manifest(text);
  if (!m) return err(InstallErrorCode::ManifestInvalid, "清单解析失败（JSON 形态不符合 schema）：" + m.message());
  return std::move(*m);
}

// Returns a copy of the entry. On a miss the error lists the keys that do exist, so the message
// alone shows what the release covers.
Result<ManifestPlatform> platform_entry(const InstallManifest& manifest, const std::string& key) {
  auto it = manifest.platforms.find(key);
  if (it != manifest.platforms.end()) return it->second;
  std::string keys;
  // Joins in map order, with a separator before all but the first key: "darwin-arm64,
  // windows-amd64".
  for (const auto& [k, v] : manifest.platforms) keys += (keys.empty() ? "" : ", ") + k;
  return Error{"清单（版本 " + manifest.version + "）不含本平台 " + key + "（清单里有：" + (keys.empty() ? "无" : keys) +
               "）"};
}

}  // namespace tirn::cli_install
