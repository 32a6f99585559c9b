/*
 * Finds the installation's key or creates it on the first call, with libsecret reached through a
 * helper thread and a deadline. An existing key file decides everything: from_file takes the key
 * from it or follows its note to the service. Without a file, a key goes to the service first and
 * the note is written after it, or the key itself goes into the file. The new file is then read
 * back through from_file, so first and later calls give their answer by the same path.
 */
#include "vault_key.hpp"

#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/core/fs.hpp"
#include "platform/plugins/vault_store.hpp"

namespace tirn::platform::plugins::vault_key {

namespace {

// As text a key is 64 lowercase hex characters, the form that hex_key accepts and fresh_key makes.
constexpr std::size_t kKeyBytes = 32;

const SecretSchema* schema() {
  // Static, because a detached call may still use the schema after its caller has given up.
  // Entries are found by the schema name and the "installation" attribute, which holds the key
  // file's path; changing either, or moving the file, makes a stored key unfindable.
  static const SecretSchema s = {
      "dev.tirn.desktop.VaultKey",
      SECRET_SCHEMA_NONE,
      {{"installation", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Without a session bus the library would try to launch one (and may wait
// on it): only a bus that is already there is used.
bool session_bus_present() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A non-empty address is enough here; whether the bus answers is left to the call and its time
  // limit.
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// One library call on a thread of its own, waited for at most `limit`; past
// it the call is cancelled and left to end by itself.
template <class T>
Result<T> bounded(std::chrono::milliseconds limit, std::function<Result<T>(GCancellable*)> call) {
  // Shared by the caller and the thread, since after a timeout the thread outlives the caller.
  // Whichever lets go last releases the cancellable.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
    GCancellable* cancel = g_cancellable_new();
    ~State() { g_object_unref(cancel); }
  };
  auto state = std::make_shared<State>();
  try {
    std::thread([state, call = std::move(call)] {
      // Runs without the lock: wait_for must get the mutex back before it can return, so holding
      // it here would stretch the wait past the limit.
      Result<T> r = call(state->cancel);
      std::lock_guard lock(state->mu);
      state->result = std::move(r);
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error{std::string("the secret service call could not start: ") + e.what()};
  }
  std::unique_lock lock(state->mu);
  // The predicate covers an answer that came before the wait began as well as spurious wakeups.
  if (!state->cv.wait_for(lock, limit, [&] { return state->result.has_value(); })) {
    // Cancelling is a request, so a store reported as timed out may still have taken effect.
    g_cancellable_cancel(state->cancel);
    return Error{"the desktop's secret service did not answer within " + std::to_string(limit.count()) + " ms"};
  }
  return std::move(*state->result);
}

// Takes ownership of the error and frees it; the caller must not use it afterwards.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

class SecretService final : public KeyStore {
 public:
  explicit SecretService(std::chrono::milliseconds limit) : limit_(limit) {}

  Result<std::optional<std::string>> lookup(const std::string& installation) override {
    if (!session_bus_present()) return Error{"there is no desktop session bus"};
    // The path is captured by value, because the call may go on after lookup has returned.
    return bounded<std::optional<std::string>>(
        limit_, [installation](GCancellable* cancel) -> Result<std::optional<std::string>> {
          GError* error = nullptr;
          gchar* value =
              secret_password_lookup_sync(schema(), cancel, &error, "installation", installation.c_str(), nullptr);
          if (error) return Error{"the desktop's secret service failed: " + error_text(error)};
          // No value and no error means that nothing is stored, which is a success with an empty
          // optional; installation_key relies on this to tell it from an unreachable service.
          if (!value) return std::optional<std::string>{};
          std::string out(value);
          secret_password_free(value);
          return std::optional<std::string>(std::move(out));
        });
  }

  Status store(const std::string& installation, const std::string& key) override {
    if (!session_bus_present()) return Error{"there is no desktop session bus"};
    auto r = bounded<bool>(limit_, [installation, key](GCancellable* cancel) -> Result<bool> {
      GError* error = nullptr;
      gboolean ok =
          secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Tirn Desktop vault key", key.c_str(), cancel,
                                     &error, "installation", installation.c_str(), nullptr);
      if (!ok || error) return Error{"the desktop's secret service failed: " + error_text(error)};
      return true;
    });
    if (!r) return r.error();
    return ok_status();
  }

 private:
  std::chrono::milliseconds limit_;
};

bool hex_key(std::string_view text) {
  if (text.size() != kKeyBytes * 2) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string fresh_key() {
  unsigned char raw[kKeyBytes];
  randombytes_buf(raw, sizeof raw);
  // Two digits for each of the 32 bytes plus the terminator that sodium_bin2hex writes, 65 in all;
  // the returned string leaves the terminator out.
  char hex[kKeyBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  sodium_memzero(raw, sizeof raw);
  std::string out(hex, kKeyBytes * 2);
  sodium_memzero(hex, sizeof hex);
  return out;
}

// The key the existing file names.
Result<std::string> from_file(const stdfs::path& key_file, KeyStore* service) {
  auto text = fs::read_file(key_file, fs::kSecretFileLimit);
  if (!text) return Error{"cannot read the vault key " + key_file.string() + ": " + text.message()};
  // The note must match whole, with its newline; anything else is treated as a key.
  if (*text == kInSecretService) {
    if (!service) return Error{"the vault key is kept by the desktop's secret service, which is not available"};
    auto kept = service->lookup(key_file.string());
    if (!kept) return Error{"the vault key is kept by the desktop's secret service: " + kept.message()};
    // A missing or malformed entry is an error and not a reason to make a new key, which could not
    // open what the old one encrypted.
    if (!*kept || !hex_key(**kept)) return Error{"the desktop's secret service no longer holds the vault key"};
    return std::move(**kept);
  }
  // installation_key writes the key with a newline, so line ends are trimmed before the strict
  // length check.
  std::string key = *text;
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  sodium_memzero(text->data(), text->size());
  if (!hex_key(key)) return Error{"the vault key file " + key_file.string() + " is damaged"};
  return key;
}

}  // namespace

std::unique_ptr<KeyStore> secret_service(std::chrono::milliseconds limit) {
  return std::make_unique<SecretService>(limit);
}

Result<std::string> installation_key(const stdfs::path& key_file, KeyStore* service) {
  // Must come before fresh_key draws random bytes. A repeated call returns 1, so only a negative
  // result is a failure.
  if (sodium_init() < 0) return Error{"the crypto library cannot start"};
  std::error_code ec;
  // exists follows links and is false for a dangling one; is_symlink catches that case, so it ends
  // as a read error and not as a first run.
  if (stdfs::exists(key_file, ec) || stdfs::is_symlink(key_file, ec)) return from_file(key_file, service);
  if (service) {
    // A key kept for this installation before (its note lost) is used again.
    if (auto kept = service->lookup(key_file.string()); kept && *kept && hex_key(**kept)) {
      if (auto st = vault_store::create_once(key_file, kInSecretService); !st) return st.error();
      return from_file(key_file, service);
    } else if (kept) {
      // Reached when the service answered but holds no usable key. If the lookup itself failed,
      // the service is passed over and the key goes into the file.
      std::string key = fresh_key();
      // Stored before the note is written: if the process stops in between, the next call finds
      // the key by lookup. The other order could leave a note pointing at nothing. When storing
      // fails, control falls through and a new key is made for the file.
      if (service->store(key_file.string(), key)) {
        if (auto st = vault_store::create_once(key_file, kInSecretService); !st) return st.error();
        return from_file(key_file, service);
      }
    }
  }
  std::string key = fresh_key() + "\n";
  auto st = vault_store::create_once(key_file, key);
  sodium_memzero(key.data(), key.size());
  if (!st) return st.error();
  // Read back instead of returning the local key, so the file's content decides when another
  // process created it first.
  return from_file(key_file, service);
}

}  // namespace tirn::platform::plugins::vault_key
