/*
 * Builds the HTML and the content policy of one document response. prepare swaps the nonce into
 * the HTML, parses the policy into an ordered list of directives, edits that list through
 * governing and add_source, and renders it back to text. Whether a placeholder was found in the
 * HTML decides whether its directive needs the nonce. The functions share no state: random_nonce
 * makes a value fit for the nonce argument, and insert_in_head edits HTML on its own.
 */
#include "csp.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "lib/core/fs.hpp"
#include "lib/core/text.hpp"

namespace tirn::platform::csp {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The result points into the vector, so a later push_back can leave it dangling. Names are
// compared exactly, which works because parse has lower-cased them.
Directive* find(std::vector<Directive>& policy, std::string_view name) {
  for (auto& d : policy)
    if (d.name == name) return &d;
  return nullptr;
}

// The directive that governs `name`, created from default-src when absent so
// that adding a source does not narrow what default-src allowed.
Directive& governing(std::vector<Directive>& policy, std::string_view name) {
  if (auto* d = find(policy, name)) return *d;
  Directive made{std::string(name), {}};
  if (auto* def = find(policy, "default-src")) {
    made.sources = def->sources;
  } else {
    made.sources = {"'self'"};  // never a hash-only list that refuses the page's own files
  }
  policy.push_back(std::move(made));
  return policy.back();
}

bool same_source(std::string_view a, std::string_view b) { return tirn::text::ascii_iequals(a, b); }

bool has_source(const Directive& d, std::string_view source) {
  return std::any_of(d.sources.begin(), d.sources.end(), [&](const std::string& s) { return same_source(s, source); });
}

void add_source(Directive& d, std::string source) {
  if (!has_source(d, source)) d.sources.push_back(std::move(source));
}

std::size_t replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t count = 0;
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again. `from` must not be empty, or it would match at every position and the loop
  // would not end.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
    ++count;
  }
  return count;
}

}  // namespace

std::vector<Directive> parse(std::string_view policy) {
  std::vector<Directive> out;
  std::size_t start = 0;
  // With <= an empty tail still gets a pass, as after "a b;", and yields no tokens. The last pass
  // sets start to size + 1, which ends the loop.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto part = policy.substr(start, end - start);
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_space(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_space(part[j])) ++j;
      // Trailing white space leaves j equal to i, and no empty token is stored.
      if (j > i) tokens.emplace_back(part.substr(i, j - i));
      i = j;
    }
    if (!tokens.empty()) {
      std::string name = tirn::text::ascii_lower(tokens.front());
      // A repeated directive is ignored by browsers: keep the first.
      if (!find(out, name)) out.push_back({std::move(name), {tokens.begin() + 1, tokens.end()}});
    }
    start = end + 1;
  }
  return out;
}

std::string render(const std::vector<Directive>& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

Document prepare(std::string_view html, std::string_view policy, std::span<const std::string_view> script_hashes,
                 std::string_view nonce) {
  Document doc{std::string(html), {}};
  bool style_nonce = replace_all(doc.html, kStyleNoncePlaceholder, nonce) > 0;
  bool script_nonce = replace_all(doc.html, kScriptNoncePlaceholder, nonce) > 0;
  auto directives = parse(policy);
  std::string nonce_source = "'nonce-" + std::string(nonce) + "'";

  // This reference holds only until the next governing call, which may append style-src and move
  // the elements; finish with the script directive first.
  auto& script = governing(directives, "script-src");
  for (auto h : script_hashes) add_source(script, std::string(h));
  if (script_nonce) add_source(script, nonce_source);

  if (style_nonce) {
    auto& style = governing(directives, "style-src");
    if (!has_source(style, "'unsafe-inline'")) {
      add_source(style, nonce_source);
    } else if (!find(directives, "style-src-elem") && !find(directives, "style-src-attr")) {
      // Style elements need the nonce; style attributes keep 'unsafe-inline'.
      Directive elem{"style-src-elem", {}};
      // For style-src 'self' 'unsafe-inline' and nonce N, the result is style-src-elem 'self'
      // 'nonce-N' and style-src-attr 'unsafe-inline'.
      for (const auto& s : style.sources)
        if (!same_source(s, "'unsafe-inline'")) elem.sources.push_back(s);
      elem.sources.push_back(nonce_source);
      // `style` may dangle from here on, since push_back can move the elements; its sources have
      // been copied by now.
      directives.push_back(std::move(elem));
      directives.push_back({"style-src-attr", {"'unsafe-inline'"}});
    }
  }
  doc.policy = render(directives);
  return doc;
}

std::string insert_in_head(std::string_view html, std::string_view text) {
  std::string out(html);
  std::size_t at = 0;
  for (std::size_t pos = 0; (pos = out.find('<', pos)) != std::string::npos; ++pos) {
    // "<head>" or "<head ...>", any letter case, not "<header>".
    if (out.size() - pos < 6) break;
    bool name = true;
    for (std::size_t i = 0; i < 4 && name; ++i)
      name = std::tolower(static_cast<unsigned char>(out[pos + 1 + i])) == "head"[i];
    // The size check above ensures six characters from pos, "<head" and one more, so this index is
    // in range.
    char next = out[pos + 5];
    if (name && (next == '>' || is_space(next))) {
      auto close = out.find('>', pos);
      // A head tag that is never closed leaves `at` at 0, and the text goes to the start.
      if (close != std::string::npos) at = close + 1;
      break;
    }
  }
  out.insert(at, text);
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a negative char would be sign-extended and overwrite the bits of its
    // neighbours.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=": "M" becomes "TQ=="
  // and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> random_nonce() {
  char buf[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
  // received.
  while (got < sizeof buf) {
    ssize_t n = fs::retry_eintr([&] { return getrandom(buf + got, sizeof buf - got, 0); });
    if (n < 0) {
      // A guessable nonce would defeat the policy: better no document.
      return Error{"cannot read random bytes for the page nonce"};
    }
    got += static_cast<std::size_t>(n);
  }
  // The length is passed explicitly because the random bytes may include zeros. 16 bytes become 24
  // characters.
  return base64(std::string_view(buf, sizeof buf));
}

}  // namespace tirn::platform::csp
