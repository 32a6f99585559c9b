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
