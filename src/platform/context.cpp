/*
 * Puts together the fixed configuration the application starts from. `inner` fills one
 * ApplicationContext and returns it by value. The permission authority begins empty and would
 * refuse every plugin call, so its capabilities and scope are added here.
 */
#include "context.hpp"

#include "lib/core/shell_handle.hpp"
#include "platform/window_icon.hpp"

#ifndef TIRN_UPDATER_PUBKEY
#define TIRN_UPDATER_PUBKEY ""
#endif

namespace tirn::platform {

std::string origin() { return std::string(kScheme) + "://" + kHost; }

namespace run {

ApplicationContext inner(EmbeddedAssets assets) {
  ApplicationContext ctx;
  ctx.package = {"Tirn Desktop", ShellHandle::package_version(), ShellHandle::identifier(), "tirn-desktop"};

  WindowConfig main;
  // The capabilities name their window by this label; change it only together with them, or the
  // page's plugin calls are refused.
  main.label = "main";
  main.url = "index.html";
  main.title = "Tirn Desktop";
  main.width = 1280;
  main.height = 800;
  main.min_width = 960;
  main.min_height = 640;
  main.visible = false;  // the page shows it once mounted
  main.background = {0x0A, 0x1A, 0x2F, 0xFF};
  ctx.windows.push_back(std::move(main));
  ctx.window_icon_png = window_icon_png();

  // Kinds of content without a directive of their own, scripts among them, fall under `default-src
  // 'self'`. The script hashes held in `assets` are not part of this string.
  ctx.content_security_policy =
      "default-src 'self'; connect-src 'self' ws://*:* wss://*:* http://*:* https://*:*; "
      "style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: https://*; font-src 'self' data:";
  ctx.assets = assets;
  ctx.authority.add(main_window_capability());
  ctx.authority.add(vault_password_capability());
  ctx.authority.add_scope(open_url_scope());

  // The update public key is a build setting (TIRN_UPDATER_PUBKEY).
  ctx.plugins["updater"] = {
      {"endpoints",
       {"https://download.tirn.dev/channels/desktop/latest.json",
        "https://artifacts.tirn.dev/releases/download/tirn-desktop-latest/latest.json"}},
      {"pubkey", TIRN_UPDATER_PUBKEY},
      {"requireSignedVersion", true},
      {"windows", {{"installMode", "passive"}}},
  };
  return ctx;
}

}  // namespace run

}  // namespace tirn::platform
