/*
 * Building an object draws one Ed25519 key pair and a random key id, which then stay unchanged in
 * memory. The public key output and the signatures carry that same id, so a verifier can pair
 * them. A signature therefore verifies only against the public key taken from the same object.
 */
#pragma once

// Makes minisign keys and signatures for tests, so that installer and
// updater tests can sign what their loopback servers hand out.

#include <sodium.h>

#include <array>
#include <cstring>
#include <string>

#include "lib/core/minisign.hpp"

namespace tirn::test {

class MinisignSigner {
 public:
  MinisignSigner() {
    // A second signer gets 1 here because the library is already set up, so only a negative result
    // aborts.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
    randombytes_buf(key_id_.data(), key_id_.size());
  }

  // The two-line public key file.
  std::string public_key_file() const {
    std::string raw = "Ed";
    // The decoded key is 42 bytes: 2 of tag, 8 of key id, 32 of key.
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(pk_.data()), pk_.size());
    return "untrusted comment: minisign public key\n" + minisign::base64_encode(raw) + "\n";
  }
  // The public key file base64-encoded whole, as configuration holds it.
  std::string public_key_base64() const { return minisign::base64_encode(public_key_file()); }

  // A four-line signature file; `prehashed` signs the BLAKE2b-512 digest.
  std::string sign(std::string_view message, const std::string& trusted_comment, bool prehashed = true) const {
    std::array<unsigned char, 64> sig{};
    if (prehashed) {
      // The maximum is 64 bytes; BLAKE2b mixes the output length into the hash, so a shorter
      // buffer would not give a prefix of this digest.
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, digest, sizeof digest, sk_.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           sk_.data());
    }
    // The tag's case tells the verifier whether the digest or the message itself was signed.
    std::string raw = prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_.data()), key_id_.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The second signature covers the 64 raw signature bytes plus the comment text, without its
    // label or newline, binding the comment to this signature.
    std::string global(reinterpret_cast<const char*>(sig.data()), sig.size());
    global += trusted_comment;
    std::array<unsigned char, 64> gsig{};
    crypto_sign_detached(gsig.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                         sk_.data());
    return "untrusted comment: signature from test key\n" + minisign::base64_encode(raw) +
           "\ntrusted comment: " + trusted_comment + "\n" +
           minisign::base64_encode(std::string_view(reinterpret_cast<const char*>(gsig.data()), gsig.size())) + "\n";
  }

 private:
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
  std::array<unsigned char, 8> key_id_{};
};

}  // namespace tirn::test
