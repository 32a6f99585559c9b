// libFuzzer target: the minisign signature and public-key readers, and
// verification of whatever they accept.

#include <cstdint>
#include <string_view>

#include "lib/core/minisign.hpp"
#include "platform/plugins/updater_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view has an explicit length, so NUL bytes in the input reach the readers too.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = tirn::minisign::parse_signature(text);
  (void)tirn::minisign::parse_public_key(text);
  (void)tirn::minisign::parse_public_key_base64(text);
  (void)tirn::platform::plugins::update_core::signed_version(text);
  if (sig) {
    tirn::minisign::PublicKey key;
    // Borrowing the signature's own key id keeps verify from refusing the pair for mismatched ids,
    // so the input gets further into the check.
    key.key_id = sig->key_id;
    (void)tirn::minisign::verify(key, *sig, text);
    (void)tirn::platform::plugins::update_core::signed_version(sig->trusted_comment);
  }
  return 0;
}
