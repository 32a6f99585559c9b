#pragma once

// The data-service request core: the typed error that every data-service
// command rejects with, the path and query checks, the authenticated GET and
// write, and the mapping of an error response to the typed error.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "lib/core/json_reader.hpp"

namespace tirn::data_service {

inline constexpr std::chrono::milliseconds kReadTimeout{15000};
inline constexpr std::chrono::milliseconds kWriteTimeout{20000};

enum class DataServiceErrorKind { network, unauthorized, upstream, not_found, http_error, invalid_input };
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

template <class T>
class [[nodiscard]] DsResult {
 public:
  DsResult(T value) : v_(std::move(value)) {}
  DsResult(DataServiceError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const DataServiceError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, DataServiceError> v_;
};

using DsStatus = DsResult<std::monostate>;

DsStatus validate_api_path(const std::string& path);
DsStatus validate_query(const std::string& query);
DsResult<std::string> cron_executions_path(const std::string& job_id, std::uint32_t limit, std::uint32_t offset);

enum class WriteMethod { Put, Patch, Post };

DsResult<std::string> authed_get_raw(const std::string& base, const std::string& path,
                                     const std::optional<std::string>& token);
DsResult<std::string> authed_write_raw(WriteMethod method, const std::string& base, const std::string& path,
                                       const json::Json& payload, const std::optional<std::string>& token);

DataServiceError map_http_error(int status, const std::string& body);
std::string problem_detail_or_status(int status, const std::string& body);

}  // namespace tirn::data_service
