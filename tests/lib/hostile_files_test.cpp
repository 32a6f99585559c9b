// Local files that are not what they should be, and saves that fail or are
// killed half-way: every read answers at once, every failed save keeps the
// previous file and leaves no temporary file behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "lib/core/fs.hpp"
#include "lib/core/local_state.hpp"
#include "saver_process.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tirn {
namespace {

namespace stdfs = std::filesystem;
using test::call;

void put(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Files in `dir` other than those named.
std::vector<std::string> others(const stdfs::path& dir, const std::set<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (!known.count(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

class HostileFiles : public ::testing::Test {
 public:
  stdfs::path tool() const { return root_ / "tirn"; }
  stdfs::path config() const { return root_ / "config/dev.tirn.desktop/config.json"; }

 protected:
  void SetUp() override { handle_ = std::make_shared<test::RecordingHandle>(); }
  test::TempDir root_;
  test::ScopedEnv home_{"HOME", (root_ / "home").string()};
  test::ScopedEnv tirn_home_{"TIRN_HOME", (root_ / "tirn").string()};
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", (root_ / "config").string()};
  std::shared_ptr<test::RecordingHandle> handle_;
};

// Each file a command reads, replaced by something that never ends or is far
// too large: the command answers within a second with a clear error (or,
// for the active profile, with no profile, as for any unreadable one).
TEST_F(HostileFiles, SpecialAndOversizedFilesAreRefusedAtOnce) {
  const std::string serve = R"({"token":"t","bindHost":"127.0.0.1","ostrelPort":1,"dataPort":2})";
  struct Target {
    const char* command;
    std::function<stdfs::path(HostileFiles&)> path;
    bool profile_only;  // the command succeeds with a null profile
  };
  const std::vector<Target> targets = {
      {"load_config", [](HostileFiles& t) { return t.config(); }, false},
      {"load_onboard_pairing", [](HostileFiles& t) { return t.tool() / "pairing.json"; }, false},
      {"load_serve_state", [](HostileFiles& t) { return t.tool() / "serve.json"; }, false},
      {"load_install_role", [](HostileFiles& t) { return t.tool() / "install_role.json"; }, false},
      {"load_serve_state", [](HostileFiles& t) { return t.tool() / "active_profile"; }, true},
  };
  struct Kind {
    const char* what;
    std::function<void(const stdfs::path&)> make;
    std::string error_part;
  };
  const std::vector<Kind> kinds = {
      {"link to /dev/zero", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"link to /dev/urandom", [](const stdfs::path& p) { stdfs::create_symlink("/dev/urandom", p); },
       "not a regular file"},
      {"FIFO", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [](const stdfs::path& p) { stdfs::create_directories(p); }, "Is a directory (os error 21)"},
      {"oversized file",
       [](const stdfs::path& p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fs::kSettingsFileLimit) + 1), 0);  // sparse: no disk used
         ::close(fd);
       },
       "is larger than 1048576 bytes"},
  };
  for (const auto& t : targets) {
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(t.command) + " / " + t.path(*this).filename().string() + " / " + k.what);
      stdfs::remove_all(root_ / "tirn");
      stdfs::remove_all(root_ / "config");
      stdfs::path p = t.path(*this);
      stdfs::create_directories(p.parent_path());
      if (t.profile_only) put(tool() / "serve.json", serve);
      k.make(p);
      const auto started = std::chrono::steady_clock::now();
      auto r = call(handle_, t.command, "{}", std::chrono::seconds(5));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
      if (t.profile_only) {
        ASSERT_TRUE(r.ok) << r.json;
        EXPECT_NE(r.json.find("\"profile\":null"), std::string::npos) << r.json;
      } else {
        EXPECT_FALSE(r.ok) << r.json;
        EXPECT_NE(r.json.find(k.error_part), std::string::npos) << r.json;
      }
    }
  }
}

// A file that holds exactly the limit is still read; one byte more is not.
TEST(BoundedRead, TheLimitIsInclusive) {
  test::TempDir dir;
  put(dir / "f", std::string(100, 'a'));
  EXPECT_EQ(fs::read_file(dir / "f", 100).value().size(), 100u);
  auto over = fs::read_file(dir / "f", 99);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.message().find("f is larger than 99 bytes"), std::string::npos) << over.message();
}

const char* kOldPairing = R"({"gateway_url":"http://old","profile":"p","session_token":"old-token"})";

// Each step of the save failing: the previous pairing stays whole, and no
// temporary file is left; a failing folder sync after the rename is no
// failure, since the new file is in place.
TEST_F(HostileFiles, FailedPairingSaveKeepsTheOldFile) {
  struct Case {
    const char* what;
    void (*inject)(fs::SysOps&);
    bool saved;
  };
  const Case cases[] = {
      {"disk full on write",
       [](fs::SysOps& o) {
         o.write = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       },
       false},
      {"file sync fails",
       [](fs::SysOps& o) {
         o.fsync = [](int fd) {
           struct stat st {};
           ::fstat(fd, &st);
           if (S_ISDIR(st.st_mode)) return 0;
           errno = EIO;
           return -1;
         };
       },
       false},
      {"rename fails",
       [](fs::SysOps& o) {
         o.rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       },
       false},
      {"folder sync fails after the rename",
       [](fs::SysOps& o) {
         o.fsync = [](int fd) {
           struct stat st {};
           ::fstat(fd, &st);
           if (!S_ISDIR(st.st_mode)) return ::fsync(fd);
           errno = EIO;
           return -1;
         };
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(tool() / "pairing.json", kOldPairing);
    ::chmod((tool() / "pairing.json").c_str(), 0600);
    c.inject(fs::sys());
    auto r = call(handle_, "save_onboard_pairing", R"({"gatewayUrl":"http://new","sessionToken":"new","profile":"p"})");
    fs::reset_sys();
    EXPECT_EQ(r.ok, c.saved) << r.json;
    if (c.saved)
      EXPECT_NE(slurp(tool() / "pairing.json").find("http://new"), std::string::npos);
    else
      EXPECT_EQ(slurp(tool() / "pairing.json"), kOldPairing);
    EXPECT_EQ(others(tool(), {"pairing.json"}), std::vector<std::string>{});
    struct stat st {};
    ASSERT_EQ(::stat((tool() / "pairing.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A real full file system: a few KB of memory-backed space.
TEST_F(HostileFiles, PairingSaveOnAFullFileSystem) {
  stdfs::path mnt = root_ / "small";
  stdfs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  struct Unmount {
    stdfs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  test::ScopedEnv small_home("TIRN_HOME", mnt.string());
  put(mnt / "pairing.json", kOldPairing);
  // Fill what is left, then ask for a token far larger than the room.
  {
    std::ofstream fill(mnt / "fill", std::ios::binary);
    std::string block(1024, 'f');
    for (int i = 0; i < 64 && fill; ++i) fill << block << std::flush;
  }
  const std::string token(8192, 't');
  auto r = call(handle_, "save_onboard_pairing",
                R"({"gatewayUrl":"http://new","sessionToken":")" + token + R"(","profile":"p"})");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find("No space left on device"), std::string::npos) << r.json;
  EXPECT_EQ(slurp(mnt / "pairing.json"), kOldPairing);
  EXPECT_EQ(others(mnt, {"pairing.json", "fill"}), std::vector<std::string>{});
  // With room again the save goes through.
  stdfs::remove(mnt / "fill");
  r = call(handle_, "save_onboard_pairing", R"({"gatewayUrl":"http://new","sessionToken":"t","profile":"p"})");
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_NE(slurp(mnt / "pairing.json").find("http://new"), std::string::npos);
}

// Savers killed at random moments: the pairing file always holds one whole
// record, and the temporaries the killed ones left are swept by the next
// start's clean-up, which spares a live process's save.
TEST_F(HostileFiles, KilledPairingSavesLeaveAWholeFileAndTheirTemporariesAreSwept) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_us(100, 4000);
  put(tool() / "pairing.json", kOldPairing);
  for (int round = 0; round < 120; ++round) {
    pid_t pid = test::start_saver({std::to_string((round + 1) * 1000000), "pairing"});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto r = call(handle_, "load_onboard_pairing");
    ASSERT_TRUE(r.ok) << "round " << round << ": " << r.json;
    ASSERT_NE(r.json.find("\"sessionToken\":\"token-"), std::string::npos) << r.json.substr(0, 80);
  }
  // A live process's temporary file (this one's) is spared.
  const stdfs::path mine = fs::temp_name(tool() / "pairing.json");
  put(mine, "in progress");
  local_state::remove_stale_temp_files(*handle_);
  EXPECT_EQ(others(tool(), {"pairing.json", mine.filename().string()}), std::vector<std::string>{});
  EXPECT_TRUE(stdfs::exists(mine));
}

// Temporary names of every form the saves use or used, and what is not one.
TEST(StaleTemps, OnlyDeadProcessesTemporariesOfThatFileGo) {
  test::TempDir dir;
  const stdfs::path target = dir / "install_role.json";
  pid_t dead = 0;
  {
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    dead = child;
  }
  const std::string d = std::to_string(dead), live = std::to_string(::getppid());
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"install_role.json.tmp." + d + ".3", true},
      {"install_role.json.tmp." + d, true},
      {"install_role.json." + d + ".tmp", true},
      {"install_role.json.tmp." + live + ".0", false},  // a running process
      {"install_role.json", false},
      {"install_role.json.bak", false},
      {"install_role.json.tmp.x1", false},
      {"config.json.tmp." + d + ".0", false},  // another file's
  };
  for (const auto& c : cases) put(dir / c.name, "x");
  EXPECT_EQ(fs::remove_stale_temps(target), 3u);
  for (const auto& c : cases) EXPECT_EQ(stdfs::exists(dir / c.name), !c.removed) << c.name;
}

}  // namespace
}  // namespace tirn
