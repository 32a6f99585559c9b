// The "vault" plugin: the page's encrypted record store (see vault_store.hpp).

#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "lib/core/runtime.hpp"
#include "platform/app.hpp"
#include "platform/plugins/framework_plugins.hpp"
#include "platform/plugins/vault_store.hpp"

namespace tirn::platform::plugins {

namespace {

// The password the page opens its snapshot with. It is a setting of the
// backend (not part of the page), and its default is the value snapshots
// were always written with, so they keep opening.
constexpr const char* kDefaultPassword = "tirn-desktop-vault-v1";
constexpr const char* kPasswordVariable = "TIRN_VAULT_PASSWORD";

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
    const char* env = std::getenv(kPasswordVariable);
    password_ = env && *env ? env : kDefaultPassword;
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
    if (op == "password") return call->ok(password_), true;
    if (op == "initialize") {
      std::string path = a.text("path");
      auto password = std::make_shared<std::string>(a.text("password"));
      auto store = store_;
      // Argon2 takes a while: off the main thread.
      rt::spawn([store, call, path, password] {
        auto st = store->initialize(path, *password);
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
  std::filesystem::path salt_file_;
  std::string password_;
  std::shared_ptr<vault_store::Vault> store_;
};

}  // namespace

PluginPtr vault(const std::filesystem::path& salt_file) { return std::make_shared<VaultPlugin>(salt_file); }

}  // namespace tirn::platform::plugins
