#pragma once

// Starts the saver helper and returns once its save loop has begun (its
// first line on standard output), so that a kill lands inside the loop.

#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tirn::test {

inline pid_t start_saver(std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(CONFIG_SAVER)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, CONFIG_SAVER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  char buf[8];
  bool began = rc == 0 && ::read(ready[0], buf, sizeof buf) > 0;
  ::close(ready[0]);
  return began ? pid : -1;
}

}  // namespace tirn::test
