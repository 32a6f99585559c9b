// libFuzzer target: the event-stream reader, fed arbitrary bytes cut into
// chunks at arbitrary places. A frame must never hold more than the limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http_client/json_body.hpp"
#include "revision_stream/sse.hpp"

using namespace tirn::revision_stream;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t step = 1 + data[0] % 64;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  SseReader reader(
      [](const std::string& frame) {
        if (frame.size() > kMaxFrameBytes) std::abort();
        (void)tirn::http_client::parse_json(frame);
      },
      [](const std::string&) {});
  for (std::size_t at = 0; at < stream.size(); at += step) reader.feed(stream.substr(at, step));
  (void)parse_sse_line(stream);
  return 0;
}
