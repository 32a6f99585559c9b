/*
 * Parses minisign keys and signatures from text and checks them with libsodium. Parsing splits the
 * text into trimmed, non-blank lines, decodes the base64 ones and cuts the bytes at fixed offsets
 * into a struct. Verification then takes a parsed key and signature, compares their key ids, and
 * checks two signatures in turn: one over the message, one over the first signature plus the
 * trusted comment. The base64 and hash helpers also stand on their own.
 */
#include "minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace tirn::minisign {

namespace {

// sodium_init returns 0 on first success and 1 when already initialised, so only a negative value
// is failure. The local static runs it once, even with concurrent callers.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Blank lines are dropped and line ends trimmed, so CRLF files and trailing newlines do not change
// the line count the parsers test. The views point into text, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = trim_line(text.substr(0, nl));
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // The computed length includes the terminating NUL: 3 bytes need 4 characters plus 1, so out
  // starts at 5 and is cut back to 4 below.
  sodium_ready();
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  sodium_ready();
  // Rounds the capacity up: 7 characters give 7 / 4 * 3 + 3 = 6 bytes, enough for the 5 they can
  // carry.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can succeed after stopping at a foreign character, so end must
  // also be the end of the text; otherwise a valid prefix followed by junk would pass. Whitespace
  // in the ignore list may appear anywhere.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n\t",
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error{"invalid base64"};
  out.resize(len);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  sodium_ready();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto ls = lines(text);
  // The comment line is optional, so a bare key line gets through the same count check.
  if (!ls.empty() && ls.front().substr(0, kUntrusted.size()) == kUntrusted) ls.erase(ls.begin());
  if (ls.size() != 1) return Error{"invalid public key: expected one key line"};
  auto raw = base64_decode(ls.front());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return Error{"invalid public key: not an Ed25519 minisign key"};
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

// Two layers of base64: the outer one yields the key file's text, whose key line is decoded again.
Result<PublicKey> parse_public_key_base64(std::string_view text) {
  auto file = base64_decode(trim_line(text));
  if (!file) return Error{"invalid public key: " + file.message()};
  return parse_public_key(*file);
}

Result<Signature> parse_signature(std::string_view text) {
  auto ls = lines(text);
  if (ls.size() == 1) {
    // The whole signature file, base64-encoded on one line.
    auto decoded = base64_decode(ls.front());
    if (!decoded) return Error{"invalid signature: not a minisign signature"};
    // The recursion ends because decoded text is shorter than its base64 form.
    return parse_signature(*decoded);
  }
  if (ls.size() != 4 || ls[0].substr(0, kUntrusted.size()) != kUntrusted ||
      ls[2].substr(0, kTrusted.size()) != kTrusted)
    return Error{"invalid signature: expected four lines with an untrusted and a trusted comment"};
  auto raw = base64_decode(ls[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!raw || raw->size() != 74) return Error{"invalid signature: bad signature line"};
  Signature s;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    s.prehashed = true;
  else if ((*raw)[0] == 'E' && (*raw)[1] == 'd')
    s.prehashed = false;
  else
    return Error{"invalid signature: unknown algorithm"};
  std::memcpy(s.key_id.data(), raw->data() + 2, 8);
  std::memcpy(s.signature.data(), raw->data() + 10, 64);
  // Kept without its prefix, since verify appends exactly this text to the signature bytes.
  s.trusted_comment = std::string(ls[2].substr(kTrusted.size()));
  auto global = base64_decode(ls[3]);
  if (!global || global->size() != 64) return Error{"invalid signature: bad global signature line"};
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

std::optional<VerifyError> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (!sodium_ready()) return VerifyError{Fault::bad_signature, "crypto library unavailable"};
  // Tested before any cryptography so that a different signer is reported as such and not as a
  // damaged message.
  if (key.key_id != sig.key_id) return VerifyError{Fault::key_mismatch, "signature was made with another key"};
  int rc;
  if (sig.prehashed) {
    // BYTES_MAX is 64, the BLAKE2b-512 length; a shorter digest would be a different hash and no
    // signature would match.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (rc != 0) return VerifyError{Fault::bad_signature, "signature verification failed"};
  // The signed data is the 64 raw signature bytes followed directly by the comment, which ties the
  // comment to this one signature.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return VerifyError{Fault::bad_trusted_comment, "trusted comment verification failed"};
  return std::nullopt;
}

}  // namespace tirn::minisign
