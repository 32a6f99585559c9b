#pragma once

// The data-service request core: the typed error that every data-service
// command rejects with, the path and query checks, the authenticated GET and
// write, and the mapping of an error response to the typed error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/core/json_reader.hpp"
#include "lib/core/result.hpp"

namespace tirn::data_service {

inline constexpr std::chrono::milliseconds kReadTimeout{15000};
inline constexpr std::chrono::milliseconds kWriteTimeout{20000};

// The page reads the kind by its name (`kind_name`), so the names stay as they are.
enum class DataServiceErrorKind {
  network,        // no answer: connecting, TLS, a time-out, or the body broke off while read
  unauthorized,   // the service answered 401 or 403: the token is missing, expired or lacks the right
  upstream,       // the service answered 503: a service it depends on is down
  not_found,      // the service answered 404
  http_error,     // any other error status, a body above the size limit, or a body that is not what was asked for
  invalid_input,  // refused before sending: a path, query or id the service must never see
};
std::string_view kind_name(DataServiceErrorKind kind);

struct DataServiceError {
  DataServiceErrorKind kind = DataServiceErrorKind::network;
  std::string detail;
  std::optional<std::string> error_code;
  std::optional<std::string> error_source;
  std::optional<std::string> field_key;
  std::optional<std::string> lead_id;
  std::optional<std::uint32_t> step;

  static DataServiceError of(DataServiceErrorKind kind, std::string detail) {
    DataServiceError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
  }
  // All seven keys, in alphabetical order, unset fields null.
  json::Json to_json() const;
};

Result<Unit, DataServiceError> validate_api_path(const std::string& path);
Result<Unit, DataServiceError> validate_query(const std::string& query);
Result<std::string, DataServiceError> cron_executions_path(const std::string& job_id, std::uint32_t limit, std::uint32_t offset);

enum class WriteMethod { Put, Patch, Post };

Result<std::string, DataServiceError> authed_get_raw(const std::string& base, const std::string& path,
                                     const std::optional<std::string>& token);
Result<std::string, DataServiceError> authed_write_raw(WriteMethod method, const std::string& base, const std::string& path,
                                       const json::Json& payload, const std::optional<std::string>& token);

DataServiceError map_http_error(int status, const std::string& body);
std::string problem_detail_or_status(int status, const std::string& body);

}  // namespace tirn::data_service
