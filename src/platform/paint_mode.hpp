// How the web engine paints on this machine.
#pragma once

#include <filesystem>

namespace tirn::platform {

// The engine's switch between its CPU painter and painting through GL.
inline constexpr const char* kCpuPaintingVariable = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether the engine should paint on the CPU: without a GPU render node under
// `dri_dir` its GL is a software rasteriser, which paints slower than the CPU
// painter and holds far more memory in its painting threads. A value the user
// set (`user_value` not null) is left alone.
bool wants_cpu_painting(const char* user_value, const std::filesystem::path& dri_dir);

}  // namespace tirn::platform
