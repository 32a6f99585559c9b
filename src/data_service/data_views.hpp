#pragma once

// The data views, the data-service login and its health probe.

#include <optional>
#include <string>

#include "data_service.hpp"

namespace tirn::data_service {

inline constexpr std::chrono::milliseconds kLoginTimeout{10000};
inline constexpr std::chrono::milliseconds kProbeTimeout{10000};
// Marks the beacon's timings as the desktop backend's own.
inline constexpr std::string_view kBeaconLabel = "desktop_backend";

enum class DataViewType {
  task_board,
  task_leads,
  leads_list,
  lead_detail,
  mail_status,
  mail_domain_health,
  mail_weekly
};

std::optional<DataViewType> view_type_from(std::string_view name);
Result<std::string, DataServiceError> api_path(DataViewType view, const std::optional<std::string>& id);

// The reply's text: the envelope reduced to its five members (`type`,
// `generated_at`, `data`, `stale`, `stale_since`) in that order, each object
// inside `data` with its members in ascending byte order of their keys (the
// last of equal keys kept); or an `http_error`.
Result<std::string, DataServiceError> embed_reply_text(const json::Node& body);
// Parses the body text first; a text that is not JSON is an `http_error` too.
Result<std::string, DataServiceError> embed_reply_text(const std::string& body);

struct DataLoginResult {
  std::string token;
  std::string expires_at;
};

struct DataServiceHealth {
  bool healthy = false;
  std::optional<std::string> version;
  std::optional<std::string> service;
  std::optional<std::string> minClientVersion;
  std::optional<std::string> error;
  json::Json to_json() const;
};

DataServiceHealth parse_health_body(const json::Node& body);

// Each timing in milliseconds; the query of the beacon's GET.
std::string beacon_path(double pre_ms, double http_ms, double post_ms);

// The reply's text, as embed_reply_text() writes it.
Result<std::string, DataServiceError> fetch_data_view(const std::string& base, DataViewType view,
                                                      const std::optional<std::string>& id,
                                                      const std::optional<std::string>& query,
                                                      const std::optional<std::string>& token);
Result<DataLoginResult> login_data_service(const std::string& base, const std::string& username,
                                           const std::string& password);
DataServiceHealth probe_data_service(const std::string& base);

}  // namespace tirn::data_service
