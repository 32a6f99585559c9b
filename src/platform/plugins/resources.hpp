#pragma once

// Objects that the backend holds for the page (a pending update), each under
// a numeric id that the page passes back. The page releases one with the
// "resources" plugin's `close`; plugins look theirs up by id and type.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/plugin.hpp"

namespace tirn::platform::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> resource);
  // Null when the id is unknown or holds another type.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mu_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  // False when the id is unknown.
  bool close(std::uint32_t rid);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::uint32_t next_ = 1;
  std::map<std::uint32_t, std::shared_ptr<Resource>> items_;
};

// The process's table.
ResourceTable& resources();

// "resources": close {rid}.
PluginPtr resources_plugin();

}  // namespace tirn::platform::plugins
