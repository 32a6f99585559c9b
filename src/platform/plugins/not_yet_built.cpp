// Factories of the framework plugins that are not part of this build yet.
// Each returns null, so start-up registers nothing in its slot; replace a
// factory here with the plugin's own file when it lands.

#include "framework_plugins.hpp"

namespace tirn::platform::plugins {

PluginPtr shell() { return nullptr; }
PluginPtr opener(bool) { return nullptr; }
PluginPtr notification() { return nullptr; }
PluginPtr log() { return nullptr; }
PluginPtr updater() { return nullptr; }
PluginPtr process() { return nullptr; }
PluginPtr dialog() { return nullptr; }
PluginPtr vault(const std::filesystem::path&) { return nullptr; }

}  // namespace tirn::platform::plugins
