#pragma once

// The page side of one web view, as the backend sees it: the key of the
// page now shown, the messages it may send, its event listeners, and the
// scripts that carry replies and events back.
//
// Every document response gets a fresh key, written into the document;
// the key becomes the page's own when the main frame commits that document.
// A message is accepted only with the page's key, so an older page (after a
// reload) or any other frame or origin cannot reach the dispatcher, and
// replies to calls of an older page are dropped. Main thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/core/json_reader.hpp"
#include "lib/core/result.hpp"

namespace tirn::platform {

// Calls the page's receiver with one JSON literal argument.
inline constexpr std::string_view kReceiver = "window.__tirn_ipc";
// Name of the meta element that hands the page its key.
inline constexpr std::string_view kKeyMeta = "tirn-ipc-key";

struct Inbound {
  enum class Kind { Command, Plugin };
  Kind kind = Kind::Command;
  std::uint64_t id = 0;
  std::string name;       // the command, or the plugin
  std::string operation;  // the plugin's operation
  json::Node args;        // an object, or null when the page sent none
};

// A page message refused. `id` names the call to answer with `error` when
// the message came from the page shown and its call id could be read;
// without it nobody is waiting for an answer that could be given.
struct Refusal {
  std::string message;
  std::optional<std::uint64_t> id;
};

// No command needs a message this large: the largest is a write to the data
// service, whose body the page builds from records it read there, and a
// service reply is held to 32 MiB; half as much again leaves room for the
// envelope and for escapes. Beyond it a message is refused unread.
inline constexpr std::size_t kMaxPageMessageBytes = std::size_t{48} << 20;
// Each value read takes some hundred bytes, so bytes alone do not bound what
// reading costs: eight million numbers fit in 16 MiB and would take a
// gigabyte. The page writes records by the hundred; a million values is far
// beyond any of its calls.
inline constexpr std::size_t kMaxPageMessageValues = 1'000'000;

class Bridge {
 public:
  // A fresh key for a document about to be served; an error when no random
  // bytes are to be had.
  Result<std::string> issue_key();
  // The main frame committed a document: the last issued key becomes the
  // page's, and the listeners of the page before are forgotten.
  void page_committed();
  const std::string& page_key() const { return page_key_; }

  // One message of the page: `{"k":key,"id":n,"c":name,"a":{...}}` for a
  // command, `{"k":key,"id":n,"p":plugin,"o":operation,"a":{...}}` for a
  // plugin call. An error for a stale or missing key or a malformed message.
  Result<Inbound> accept(std::string_view message) const;
  // The same for a page whose key was `page_key` when the message arrived;
  // touches no bridge state, so it runs on any thread.
  static Result<Inbound, Refusal> read(std::string_view message, std::string_view page_key);

  void listen(std::string_view event, std::uint64_t handler);
  void unlisten(std::string_view event, std::uint64_t handler);
  bool has_listeners(std::string_view event) const;

  // `json` is already JSON text.
  static std::string reply_script(std::string_view key, std::uint64_t id, bool ok, std::string_view json);
  static std::string event_script(std::string_view key, std::string_view event, std::string_view payload_json);
  // The meta element that goes into a served document.
  static std::string key_meta(std::string_view key);

 private:
  std::string issued_key_;
  std::string page_key_;
  std::map<std::string, std::set<std::uint64_t>, std::less<>> listeners_;
};

}  // namespace tirn::platform
