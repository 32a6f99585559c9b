#pragma once

// Minisign signatures (Ed25519; "ED" signs the BLAKE2b-512 digest of the
// message, legacy "Ed" the message itself), with the global signature over
// the signature and its trusted comment. Used by the tool installer and the
// self-update plugin.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace tirn::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

enum class Fault {
  malformed_key,        // the public key text is not a minisign public key
  malformed_signature,  // the signature text is not a minisign signature
  key_mismatch,         // signed by another key (key ids differ)
  bad_signature,        // the signature does not match the message
  bad_trusted_comment,  // the trusted comment was altered
};

struct VerifyError {
  Fault fault;
  std::string message;
};

// A public key file (its comment line and key line), or the key line alone.
Result<PublicKey> parse_public_key(std::string_view text);
// The whole public key file, itself base64-encoded (as configuration holds it).
Result<PublicKey> parse_public_key_base64(std::string_view text);
// A signature file of four lines; it may also be given base64-encoded whole.
Result<Signature> parse_signature(std::string_view text);

// Nothing on success.
std::optional<VerifyError> verify(const PublicKey& key, const Signature& sig, std::string_view message);

// Base64 (standard alphabet, padded) helpers.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);
std::string sha256_hex(std::string_view bytes);

}  // namespace tirn::minisign
