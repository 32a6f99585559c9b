#pragma once

// Reading a command's arguments from the page's argument object. Each read
// throws ArgError; the dispatcher turns it into the one invalid-args text.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "json_reader.hpp"

namespace tirn {

struct ArgError : std::runtime_error {
  ArgError(std::string key, std::string detail)
      : std::runtime_error(detail), key(std::move(key)), detail(std::move(detail)) {}
  std::string key;
  std::string detail;
};

class Args {
 public:
  Args(std::string command, json::Node object);
  // The framework delivered raw bytes instead of a JSON object.
  static Args bytes(std::string command);

  const std::string& command() const { return command_; }

  std::string text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::optional<bool> opt_bool(const std::string& key) const;
  std::uint32_t u32(const std::string& key) const;
  std::optional<std::uint32_t> opt_u32(const std::string& key) const;
  std::vector<std::string> texts(const std::string& key) const;
  json::Json any(const std::string& key) const;  // any JSON value, null included
  // The raw value of a required argument, for record readers.
  const json::Node& node(const std::string& key) const;
  // The raw value of an optional argument; nullptr when absent or null.
  const json::Node* opt_node(const std::string& key) const;

  [[noreturn]] void fail(const std::string& key, const std::string& detail) const;

 private:
  Args(std::string command, json::Node object, bool bytes);
  const json::Node* lookup(const std::string& key) const;
  void no_nul(const std::string& key, const std::string& text) const;

  std::string command_;
  json::Node object_;
  bool bytes_ = false;
};

// "invalid args `{key}` for command `{name}`: {detail}"
std::string invalid_args_text(const std::string& command, const ArgError& e);

}  // namespace tirn
