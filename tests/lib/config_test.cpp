#include "lib/core/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>
#include <regex>
#include <thread>

#include "lib/core/fs.hpp"
#include "lib/core/text.hpp"
#include "saver_process.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tirn::config {
namespace {

using test::call;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = std::make_shared<test::RecordingHandle>(); }
  std::filesystem::path file() const { return home_ / ("dev.tirn.desktop/config.json"); }
  void write(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    FILE* f = std::fopen(file().c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  test::TempDir home_;
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().string()};
  std::shared_ptr<test::RecordingHandle> handle_;
};

TEST_F(ConfigFile, NoFileGivesDefaultsAndCreatesFolder) {
  auto r = load(*handle_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, defaults());
  EXPECT_EQ(
      to_json(*r).dump(),
      R"({"gatewayUrl":"","deviceName":"","displayName":"","hasAuthToken":false,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://127.0.0.1:9719"})");
  EXPECT_TRUE(std::filesystem::is_directory(file().parent_path()));
}

TEST_F(ConfigFile, ReadCases) {
  struct Case {
    std::string text;
    std::string expect;  // the record as JSON, or "error:" and the message
  };
  const Case cases[] = {
      {R"({"gatewayUrl":"","deviceName":"","displayName":"","hasAuthToken":false})",
       R"({"gatewayUrl":"","deviceName":"","displayName":"","hasAuthToken":false,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://127.0.0.1:9719"})"},
      {R"({"gatewayUrl":"g","deviceName":"d","displayName":"n","hasAuthToken":true,"future":{"x":1},"profile":"","dataServiceUrl":"http://h/"})",
       R"({"gatewayUrl":"g","deviceName":"d","displayName":"n","hasAuthToken":true,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://h/","profile":""})"},
      {R"(["g","d","n",true,null])",
       R"({"gatewayUrl":"g","deviceName":"d","displayName":"n","hasAuthToken":true,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://127.0.0.1:9719"})"},
      {"{\n  \"gatewayUrl\": \"\",\n  \"deviceName\": \"\",\n  \"displayName\": \"\"\n}",
       "error:missing field `hasAuthToken` at line 5 column 1"},
      {"null", "error:invalid type: null, expected struct TirnConfig at line 1 column 4"},
      {"[]", "error:invalid length 0, expected struct TirnConfig with 8 elements at line 1 column 2"},
      {R"({"gatewayUrl":"","deviceName":"","displayName":"","hasAuthToken":false,"dataServiceUrl":null})",
       "error:invalid type: null, expected a string at line 1 column 92"},
      {R"({"gatewayUrl":"","gatewayUrl":"","deviceName":"","displayName":"","hasAuthToken":false})",
       "error:duplicate field `gatewayUrl` at line 1 column 32"},
      {"", "error:EOF while parsing a value at line 1 column 0"},
      {"\xff\xfe", "error:stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto r = load(*handle_);
    if (c.expect.rfind("error:", 0) == 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.message(), c.expect.substr(6)) << c.text;
      // A broken file is never replaced.
      EXPECT_EQ(fs::read_file(file(), fs::kSettingsFileLimit).value(), c.text);
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_EQ(to_json(*r).dump(), c.expect);
    }
  }
}

TEST_F(ConfigFile, SaveWritesPrettyFileAndLeavesNoTemporary) {
  TirnConfig c = defaults();
  c.displayName = "李雷";
  c.theme = "dark";
  ASSERT_TRUE(save(*handle_, c).ok());
  c.profile = "";
  ASSERT_TRUE(save(*handle_, c).ok());
  EXPECT_EQ(
      fs::read_file(file(), fs::kSettingsFileLimit).value(),
      "{\n  \"gatewayUrl\": \"\",\n  \"deviceName\": \"\",\n  \"displayName\": \"李雷\",\n  \"hasAuthToken\": false,\n"
      "  \"lastConnectedAt\": null,\n  \"theme\": \"dark\",\n  \"dataServiceUrl\": \"http://127.0.0.1:9719\",\n"
      "  \"profile\": \"\"\n}");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"config.json"});
  c.profile.reset();
  ASSERT_TRUE(save(*handle_, c).ok());
  EXPECT_EQ(fs::read_file(file(), fs::kSettingsFileLimit).value().find("profile"), std::string::npos);
}

// An address with credentials in it is refused, and nothing is written.
TEST_F(ConfigFile, AddressesWithCredentialsAreRefused) {
  struct Case {
    std::string gateway, data;
    bool saved;
  } cases[] = {
      {"http://user:pw@gw:9119", "http://127.0.0.1:9719", false},
      {"http://gw:9119", "https://user@data", false},
      {"http://gw:9119/a@b", "http://127.0.0.1:9719?x=@", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(file());
    TirnConfig config = defaults();
    config.gatewayUrl = c.gateway;
    config.dataServiceUrl = c.data;
    auto st = save(*handle_, config);
    EXPECT_EQ(st.ok(), c.saved) << c.gateway << " " << c.data;
    EXPECT_EQ(std::filesystem::exists(file()), c.saved);
    if (!c.saved) {
      EXPECT_EQ(st.message(), text::kCredentialsInUrlText);
    }
  }
}

TEST_F(ConfigFile, FailedRenameKeepsOldFile) {
  TirnConfig c = defaults();
  c.displayName = "old";
  ASSERT_TRUE(save(*handle_, c).ok());
  fs::sys().rename = [](const char*, const char*) {
    errno = EACCES;
    return -1;
  };
  c.displayName = "new";
  auto st = save(*handle_, c);
  fs::reset_sys();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "Permission denied (os error 13)");
  EXPECT_EQ(load(*handle_)->displayName, "old");
}

TEST_F(ConfigFile, CommandsRoundTrip) {
  auto saved = call(
      handle_, "save_config",
      R"({"config":{"gatewayUrl":"http://gw","deviceName":"d","displayName":"n","hasAuthToken":true,"theme":"light","profile":"p"}})");
  ASSERT_TRUE(saved.ok) << saved.json;
  EXPECT_EQ(saved.json, "null");
  auto loaded = call(handle_, "load_config");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(
      loaded.json,
      R"({"gatewayUrl":"http://gw","deviceName":"d","displayName":"n","hasAuthToken":true,"lastConnectedAt":null,"theme":"light","dataServiceUrl":"http://127.0.0.1:9719","profile":"p"})");
  write("{");
  auto broken = call(handle_, "load_config");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.json, R"("EOF while parsing an object at line 1 column 1")");
}

TEST_F(ConfigFile, FallsBackToDotConfigInHome) {
  test::ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  test::ScopedEnv home("HOME", (home_ / "h").string());
  auto r = load(*handle_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "h/.config/dev.tirn.desktop"));
}

TEST_F(ConfigFile, ConcurrentSavesNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        TirnConfig c = defaults();
        c.displayName = "t" + std::to_string(t) + std::string(static_cast<std::size_t>(t * 500), 'y');
        EXPECT_TRUE(save(*handle_, c).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto r = load(*handle_);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(std::regex_match(r->displayName, std::regex("t[0-7]y*")));
}

TEST_F(ConfigFile, KilledSaverLeavesAWholeRecord) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> delay_us(100, 6000);
  const std::regex record("record-\\d+x*");
  TirnConfig seed = defaults();
  seed.displayName = "record-0";
  ASSERT_TRUE(save(*handle_, seed).ok());
  int kills = 0;
  std::set<std::string> seen;
  for (int round = 0; round < 200; ++round) {
    pid_t pid = test::start_saver({std::to_string((round + 1) * 1000000)});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) ++kills;
    auto r = load(*handle_);
    ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.message();
    ASSERT_TRUE(std::regex_match(r->displayName, record)) << r->displayName.substr(0, 40);
    seen.insert(r->displayName);
  }
  // Most runs saved before they were killed: the kills hit a live save loop.
  EXPECT_GT(seen.size(), 100u);
  EXPECT_GT(kills, 150);
}

// The settings reply is kept between calls once the file has settled: every
// kind of change after that must still show in the next reply.
TEST(ConfigCache, SettledFileChangesAreSeen) {
  const std::string a = R"({"gatewayUrl":"","deviceName":"","displayName":"aaaa","hasAuthToken":false})";
  const std::string b = R"({"gatewayUrl":"","deviceName":"","displayName":"bbbb","hasAuthToken":false})";
  const std::string reply_a =
      R"({"gatewayUrl":"","deviceName":"","displayName":"aaaa","hasAuthToken":false,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://127.0.0.1:9719"})";
  const std::string reply_b =
      R"({"gatewayUrl":"","deviceName":"","displayName":"bbbb","hasAuthToken":false,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://127.0.0.1:9719"})";
  auto put = [](const std::filesystem::path& p, const std::string& text) {
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  };
  auto set_mtime = [](const std::filesystem::path& p, const struct stat& from) {
    const timespec times[2] = {from.st_atim, from.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&, const struct stat&)> change;
    std::string expect;  // the reply, or "error:" and the message
  };
  const std::vector<Case> cases = {
      {"left alone", [](auto&, auto&) {}, reply_a},
      {"rewritten in place, same size", [&](auto& p, auto&) { put(p, b); }, reply_b},
      {"rewritten in place, same size, old modification time",
       [&](auto& p, auto& old) {
         put(p, b);
         set_mtime(p, old);
       },
       reply_b},
      {"replaced by another file of the same size and time",
       [&](auto& p, auto& old) {
         auto tmp = p.parent_path() / "other";
         put(tmp, b);
         set_mtime(tmp, old);
         std::filesystem::rename(tmp, p);
       },
       reply_b},
      {"broken in place, same size",
       [&](auto& p, auto& old) {
         put(p, std::string(a.size(), ' '));
         set_mtime(p, old);
       },
       "error:EOF while parsing a value at line 1 column 75"},
      {"removed", [](auto& p, auto&) { std::filesystem::remove(p); },
       R"({"gatewayUrl":"","deviceName":"","displayName":"","hasAuthToken":false,"lastConnectedAt":null,"theme":null,"dataServiceUrl":"http://127.0.0.1:9719"})"},
  };
  auto handle = std::make_shared<test::RecordingHandle>();
  std::vector<test::TempDir> homes(cases.size());
  for (auto& h : homes) {
    std::filesystem::create_directories(h.path() / "dev.tirn.desktop");
    put(h.path() / "dev.tirn.desktop/config.json", a);
  }
  // Until then every call reads the file: its times cannot tell a write in
  // the same clock step from none.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    test::ScopedEnv xdg("XDG_CONFIG_HOME", homes[i].path().string());
    auto file = homes[i].path() / "dev.tirn.desktop/config.json";
    struct stat old {};
    ASSERT_EQ(::stat(file.c_str(), &old), 0);
    for (int k = 0; k < 2; ++k) {
      auto before = call(handle, "load_config");
      ASSERT_TRUE(before.ok) << c.what << ": " << before.json;
      EXPECT_EQ(before.json, reply_a) << c.what;
    }
    c.change(file, old);
    auto after = call(handle, "load_config");
    if (c.expect.rfind("error:", 0) == 0) {
      EXPECT_FALSE(after.ok) << c.what;
      EXPECT_EQ(after.json, dump(Json(c.expect.substr(6)))) << c.what;
    } else {
      EXPECT_TRUE(after.ok) << c.what << ": " << after.json;
      EXPECT_EQ(after.json, c.expect) << c.what;
    }
  }
}

TEST_F(ConfigFile, SaveIsSeenByTheNextLoad) {
  TirnConfig c = defaults();
  for (const char* name : {"first", "other", "third"}) {
    c.displayName = name;
    ASSERT_TRUE(save(*handle_, c).ok());
    auto r = load_shared(*handle_);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ((*r)->config, c);
    EXPECT_EQ((*r)->json, dump(to_json(c)));
  }
}

}  // namespace
}  // namespace tirn::config
