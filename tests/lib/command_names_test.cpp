/*
 * Checks that the desktop page's command module and the backend's command_table() hold the same
 * names. The page side is read as plain text and searched with regular expressions, so the result
 * depends on how that source is laid out. The test first compares the page's members with the
 * names they call, then compares page and backend in both directions.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"

namespace tirn {
namespace {

// The page's command module: one member per command, each calling the
// backend under the member's name in snake_case.
struct PageCommands {
  std::vector<std::string> members;  // as snake_case
  std::vector<std::string> called;   // the names passed to call/invoke
};

// "openFile" becomes "open_file". Each capital gets its own underscore, so "getURL" becomes
// "get_u_r_l".
std::string snake(const std::string& camel) {
  std::string out;
  for (char c : camel) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

PageCommands read_page_commands() {
  std::ifstream in(std::string(TIRN_SOURCE_DIR) + "/packages/desktop/src/bindings/commands.ts");
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();
  PageCommands out;
  auto start = source.find("export const commands = {");
  // A missing file or marker gives empty lists, which the test's ASSERT reports.
  if (start == std::string::npos) return out;
  // The object ends at the first closing brace that starts a line; indented ones inside it do not
  // count.
  auto end = source.find("\n};", start);
  std::string object = source.substr(start, end == std::string::npos ? std::string::npos : end - start);

  // Exactly two spaces of indent are matched, so keys nested deeper are not taken for members.
  static const std::regex member(R"(\n  ([A-Za-z][A-Za-z0-9]*):)");
  for (std::sregex_iterator it(object.begin(), object.end(), member), last; it != last; ++it)
    out.members.push_back(snake((*it)[1].str()));
  // The optional middle part skips a type argument, as in call<Foo>('open_file'). Only names in
  // single quotes are found.
  static const std::regex called(R"(\b(?:call|invoke)(?:<[^(]*>)?\('([a-z_]+)')");
  for (std::sregex_iterator it(object.begin(), object.end(), called), last; it != last; ++it)
    out.called.push_back((*it)[1].str());
  return out;
}

TEST(CommandNames, PageModuleAndBackendTableNameTheSameCommands) {
  PageCommands page = read_page_commands();
  ASSERT_FALSE(page.members.empty()) << "no command members found in the page's command module";

  std::set<std::string> backend;
  for (const auto& c : command_table()) backend.insert(std::string(c.name));
  // The set drops duplicates, so equal sizes mean that no name is in the table twice.
  EXPECT_EQ(backend.size(), command_table().size());

  // Each member calls its own name, once, and no two members share one.
  EXPECT_EQ(page.members, page.called);
  std::set<std::string> members(page.members.begin(), page.members.end());
  EXPECT_EQ(members.size(), page.members.size());

  for (const auto& name : members) EXPECT_TRUE(backend.count(name)) << name << " is called by the page, unknown to the backend";
  for (const auto& name : backend) EXPECT_TRUE(members.count(name)) << name << " is in the backend's table, missing in the page";
}

}  // namespace
}  // namespace tirn
