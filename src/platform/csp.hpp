#pragma once

// The content-security policy that goes with every document response: the
// application's policy plus the page's script hashes and a fresh nonce in
// place of the document's nonce placeholders.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/result.hpp"

namespace tirn::platform::csp {

// What the host document writes where the per-response nonce goes.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TIRN_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__TIRN_SCRIPT_NONCE__";

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits "a b; c d" into directives; empty ones are dropped, names lower-cased.
std::vector<Directive> parse(std::string_view policy);
std::string render(const std::vector<Directive>& policy);

struct Document {
  std::string html;
  std::string policy;
};

// Puts `nonce` in place of every placeholder of `html` and builds the
// policy of that response:
// - the script directive (created from default-src when missing, so the
//   page's own module scripts stay allowed by 'self') gains every hash, and
//   the nonce when the document has a script placeholder;
// - a nonce beside 'unsafe-inline' would switch 'unsafe-inline' off and
//   with it every style attribute and binding; so when the style directive
//   allows 'unsafe-inline', the nonce goes into a style-src-elem directive
//   of its own (style elements and sheets) and style-src-attr keeps
//   'unsafe-inline' for attributes; style-src itself stays as written.
Document prepare(std::string_view html, std::string_view policy, std::span<const std::string_view> script_hashes,
                 std::string_view nonce);

// Inserts `text` right after the opening head tag (at the start when none).
std::string insert_in_head(std::string_view html, std::string_view text);

// 16 random bytes from the kernel, Base64; an error when the kernel has none.
Result<std::string> random_nonce();

std::string base64(std::string_view bytes);

}  // namespace tirn::platform::csp
