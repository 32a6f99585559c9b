/*
 * Keeps ids mapped to shared stop flags in one mutex-guarded table, so that a cancel by id sets
 * the very flag that registration handed out.
 */
#include "cancel_registry.hpp"

#include <map>
#include <mutex>

namespace tirn::cli_spawn {

namespace {

struct CancelRegistry {
  std::mutex mu;
  std::map<std::string, StopFlag, std::less<>> flags;
};

CancelRegistry& cancel_registry() {
  static auto* registry = new CancelRegistry();  // lives to the end of the process
  return *registry;
}

}  // namespace

StopFlag register_cancel_token(const std::string& id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto& r = cancel_registry();
  std::lock_guard lock(r.mu);
  // Registering an id again detaches the earlier flag: its holder still has it, but request_cancel
  // now reaches only the new one.
  r.flags[id] = flag;
  return flag;
}

void unregister_cancel_token(const std::string& id) {
  auto& r = cancel_registry();
  StopFlag released;  // dropped after the lock is gone
  std::lock_guard lock(r.mu);
  if (auto it = r.flags.find(id); it != r.flags.end()) {
    released = std::move(it->second);
    r.flags.erase(it);
  }
}

bool request_cancel(const std::string& id) {
  auto& r = cancel_registry();
  std::lock_guard lock(r.mu);
  auto it = r.flags.find(id);
  if (it == r.flags.end()) return false;
  it->second->store(true);
  return true;
}

}  // namespace tirn::cli_spawn
