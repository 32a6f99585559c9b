#pragma once

// Small text helpers shared by modules that read user or file input.

#include <string>
#include <string_view>

namespace tirn::text {

// True for the characters with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes Unicode white space from both ends of UTF-8 text; bytes that are
// not valid UTF-8 count as non-space.
std::string trim_unicode(std::string_view s);

// ASCII letters lower-cased, every other byte kept: for protocol names
// (headers, schemes, charsets, policy directives), whatever the C locale.
std::string ascii_lower(std::string_view s);
// Equal when lower-cased as by ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether an address carries a user name or password ("http://user:pw@host"):
// an '@' in the part between "//" and the path, query or fragment.
bool url_has_credentials(std::string_view url);
// The sentence that refuses such an address.
inline constexpr const char* kCredentialsInUrlText =
    "the address must not carry a user name or password (user:password@host): remove them from the address";

}  // namespace tirn::text
