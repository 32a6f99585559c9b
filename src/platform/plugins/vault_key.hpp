#pragma once

// The vault's key: one random key per installation, kept by the desktop's
// secret service where there is one, else in a file only the user can read.
// A copy of the data folder alone then does not open the vault.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/core/result.hpp"

namespace tirn::platform::plugins::vault_key {

namespace stdfs = std::filesystem;

// Somewhere to keep one secret text per installation.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The key kept for `installation`, none when there is none; an error when
  // the store cannot be reached.
  virtual Result<std::optional<std::string>> lookup(const std::string& installation) = 0;
  virtual Status store(const std::string& installation, const std::string& key) = 0;
};

// The desktop's secret service (libsecret). Every call is bounded by
// `limit`; without a session bus it fails at once instead of starting one.
std::unique_ptr<KeyStore> secret_service(std::chrono::milliseconds limit);

// What the key file holds when the key is in the secret service.
inline constexpr std::string_view kInSecretService = "secret-service\n";

// The installation's key. `key_file` (mode 0600) holds either the key itself
// or the note that the secret service keeps it; on the first call it is
// created: the key goes to `service` when that takes it, else into the file.
// Two processes starting at once end up with the same key.
Result<std::string> installation_key(const stdfs::path& key_file, KeyStore* service);

}  // namespace tirn::platform::plugins::vault_key
