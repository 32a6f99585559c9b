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

std::shared_ptr<ShellHandle> handle() {
  static auto h = std::make_shared<test::RecordingHandle>();
  return h;
}

// Starts a command without waiting; the future holds (ok, reply text).
std::future<std::pair<bool, std::string>> start(const std::string& name, const std::string& args) {
  auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto future = promise->get_future();
  EXPECT_TRUE(dispatch_command(handle(), name, parse_args(name, args), [promise](bool ok, std::string text) {
    promise->set_value({ok, text});
  }));
  return future;
}

std::pair<bool, Json> call(const std::string& name, const std::string& args) {
  auto r = test::call(handle(), name, args);
  EXPECT_TRUE(r.handled);
  return {r.ok, Json::parse(r.json)};
}

class DispatchTest : public ::testing::Test {
 protected:
  testing::TempHome home_;
  test::ScopedEnv tirn_home_{"TIRN_HOME", home_.str()};
};

TEST_F(DispatchTest, StopDuringAGenerationEndsItAtOnce) {
  home_.serve_state(testing::kStandin);
  test::ScopedEnv hang("TIRN_STANDIN_HANG", "1");
  test::ScopedEnv log("TIRN_STANDIN_ARGV_LOG", home_.str() + "/argv.log");
  auto gen = start("spawn_tirn_mail_profile_adaptation_generate", R"({"operationId":"op-7","all":true,"fields":[]})");
  // Stop it only once the tool runs (it logs its arguments, then prints),
  // however slowly a loaded machine starts it.
  for (int i = 0; i < 1000 && home_.read("argv.log").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(home_.read("argv.log").empty());
  std::this_thread::sleep_for(200ms);
  auto [ok, answer] = call("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"op-7"})");
  auto stopped_at = Clock::now();
  ASSERT_TRUE(ok);
  EXPECT_EQ(answer, true);
  // A second stop request while the run still ends answers true as well,
  // or false once the entry is gone: never an error.
  auto again = call("spawn_tirn_mail_profile_adaptation_cancel", R"({"operationId":"op-7"})");
  EXPECT_TRUE(again.first);
  ASSERT_EQ(gen.wait_for(5s), std::future_status::ready);
  double latency = std::chrono::duration<double, std::milli>(Clock::now() - stopped_at).count();
  auto [gen_ok, text] = gen.get();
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
  auto [ok, outcome] =
      call("spawn_tirn_mail_profile_adaptation_generate", R"({"operationId":"done","all":false,"fields":[]})");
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
