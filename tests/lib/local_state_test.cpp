/*
 * Runs the local state commands against real files in a temporary folder. Each test writes
 * serve.json, pairing.json or active_profile below the tool folder, sends a command by name
 * through test::call, and compares the JSON reply or the file left on disk. TIRN_HOME and HOME
 * both point into that folder, so the user's own state is not touched. tirn_dir and
 * validate_cli_marker are called directly, without a command in between.
 */
#include "lib/core/local_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "lib/core/fs.hpp"
#include "support/test_support.hpp"

namespace tirn::commands {
using namespace local_state;

namespace {

using test::call;

// Replaces the whole file and makes its folders first. The stream is a temporary, so it is flushed
// and closed at the end of the statement, before a command reads the file.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, leaving a value that compares directly with 0600.
  return st.st_mode & 0777;
}

// Gives each test its own folder and environment. root_ must be declared before home_ and
// tirn_home_: members are initialised in declaration order and both paths are built from it.
class LocalState : public ::testing::Test {
 protected:
  void SetUp() override { handle_ = std::make_shared<test::RecordingHandle>(); }
  std::filesystem::path tool() const { return root_ / "tirn"; }
  test::TempDir root_;
  test::ScopedEnv home_{"HOME", (root_ / "home").string()};
  test::ScopedEnv tirn_home_{"TIRN_HOME", (root_ / "tirn").string()};
  std::shared_ptr<test::RecordingHandle> handle_;
};

// TIRN_HOME counts only when it is set and not empty, otherwise the folder is .tirn below HOME. A
// value that counts is used as it stands: the relative path and its trailing blank are both kept.
TEST_F(LocalState, ToolFolderRule) {
  {
    test::ScopedEnv unset("TIRN_HOME", std::nullopt);
    EXPECT_EQ(tirn_dir(*handle_).value(), root_ / "home/.tirn");
  }
  {
    test::ScopedEnv empty("TIRN_HOME", "");
    EXPECT_EQ(tirn_dir(*handle_).value(), root_ / "home/.tirn");
  }
  {
    test::ScopedEnv rel("TIRN_HOME", "rel/dir ");
    EXPECT_EQ(tirn_dir(*handle_).value(), std::filesystem::path("rel/dir "));
  }
}

TEST_F(LocalState, ServeStateReadCases) {
  struct Case {
    std::string text;
    std::string expect;  // reply JSON (profile from active_profile is none here) or "error:" + message
  };
  // The reply spells out absent fields as null and uses camelCase names whichever spelling the
  // file had.
  const std::string full =
      R"({"token":"t","bindHost":"0.0.0.0","ostrelPort":1,"dataPort":2,"tirnBin":null,"installForm":null,"installRoot":null,"cliVersion":null,"minClientVersion":null,"profile":null})";
  // The file may be an object in either spelling or an array in field order, whose tail may be
  // left out after the fourth item. Unknown keys are skipped, and a profile stored here doesn't
  // reach the reply. Ports must fit u16, so 70000 is refused because the limit is 65535. Type
  // errors point at the end of the value: 70000 fills columns 42 to 46, hence column 46.
  const Case cases[] = {
      {R"({"token":"t","bindHost":"0.0.0.0","ostrelPort":1,"dataPort":2,"profile":"ignored"})", full},
      {R"({"token":"t","bind_host":"0.0.0.0","ostrel_port":1,"data_port":2,"extra":[1]})", full},
      {R"(["t","0.0.0.0",1,2])", full},
      {R"(["t","0.0.0.0",1,2,"/bin/tirn","dev"])",
       R"({"token":"t","bindHost":"0.0.0.0","ostrelPort":1,"dataPort":2,"tirnBin":"/bin/tirn","installForm":"dev","installRoot":null,"cliVersion":null,"minClientVersion":null,"profile":null})"},
      {R"(["t","0.0.0.0",1])",
       "error:invalid length 3, expected struct ServeState with 10 elements at line 1 column 17"},
      {R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2,"tirnBin":"a","tirn_bin":"b"})",
       "error:duplicate field `tirnBin` at line 1 column 84"},
      {R"({"token":"t","bindHost":"h","ostrelPort":70000,"dataPort":2})",
       "error:invalid value: integer `70000`, expected u16 at line 1 column 46"},
      {R"({"token":"t","bindHost":"h","ostrelPort":"1","dataPort":2})",
       "error:invalid type: string \"1\", expected u16 at line 1 column 44"},
      {R"({"token":"t","bindHost":"h","ostrelPort":1.5,"dataPort":2})",
       "error:invalid type: floating point `1.5`, expected u16 at line 1 column 44"},
      {R"({"token":"t","bindHost":"h","dataPort":2})", "error:missing field `ostrelPort` at line 1 column 41"},
      {R"(5)", "error:invalid type: integer `5`, expected struct ServeState at line 1 column 1"},
      {"", "error:EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    write(tool() / "serve.json", c.text);
    auto r = call(handle_, "load_serve_state");
    // The marker is 6 characters long, so substr(6) is the bare message. It is passed through Json
    // because a failed command also replies with JSON, here a quoted string.
    if (c.expect.rfind("error:", 0) == 0) {
      EXPECT_FALSE(r.ok) << c.text;
      EXPECT_EQ(r.json, Json(c.expect.substr(6)).dump()) << c.text;
    } else {
      EXPECT_TRUE(r.ok) << c.text << r.json;
      EXPECT_EQ(r.json, c.expect) << c.text;
    }
  }
}

TEST_F(LocalState, ActiveProfileIsTrimmedOrNone) {
  // The profile stored here differs from the ones below, so a null reply shows that it isn't used
  // as a fallback.
  write(tool() / "serve.json", R"({"token":"t","bindHost":"h","ostrelPort":1,"dataPort":2,"profile":"from-serve"})");
  struct Case {
    std::optional<std::string> file;
    const char* profile;
  };
  // Trimming covers Unicode blanks as well, such as the ideographic space U+3000. A file that is
  // blank after trimming, or that isn't valid UTF-8, counts as no profile instead of failing the
  // command.
  const Case cases[] = {{std::nullopt, "null"},
                        {"  sales-cn \n", "\"sales-cn\""},
                        {" \t\n\u3000", "null"},
                        {"\u3000名字\u3000", "\"名字\""},
                        {"\xff\xfe", "null"}};
  for (const auto& c : cases) {
    // Clears what the previous row left, so that a row without a file really has none. Removing a
    // file that isn't there is no error.
    std::filesystem::remove(tool() / "active_profile");
    if (c.file) write(tool() / "active_profile", *c.file);
    auto r = call(handle_, "load_serve_state");
    ASSERT_TRUE(r.ok);
    // The closing brace in the pattern ties the match to the last key of the reply, so the whole
    // value is compared.
    EXPECT_NE(r.json.find(std::string("\"profile\":") + c.profile + "}"), std::string::npos) << r.json;
  }
}

// A file that doesn't exist means nothing has been saved yet, so loading gives null and clearing
// succeeds.
TEST_F(LocalState, MissingFilesAreNotErrors) {
  EXPECT_EQ(call(handle_, "load_serve_state").json, "null");
  EXPECT_EQ(call(handle_, "load_onboard_pairing").json, "null");
  auto cleared = call(handle_, "clear_onboard_pairing");
  EXPECT_TRUE(cleared.ok);
  EXPECT_EQ(cleared.json, "null");
  // Only absence is forgiven. A folder in the file's place exists but can't be read, and that
  // error reaches the caller.
  std::filesystem::create_directories(tool() / "serve.json");
  auto dir = call(handle_, "load_serve_state");
  EXPECT_FALSE(dir.ok);
  EXPECT_EQ(dir.json, Json("Is a directory (os error 21)").dump());
}

TEST_F(LocalState, PairingIsWrittenPrivateAndCompact) {
  // The old file is longer than the new text and readable by others: leftover bytes would show in
  // the comparison below, and a mode kept from the old file would show as 0644.
  write(tool() / "pairing.json", "old content that is longer than the new one ....................................");
  ::chmod((tool() / "pairing.json").c_str(), 0644);
  auto saved = call(handle_, "save_onboard_pairing",
                    R"({"sessionToken":"s\"1","gatewayUrl":"http://127.0.0.1:1","profile":"默认"})");
  ASSERT_TRUE(saved.ok) << saved.json;
  // On disk the keys are snake_case and in alphabetical order, while the load reply uses camelCase
  // in its own order. The quote in the token must survive both ways.
  EXPECT_EQ(fs::read_file(tool() / "pairing.json", fs::kSettingsFileLimit).value(),
            R"({"gateway_url":"http://127.0.0.1:1","profile":"默认","session_token":"s\"1"})");
  EXPECT_EQ(mode_of(tool() / "pairing.json"), 0600u);
  EXPECT_EQ(call(handle_, "load_onboard_pairing").json,
            R"({"gatewayUrl":"http://127.0.0.1:1","sessionToken":"s\"1","profile":"默认"})");
  EXPECT_EQ(call(handle_, "clear_onboard_pairing").json, "null");
  EXPECT_FALSE(std::filesystem::exists(tool() / "pairing.json"));
}

TEST_F(LocalState, NewPairingFileIsNeverWiderThanOwnerOnly) {
  // The file must be 0600 from its creation, whatever the umask.
  mode_t old = ::umask(0);
  // With a umask of 0 nothing is masked off, so a file created with the usual 0666 would keep that
  // mode and fail the check.
  auto saved = call(handle_, "save_onboard_pairing", R"({"gatewayUrl":"g","sessionToken":"s","profile":"p"})");
  ::umask(old);
  // The umask belongs to the whole process and ASSERT returns on failure, so it is put back before
  // this line.
  ASSERT_TRUE(saved.ok);
  EXPECT_EQ(mode_of(tool() / "pairing.json"), 0600u);
}

TEST_F(LocalState, PairingReadCases) {
  struct Case {
    std::string text;
    std::string expect;
  };
  // A missing profile becomes "default", in the array form too, but an explicit null is an error:
  // the default covers absence only.
  const Case cases[] = {
      {R"({"gateway_url":"g","session_token":"s"})", R"({"gatewayUrl":"g","sessionToken":"s","profile":"default"})"},
      {R"({"gatewayUrl":"g","sessionToken":"s","profile":"p"})",
       R"({"gatewayUrl":"g","sessionToken":"s","profile":"p"})"},
      {R"(["g","s"])", R"({"gatewayUrl":"g","sessionToken":"s","profile":"default"})"},
      {R"(["g"])", "error:invalid length 1, expected struct OnboardPairing with 3 elements at line 1 column 5"},
      {R"({"gateway_url":"g","session_token":"s","profile":null})",
       "error:invalid type: null, expected a string at line 1 column 53"},
      {R"({"gateway_url":"g","gatewayUrl":"g","session_token":"s"})",
       "error:duplicate field `gatewayUrl` at line 1 column 35"},
  };
  for (const auto& c : cases) {
    write(tool() / "pairing.json", c.text);
    auto r = call(handle_, "load_onboard_pairing");
    if (c.expect.rfind("error:", 0) == 0) {
      EXPECT_FALSE(r.ok) << c.text;
      EXPECT_EQ(r.json, Json(c.expect.substr(6)).dump()) << c.text;
    } else {
      EXPECT_EQ(r.json, c.expect) << c.text;
    }
  }
}

TEST_F(LocalState, InstallMarkerCases) {
  auto root = root_ / "install";
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root_ / "install-other");
  write(root / "bin/tirn", "");
  // This folder's path begins with the text of the install root, so a plain string prefix test
  // would wrongly place its tirn inside.
  write(root_ / "install-other/tirn", "");
  std::filesystem::create_symlink(root / "bin/tirn", root_ / "link-to-tirn");
  // The messages show resolved paths, and the temporary folder may itself lie behind a symlink, so
  // the expected text starts from the canonical root.
  const std::string r = std::filesystem::canonical(root).string();
  struct Case {
    std::optional<std::string> form, install_root, bin, version;
    std::string error;  // empty: valid
  };
  // With no form or with dev the other fields aren't needed. For release, an unknown form is
  // reported first, and a missing root comes before a missing bin, as the row lacking both shows.
  // An empty root or bin counts as missing, yet a version of one blank is accepted. Paths are
  // compared after resolving, so the symlink from outside and bin/../bin/tirn pass, and so does
  // the root itself.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"dev", std::nullopt, std::nullopt, std::nullopt, ""},
      {"Release", r, r + "/bin/tirn", "1", "install_form 取值非法：Release（应为 dev 或 release）"},
      {"", r, r + "/bin/tirn", "1", "install_form 取值非法：（应为 dev 或 release）"},
      {"release", "", std::nullopt, "1", "形态标记 install_form=release 但缺 install_root"},
      {"release", r, "", "1", "形态标记 install_form=release 但缺 tirn_bin 指针"},
      {"release", r, r + "/bin/tirn", std::nullopt, "形态标记 install_form=release 但缺 cli_version"},
      {"release", r, r + "/bin/tirn", " ", ""},
      {"release", r, (root_ / "link-to-tirn").string(), "1", ""},
      {"release", r, r, "1", ""},
      {"release", r, r + "/bin/../bin/tirn", "1", ""},
      {"release", r, r + "/bin/none", "1",
       "tirn_bin 无法解析（" + r + "/bin/none）：No such file or directory (os error 2)"},
      {"release", r + "-gone", r + "/bin/tirn", "1",
       "install_root 无法解析（" + r + "-gone）：No such file or directory (os error 2)"},
      {"release", r, r + "-other/tirn", "1",
       "tirn_bin（" + std::filesystem::canonical(root_ / "install-other/tirn").string() + "）不在 install_root（" + r +
           "）内"},
  };
  for (const auto& c : cases) {
    ServeState s;
    s.installForm = c.form;
    s.installRoot = c.install_root;
    s.tirnBin = c.bin;
    s.cliVersion = c.version;
    auto st = validate_cli_marker(s);
    if (c.error.empty())
      EXPECT_TRUE(st.ok()) << st.message();
    else {
      ASSERT_FALSE(st.ok()) << (c.bin ? *c.bin : "");
      EXPECT_EQ(st.message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tirn::commands
