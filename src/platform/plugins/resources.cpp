/*
 * Keeps shared objects under numeric ids in one process-wide table and lets the page release them.
 * Ids count up from 1, and a mutex guards both the counter and the map.
 */
#include "resources.hpp"

namespace tirn::platform::plugins {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  std::uint32_t rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::lock_guard lock(mu_);
  // Drops the table's reference only; an object that someone else still holds lives on.
  return items_.erase(rid) > 0;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

ResourceTable& resources() {
  static ResourceTable table;
  return table;
}

namespace {

class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  bool invoke(std::string_view op, const CallPtr& call) override {
    if (op != "close") return false;
    auto rid = call->args().u32("rid");
    // A second close of the same id ends here.
    if (!resources().close(rid)) return call->err_text("resource id " + std::to_string(rid) + " is invalid"), true;
    call->ok(nullptr);
    return true;
  }
};

}  // namespace

PluginPtr resources_plugin() { return std::make_shared<ResourcesPlugin>(); }

}  // namespace tirn::platform::plugins
