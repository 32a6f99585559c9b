// Text helpers of the HTTP client: percent-encoding, status texts and body
// decoding.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "http_client.hpp"
#include "lib/core/fs.hpp"
#include "lib/core/text.hpp"

namespace tirn::http_client {

namespace {

// Explicit ranges keep the answer independent of the locale, which isalnum would not. These are
// the characters a URI may carry unescaped in any part.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The code point is not checked here, so callers must not pass surrogates or values above
// U+10FFFF. U+20AC takes the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// windows-1252 bytes 0x80..0x9F; the rest of the range equals Latin-1.
constexpr std::array<std::uint16_t, 32> kCp1252High{0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string cp1252_to_utf8(std::string_view bytes) {
  std::string out;
  // A starting size only: bytes from 0x80 up grow to two or three bytes each.
  out.reserve(bytes.size());
  // The unsigned type matters, since a negative char would miss the range test below. Byte 0x93
  // gives index 19 and so U+201C.
  for (unsigned char c : bytes) {
    if (c >= 0x80 && c <= 0x9F)
      put_utf8(out, kCp1252High[c - 0x80]);
    else
      put_utf8(out, c);
  }
  return out;
}

using tirn::text::ascii_lower;

// Strips spaces and tabs only and returns a view into the same storage, so the caller's text must
// outlive it. Blank input gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The charset parameter of a Content-Type value, lower-case; empty if none.
std::string charset_of(std::string_view content_type) {
  // What stands before the first ';' is the media type and is never read as a parameter.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    // A parameter without '=' is passed over, and the first charset parameter found decides,
    // whatever follows it.
    if (eq != std::string_view::npos && ascii_lower(trim(param.substr(0, eq))) == "charset") {
      std::string_view v = trim(param.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one,
      // which would make size() - 2 wrap around.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return ascii_lower(v);
    }
    // The offset in next counts from pos + 1, where rest begins. In a/b;c=d;charset=x the first
    // ';' is at 3 and next is 3, so the search goes on from 3 + 1 + 3 = 7, the second ';'.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// The comparison is exact, so the label must already be lower-case, as charset_of returns it. The
// ASCII and Latin-1 names are included because web decoders read those labels as windows-1252 too.
bool is_cp1252_label(const std::string& label) {
  static constexpr std::array<std::string_view, 17> kLabels{
      "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
      "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  return std::find(kLabels.begin(), kLabels.end(), label) != kLabels.end();
}

}  // namespace

std::string query_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on bytes, not characters: a two-byte letter such as C3 A9 becomes %C3%A9, and a space
  // becomes %20 rather than '+'. Unsigned bytes keep c >> 4 within the 16 digits.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// A text made of slashes alone becomes empty.
std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// The views point at string literals, so they stay valid for the whole run. An unlisted status
// gives an empty view, which status_text relies on to tell it apart.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_text(int status) {
  std::string_view phrase = reason_phrase(status);
  // The number is always shown, so 404 gives "404 Not Found" and an unlisted 299 still shows its
  // number before the placeholder.
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t cp = 0;
  // Decoder state: needed is the number of continuation bytes the current sequence takes, seen how
  // many have been read, and cp the bits gathered so far. The pair lo and hi bounds the next
  // continuation byte. Between sequences the counts are zero and the bounds are back at 0x80 and
  // 0xBF.
  int needed = 0;
  int seen = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out += static_cast<char>(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0 a byte below A0 would make an overlong form, and after ED a byte above 9F would
        // make a surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        needed = 2;
        cp = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // After F0 a byte below 90 would be overlong, and after F4 a byte above 8F would pass
        // U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
        needed = 3;
        cp = b & 0x07;
      } else {
        // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence; each gets its own
        // replacement character.
        put_utf8(out, kReplacement);
      }
      continue;
    }
    // The index is not advanced here, yet the loop still moves on, because needed becomes zero and
    // the next pass consumes the byte. E2 82 41 thus gives one replacement character followed by
    // 'A'.
    if (b < lo || b > hi) {
      // The byte is looked at again as the start of a new sequence.
      cp = 0;
      needed = seen = 0;
      lo = 0x80;
      hi = 0xBF;
      put_utf8(out, kReplacement);
      continue;
    }
    ++i;
    // The narrowed bounds hold for the first continuation byte only, so they are widened again as
    // soon as it is accepted.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      put_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input that ends inside a sequence gets one replacement character, however many of its bytes
  // were there.
  if (needed != 0) put_utf8(out, kReplacement);
  return out;
}

std::string decode_text(std::string_view bytes, const Head& head) {
  auto type = head.value("content-type");
  // Only the windows-1252 family of labels changes the decoding; a missing header or another
  // charset is read as UTF-8.
  if (type && is_cp1252_label(charset_of(*type))) return cp1252_to_utf8(bytes);
  return lossy_utf8(bytes);
}

std::string decode_text(std::string&& bytes, const Head& head) {
  auto type = head.value("content-type");
  if (type && is_cp1252_label(charset_of(*type))) return cp1252_to_utf8(bytes);
  // Valid text is handed on by move without a copy, which is what this overload gains over the one
  // taking a view.
  if (fs::valid_utf8(bytes)) return std::move(bytes);
  return lossy_utf8(bytes);
}

Status check_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // Read as unsigned, bytes from 0x80 up pass; as negative chars they would fall below 0x20. Tab
    // is the one control character let through.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      // A line break would end the header and let the rest of the value be read as another one, so
      // it gets its own message. The first bad byte decides which message is returned.
      if (c == '\r' || c == '\n') return Error{"header value contains a line break"};
      return Error{"header value contains a control character"};
    }
  }
  return ok_status();
}

std::vector<std::string> Head::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (tirn::text::ascii_iequals(k, name)) out.push_back(v);
  return out;
}

// The first of several headers with the same name wins. A header that is present but empty gives
// an empty string, not nullopt.
std::optional<std::string> Head::value(std::string_view name) const {
  auto all = values(name);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new method lacks a case.
  return "GET";
}

}  // namespace tirn::http_client
