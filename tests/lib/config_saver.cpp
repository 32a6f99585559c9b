// Saves config.json in a tight loop until killed; used by the crash test.
#include <cstdio>
#include <string>

#include "lib/core/config.hpp"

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
