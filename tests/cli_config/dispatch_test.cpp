// In-process runs through the application's dispatcher: the inline stop of a
// running generation, and many runs leaving nothing behind.

#include <sys/wait.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cli_spawn/support.hpp"
#include "lib/dispatcher.hpp"

namespace tirn {
namespace {

using namespace std::chrono_literals;
using json::Json;
using Clock = std::chrono::steady_clock;

struct Pending {
  std::shared_ptr<std::promise<std::pair<bool, std::string>>> promise =
      std::make_shared<std::promise<std::pair<bool, std::string>>>();
  std::future<std::pair<bool, std::string>> future = promise->get_future();
};

Pending dispatch(const std::string& name, const std::string& args) {
  static auto handle = std::make_shared<testing::TestHandle>();
  Pending p;
  bool handled = dispatch_command(handle, name, parse_args(name, args),
                                  [promise = p.promise](bool ok, std::string text) { promise->set_value({ok, text}); });
  EXPECT_TRUE(handled);
  return p;
}

std::pair<bool, Json> call(const std::string& name, const std::string& args) {
  auto [ok, text] = dispatch(name, args).future.get();
  return {ok, Json::parse(text)};
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("TIRN_HOME", home_.str().c_str(), 1); }
  void TearDown() override {
    ::unsetenv("TIRN_HOME");
    ::unsetenv("TIRN_STANDIN_HANG");
  }
  testing::TempHome home_;
};

TEST_F(DispatchTest, StopDuringAGenerationEndsItAtOnce) {
  home_.serve_state(testing::kStandin);
  ::setenv("TIRN_STANDIN_HANG", "1", 1);
  Pending gen = dispatch("spawn_tirn_mail_profile_adaptation_generate", R"({"operationId":"op-7","all":true,"fields":[]})");
  // Let the tool start and print before it is stopped.
  std::this_thread::sleep_for(1500ms);
  auto [ok, answer] = call("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"op-7"})");
  auto stopped_at = Clock::now();
  ASSERT_TRUE(ok);
  EXPECT_EQ(answer, true);
  // A second stop request while the run still ends answers true as well,
  // or false once the entry is gone: never an error.
  auto again = call("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"op-7"})");
  EXPECT_TRUE(again.first);
  ASSERT_EQ(gen.future.wait_for(5s), std::future_status::ready);
  double latency = std::chrono::duration<double, std::milli>(Clock::now() - stopped_at).count();
  auto [gen_ok, text] = gen.future.get();
  ASSERT_TRUE(gen_ok) << text;
  Json outcome = Json::parse(text);
  EXPECT_EQ(outcome["exitCode"], nullptr);
  EXPECT_EQ(outcome["timedOut"], false);
  EXPECT_EQ(outcome["stdout"], "partial output\n");
  EXPECT_LT(latency, 500);  // loose here; the benchmark measures the real figure
  // The entry is removed before the reply.
  EXPECT_EQ(call("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"op-7"})").second, false);
}

TEST_F(DispatchTest, FinishedGenerationLeavesNoEntry) {
  home_.serve_state(TIRN_TEST_CHILD);
  auto [ok, outcome] = call("spawn_tirn_mail_profile_adaptation_generate", R"({"operationId":"done","all":false,"fields":[]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(outcome["exitCode"], 64);  // the helper does not know the word "mail"
  EXPECT_EQ(call("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"done"})").second, false);
}

// 500 command runs in one process: no child left, no descriptor left open.
TEST_F(DispatchTest, ManyRunsLeaveNoChildAndNoDescriptor) {
  home_.serve_state(TIRN_TEST_CHILD);
  auto first = call("spawn_tirn_llm_sync", "{}");  // warms up the runtime's threads
  ASSERT_TRUE(first.first) << first.second.dump();
  const std::size_t before = testing::open_fd_count();
  for (int i = 0; i < 500; ++i) {
    const char* name = i % 2 ? "spawn_tirn_llm_sync" : "spawn_tirn_skills_list";
    auto [ok, outcome] = call(name, "{}");
    ASSERT_TRUE(ok) << outcome.dump();
    ASSERT_EQ(outcome["exitCode"], 64);
  }
  EXPECT_EQ(testing::open_fd_count(), before);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace tirn
