// A small child program for the runner tests; its first argument picks what
// it does.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::_Exit(99);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void put(int fd, const std::string& s) { write_all(fd, s.data(), s.size()); }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "exit";
  auto arg = [&](int i) { return i < argc ? std::string(argv[i]) : std::string(); };
  if (mode == "exit") return std::atoi(arg(2).c_str());
  if (mode == "print") {  // print OUT ERR CODE
    put(1, arg(2));
    put(2, arg(3));
    return std::atoi(arg(4).c_str());
  }
  if (mode == "args") {  // each argument on its own, length first
    for (int i = 2; i < argc; ++i) put(1, std::to_string(std::strlen(argv[i])) + ":" + argv[i] + "\n");
    return 0;
  }
  if (mode == "flood") {  // flood FD N: N bytes to descriptor FD (1 or 2), then wait to be stopped
    int fd = std::atoi(arg(2).c_str());
    std::size_t n = std::strtoull(arg(3).c_str(), nullptr, 10);
    std::string block(65536, 'z');
    for (std::size_t left = n; left > 0;) {
      std::size_t k = left < block.size() ? left : block.size();
      write_all(fd, block.data(), k);
      left -= k;
    }
    for (;;) ::pause();
  }
  if (mode == "big") {  // big N: N bytes on both streams at once
    std::size_t n = std::strtoull(arg(2).c_str(), nullptr, 10);
    std::string block(65536, 'x');
    for (std::size_t left = n; left > 0;) {
      std::size_t k = left < block.size() ? left : block.size();
      write_all(1, block.data(), k);
      write_all(2, block.data(), k);
      left -= k;
    }
    return 0;
  }
  if (mode == "badutf8") {
    put(1, std::string("ok \xff\xfe bytes\n"));
    put(2, "fine\n");
    return 0;
  }
  if (mode == "hang") {  // prints, then waits to be killed
    put(1, "started\n");
    put(2, "err started\n");
    for (;;) ::pause();
  }
  if (mode == "group") {  // a grandchild in the same group, its pid on stdout, then hang
    pid_t g = ::fork();
    if (g == 0) {
      ::close(1);
      ::close(2);
      for (;;) ::pause();
    }
    put(1, std::to_string(g) + "\n");
    for (;;) ::pause();
  }
  if (mode == "background") {  // a grandchild keeps stdout open for a while
    if (::fork() == 0) {
      ::sleep(3);
      std::_Exit(0);
    }
    put(1, "parent done\n");
    return 0;
  }
  if (mode == "selfkill") {
    put(1, "bye\n");
    ::raise(SIGTERM);
    for (;;) ::pause();
  }
  if (mode == "fds") {  // the open descriptors, one per line
    DIR* d = ::opendir("/proc/self/fd");
    int own = ::dirfd(d);
    std::string out;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      out += std::string(e->d_name) + "\n";
    }
    ::closedir(d);
    put(1, out);
    return 0;
  }
  if (mode == "signals") {  // the blocked and ignored sets
    std::ifstream status("/proc/self/status");
    std::string line, out;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out += line + "\n";
    put(1, out);
    return 0;
  }
  if (mode == "stdin") {  // what standard input holds
    char c;
    ssize_t n = ::read(0, &c, 1);
    put(1, n == 0 ? "eof\n" : "data\n");
    return 0;
  }
  return 64;
}
