/*
 * Checks the start-up trace: when it is switched on, what its lines look like and how marks build
 * up. start_with takes the switch and a sink, and the tests pass capture, which appends each line
 * to one shared list. mark records a named time, emit prints a phase with the marks so far, and
 * emit_event prints an event without them.
 */
#include "lib/core/perf.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/decimal_comma.hpp"
#include "support/test_support.hpp"

namespace tirn::perf {
namespace {

// The list outlives a single test, so a test that reads it must clear it first.
std::vector<std::string>& lines() {
  static std::vector<std::string> l;
  return l;
}
void capture(const std::string& line) { lines().push_back(line); }

TEST(PerfTrace, SwitchIsExactlyOne) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  // The value is compared as it stands: no trimming, so "1 " is off, and no other spelling of
  // true.
  const Case cases[] = {{std::nullopt, false}, {"", false},   {"0", false}, {"true", false},
                        {"1 ", false},         {"11", false}, {"1", true}};
  for (const auto& c : cases) {
    test::ScopedEnv env("TIRN_PERF_TRACE", c.value);
    EXPECT_EQ(env_enabled(), c.enabled) << (c.value ? *c.value : "<unset>");
  }
}

TEST(PerfTrace, DisabledPrintsNothing) {
  lines().clear();
  auto t = PerfTrace::start_with(false, capture);
  t->mark("t_backend_entry");
  t->emit("setup_end");
  t->emit_event("fallback_show");
  EXPECT_TRUE(lines().empty());
}

TEST(PerfTrace, LineFormats) {
  lines().clear();
  auto t = PerfTrace::start_with(true, capture);
  t->emit("setup_end");  // no marks: ends with a single blank
  t->mark("t_backend_entry");
  t->mark("t_plugins_end");
  t->emit("page_load");
  t->emit_event("fallback_show");
  ASSERT_EQ(lines().size(), 3u);
  // regex_match must cover the whole line, so the blank before the closing quote is required.
  EXPECT_TRUE(std::regex_match(
      lines()[0], std::regex(R"(\[TIRN_PERF\] phase=setup_end wall_start_ms=\d+ wall_ms=\d+ span_ms=\d+\.\d )")))
      << lines()[0];
  EXPECT_TRUE(std::regex_match(
      lines()[1],
      std::regex(
          R"(\[TIRN_PERF\] phase=page_load wall_start_ms=\d+ wall_ms=\d+ span_ms=\d+\.\d t_backend_entry=\d+\.\d t_plugins_end=\d+\.\d)")))
      << lines()[1];
  // Two marks exist by now, yet an event line ends after span_ms.
  EXPECT_TRUE(std::regex_match(
      lines()[2], std::regex(R"(\[TIRN_PERF\] event=fallback_show wall_start_ms=\d+ wall_ms=\d+ span_ms=\d+\.\d)")))
      << lines()[2];
}

TEST(PerfTrace, MarksAccumulateAcrossPhases) {
  lines().clear();
  // emit doesn't clear the marks, and a repeated name is added, not replaced: the second line
  // holds t_webview twice.
  auto t = PerfTrace::start_with(true, capture);
  t->mark("t_webview");
  t->emit("page_load");
  t->mark("t_webview");
  t->emit("page_load");
  ASSERT_EQ(lines().size(), 2u);
  auto count = [](const std::string& s) {
    std::size_t n = 0;
    for (auto p = s.find("t_webview="); p != std::string::npos; p = s.find("t_webview=", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(lines()[0]), 1u);
  EXPECT_EQ(count(lines()[1]), 2u);
}

TEST(PerfTrace, PoisonedMarksAreDroppedAndNamed) {
  lines().clear();
  // The order matters: one mark is made before the poisoning and one after. The line is still
  // printed, with a note in place of the marks, and even the earlier one is gone.
  auto t = PerfTrace::start_with(true, capture);
  t->mark("t_backend_entry");
  t->poison_for_test();
  t->mark("t_plugins_end");
  t->emit("setup_end");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find(" <marks lock poisoned>"), std::string::npos);
  EXPECT_EQ(lines()[0].find("t_backend_entry"), std::string::npos);
}

TEST(PerfTrace, OneDecimal) {
  // Rounds, not cuts: 3.96 carries over to 4.0.
  EXPECT_EQ(one_decimal(812.44), "812.4");
  EXPECT_EQ(one_decimal(0), "0.0");
  EXPECT_EQ(one_decimal(3.96), "4.0");
  // The trace's form is fixed: a dot, also where the locale writes a comma.
  test::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.active());
  EXPECT_EQ(one_decimal(866.84), "866.8");
  EXPECT_EQ(one_decimal(12.75), "12.8");
}

}  // namespace
}  // namespace tirn::perf
