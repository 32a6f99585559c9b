/*
 * Turns a store of clients into one encrypted file and back, and keeps the opened stores in
 * memory. On the way out, seal writes a plain header, has encode_body lay out the contents and
 * encrypts them; on the way in, open checks the header, then the key, then decrypts and hands the
 * plaintext to decode_body. Both directions depend on one byte layout. Vault::initialize must put
 * a snapshot into open_ before its records can be used or saved, and later changes stay in memory
 * until save. One mutex guards open_; others put the slow work in order.
 */
#include "vault_store.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "lib/core/fs.hpp"

namespace tirn::platform::plugins::vault_store {

namespace {

constexpr char kMagic[8] = {'T', 'I', 'R', 'N', 'V', 'L', 'T', '\n'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::string_view kCheckLabel = "tirn vault key check v1";
constexpr std::size_t kSaltFileBytes = 32;

// Least significant byte first, whatever the machine's own order: 258 becomes 02 01 00 00. get_u32
// undoes exactly this.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Each byte is widened to an unsigned 32-bit value before its shift; as a plain int, a top byte of
// 0x80 or more would be shifted into the sign bit.
std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Hashes a fixed label with the vault key as the hash key. The result is stored unencrypted in the
// header, where it lets open tell a wrong password from damaged data. Changing the label would
// make existing snapshots look as if their password were wrong.
std::array<std::uint8_t, 32> key_check(const Secret& key) {
  std::array<std::uint8_t, 32> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(kCheckLabel.data()),
                     kCheckLabel.size(), key.data(), key.size());
  return out;
}

// The cost comes from the header before anything is authenticated, so this range bounds the time
// and memory derive_key can be asked to spend. The size is widened before the multiplication: in
// 32 bits, 4194304 KiB would turn into 0 bytes.
bool cost_supported(KdfCost c) {
  return c.ops >= crypto_pwhash_OPSLIMIT_MIN && c.ops <= crypto_pwhash_OPSLIMIT_MODERATE &&
         static_cast<std::size_t>(c.mem_kib) * 1024 >= crypto_pwhash_MEMLIMIT_MIN &&
         static_cast<std::size_t>(c.mem_kib) * 1024 <= crypto_pwhash_MEMLIMIT_MODERATE;
}

// Writes the body into a guarded buffer in two passes: measure, then fill.
class BodyWriter {
 public:
  // With a null pointer the writer only measures: at_ advances just as it would when filling, but
  // no byte is stored. There is no bounds check, so a real buffer must be as large as a measuring
  // pass over the same data reported.
  explicit BodyWriter(std::uint8_t* out) : out_(out) {}
  void u32(std::uint32_t v) {
    if (out_)
      for (int i = 0; i < 4; ++i) out_[at_ + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
    at_ += 4;
  }
  void bytes(std::string_view b) {
    u32(static_cast<std::uint32_t>(b.size()));
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (out_ && !b.empty()) std::memcpy(out_ + at_, b.data(), b.size());
    at_ += b.size();
  }
  std::size_t size() const { return at_; }

 private:
  std::uint8_t* out_;
  std::size_t at_ = 0;
};

// Lists are a count followed by their items, and strings a length followed by their bytes. One
// client "a" with one record "k" holding two bytes and no secrets takes 4 + 5 + 4 + 5 + 6 + 4 = 28
// bytes. The order must match the reads in decode_body.
void write_store(BodyWriter& w, const Store& store) {
  w.u32(static_cast<std::uint32_t>(store.size()));
  for (const auto& [name, client] : store) {
    w.bytes(name);
    w.u32(static_cast<std::uint32_t>(client.records.size()));
    for (const auto& [key, value] : client.records) {
      w.bytes(key);
      w.bytes(value.view());
    }
    w.u32(static_cast<std::uint32_t>(client.secrets.size()));
    for (const auto& [at, value] : client.secrets) {
      w.bytes(at.first);
      w.bytes(at.second);
      w.bytes(value.view());
    }
  }
}

class BodyReader {
 public:
  explicit BodyReader(std::string_view in) : in_(in) {}
  bool u32(std::uint32_t& v) {
    // at_ never passes the end of the input, so this subtraction cannot wrap below zero.
    if (in_.size() - at_ < 4) return false;
    v = get_u32(reinterpret_cast<const unsigned char*>(in_.data() + at_));
    at_ += 4;
    return true;
  }
  // The view points into the input instead of copying it, so it lives only as long as the
  // plaintext does. After a failure at_ may already stand past the length, so callers give up
  // rather than read on.
  bool bytes(std::string_view& out) {
    std::uint32_t n = 0;
    if (!u32(n) || in_.size() - at_ < n) return false;
    out = in_.substr(at_, n);
    at_ += n;
    return true;
  }
  // A count can never exceed what the remaining bytes could hold.
  bool count(std::uint32_t& n, std::size_t min_item) {
    // Checked before any loop runs, so a damaged count cannot start billions of rounds. With 100
    // bytes left and items of at least 12, a count of 8 passes (96) and 9 fails (108). The 64-bit
    // product cannot overflow for the small item sizes used here.
    return u32(n) && static_cast<std::uint64_t>(n) * min_item <= in_.size() - at_;
  }
  bool done() const { return at_ == in_.size(); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

OpenError fault(Fault f, std::string message) { return {f, std::move(message)}; }

Error os_error(const char* what, const stdfs::path& path, int err) {
  return Error{std::string("cannot ") + what + " " + path.string() + ": " + fs::os_error_text(err)};
}

}  // namespace

KdfCost interactive_cost() {
  return {static_cast<std::uint32_t>(crypto_pwhash_OPSLIMIT_INTERACTIVE),
          static_cast<std::uint32_t>(crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024)};
}

KdfCost minimum_cost() {
  return {static_cast<std::uint32_t>(crypto_pwhash_OPSLIMIT_MIN),
          static_cast<std::uint32_t>(crypto_pwhash_MEMLIMIT_MIN / 1024)};
}

// Fixed offsets: marker at 0, version at 8, the two cost numbers at 9 and 13, key check at 17,
// nonce at 49, ending at 73, which is kHeaderBytes. The fields are unverified here; open
// authenticates them later.
std::optional<OpenError> read_header(std::string_view file, Header& out) {
  if (file.size() < sizeof kMagic) {
    // A short file that agrees with the marker so far, such as "TIR", is reported as cut off,
    // while "abc" is some other file. An empty file counts as cut off.
    if (std::memcmp(file.data(), kMagic, file.size()) == 0) return fault(Fault::truncated, "the snapshot is truncated");
    return fault(Fault::not_a_snapshot, "the file is not a vault snapshot");
  }
  if (std::memcmp(file.data(), kMagic, sizeof kMagic) != 0)
    return fault(Fault::not_a_snapshot, "the file is not a vault snapshot");
  // The least length is 73 header bytes plus the 16-byte tag, so 89. open relies on this when it
  // subtracts the tag size from what follows the header.
  if (file.size() < kHeaderBytes + kTag) return fault(Fault::truncated, "the snapshot is truncated");
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  out.version = p[8];
  // Tested before the later fields are read, because their offsets hold only for this version.
  if (out.version != kVersion)
    return fault(Fault::unsupported, "snapshot format " + std::to_string(out.version) + " is not supported");
  out.cost = {get_u32(p + 9), get_u32(p + 13)};
  if (!cost_supported(out.cost)) return fault(Fault::unsupported, "the snapshot's key derivation cost is out of range");
  std::memcpy(out.key_check.data(), p + 17, out.key_check.size());
  std::memcpy(out.nonce.data(), p + 49, out.nonce.size());
  return std::nullopt;
}

// Measuring first means the guarded buffer is allocated once at its final size, and the plaintext
// never passes through a growing ordinary string. The store must not change between the passes. A
// failed allocation comes back as an unallocated Secret, which seal checks for.
Secret encode_body(const Store& store) {
  BodyWriter measure(nullptr);
  write_store(measure, store);
  Secret out(measure.size());
  if (!out.allocated()) return out;
  BodyWriter fill(out.data());
  write_store(fill, store);
  return out;
}

std::optional<OpenError> decode_body(std::string_view plain, Store& out) {
  auto bad = [] { return fault(Fault::malformed, "the snapshot's contents are malformed"); };
  BodyReader r(plain);
  // Everything is parsed into a local store and moved to the caller only at the end, so a failure
  // halfway leaves out as it was.
  Store store;
  std::uint32_t clients = 0;
  // The minimum sizes passed to count are those of empty items: a client is a name length and two
  // counts, 12 bytes; a record is two lengths, 8; a secret is three lengths, 12.
  if (!r.count(clients, 12)) return bad();
  for (std::uint32_t i = 0; i < clients; ++i) {
    std::string_view name;
    std::uint32_t records = 0, secrets = 0;
    // The writer walks maps, so a repeated name cannot come from it. Refusing one avoids merging
    // two clients silently; record keys and secret locations are held to the same rule.
    if (!r.bytes(name) || store.count(name)) return bad();
    Client& c = store[std::string(name)];
    if (!r.count(records, 8)) return bad();
    for (std::uint32_t k = 0; k < records; ++k) {
      std::string_view key, value;
      if (!r.bytes(key) || !r.bytes(value) || c.records.count(key)) return bad();
      Secret s = Secret::copy_of(value);
      if (!s.allocated()) return fault(Fault::malformed, "out of guarded memory");
      c.records.emplace(std::string(key), std::move(s));
    }
    if (!r.count(secrets, 12)) return bad();
    for (std::uint32_t k = 0; k < secrets; ++k) {
      std::string_view vault, record, value;
      if (!r.bytes(vault) || !r.bytes(record) || !r.bytes(value)) return bad();
      auto at = std::make_pair(std::string(vault), std::string(record));
      if (c.secrets.count(at)) return bad();
      Secret s = Secret::copy_of(value);
      if (!s.allocated()) return fault(Fault::malformed, "out of guarded memory");
      c.secrets.emplace(std::move(at), std::move(s));
    }
  }
  // Bytes left over after the last client mean the counts do not describe the contents, so the
  // whole body is refused.
  if (!r.done()) return bad();
  out = std::move(store);
  return std::nullopt;
}

// The same password, salt and cost give the same key, and a change in any one gives another. That
// is why an existing file must be opened with the cost in its own header.
Result<Secret> derive_key(std::string_view password, const std::array<std::uint8_t, kSaltBytes>& salt, KdfCost cost) {
  // sodium_init may be called repeatedly: it returns 1 when the library is already set up, so only
  // a negative result is a failure.
  if (sodium_init() < 0) return Error{"the crypto library cannot start"};
  Secret key(kKeyBytes);
  if (!key.allocated()) return Error{"out of guarded memory"};
  if (crypto_pwhash(key.data(), key.size(), password.data(), password.size(), salt.data(), cost.ops,
                    static_cast<std::size_t>(cost.mem_kib) * 1024, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return Error{"the key derivation ran out of memory"};
  return key;
}

Result<std::string> seal(const Store& store, const Secret& key, KdfCost cost) {
  // The cipher reads 32 bytes from the key pointer without knowing the Secret's size, so any other
  // length has to stop here.
  if (key.size() != kKeyBytes) return Error{"the vault key is missing"};
  Secret body = encode_body(store);
  if (!body.allocated()) return Error{"out of guarded memory"};
  // From here on the appends must follow the offsets read_header uses, since the fields carry no
  // names or lengths.
  std::string out(kMagic, sizeof kMagic);
  out.push_back(static_cast<char>(kVersion));
  put_u32(out, cost.ops);
  put_u32(out, cost.mem_kib);
  auto check = key_check(key);
  out.append(reinterpret_cast<const char*>(check.data()), check.size());
  std::array<std::uint8_t, 24> nonce{};
  // A snapshot is sealed many times under one key, and each sealing needs its own nonce. At 24
  // bytes, random ones are long enough that a repeat is not a practical concern.
  randombytes_buf(nonce.data(), nonce.size());
  out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  std::size_t header = out.size();
  // The string takes its full size before any pointer into it is handed to the cipher, because
  // growing it could move the buffer. The header part is then passed as additional data:
  // authenticated but left readable.
  out.resize(header + body.size() + kTag);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(out.data() + header), &written, body.data(), body.size(),
      reinterpret_cast<const unsigned char*>(out.data()), header, nullptr, nonce.data(), key.data());
  out.resize(header + written);
  return out;
}

// The checks run from outside in, so each fault has one meaning: a foreign or cut-off file is
// reported before the key is looked at, and a wrong key before decryption is tried.
std::optional<OpenError> open(std::string_view file, const Secret& key, Store& out) {
  Header h;
  if (auto e = read_header(file, h)) return e;
  if (key.size() != kKeyBytes) return fault(Fault::wrong_password, "the vault key is missing");
  auto check = key_check(key);
  // sodium_memcmp takes the same time wherever the first difference lies, as suits values derived
  // from a key.
  if (sodium_memcmp(check.data(), h.key_check.data(), check.size()) != 0)
    return fault(Fault::wrong_password, "the password does not open this snapshot");
  std::string_view sealed = file.substr(kHeaderBytes);
  Secret plain(sealed.size() - kTag);
  if (!plain.allocated()) return fault(Fault::malformed, "out of guarded memory");
  unsigned long long len = 0;
  // The header is authenticated too, so a changed cost or nonce is caught.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &len, nullptr, reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size(),
          reinterpret_cast<const unsigned char*>(file.data()), kHeaderBytes, h.nonce.data(), key.data()) != 0)
    return fault(Fault::altered, "the snapshot was altered or is damaged");
  return decode_body(plain.view().substr(0, len), out);
}

// The content is finished and synced under a temporary name before the real name appears, so
// another process sees either no file or a complete one.
Status create_once(const stdfs::path& file, std::string_view bytes) {
  if (auto st = fs::create_dirs(file.parent_path()); !st)
    return Error{"cannot create " + file.parent_path().string() + ": " + st.message()};
  stdfs::path tmp = fs::temp_name(file);
  if (auto st = fs::write_private(tmp, bytes, 0600); !st) {
    ::unlink(tmp.c_str());
    return Error{"cannot write " + tmp.string() + ": " + st.message()};
  }
  // Lost to a crash after the link, it would lock every secret away.
  if (auto st = fs::sync_file(tmp); !st) {
    ::unlink(tmp.c_str());
    return Error{"cannot write " + tmp.string() + ": " + st.message()};
  }
  // link() refuses to replace: whoever created the file first wins, and
  // everyone then reads that one.
  int rc = ::link(tmp.c_str(), file.c_str());
  // Kept at once, because the unlink that follows may overwrite errno.
  int err = errno;
  ::unlink(tmp.c_str());
  // EEXIST counts as success: another process created the file first. Only the process whose link
  // succeeded syncs the directory, which makes the new name itself durable.
  if (rc != 0 && err != EEXIST) return os_error("create", file, err);
  if (rc == 0) {
    if (auto st = fs::sync_dir(file.parent_path()); !st)
      return Error{"cannot write " + file.string() + ": " + st.message()};
  }
  return ok_status();
}

Result<std::array<std::uint8_t, kSaltBytes>> load_or_create_salt(const stdfs::path& salt_file) {
  if (sodium_init() < 0) return Error{"the crypto library cannot start"};
  std::error_code ec;
  // A symbolic link whose target is missing does not count as absent, so no new salt is made in
  // its place.
  if (!stdfs::exists(salt_file, ec) && !stdfs::is_symlink(salt_file, ec)) {
    std::string fresh(kSaltFileBytes, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    auto st = create_once(salt_file, fresh);
    sodium_memzero(fresh.data(), fresh.size());
    if (!st) return st.error();
  }
  // Read back even right after creating it, since another process may have won and its bytes are
  // the ones that count.
  auto bytes = fs::read_file(salt_file, fs::kSecretFileLimit);
  if (!bytes) return Error{"cannot read " + salt_file.string() + ": " + bytes.message()};
  // An empty file would hash to one constant, the same salt everywhere, so it is refused.
  if (bytes->empty()) return Error{"the salt file " + salt_file.string() + " is empty"};
  std::array<std::uint8_t, kSaltBytes> salt{};
  // Hashing condenses a file of any other length to the 16 bytes Argon2 takes, so an existing salt
  // file need not be 32 bytes long.
  crypto_generichash(salt.data(), salt.size(), reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                     nullptr, 0);
  return salt;
}

// ---- Vault -----------------------------------------------------------------

Vault::Vault(stdfs::path salt_file, stdfs::path allowed_dir, KdfCost cost)
    : salt_file_(std::move(salt_file)), allowed_dir_(std::move(allowed_dir)), cost_(cost) {}

Vault::~Vault() { close_all(); }

// Waits for a call that holds mu_ to finish, then drops the stores, unsaved changes included.
void Vault::close_all() {
  std::lock_guard lock(mu_);
  open_.clear();
}

// Returns the spelling used as the key of open_. Normalizing works on the text alone, so
// "/data/v/x/../a.bin" and "/data/v/a.bin" name one snapshot. With "/data/v" allowed,
// "/data/v/sub/a.bin" is refused because its parent differs.
Result<std::string> Vault::checked_path(const std::string& path) const {
  stdfs::path p(path);
  if (path.empty() || !p.is_absolute()) return Error{"the snapshot path must be absolute: " + path};
  p = p.lexically_normal();
  if (!p.has_filename() || p.filename().string().front() == '.') return Error{"not a snapshot file name: " + path};
  if (!allowed_dir_.empty() && p.parent_path() != allowed_dir_.lexically_normal())
    return Error{"snapshots are kept in " + allowed_dir_.string() + ", not at " + path};
  return p.string();
}

// Reads, derives and decrypts into local variables and touches open_ only in the last step.
// init_mu_ is separate from mu_ so that calls on snapshots already open need not wait for a
// derivation.
Status Vault::initialize(const std::string& path, std::string_view password, std::optional<std::string_view> previous) {
  auto where = checked_path(path);
  if (!where) return where.error();
  if (password.empty()) return Error{"the vault password is empty"};
  std::lock_guard init(init_mu_);

  auto salt = load_or_create_salt(salt_file_);
  if (!salt) return salt.error();

  std::optional<std::string> file;
  std::error_code ec;
  if (stdfs::exists(*where, ec)) {
    auto bytes = fs::read_file(*where, fs::kSnapshotFileLimit);
    if (!bytes) return Error{"cannot read the vault snapshot " + *where + ": " + bytes.message()};
    file = std::move(*bytes);
  } else if (ec) {
    return Error{"cannot read the vault snapshot " + *where + ": " + ec.message()};
  }

  KdfCost cost = cost_;
  if (file) {
    Header h;
    if (auto e = read_header(*file, h)) return Error{"vault snapshot " + *where + ": " + e->message};
    // The file's own cost replaces the configured one, which applies only to new snapshots.
    // Otherwise a changed setting would derive a different key and the right password would be
    // rejected.
    cost = h.cost;
  }
  auto key = derive_key(password, *salt, cost);
  if (!key) return key.error();

  Store store;
  if (file) {
    auto e = open(*file, *key, store);
    // The old password is tried only on a key mismatch. Damaged or malformed contents would not be
    // helped by it, and an equal password would repeat the slow derivation for nothing.
    if (e && e->fault == Fault::wrong_password && previous && !previous->empty() && *previous != password) {
      auto old_key = derive_key(*previous, *salt, cost);
      if (!old_key) return old_key.error();
      if (!open(*file, *old_key, store)) {
        // Opened with the previous password: seal it under the new one now,
        // through a temporary file, so the old password opens it no more.
        auto sealed = seal(store, *key, cost);
        if (!sealed) return sealed.error();
        if (auto st = fs::write_atomic(*where, *sealed, 0600); !st)
          return Error{"cannot re-key the vault snapshot " + *where + ": " + st.message()};
        // Clears the first attempt's error, as the store is now filled and the file on disk
        // already uses the new key.
        e.reset();
      }
    }
    if (e) return Error{"vault snapshot " + *where + ": " + e->message};
  }

  std::lock_guard lock(mu_);
  auto it = open_.find(*where);
  // Opened before with the same password (a page reload): keep what is in
  // memory, saved or not.
  if (it != open_.end() && it->second.key.equals(*key)) return ok_status();
  Snapshot snap;
  snap.key = std::move(*key);
  snap.cost = cost;
  snap.store = std::move(store);
  // Reached when the path was not open or was open under another key; in the second case what was
  // in memory gives way to what was read from disk.
  open_.insert_or_assign(*where, std::move(snap));
  return ok_status();
}

// The caller must hold mu_ and use the pointer only while holding it: close_all can destroy the
// entry, and initialize can replace its contents. The same holds for client, which builds on this.
Result<Vault::Snapshot*> Vault::snapshot(const std::string& path) {
  auto where = checked_path(path);
  if (!where) return where.error();
  auto it = open_.find(*where);
  if (it == open_.end()) return Error{"the vault snapshot " + *where + " is not initialized"};
  return &it->second;
}

Result<Client*> Vault::client(const std::string& path, const std::string& name) {
  auto snap = snapshot(path);
  if (!snap) return snap.error();
  auto it = (*snap)->store.find(name);
  if (it == (*snap)->store.end()) return Error{"client " + name + " does not exist in the vault"};
  return &it->second;
}

Status Vault::create_client(const std::string& path, const std::string& name) {
  if (name.empty()) return Error{"the client name is empty"};
  std::lock_guard lock(mu_);
  auto snap = snapshot(path);
  if (!snap) return snap.error();
  // An existing client keeps its records: creating it again must not lose them.
  (*snap)->store.try_emplace(name);
  return ok_status();
}

Status Vault::load_client(const std::string& path, const std::string& name) {
  std::lock_guard lock(mu_);
  auto c = client(path, name);
  if (!c) return c.error();
  return ok_status();
}

// A missing snapshot or client is an error, while a missing record is a successful empty optional.
// The bytes returned are an ordinary copy outside guarded memory.
Result<std::optional<std::vector<std::uint8_t>>> Vault::get_record(const std::string& path, const std::string& name,
                                                                   const std::string& key) {
  std::lock_guard lock(mu_);
  auto c = client(path, name);
  if (!c) return c.error();
  auto it = (*c)->records.find(key);
  if (it == (*c)->records.end()) return std::optional<std::vector<std::uint8_t>>{};
  const Secret& v = it->second;
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(v.data(), v.data() + v.size()));
}

Status Vault::save_record(const std::string& path, const std::string& name, const std::string& key, Secret value) {
  if (!value.allocated()) return Error{"out of guarded memory"};
  std::lock_guard lock(mu_);
  auto c = client(path, name);
  if (!c) return c.error();
  (*c)->records.insert_or_assign(key, std::move(value));
  return ok_status();
}

// Removing a record that is not there succeeds, so the call can be repeated.
Status Vault::remove_record(const std::string& path, const std::string& name, const std::string& key) {
  std::lock_guard lock(mu_);
  auto c = client(path, name);
  if (!c) return c.error();
  if (auto it = (*c)->records.find(key); it != (*c)->records.end()) (*c)->records.erase(it);
  return ok_status();
}

// Secrets go into their own map, which get_record does not search. Saving to the same location
// again replaces the value.
Status Vault::save_secret(const std::string& path, const std::string& name, const Location& at, Secret value) {
  if (!value.allocated()) return Error{"out of guarded memory"};
  std::lock_guard lock(mu_);
  auto c = client(path, name);
  if (!c) return c.error();
  (*c)->secrets.insert_or_assign({at.vault, at.record}, std::move(value));
  return ok_status();
}

Status Vault::save(const std::string& path) {
  std::string bytes;
  std::string where;
  std::shared_ptr<std::mutex> save_mu;
  {
    std::lock_guard lock(mu_);
    auto snap = snapshot(path);
    if (!snap) return snap.error();
    // The mutex is shared, so this copy keeps it alive if the snapshot is closed meanwhile. mu_ is
    // let go before waiting on it: a running save holds save_mu and then needs mu_, so waiting
    // with mu_ held would deadlock.
    save_mu = (*snap)->save_mu;
    where = *checked_path(path);
  }
  // Saves of one snapshot run one after the other, each sealing the state
  // at its start, so an older state never lands after a newer one.
  std::lock_guard saving(*save_mu);
  {
    std::lock_guard lock(mu_);
    // Looked up again, because the snapshot may have been closed during the wait; the save then
    // fails instead of using a dead pointer.
    auto snap = snapshot(path);
    if (!snap) return snap.error();
    auto sealed = seal((*snap)->store, (*snap)->key, (*snap)->cost);
    if (!sealed) return sealed.error();
    bytes = std::move(*sealed);
  }
  // The disk work happens after mu_ is released, so reads and changes go on while the sealed copy
  // is written.
  stdfs::path target(where);
  if (auto st = fs::create_dirs(target.parent_path()); !st)
    return Error{"cannot create " + target.parent_path().string() + ": " + st.message()};
  if (auto st = fs::write_atomic(target, bytes, 0600); !st) {
    return Error{"cannot save the vault snapshot " + where + ": " + st.message()};
  }
  return ok_status();
}

}  // namespace tirn::platform::plugins::vault_store
