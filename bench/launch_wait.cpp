// bench-launch TIMEOUT_MS SETTLE_MS TITLE PROGRAM [ARGS...]
// Starts PROGRAM and waits, on the X display, for its window titled TITLE
// to be mapped; then, SETTLE_MS later, sums the resident memory of PROGRAM
// and all its descendants (and their proportional share, which counts pages
// shared between them, such as libraries, once), ends them all and prints
// one JSON line:
//   {"shown_ms":..., "rss_mb":..., "pss_mb":..., "processes":...}
// Exit 1 when the window does not appear in time.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

double now_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

std::map<int, int> parents() {
  std::map<int, int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    out[pid] = ppid;
  }
  closedir(d);
  return out;
}

std::vector<int> tree(int root) {
  auto p = parents();
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, ppid] : p)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

long rss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Pss of smaps_rollup: each shared page divided among the processes mapping it.
long pss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  return 0;
}

void end_all(int root) {
  auto all = tree(root);
  for (int pid : all) kill(pid, SIGTERM);
  double deadline = now_ms() + 5000;
  std::set<int> left(all.begin(), all.end());
  while (!left.empty() && now_ms() < deadline) {
    waitpid(root, nullptr, WNOHANG);
    for (auto it = left.begin(); it != left.end();) it = kill(*it, 0) == 0 ? std::next(it) : left.erase(it);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int pid : left) kill(pid, SIGKILL);
  waitpid(root, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench-launch TIMEOUT_MS SETTLE_MS TITLE PROGRAM [ARGS...]\n");
    return 2;
  }
  double timeout = std::atof(argv[1]);
  int settle = std::atoi(argv[2]);
  const char* title = argv[3];
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "bench-launch: no display\n");
    return 2;
  }
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);

  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  double shown = -1;
  while (shown < 0 && now_ms() - start < timeout) {
    if (!XPending(dpy)) {
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&pfd, 1, 50);
      if (waitpid(child, nullptr, WNOHANG) == child) break;
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != MapNotify) continue;
    char* name = nullptr;
    if (XFetchName(dpy, ev.xmap.window, &name) && name) {
      if (std::strcmp(name, title) == 0) shown = now_ms() - start;
      XFree(name);
    }
  }
  if (shown < 0) {
    end_all(child);
    std::fprintf(stderr, "bench-launch: no window \"%s\" within %.0f ms\n", title, timeout);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(settle));
  auto all = tree(child);
  long total = 0;
  long proportional = 0;
  for (int pid : all) {
    total += rss_kb(pid);
    proportional += pss_kb(pid);
  }
  end_all(child);
  std::printf("{\"shown_ms\":%.1f,\"rss_mb\":%.1f,\"pss_mb\":%.1f,\"processes\":%zu}\n", shown, total / 1024.0,
              proportional / 1024.0, all.size());
  return 0;
}
