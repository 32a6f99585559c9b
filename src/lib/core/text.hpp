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

}  // namespace tirn::text
