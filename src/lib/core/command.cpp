/*
 * Writes JSON values as compact text, and carries command calls from registration to reply. The
 * writer walks objects and arrays itself, copies strings that need no change in one go, and leaves
 * the rest to the library's serializer. A call's ok and err both dump their value and end in send,
 * which lets a single reply through. The registry maps each name to its body and the place where
 * it runs.
 */
#include "command.hpp"

#include <stdexcept>

namespace tirn {

namespace {

// Valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// that needs no escape: written as it is.
bool plain(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++p;
      continue;
    }
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
      n = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence takes n + 1 bytes, so this rejects one cut off at the end before p[1] is read: E2
    // 82 at the end has n = 2 and 2 bytes left.
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k <= n; ++k)
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    p += n + 1;
  }
  return true;
}

// No indentation, non-ASCII text left unescaped, and broken UTF-8 replaced where the library would
// otherwise throw.
std::string library_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  if (!plain(s)) {
    // The slow path does both the escaping and the replacing of invalid bytes, so plain may refuse
    // a string but must never accept one that needs either.
    out += library_dump(Json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

namespace {

// The library's compact form, byte for byte; long replies are mostly text,
// which the library's serializer checks byte by byte.
void write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Members come out in the order the object holds them; nothing is sorted here.
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        write(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        write(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    default: out += library_dump(value);
  }
}

}  // namespace

std::string dump(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

Call::Call(std::string name, Args args, std::shared_ptr<ShellHandle> handle, Sink sink)
    : name_(std::move(name)), args_(std::move(args)), handle_(std::move(handle)), sink_(std::move(sink)) {}

void Call::send(bool ok, std::string text) {
  // The exchange is atomic, so of several threads replying at once just one sees false and goes
  // on; later replies are dropped silently. The flag is set before the sink runs, so replied() can
  // be true while the reply is still being delivered.
  if (replied_.exchange(true)) return;
  if (sink_) sink_(ok, std::move(text));
}

void Call::ok(const Json& value) { send(true, dump(value)); }
void Call::err(const Json& value) { send(false, dump(value)); }

void CommandRegistry::add(std::string_view name, CommandBody body, Dispatch dispatch) {
  auto [it, fresh] = entries_.try_emplace(std::string(name), CommandEntry{std::move(body), dispatch});
  // try_emplace leaves the existing entry as it was, so the first registration still stands when
  // this throws.
  if (!fresh) throw std::logic_error("command " + it->first + " registered twice");
}

const CommandEntry* CommandRegistry::find(std::string_view name) const {
  // The map's transparent comparison looks the view up without building a string. Map entries do
  // not move, so the returned pointer survives later registrations.
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandRegistry::names() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

}  // namespace tirn
