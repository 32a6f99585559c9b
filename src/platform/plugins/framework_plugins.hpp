#pragma once

// The framework plugins that start-up registers, in its fixed order. Each
// factory returns the plugin, or null while that plugin is not part of the
// build yet (the builder then skips it; the page's granted calls to it are
// answered with "<name>.<operation> is not available on this platform").

#include <filesystem>

#include "platform/plugin.hpp"

namespace tirn::platform::plugins {

PluginPtr shell();                                        // "shell": open only
PluginPtr opener(bool open_links_outside);                // "opener": open_url, reveal_item_in_dir
PluginPtr notification();                                 // "notification"
PluginPtr log();                                          // "log"
PluginPtr updater();                                      // "updater": reads its settings from the context
PluginPtr process();                                      // "process": exit, restart
PluginPtr dialog();                                       // "dialog"
PluginPtr vault(const std::filesystem::path& salt_file);  // "vault": Argon2 key over the salt file

}  // namespace tirn::platform::plugins
