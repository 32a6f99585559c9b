#pragma once

// A locale that writes numbers with a decimal comma, made for the test in a
// folder of its own (the machine may have none installed), and switched on
// for LC_NUMERIC the way GTK's start-up does from the user's environment.

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tirn::test {

class DecimalCommaLocale {
 public:
  DecimalCommaLocale() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tirn-locale-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    {
      std::ofstream src(dir_ / "comma.src");
      src << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    }
    // Only LC_NUMERIC is defined; -c writes the locale despite the missing categories.
    std::string cmd = "localedef -c -i '" + (dir_ / "comma.src").string() + "' -f ANSI_X3.4-1968 '" +
                      (dir_ / "xx_XX").string() + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    ::setenv("LOCPATH", dir_.c_str(), 1);
    active_ = std::setlocale(LC_NUMERIC, "xx_XX") != nullptr && std::string(std::localeconv()->decimal_point) == ",";
  }
  ~DecimalCommaLocale() {
    std::setlocale(LC_NUMERIC, "C");
    ::unsetenv("LOCPATH");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  DecimalCommaLocale(const DecimalCommaLocale&) = delete;
  DecimalCommaLocale& operator=(const DecimalCommaLocale&) = delete;

  // The process now writes "1,5" for 1.5.
  bool active() const { return active_; }

 private:
  std::filesystem::path dir_;
  bool active_ = false;
};

}  // namespace tirn::test
