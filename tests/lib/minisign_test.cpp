/*
 * Checks that minisign keys and signatures are parsed and verified as the reference tool makes
 * them, and that changed or malformed input is refused. Text goes through parse_public_key or
 * parse_signature first, and verify then takes both results with the message. verify returns an
 * optional fault, so an empty result means the signature is good. Fixture files cover the
 * reference tool, while MinisignSigner makes signatures on the spot for the cases that need
 * altering.
 */
#include "lib/core/minisign.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/minisign_signer.hpp"

namespace tirn::minisign {
namespace {

// Binary mode keeps the bytes exactly as signed. A file that can't be opened gives an empty
// string, so the failure appears later, at the parse or verify check.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TIRN_SOURCE_DIR) + "/tests/lib/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Files made by the reference minisign command-line tool.
TEST(Minisign, VerifiesSignaturesOfTheReferenceTool) {
  auto key = parse_public_key(fixture("release.pub"));
  ASSERT_TRUE(key.ok()) << key.message();
  const std::string message = fixture("release-artifact.bin");
  for (const char* file : {"release-artifact.bin.minisig", "release-artifact.bin.legacy.minisig"}) {
    auto sig = parse_signature(fixture(file));
    ASSERT_TRUE(sig.ok()) << file << ": " << sig.message();
    EXPECT_FALSE(verify(*key, *sig, message).has_value()) << file;
  }
  auto sig = parse_signature(fixture("release-artifact.bin.minisig"));
  EXPECT_TRUE(sig->prehashed);
  EXPECT_EQ(sig->trusted_comment, "timestamp:1765000000\tfile:msg.bin\tversion:1.2.3");
}

TEST(Minisign, RefusesWhatWasNotSignedAsIs) {
  test::MinisignSigner signer, other;
  auto key = parse_public_key_base64(signer.public_key_base64());
  ASSERT_TRUE(key.ok()) << key.message();
  const std::string message = "payload";
  auto sig_text = signer.sign(message, "version:1.0.0");
  auto altered_comment = sig_text;
  // 13 is the length of "version:1.0.0", and the replacement is just as long, so only the
  // comment's content changes.
  altered_comment.replace(altered_comment.find("version:1.0.0"), 13, "version:9.9.9");
  struct Case {
    const char* what;
    std::string signature;
    std::string message;
    std::optional<Fault> fault;
  };
  // The fault tells which check failed. A signature by another key is a key_mismatch, not a
  // bad_signature. The altered comment leaves the message signature intact and fails on the second
  // signature, which covers the trusted comment.
  const Case cases[] = {
      {"good, prehashed", sig_text, message, std::nullopt},
      {"good, legacy", signer.sign(message, "c", false), message, std::nullopt},
      {"good, base64 whole", base64_encode(sig_text), message, std::nullopt},
      {"message changed", sig_text, message + "!", Fault::bad_signature},
      {"empty message", sig_text, "", Fault::bad_signature},
      {"another key", other.sign(message, "version:1.0.0"), message, Fault::key_mismatch},
      {"trusted comment altered", altered_comment, message, Fault::bad_trusted_comment},
  };
  for (const auto& c : cases) {
    auto sig = parse_signature(c.signature);
    ASSERT_TRUE(sig.ok()) << c.what << ": " << sig.message();
    auto r = verify(*key, *sig, c.message);
    // Must be an ASSERT: it guarantees that c.fault holds a value before it is dereferenced below.
    ASSERT_EQ(r.has_value(), c.fault.has_value()) << c.what;
    if (r) {
      EXPECT_EQ(r->fault, *c.fault) << c.what;
    }
  }
}

TEST(Minisign, MalformedInputIsAnError) {
  test::MinisignSigner signer;
  auto good = signer.sign("m", "t");
  // The last entry has the right sizes, 74 bytes (2 algorithm, 8 key id, 64 signature) and 64 for
  // the comment's signature, so only the algorithm bytes XX can give it away.
  const std::string bad_sigs[] = {
      "",
      "garbage",
      "untrusted comment: x\nAAAA\ntrusted comment: t\nAAAA\n",
      good.substr(0, good.size() / 2),
      "untrusted comment: x\n" + base64_encode(std::string(74, 'X')) + "\ntrusted comment: t\n" +
          base64_encode(std::string(64, 'g')),
  };
  for (const auto& s : bad_sigs) EXPECT_FALSE(parse_signature(s).ok()) << s;
  // "Xd" plus 40 bytes makes the 42 bytes of a real key, so it must be refused for its algorithm
  // bytes and not its length.
  const std::string bad_keys[] = {"", "untrusted comment: k\n",
                                  "untrusted comment: k\n" + base64_encode("Xd" + std::string(40, 'k')), "!!!"};
  for (const auto& k : bad_keys) EXPECT_FALSE(parse_public_key(k).ok()) << k;
  EXPECT_FALSE(parse_public_key_base64("not base64 at all").ok());
}

TEST(Minisign, Sha256Hex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tirn::minisign
