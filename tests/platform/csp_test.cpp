/*
 * Tests how the Content Security Policy of a response is built and how the HTML is fitted to it.
 * parse() and render() turn policy text into directives and back; prepare() adds the script hashes
 * and, where the HTML holds a placeholder, writes the same nonce into the policy and the HTML so
 * that the two agree. The other cases cover inserting text into the head, the base64 encoding and
 * the making of nonces.
 */
#include "platform/csp.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace tirn::platform::csp {
namespace {

// This policy has 'unsafe-inline' in style-src and no script-src at all, so prepare() has to add a
// script directive and find another place for the style nonce.
const std::string kPolicy =
    "default-src 'self'; connect-src 'self' ws://*:* wss://*:* http://*:* https://*:*; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https://*; font-src 'self' data:";
const std::vector<std::string_view> kHashes = {"'sha256-AAA='", "'sha256-BBB='"};

TEST(Csp, ParseAndRenderKeepTheDirectivesInOrder) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {kPolicy, kPolicy},
      {"  DEFAULT-SRC   'self' ;;  img-src data:  ", "default-src 'self'; img-src data:"},
      {"script-src a; script-src b", "script-src a"},  // browsers ignore a repeat
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(render(parse(c.in)), c.out) << c.in;
}

// Browsers ignore 'unsafe-inline' in a directive that also holds a nonce. Where style-src has it,
// the nonce therefore goes into a style-src-elem of its own and style-src-attr keeps style
// attributes working; where it is absent, the nonce joins style-src. A missing script-src is added
// with 'self' and the hashes, with or without a default-src. 'SHA256-AAA=' counts as the listed
// hash despite its capitals.
TEST(Csp, PrepareBuildsThePolicyOfOneResponse) {
  struct Case {
    const char* what;
    std::string policy;
    std::string html;
    std::string expected_policy;
  } cases[] = {
      {"application policy, host document with a style nonce", kPolicy,
       "<style nonce=\"__TIRN_STYLE_NONCE__\"></style>",
       kPolicy + "; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src-elem 'self' 'nonce-N1'; "
                 "style-src-attr 'unsafe-inline'"},
      {"no placeholder: no nonce anywhere", kPolicy, "<p>hi</p>",
       kPolicy + "; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"style directive without unsafe-inline takes the nonce itself", "default-src 'self'; style-src 'self'",
       "<style nonce=\"__TIRN_STYLE_NONCE__\">",
       "default-src 'self'; style-src 'self' 'nonce-N1'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"script placeholder adds the nonce to the script directive", "default-src 'self'; script-src 'self' https://x",
       "<script nonce=\"__TIRN_SCRIPT_NONCE__\"></script>",
       "default-src 'self'; script-src 'self' https://x 'sha256-AAA=' 'sha256-BBB=' 'nonce-N1'"},
      {"no default-src: the script directive still allows the page's own files", "img-src data:", "",
       "img-src data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"a hash already present is not repeated", "script-src 'self' 'SHA256-AAA='", "",
       "script-src 'self' 'SHA256-AAA=' 'sha256-BBB='"},
  };
  for (const auto& c : cases) {
    auto doc = prepare(c.html, c.policy, kHashes, "N1");
    EXPECT_EQ(doc.policy, c.expected_policy) << c.what;
    // A placeholder left in the HTML would be a nonce that the policy does not hold, and the
    // browser would block that element.
    EXPECT_EQ(doc.html.find("__TIRN_"), std::string::npos) << c.what;
  }
}

// Replacing must go on past the first match, or the second style element would keep a nonce that
// matches nothing. The hash list is empty here, which is allowed.
TEST(Csp, PrepareReplacesEveryPlaceholder) {
  auto doc = prepare("<style nonce=\"__TIRN_STYLE_NONCE__\"></style><style nonce=\"__TIRN_STYLE_NONCE__\"></style>",
                     kPolicy, {}, "xyz");
  EXPECT_EQ(doc.html, "<style nonce=\"xyz\"></style><style nonce=\"xyz\"></style>");
}

// The tag is found in either case and with attributes, and the text goes behind its closing
// bracket. <header> begins with the same letters but does not count. Without a complete head tag,
// as in <hea, the text goes to the very front.
TEST(Csp, InsertInHeadGoesRightAfterTheOpeningTag) {
  struct Case {
    std::string html;
    std::string expected;
  } cases[] = {
      {"<html><head><title>t</title></head>", "<html><head>X<title>t</title></head>"},
      {"<HTML><HEAD lang=\"x\">", "<HTML><HEAD lang=\"x\">X"},
      {"<header></header><head>", "<header></header><head>X"},
      {"<p>no head</p>", "X<p>no head</p>"},
      {"<hea", "X<hea"},
  };
  for (const auto& c : cases) EXPECT_EQ(insert_in_head(c.html, "X"), c.expected) << c.html;
}

// Inputs of one to four bytes cover two, one and no padding characters. The bytes ff fe fd split
// into the 6-bit values 63, 63, 59 and 61, giving //79, which also shows that bytes above 127 are
// taken as unsigned.
TEST(Csp, Base64MatchesTheStandardVectors) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
}

TEST(Csp, NoncesAreFreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto n = random_nonce();
    ASSERT_TRUE(n) << n.message();
    // 24 characters are six base64 groups of four, which hold 16 to 18 bytes.
    EXPECT_EQ(n->size(), 24u);
    EXPECT_EQ(n->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    seen.insert(*n);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tirn::platform::csp
