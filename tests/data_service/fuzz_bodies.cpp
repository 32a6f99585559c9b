// libFuzzer target: the readers of what the data service sends back (the
// view envelope, error bodies with their problem fields, the health body)
// and the path check, fed arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "data_service/data_service.hpp"
#include "data_service/data_views.hpp"
#include "http_client/http_client.hpp"
#include "http_client/json_body.hpp"
#include "lib/core/command.hpp"

using namespace tirn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int status = 400 + data[0] % 200;
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string text = http_client::lossy_utf8(body);

  (void)data_service::embed_reply_text(text);
  auto error = data_service::map_http_error(status, text);
  (void)tirn::dump(error.to_json());
  (void)data_service::problem_detail_or_status(status, text);
  if (auto doc = http_client::parse_json(text)) {
    (void)tirn::dump(data_service::parse_health_body(*doc).to_json());
    // The text written straight from the tree is the generic value's text.
    std::string direct;
    http_client::append_sorted_text(direct, *doc);
    if (direct != tirn::dump(http_client::sorted_json(*doc))) __builtin_trap();
  }
  (void)data_service::validate_api_path(body);
  (void)data_service::validate_query(body);
  return 0;
}
