// Saves config.json (or, given "pairing", the pairing file of TIRN_HOME) in
// a tight loop until killed; used by the crash tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/core/config.hpp"
#include "lib/core/local_state.hpp"

namespace {
class Handle : public tirn::ShellHandle {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  bool has_window(std::string_view) override { return false; }
  tirn::Status show_window(std::string_view) override { return tirn::ok_status(); }
};
}  // namespace

int main(int argc, char** argv) {
  Handle h;
  // Each run numbers its records from its own start, so runs are told apart.
  unsigned long start = argc > 1 ? std::stoul(argv[1]) : 0;
  if (argc > 2 && std::strcmp(argv[2], "pairing") == 0) {
    auto dir = tirn::local_state::tirn_dir(h);
    if (!dir) return 1;
    for (unsigned long i = start;; ++i) {
      std::string token = "token-" + std::to_string(i) + std::string(i % 7 * 2000, 'x');
      if (auto st = tirn::local_state::write_pairing_file(*dir / "pairing.json", "http://gw", token, "p"); !st) {
        std::fprintf(stderr, "save failed: %s\n", st.message().c_str());
        return 1;
      }
      if (i == start) {
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
      }
    }
  }
  for (unsigned long i = start;; ++i) {
    auto c = tirn::config::defaults();
    c.displayName = "record-" + std::to_string(i) + std::string(i % 7 * 300, 'x');
    c.hasAuthToken = i % 2;
    if (auto st = tirn::config::save(h, c); !st) {
      std::fprintf(stderr, "save failed: %s\n", st.message().c_str());
      return 1;
    }
    if (i == start) {
      // The first save is done: from now on the test's kill lands inside the loop.
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}
