#pragma once

// The encrypted vault behind the "vault" plugin: snapshots on disk, each
// holding named clients with key-value records and write-only secrets.
//
// A snapshot is sealed whole with XChaCha20-Poly1305 under a key derived
// with Argon2id from the page's password and the application's salt file;
// the header (format, cost, key check, nonce) is authenticated with it. In
// memory, keys, records and secrets are kept as `Secret`s. Nothing reaches
// the file before `save`, which writes the whole snapshot at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/core/json_reader.hpp"
#include "lib/core/result.hpp"
#include "platform/plugins/secret.hpp"

namespace tirn::platform::plugins::vault_store {

namespace stdfs = std::filesystem;

struct KdfCost {
  std::uint32_t ops = 0;
  std::uint32_t mem_kib = 0;
};
// libsodium's interactive limits: a fraction of a second per derivation.
KdfCost interactive_cost();
// The cheapest cost libsodium allows, for tests.
KdfCost minimum_cost();

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kHeaderBytes = 73;

struct Client {
  std::map<std::string, Secret, std::less<>> records;
  // Write-only values used by procedures, keyed by vault name and record name.
  std::map<std::pair<std::string, std::string>, Secret> secrets;
};
using Store = std::map<std::string, Client, std::less<>>;

// What is wrong with snapshot bytes.
enum class Fault {
  truncated,       // shorter than a snapshot can be
  not_a_snapshot,  // the file does not start with the snapshot marker
  unsupported,     // a format version or cost this build does not read
  wrong_password,  // the key derived from the password is not the snapshot's
  altered,         // the right key, but the sealed bytes or header were changed
  malformed,       // decrypted, but the contents do not parse
};

struct OpenError {
  Fault fault;
  std::string message;
};

struct Header {
  std::uint8_t version = 0;
  KdfCost cost;
  std::array<std::uint8_t, 32> key_check{};
  std::array<std::uint8_t, 24> nonce{};
};

// Reads the fixed header; the sealed body follows it.
std::optional<OpenError> read_header(std::string_view file, Header& out);

// The decrypted body: clients, records and secrets, length-prefixed.
Secret encode_body(const Store& store);
std::optional<OpenError> decode_body(std::string_view plain, Store& out);

// Argon2id over the password and salt; an error when memory runs out.
Result<Secret> derive_key(std::string_view password, const std::array<std::uint8_t, kSaltBytes>& salt, KdfCost cost);

// The whole snapshot file for `store`.
Result<std::string> seal(const Store& store, const Secret& key, KdfCost cost);
// The store held by snapshot bytes, given the key derived with the header's cost.
std::optional<OpenError> open(std::string_view file, const Secret& key, Store& out);

// The Argon2 salt from the salt file, which is created with random bytes
// (mode 0600) when it does not exist yet. Two processes creating it at once
// end up with the same salt.
Result<std::array<std::uint8_t, kSaltBytes>> load_or_create_salt(const stdfs::path& salt_file);

// Creates `file` (mode 0600) holding `bytes` unless it exists: of processes
// creating it at once, the first wins and the others keep its content.
Status create_once(const stdfs::path& file, std::string_view bytes);

// One location of a secret inside a client.
struct Location {
  std::string vault;
  std::string record;
};

class Vault {
 public:
  // `allowed_dir`: snapshots may only be files directly inside it (empty:
  // anywhere, for tests).
  Vault(stdfs::path salt_file, stdfs::path allowed_dir, KdfCost cost);
  ~Vault();

  // Derives the key once and opens the snapshot at `path`, or prepares an
  // empty one when the file does not exist. Slow (Argon2): call it off the
  // main thread. On failure the open snapshot (if any) stays as it was and
  // the file is left untouched. A snapshot that `password` does not open but
  // `previous` does is re-keyed: it is written again at once under
  // `password`, so that nothing stored in it is lost.
  Status initialize(const std::string& path, std::string_view password,
                    std::optional<std::string_view> previous = std::nullopt);

  Status create_client(const std::string& path, const std::string& client);
  Status load_client(const std::string& path, const std::string& client);
  // Null when the record does not exist; else the bytes.
  Result<std::optional<std::vector<std::uint8_t>>> get_record(const std::string& path, const std::string& client,
                                                              const std::string& key);
  Status save_record(const std::string& path, const std::string& client, const std::string& key, Secret value);
  Status remove_record(const std::string& path, const std::string& client, const std::string& key);
  Status save_secret(const std::string& path, const std::string& client, const Location& at, Secret value);
  // `procedure`: {"type": ..., "payload": {...}}; the result as JSON.
  Result<json::Json> execute_procedure(const std::string& path, const std::string& client, const json::Node& procedure);
  // Writes the snapshot whole: a temporary file, sync, rename, mode 0600.
  Status save(const std::string& path);

  // Forgets every open snapshot and releases its key and records.
  void close_all();

 private:
  struct Snapshot {
    Secret key;
    KdfCost cost;
    Store store;
    std::shared_ptr<std::mutex> save_mu = std::make_shared<std::mutex>();
  };
  Result<std::string> checked_path(const std::string& path) const;
  Result<Snapshot*> snapshot(const std::string& path);
  Result<Client*> client(const std::string& path, const std::string& name);
  Result<json::Json> run_procedure(Client& c, const json::Node& procedure);

  stdfs::path salt_file_;
  stdfs::path allowed_dir_;
  KdfCost cost_;
  std::mutex init_mu_;  // one derivation at a time
  std::mutex mu_;       // the open snapshots
  std::map<std::string, Snapshot> open_;
};

}  // namespace tirn::platform::plugins::vault_store
