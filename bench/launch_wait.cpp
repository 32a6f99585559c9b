// bench-launch TIMEOUT_MS SETTLE_MS TITLE PROGRAM [ARGS...]
// Starts PROGRAM and waits, on the X display, for its window titled TITLE
// to be mapped; then, SETTLE_MS later, sums the resident memory of PROGRAM
// and all its descendants (and their proportional share, which counts pages
// shared between them, such as libraries, once), ends them all and prints
// one JSON line:
//   {"shown_ms":..., "rss_mb":..., "pss_mb":..., "processes":..., "paint_ms":...,
//    "launch_wall_ms":...}
// launch_wall_ms: the wall clock at the start (ms since the epoch), so that
// a start-up trace's wall times can be placed on the same axis.
// paint_ms: when the window's middle first showed something other than the
// bare window colour #0A1A2F, after it had shown that colour (-1: never).
// Exit 1 when the window does not appear in time.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

bool bare(unsigned long pixel) {
  auto near = [](unsigned long v, int want) { return std::abs(static_cast<int>(v & 0xff) - want) <= 6; };
  return near(pixel >> 16, 0x0a) && near(pixel >> 8, 0x1a) && near(pixel, 0x2f);
}

enum class Look { Unknown, Bare, Painted };

// The middle of the window: the splash's mark, or whatever the page shows there.
Look look(Display* dpy, Window win) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, win, &a) || a.map_state != IsViewable) return Look::Unknown;
  int w = std::min(a.width, 160), h = std::min(a.height, 160);
  XImage* img = XGetImage(dpy, win, (a.width - w) / 2, (a.height - h) / 2, w, h, AllPlanes, ZPixmap);
  if (!img) return Look::Unknown;
  Look out = Look::Bare;
  for (int y = 0; y < h && out == Look::Bare; y += 4)
    for (int x = 0; x < w; x += 4)
      if (!bare(XGetPixel(img, x, y))) {
        out = Look::Painted;
        break;
      }
  XDestroyImage(img);
  return out;
}

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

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
  double launch_wall =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  double shown = -1;
  Window shown_win = 0;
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
      if (std::strcmp(name, title) == 0) {
        shown = now_ms() - start;
        shown_win = ev.xmap.window;
      }
      XFree(name);
    }
  }
  if (shown < 0) {
    end_all(child);
    std::fprintf(stderr, "bench-launch: no window \"%s\" within %.0f ms\n", title, timeout);
    return 1;
  }
  // Until the first paint, the settle time, or 10 s, whichever is longest.
  XSetErrorHandler(ignore_x_error);
  double painted = -1;
  bool seen_bare = false;
  double settle_end = now_ms() + settle;
  while (painted < 0 && now_ms() - start < shown + 10000) {
    Look l = look(dpy, shown_win);
    if (l == Look::Bare) seen_bare = true;
    if (l == Look::Painted && seen_bare) painted = now_ms() - start;
    if (painted < 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  double rest = settle_end - now_ms();
  if (rest > 0) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(rest)));
  auto all = tree(child);
  long total = 0;
  long proportional = 0;
  for (int pid : all) {
    total += rss_kb(pid);
    proportional += pss_kb(pid);
  }
  end_all(child);
  std::printf(
      "{\"shown_ms\":%.1f,\"rss_mb\":%.1f,\"pss_mb\":%.1f,\"processes\":%zu,\"paint_ms\":%.1f,\"launch_wall_ms\":%.1f}"
      "\n",
      shown, total / 1024.0, proportional / 1024.0, all.size(), painted, launch_wall);
  return 0;
}
