#pragma once

// The embedded page: every file of the page build, Brotli-compressed and
// keyed by its path from the root ("/index.html", "/assets/..."), with the
// SHA-256 hash sources of its scripts for the content-security policy.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace tirn::platform {

struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> compressed;
  std::size_t size;  // decompressed
};

// Hash sources of a page's own inline scripts.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> files;
  std::span<const std::string_view> script_hashes;  // "'sha256-...'" each
  std::span<const PageHashes> page_hashes;

  const EmbeddedAsset* find(std::string_view path) const;
};

// The stored bytes decompressed; an error text for a corrupt entry.
Result<std::string> decompress(const EmbeddedAsset& asset);

// Content type by file extension; unknown ones are served as bytes.
std::string_view mime_type(std::string_view path);

// True for HTML documents, which get the policy and the per-response nonce.
bool is_document(std::string_view path);

}  // namespace tirn::platform
