/*
 * Tests the choice of CPU painting, made from the user's own setting and the entries of a device
 * folder, which each case builds afresh under the test's temporary folder.
 */
#include "platform/paint_mode.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace tirn::platform {
namespace {

TEST(PaintMode, CpuPaintingOnlyWithoutARenderNodeAndWithoutTheUsersChoice) {
  const auto root = std::filesystem::path(testing::TempDir()) / "paint_mode_test";
  struct Case {
    const char* what;
    const char* user_value;
    std::vector<std::string> dri;  // entries of the device folder; empty: no folder at all
    // True when the program has to turn CPU painting on by itself; with "1" the user has already
    // chosen, so this is false.
    bool cpu;
  } cases[] = {
      {"no device folder", nullptr, {}, true},
      {"a display card without a render node", nullptr, {"card0", "by-path"}, true},
      {"a render node", nullptr, {"card0", "renderD128"}, false},
      {"the user asked for GL painting", "0", {}, false},
      {"the user asked for CPU painting", "1", {"renderD128"}, false},
  };
  for (const auto& c : cases) {
    // Clears the case before, whose renderD128 would otherwise decide this one.
    std::filesystem::remove_all(root);
    if (!c.dri.empty()) std::filesystem::create_directories(root);
    for (const auto& name : c.dri) std::ofstream(root / name).put('\n');
    EXPECT_EQ(wants_cpu_painting(c.user_value, root), c.cpu) << c.what;
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tirn::platform
