#include <gtest/gtest.h>

#include <cerrno>

#include "lib/core/fs.hpp"
#include "lib/core/text.hpp"

namespace tirn {
namespace {

TEST(AsciiCase, OnlyAsciiLettersChange) {
  // Bytes above 0x7F (UTF-8, Latin-1) are left alone, whatever the locale.
  EXPECT_EQ(text::ascii_lower("Content-Type: UTF-8 \xC3\x84 \xC4"), "content-type: utf-8 \xC3\x84 \xC4");
  EXPECT_EQ(text::ascii_lower("@[`{"), "@[`{");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {{"Authorization", "authorization", true},
                        {"COOKIE", "cookie", true},
                        {"cookie", "cookies", false},
                        {"\xC3\x84", "\xC3\xA4", false},
                        {"", "", true},
                        {"[", "{", false}};
  for (const auto& c : cases) EXPECT_EQ(text::ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(RetryEintr, RepeatsOnlyInterruptedCalls) {
  int calls = 0;
  int r = fs::retry_eintr([&] {
    if (++calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 7;
  });
  EXPECT_EQ(r, 7);
  EXPECT_EQ(calls, 3);

  calls = 0;
  r = fs::retry_eintr([&] {
    ++calls;
    errno = EACCES;
    return -1;
  });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errno, EACCES);
}

}  // namespace
}  // namespace tirn
