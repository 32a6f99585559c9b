// The "vault" plugin: the page's encrypted record store (see vault_store.hpp).

#include <sodium.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/core/runtime.hpp"
#include "platform/app.hpp"
#include "platform/plugins/framework_plugins.hpp"
#include "platform/plugins/vault_key.hpp"
#include "platform/plugins/vault_store.hpp"

namespace tirn::platform::plugins {

namespace {

// The password the page opens its snapshot with: the installation's own
// random key (vault_key.hpp), or the setting below when it is given.
// Snapshots of earlier versions were all written with one password built in;
// such a snapshot is opened with it once and re-keyed.
constexpr const char* kPreviousPassword = "tirn-desktop-vault-v1";
constexpr const char* kPasswordVariable = "TIRN_VAULT_PASSWORD";
constexpr const char* kKeyFile = "vault.key";
constexpr std::chrono::milliseconds kSecretServiceLimit{3000};

Secret read_bytes(const Args& a, const std::string& key) {
  const json::Node& v = a.node(key);
  if (v.kind != json::Node::Kind::Array) a.fail(key, "invalid type: " + json::describe(v) + ", expected a byte list");
  Secret out(v.items.size());
  if (!out.allocated()) return out;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    const auto& b = v.items[i];
    if (b.kind != json::Node::Kind::Integer || b.negative || b.u64 > 255)
      a.fail(key, "invalid value: " + json::describe(b) + ", expected a byte (0 to 255)");
    out.data()[i] = static_cast<std::uint8_t>(b.u64);
  }
  return out;
}

json::Json reply_of(const Status& st) { return st ? json::Json(nullptr) : json::Json(st.message()); }

class VaultPlugin final : public Plugin {
 public:
  explicit VaultPlugin(std::filesystem::path salt_file) : salt_file_(std::move(salt_file)) {}

  std::string_view name() const override { return "vault"; }

  Status initialize(AppHandle& app, const Json&) override {
    auto dir = app.data_dir();
    if (!dir) return dir.error();
    // Beside the settings, not the snapshot: a copy of the data folder alone
    // does not carry the key.
    auto config = app.config_dir();
    if (!config) return config.error();
    const char* env = std::getenv(kPasswordVariable);
    keys_ = std::make_shared<Keys>();
    if (env && *env) keys_->setting = env;
    keys_->file = *config / kKeyFile;
    store_ = std::make_shared<vault_store::Vault>(salt_file_, *dir, vault_store::interactive_cost());
    return ok_status();
  }

  bool invoke(std::string_view op, const CallPtr& call) override {
    const Args& a = call->args();
    auto reply = [&](const Status& st) {
      if (st)
        call->ok(nullptr);
      else
        call->err(reply_of(st));
    };
    if (op == "password") {
      // The secret service may take a moment (or time out): off the main thread.
      rt::spawn([keys = keys_, call] {
        auto key = keys->get();
        if (key)
          call->ok(*key);
        else
          call->err_text("vault key unavailable: " + key.message());
      });
      return true;
    }
    if (op == "initialize") {
      std::string path = a.text("path");
      auto password = std::make_shared<std::string>(a.text("password"));
      auto store = store_;
      // Argon2 takes a while: off the main thread.
      rt::spawn([store, keys = keys_, call, path, password] {
        // Only the installation's own key may take over an old snapshot;
        // a password set on purpose opens what it opens.
        std::optional<std::string_view> previous;
        if (!keys->setting && keys->is_key(*password)) previous = kPreviousPassword;
        auto st = store->initialize(path, *password, previous);
        sodium_memzero(password->data(), password->size());
        if (st)
          call->ok(nullptr);
        else
          call->err_text(st.message());
      });
      return true;
    }
    if (op == "create_client") return reply(store_->create_client(a.text("path"), a.text("client"))), true;
    if (op == "load_client") return reply(store_->load_client(a.text("path"), a.text("client"))), true;
    if (op == "get_store_record") {
      auto r = store_->get_record(a.text("path"), a.text("client"), a.text("key"));
      if (!r) return call->err_text(r.message()), true;
      if (!*r) return call->ok(nullptr), true;
      json::Json bytes = json::Json::array();
      for (auto b : **r) bytes.push_back(b);
      sodium_memzero((*r)->data(), (*r)->size());
      return call->ok(bytes), true;
    }
    if (op == "save_store_record") {
      if (a.opt_node("lifetime")) a.fail("lifetime", "records do not expire in this vault");
      return reply(store_->save_record(a.text("path"), a.text("client"), a.text("key"), read_bytes(a, "value"))), true;
    }
    if (op == "remove_store_record")
      return reply(store_->remove_record(a.text("path"), a.text("client"), a.text("key"))), true;
    if (op == "save_secret") {
      vault_store::Location at{a.text("vault"), a.text("record")};
      return reply(store_->save_secret(a.text("path"), a.text("client"), at, read_bytes(a, "secret"))), true;
    }
    if (op == "execute_procedure") {
      auto r = store_->execute_procedure(a.text("path"), a.text("client"), a.node("procedure"));
      if (!r) return call->err_text(r.message()), true;
      return call->ok(*r), true;
    }
    if (op == "save") {
      std::string path = a.text("path");
      auto store = store_;
      rt::spawn([store, call, path] {
        auto st = store->save(path);
        if (st)
          call->ok(nullptr);
        else
          call->err_text(st.message());
      });
      return true;
    }
    return false;
  }

 private:
  struct Keys {
    std::optional<std::string> setting;
    std::filesystem::path file;
    std::mutex mu;
    std::optional<std::string> key;  // found once per run

    Result<std::string> get() {
      if (setting) return *setting;
      std::lock_guard lock(mu);
      if (key) return *key;
      auto service = vault_key::secret_service(kSecretServiceLimit);
      auto found = vault_key::installation_key(file, service.get());
      if (!found) return found.error();
      key = *found;
      return std::move(*found);
    }
    bool is_key(const std::string& password) {
      std::lock_guard lock(mu);
      return key && *key == password;
    }
  };
  std::filesystem::path salt_file_;
  std::shared_ptr<Keys> keys_;
  std::shared_ptr<vault_store::Vault> store_;
};

}  // namespace

PluginPtr vault(const std::filesystem::path& salt_file) { return std::make_shared<VaultPlugin>(salt_file); }

}  // namespace tirn::platform::plugins
