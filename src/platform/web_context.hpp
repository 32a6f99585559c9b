// The web engine's context as the application sets it up;
// the benchmark floor program uses it too, so that both measure one engine.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/paint_mode.hpp"

namespace tirn::platform {

// The page is a single document served from memory over the application's own
// scheme: there is nothing to keep for a later visit, so the engine's resource
// and page caches are left off (the browser models keep decoded resources and
// whole pages alive for going back and revisiting).
// Painting on the CPU is chosen before the context exists: the engine's
// processes read it from the environment they start with.
// So is the script engine's collector. In its generational mode an object
// that outlived one young collection is freed only by a full one, which it
// starts late (here after hundreds of chat replies), so every conversation or
// view the page had dropped stayed in memory until then, with all of its
// document nodes. The page's heap is small (about 11 MB): marking all of it
// at each collection costs a few milliseconds and keeps the page's memory
// level. A value the user set is left alone.
inline constexpr const char* kGenerationalCollectorVariable = "JSC_useGenerationalGC";
// And so is the C library's allocator in those processes. Each time it frees
// a large block it raises the size from which it hands blocks to the system,
// so after the first views the engine's large blocks landed in its arenas,
// where freed room stays resident while the arena is fragmented: a round of
// opening and closing every view left the web process up to 18 MB above (or
// 11 MB below) the round before, and 40 to 60 MB above what it needs. Kept at its
// starting value (128 KiB), every large block goes back to the system when
// freed. The processes read it as they start; a value the user set is left alone.
inline constexpr const char* kLargeBlockVariable = "MALLOC_MMAP_THRESHOLD_";
inline constexpr const char* kLargeBlockBytes = "131072";

inline WebKitWebContext* new_web_context() {
  if (wants_cpu_painting(g_getenv(kCpuPaintingVariable), "/dev/dri")) g_setenv(kCpuPaintingVariable, "1", FALSE);
  g_setenv(kGenerationalCollectorVariable, "0", FALSE);
  g_setenv(kLargeBlockVariable, kLargeBlockBytes, FALSE);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return ctx;
}

}  // namespace tirn::platform
