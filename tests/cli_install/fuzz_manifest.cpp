// Fuzz target of the installer's readers: the release manifest and the
// minisign signature file (with verification against a fixed key). The first
// byte picks the reader; the rest is its input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli_install/manifest.hpp"
#include "lib/core/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto m = tirn::cli_install::parse_manifest(text);
    if (m.ok()) {
      (void)tirn::cli_install::platform_entry(*m, "darwin-arm64");
    }
  } else {
    static const auto key = tirn::minisign::parse_public_key("RWQodDP9VkFOrrzKuu7iHGtBpxltXMhNHHZWTYzVaEq8FUR81Cib6rr0");
    auto sig = tirn::minisign::parse_signature(text);
    if (sig.ok() && key.ok()) (void)tirn::minisign::verify(*key, *sig, "{}");
  }
  return 0;
}
