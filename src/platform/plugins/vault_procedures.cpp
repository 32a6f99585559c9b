// The vault's procedures: work done with secrets that never leave it.

#include <sodium.h>

#include "platform/plugins/vault_store.hpp"

namespace tirn::platform::plugins::vault_store {

Result<json::Json> Vault::execute_procedure(const std::string& path, const std::string& name,
                                            const json::Node& procedure) {
  // Held for the whole procedure, because run_procedure works on a reference to the client and on
  // pointers into its secrets. run_procedure takes no lock itself and must be entered with this
  // one held.
  std::lock_guard lock(mu_);
  auto c = client(path, name);
  if (!c) return c.error();
  return run_procedure(**c, procedure);
}

namespace {

Result<std::string> text_member(const json::Node& obj, std::string_view key) {
  // The kind is tested before find, so a node that is not an object gives the same error as a
  // missing member.
  const json::Node* v = obj.kind == json::Node::Kind::Object ? obj.find(key) : nullptr;
  if (!v || v->kind != json::Node::Kind::String) return Error{"the procedure needs a text `" + std::string(key) + "`"};
  return v->str;
}

Result<Location> location_member(const json::Node& obj, std::string_view key) {
  const json::Node* v = obj.kind == json::Node::Kind::Object ? obj.find(key) : nullptr;
  if (!v || v->kind != json::Node::Kind::Object)
    return Error{"the procedure needs a location `" + std::string(key) + "` with `vault` and `record`"};
  // Both are read before either is checked; if both are missing, the error names `vault`.
  auto vault = text_member(*v, "vault");
  auto record = text_member(*v, "record");
  if (!vault) return vault.error();
  if (!record) return record.error();
  return Location{*vault, *record};
}

Result<std::string> bytes_member(const json::Node& obj, std::string_view key) {
  const json::Node* v = obj.kind == json::Node::Kind::Object ? obj.find(key) : nullptr;
  if (!v || v->kind != json::Node::Kind::Array)
    return Error{"the procedure needs a byte list `" + std::string(key) + "`"};
  std::string out;
  out.reserve(v->items.size());
  // One bad item refuses the whole list: 256, -1 and "7" all fail. The cast to char keeps the bit
  // pattern, so 255 is stored as 0xFF. An empty list is valid and gives an empty string.
  for (const auto& b : v->items) {
    if (b.kind != json::Node::Kind::Integer || b.negative || b.u64 > 255)
      return Error{"`" + std::string(key) + "` must hold bytes (0 to 255)"};
    out.push_back(static_cast<char>(b.u64));
  }
  return out;
}

// The counterpart of bytes_member: numbers from 0 to 255 in order, so a returned signature or
// public key has the form that `msg` is given in.
json::Json byte_list(const unsigned char* p, std::size_t n) {
  json::Json out = json::Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(p[i]);
  return out;
}

}  // namespace

// Ed25519 keys kept as 32-byte seeds; the page sees public keys and
// signatures, never the seed.
Result<json::Json> Vault::run_procedure(Client& c, const json::Node& procedure) {
  // This also refuses a procedure that is not an object, so find can be called on it directly
  // below.
  auto type = text_member(procedure, "type");
  if (!type) return type.error();
  const json::Node* payload = procedure.find("payload");
  if (!payload || payload->kind != json::Node::Kind::Object) return Error{"the procedure needs a `payload` object"};
  // Returns a pointer into the client's map instead of copying the seed. It holds as long as the
  // lock is held and the entry is not replaced.
  auto seed_at = [&](std::string_view key) -> Result<const Secret*> {
    auto at = location_member(*payload, key);
    if (!at) return at.error();
    auto it = c.secrets.find({at->vault, at->record});
    if (it == c.secrets.end()) return Error{"no secret at " + at->vault + "/" + at->record};
    // libsodium reads exactly 32 bytes from the seed pointer and is given no length, so a secret
    // of another size has to be refused here.
    if (it->second.size() != crypto_sign_SEEDBYTES)
      return Error{"the secret at " + at->vault + "/" + at->record + " is not an Ed25519 key"};
    return &it->second;
  };
  auto key_type = [&]() -> Status {
    auto ty = text_member(*payload, "ty");
    if (!ty) return ty.error();
    if (*ty != "Ed25519") return Error{"key type " + *ty + " is not supported"};
    return ok_status();
  };

  if (*type == "GenerateKey") {
    if (auto st = key_type(); !st) return st.error();
    auto out = location_member(*payload, "output");
    if (!out) return out.error();
    Secret seed(crypto_sign_SEEDBYTES);
    if (!seed.allocated()) return Error{"out of guarded memory"};
    randombytes_buf(seed.data(), seed.size());
    // Replaces a secret already kept at that location, and the former key is gone from the client.
    // The reply is null; the page asks for the public key with a separate "PublicKey" call.
    c.secrets.insert_or_assign({out->vault, out->record}, std::move(seed));
    return json::Json(nullptr);
  }
  if (*type == "PublicKey" || *type == "Ed25519Sign") {
    // `ty` is checked for "PublicKey" alone, as "Ed25519Sign" already names the algorithm in its
    // type.
    if (*type == "PublicKey")
      if (auto st = key_type(); !st) return st.error();
    auto seed = seed_at("privateKey");
    if (!seed) return seed.error();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    // The 64-byte secret key contains the seed, so it gets guarded memory like the seed itself,
    // while the public key can stay in a plain array.
    Secret sk(crypto_sign_SECRETKEYBYTES);
    if (!sk.allocated()) return Error{"out of guarded memory"};
    crypto_sign_seed_keypair(pk, sk.data(), (*seed)->data());
    if (*type == "PublicKey") return byte_list(pk, sizeof pk);
    auto msg = bytes_member(*payload, "msg");
    if (!msg) return msg.error();
    unsigned char sig[crypto_sign_BYTES];
    // The length output is null because a detached Ed25519 signature has the fixed size of sig, 64
    // bytes.
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg->data()), msg->size(), sk.data());
    return byte_list(sig, sizeof sig);
  }
  return Error{"procedure " + *type + " is not supported"};
}

}  // namespace tirn::platform::plugins::vault_store
