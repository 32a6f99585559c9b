#include "external_url.hpp"

namespace tirn::platform::plugins {

Status external_url_allowed(std::string_view url) {
  static constexpr std::string_view kAllowed[] = {"mailto:", "tel:", "http://", "https://"};
  bool scheme = false;
  for (auto prefix : kAllowed) scheme = scheme || url.rfind(prefix, 0) == 0;
  if (!scheme) return Error{"only mailto:, tel:, http:// and https:// addresses are opened: " + std::string(url)};
  // A handler gets the address as one argument; spaces and control
  // characters have no place in it.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return Error{"the address contains spaces or control characters"};
  if (url.size() > 8192) return Error{"the address is too long"};
  return ok_status();
}

}  // namespace tirn::platform::plugins
