#pragma once

// Finding the local tool: only through the tool pointer (`tirnBin`) of the
// serve state that the tool publishes, checked against its install marker.

#include <optional>
#include <string>

#include "lib/core/local_state.hpp"

namespace tirn::cli_spawn {

enum class CliBinKind {
  Found,          // an existing regular file with a valid install marker; text: the path
  Stale,          // the pointer names no regular file; text: the pointer as published
  Missing,        // no serve state, or no pointer in it; text empty
  MarkerInvalid,  // the marker check refused the state; text: the full message
};

struct CliBinClass {
  CliBinKind kind = CliBinKind::Missing;
  std::string text;
};

CliBinClass classify_cli_bin(const std::optional<local_state::ServeState>& state);
// Never fails: an unreadable serve state is reported on standard error and
// treated as absent.
CliBinClass resolve_tirn_bin_state(const ShellHandle& handle);
// The tool path, or the locator's error text for the other classes.
Result<std::string> resolve_tirn_bin(const ShellHandle& handle);
// The stale-pointer text, shared with the role apply's locator.
std::string stale_pointer_text(const std::string& pointer);

// Machine form: a desktop has no tool pointer at all; a controller has one,
// usable (with its path) or not.
struct FormState {
  bool controller = false;
  std::optional<std::string> path;
};
FormState form_state_of(const CliBinClass& bin);

bool is_regular_file(const std::string& path);

}  // namespace tirn::cli_spawn
