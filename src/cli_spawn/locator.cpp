/*
 * Turns the tool pointer of the serve state into one of four classes, then renders that class in
 * two ways. Classifying is separate from loading, so classify_cli_bin works on a state already in
 * hand, while resolve_tirn_bin_state reads it first. From the class, resolve_tirn_bin makes a path
 * or an error text, and form_state_of makes the machine form.
 */
#include "locator.hpp"

#include <sys/stat.h>

#include <cstdio>

namespace tirn::cli_spawn {

bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a dangling link or a
  // directory does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string stale_pointer_text(const std::string& pointer) {
  return "本机 CLI 指针已失效：serve_state 记录的 tirn_bin（" + pointer +
         "）不存在——请重新运行 `tirn serve start`，或重装 tirn CLI 后再试。";
}

CliBinClass classify_cli_bin(const std::optional<local_state::ServeState>& state) {
  if (!state || !state->tirnBin) return {CliBinKind::Missing, {}};
  const std::string& bin = *state->tirnBin;
  // A missing file is stale before the marker is looked at.
  if (!is_regular_file(bin)) return {CliBinKind::Stale, bin};
  if (auto valid = local_state::validate_cli_marker(*state); !valid)
    return {CliBinKind::MarkerInvalid, "本机 CLI 形态标记校验失败：" + valid.message()};
  return {CliBinKind::Found, bin};
}

CliBinClass resolve_tirn_bin_state(const ShellHandle& handle) {
  auto state = local_state::load_serve_state(handle);
  if (!state) {
    std::fprintf(stderr, "serve_state 读取失败（按无 tirn_bin 指针处理）: %s\n", state.message().c_str());
    return classify_cli_bin(std::nullopt);
  }
  return classify_cli_bin(*state);
}

Result<std::string> resolve_tirn_bin(const ShellHandle& handle) {
  CliBinClass bin = resolve_tirn_bin_state(handle);
  switch (bin.kind) {
    case CliBinKind::Found: return bin.text;
    case CliBinKind::Stale: return Error{stale_pointer_text(bin.text)};
    case CliBinKind::Missing: return Error{"未找到 tirn 命令行工具（serve_state 无 tirn_bin 指针）"};
    case CliBinKind::MarkerInvalid: break;
  }
  // Only MarkerInvalid gets here; its text is already the full message and needs no wrapping.
  return Error{bin.text};
}

FormState form_state_of(const CliBinClass& bin) {
  switch (bin.kind) {
    case CliBinKind::Found: return {true, bin.text};
    case CliBinKind::Stale: return {true, std::nullopt};
    case CliBinKind::MarkerInvalid:
      std::fprintf(stderr, "形态查询：本机 CLI 形态标记校验失败（按主控机形态处理，不裁面）: %s\n", bin.text.c_str());
      return {true, std::nullopt};
    case CliBinKind::Missing: break;
  }
  return {false, std::nullopt};
}

}  // namespace tirn::cli_spawn
