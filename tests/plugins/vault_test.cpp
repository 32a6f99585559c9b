/*
 * Tests the vault from its file format up to the plugin operations the page calls. A password and
 * the salt file give the key that seals a snapshot; clients and their records live in memory once
 * initialize has opened it, and reach the disk only through save. Tests therefore write with one
 * Vault and read back with another, so that what they see comes from the file. Other tests cover
 * where the installation's key is kept, the move from the old fixed password to that key, and
 * damaged or special files. Temporary folders and environment overrides keep them away from the
 * user's own vault.
 */
#include "platform/plugins/vault_store.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "lib/core/fs.hpp"
#include "platform/plugins/framework_plugins.hpp"
#include "platform/plugins/vault_key.hpp"
#include "plugin_harness.hpp"

namespace tirn::platform::plugins::vault_store {
namespace {

using test::TempDir;

// The fixed password of earlier versions. The migration tests need it to write old snapshots, and
// a new installation key must differ from it.
constexpr const char* kPassword = "tirn-desktop-vault-v1";
constexpr const char* kClient = "tirn-desktop";
constexpr const char* kToken = "gateway-token-7f3a9c1e5b";

// A file that cannot be opened reads as an empty string.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so a shorter text leaves no tail of the old one. The stream closes on return,
// and the bytes can then be read back.
void write(const stdfs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Secret bytes(std::string_view s) { return Secret::copy_of(s); }

// The structure starts zeroed, so a missing file gives mode 0 and fails a comparison with 0600.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class VaultTest : public ::testing::Test {
 protected:
  // Declared first because the two paths below are built from it; members are initialized in this
  // order.
  TempDir dir;
  stdfs::path salt = dir / "salt.txt";
  std::string snap = (dir / "tirn-desktop.hold").string();

  // Vaults made here share the salt file and folder but no memory. The minimum cost keeps key
  // derivation short.
  std::unique_ptr<Vault> make() { return std::make_unique<Vault>(salt, dir.path(), minimum_cost()); }

  // A snapshot on disk with one client holding the token.
  void write_snapshot() {
    auto v = make();
    ASSERT_TRUE(v->initialize(snap, kPassword));
    ASSERT_TRUE(v->create_client(snap, kClient));
    ASSERT_TRUE(v->save_record(snap, kClient, "auth_token", bytes(kToken)));
    ASSERT_TRUE(v->save(snap));
  }
};

TEST_F(VaultTest, RecordsSurviveSaveAndReopenAndTheFileHoldsNoneInTheClear) {
  write_snapshot();
  auto v = make();
  ASSERT_TRUE(v->initialize(snap, kPassword));
  ASSERT_TRUE(v->load_client(snap, kClient));
  auto got = v->get_record(snap, kClient, "auth_token");
  ASSERT_TRUE(got) << got.message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(std::string(got->value().begin(), got->value().end()), kToken);
  // A record that does not exist is a success without a value; errors are kept for an unknown
  // client or a closed snapshot.
  auto missing = v->get_record(snap, kClient, "data_service_token");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  std::string file = read(snap);
  // Record names and the client name must be unreadable too, not just the values.
  for (const char* clear : {kToken, "auth_token", kClient, kPassword})
    EXPECT_EQ(file.find(clear), std::string::npos) << clear << " is readable in the snapshot";
  EXPECT_EQ(mode_of(snap), 0600u);
  EXPECT_EQ(mode_of(salt), 0600u);
  // The whole file is replaced: no staging file stays behind.
  std::size_t entries = 0;
  for (auto& e : stdfs::directory_iterator(dir.path())) entries += e.is_regular_file();
  // The two files are the salt and the snapshot.
  EXPECT_EQ(entries, 2u);
}

TEST_F(VaultTest, RecordsReachTheFileOnlyOnSave) {
  write_snapshot();
  std::string before = read(snap);
  auto v = make();
  ASSERT_TRUE(v->initialize(snap, kPassword));
  // The client came with the snapshot, so its records can be changed without load_client.
  ASSERT_TRUE(v->save_record(snap, kClient, "data_service_token", bytes("second")));
  ASSERT_TRUE(v->remove_record(snap, kClient, "auth_token"));
  // Both changes are still in memory only; the file is compared byte for byte.
  EXPECT_EQ(read(snap), before);
  ASSERT_TRUE(v->save(snap));

  auto again = make();
  ASSERT_TRUE(again->initialize(snap, kPassword));
  EXPECT_FALSE(again->get_record(snap, kClient, "auth_token")->has_value());
  // Six is the length of "second".
  EXPECT_EQ(again->get_record(snap, kClient, "data_service_token")->value().size(), 6u);
}

TEST_F(VaultTest, AWrongPasswordIsRefusedAndLeavesTheFileAlone) {
  write_snapshot();
  std::string before = read(snap);
  auto v = make();
  auto st = v->initialize(snap, "another-password-v1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.message().find("password does not open this snapshot"), std::string::npos) << st.message();
  EXPECT_EQ(read(snap), before);
  // Nothing is open after the refusal.
  EXPECT_FALSE(v->load_client(snap, kClient));
  // The same Vault is used again, so the refusal must leave nothing behind that blocks the right
  // password.
  EXPECT_TRUE(v->initialize(snap, kPassword));
  EXPECT_TRUE(v->load_client(snap, kClient));
}

TEST_F(VaultTest, ADamagedSnapshotIsRefusedAndLeftAsItIs) {
  write_snapshot();
  const std::string good = read(snap);
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Changing a single bit guarantees that the byte differs while the length stays the same.
  auto flip = [&](std::size_t at) {
    std::string b = good;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  // The message depends on how far reading gets. Marker, version and cost range are checked first,
  // then the key check tells a wrong password apart, and only after that does a failed seal count
  // as altered. By the cases, byte 8 is the format version, 9 and 13 belong to the cost, 17 to the
  // key check and 49 to the nonce; a change to the header layout must move these offsets.
  std::vector<Case> cases = {
      {"empty", "", "truncated"},
      {"marker only", good.substr(0, 5), "truncated"},
      {"header only", good.substr(0, kHeaderBytes), "truncated"},
      {"body cut short", good.substr(0, good.size() - 1), "altered"},
      {"byte appended", good + "x", "altered"},
      {"other file", "{\"not\": \"a snapshot\"}", "not a vault snapshot"},
      {"format version", flip(8), "not supported"},
      {"cost out of range", flip(9), "cost is out of range"},
      // Another cost derives another key: it reads as the wrong password.
      {"cost changed", flip(13), "password does not open"},
      {"key check", flip(17), "password does not open"},
      {"nonce", flip(49), "altered"},
      {"sealed body", flip(kHeaderBytes + 2), "altered"},
      {"tag", flip(good.size() - 1), "altered"},
  };
  for (const auto& c : cases) {
    write(snap, c.bytes);
    auto v = make();
    auto st = v->initialize(snap, kPassword);
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.message().find(c.message), std::string::npos) << c.what << ": " << st.message();
    // A refused file may be the only copy of the records, so opening must not rewrite or replace
    // it.
    EXPECT_EQ(read(snap), c.bytes) << c.what;
  }
}

TEST_F(VaultTest, ARefusedReopenKeepsTheOpenSnapshot) {
  write_snapshot();
  auto v = make();
  ASSERT_TRUE(v->initialize(snap, kPassword));
  // This record is in memory only. Finding it later proves that the open snapshot was neither
  // dropped nor read again from disk.
  ASSERT_TRUE(v->save_record(snap, kClient, "unsaved", bytes("x")));
  EXPECT_FALSE(v->initialize(snap, "wrong-password"));
  EXPECT_TRUE(v->get_record(snap, kClient, "unsaved")->has_value());
  // Initialising again with the same password (a page reload) keeps unsaved records.
  ASSERT_TRUE(v->initialize(snap, kPassword));
  EXPECT_TRUE(v->get_record(snap, kClient, "unsaved")->has_value());
}

TEST_F(VaultTest, TheSaltFileIsMadeOnceAndItsLossLocksTheSnapshot) {
  auto first = load_or_create_salt(salt);
  ASSERT_TRUE(first) << first.message();
  // The salt is 32 bytes, and the second call must return the same ones, or no saved snapshot
  // could be opened again.
  EXPECT_EQ(stdfs::file_size(salt), 32u);
  auto second = load_or_create_salt(salt);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  write_snapshot();
  stdfs::remove(salt);  // a fresh salt derives another key
  auto v = make();
  auto st = v->initialize(snap, kPassword);
  ASSERT_FALSE(st);
  EXPECT_NE(st.message().find("password does not open"), std::string::npos);

  // An empty salt file is an error. Quietly making a new salt would lock the existing snapshot.
  write(salt, "");
  EXPECT_FALSE(load_or_create_salt(salt));
}

TEST_F(VaultTest, CreatingAnExistingClientKeepsItsRecords) {
  write_snapshot();
  auto v = make();
  ASSERT_TRUE(v->initialize(snap, kPassword));
  // The page may create a client without knowing whether it exists, so this call must not clear
  // it.
  ASSERT_TRUE(v->create_client(snap, kClient));
  EXPECT_TRUE(v->get_record(snap, kClient, "auth_token")->has_value());
}

TEST_F(VaultTest, RefusesCallsOutsideAnOpenSnapshotAndClient) {
  auto v = make();
  struct Case {
    const char* what;
    Status st;
    const char* message;
  };
  // The calls run while the list is being filled, so their order matters: the first needs a vault
  // that was never initialized, and the last two need the successful initialize before them.
  std::vector<Case> cases;
  cases.push_back({"not initialized", v->create_client(snap, kClient), "is not initialized"});
  cases.push_back({"relative path", v->initialize("tirn-desktop.hold", kPassword), "must be absolute"});
  cases.push_back(
      {"outside the data folder", v->initialize("/tmp/elsewhere.hold", kPassword), "snapshots are kept in"});
  // This path begins with the data folder's own text, so comparing prefixes would let it through;
  // the parent step has to be resolved.
  cases.push_back(
      {"folder escape", v->initialize((dir.path() / "../x.hold").string(), kPassword), "snapshots are kept in"});
  // The name consists of the extension alone.
  cases.push_back(
      {"hidden name", v->initialize((dir.path() / ".hold").string(), kPassword), "not a snapshot file name"});
  cases.push_back({"empty password", v->initialize(snap, ""), "password is empty"});
  ASSERT_TRUE(v->initialize(snap, kPassword));
  cases.push_back({"unknown client", v->load_client(snap, "other"), "does not exist"});
  cases.push_back({"record of unknown client", v->save_record(snap, "other", "k", bytes("v")), "does not exist"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st) << c.what;
    EXPECT_NE(c.st.message().find(c.message), std::string::npos) << c.what << ": " << c.st.message();
  }
  EXPECT_FALSE(stdfs::exists(snap));  // nothing was written by any of it
}

TEST_F(VaultTest, GuardedMemoryIsReleasedWithTheVault) {
  // Counts are compared with this starting value, since secrets may already be alive elsewhere in
  // the process.
  std::size_t before = Secret::live();
  {
    auto v = make();
    ASSERT_TRUE(v->initialize(snap, kPassword));
    ASSERT_TRUE(v->create_client(snap, kClient));
    ASSERT_TRUE(v->save_record(snap, kClient, "a", bytes("1")));
    ASSERT_TRUE(v->save_record(snap, kClient, "b", bytes("2")));
    ASSERT_TRUE(v->save_record(snap, kClient, "a", bytes("3")));  // the replaced value is freed
    EXPECT_EQ(Secret::live(), before + 3);                        // the key and two records
    ASSERT_TRUE(v->remove_record(snap, kClient, "b"));
    // The key and record "a" remain.
    EXPECT_EQ(Secret::live(), before + 2);
    ASSERT_TRUE(v->save(snap));
    EXPECT_EQ(Secret::live(), before + 2);  // the sealed body's buffer is gone again
    v->close_all();
    // Closing releases the key together with the records.
    EXPECT_EQ(Secret::live(), before);
    ASSERT_TRUE(v->initialize(snap, kPassword));
    // Reopening brings back the key and the one saved record, which makes two again.
    EXPECT_EQ(Secret::live(), before + 2);
  }
  // Here the destructor did the releasing, as close_all was not called after the reopen.
  EXPECT_EQ(Secret::live(), before);
}

TEST_F(VaultTest, ProceduresSignWithKeysThatNeverLeaveTheVault) {
  auto v = make();
  ASSERT_TRUE(v->initialize(snap, kPassword));
  ASSERT_TRUE(v->create_client(snap, kClient));
  // Runs one procedure, given as JSON text, on the open snapshot and returns its result or error.
  // A lambda that returns a value cannot use ASSERT, hence the EXPECT on the parsed text.
  auto run = [&](const std::string& text) {
    auto node = json::parse(text);
    EXPECT_TRUE(node);
    return v->execute_procedure(snap, kClient, *node);
  };
  // The private key is stored under the names "keys" and "device"; later procedures refer to it by
  // these and never receive its bytes.
  auto made = run(R"({"type":"GenerateKey","payload":{"ty":"Ed25519","output":{"vault":"keys","record":"device"}}})");
  ASSERT_TRUE(made) << made.message();
  auto pk = run(R"({"type":"PublicKey","payload":{"ty":"Ed25519","privateKey":{"vault":"keys","record":"device"}}})");
  ASSERT_TRUE(pk) << pk.message();
  // An Ed25519 public key has 32 bytes and a signature 64. Both come back as JSON arrays of
  // numbers.
  ASSERT_EQ(pk->size(), 32u);
  auto sig =
      run(R"({"type":"Ed25519Sign","payload":{"privateKey":{"vault":"keys","record":"device"},"msg":[104,105]}})");
  ASSERT_TRUE(sig) << sig.message();
  ASSERT_EQ(sig->size(), 64u);
  std::vector<unsigned char> pkb, sigb;
  for (auto& b : *pk) pkb.push_back(b.get<unsigned char>());
  for (auto& b : *sig) sigb.push_back(b.get<unsigned char>());
  const unsigned char msg[] = {104, 105};
  // Libsodium checks the signature independently of the vault, over the same two bytes that were
  // signed; 0 means valid.
  EXPECT_EQ(crypto_sign_verify_detached(sigb.data(), msg, 2, pkb.data()), 0);

  // The key is kept across a save and a reopen.
  ASSERT_TRUE(v->save(snap));
  auto again = make();
  ASSERT_TRUE(again->initialize(snap, kPassword));
  auto node =
      json::parse(R"({"type":"PublicKey","payload":{"ty":"Ed25519","privateKey":{"vault":"keys","record":"device"}}})");
  // The public key is computed from the stored private key, so equal output shows that the private
  // key survived.
  EXPECT_EQ(*again->execute_procedure(snap, kClient, *node), *pk);

  // In turn: an unknown procedure, a record that is not there, an unsupported key type, and a
  // message value of 300, which does not fit in a byte.
  for (const char* bad :
       {R"({"type":"Nope","payload":{}})",
        R"({"type":"PublicKey","payload":{"ty":"Ed25519","privateKey":{"vault":"keys","record":"none"}}})",
        R"({"type":"GenerateKey","payload":{"ty":"RSA","output":{"vault":"k","record":"r"}}})",
        R"({"type":"Ed25519Sign","payload":{"privateKey":{"vault":"keys","record":"device"},"msg":[300]}})"})
    EXPECT_FALSE(run(bad)) << bad;
}

TEST(VaultBody, MalformedContentsAreRefusedWithoutReadingPastTheEnd) {
  Store store;
  store["c"].records.emplace("k", Secret::copy_of("value"));
  Secret body = encode_body(store);
  std::string good(body.view());
  Store out;
  // decode_body returns an error, so false means success here and true means refusal.
  ASSERT_FALSE(decode_body(good, out));
  ASSERT_EQ(out.size(), 1u);
  // Each proper prefix, the empty one included, must be refused and not read as a smaller store.
  for (std::size_t cut = 0; cut < good.size(); ++cut) EXPECT_TRUE(decode_body(good.substr(0, cut), out)) << cut;
  // A surplus byte is refused too: the body must be used up exactly.
  EXPECT_TRUE(decode_body(good + '\0', out));
  // Makes the count at the start of the body far larger than the data behind it. The decoder has
  // to run out of input cleanly and not rely on the number.
  std::string huge_count = good;
  huge_count[0] = '\xff';
  huge_count[3] = '\x7f';
  EXPECT_TRUE(decode_body(huge_count, out));
}

TEST(VaultKdf, InteractiveCostIsWhatSnapshotsAreWrittenWith) {
  TempDir dir;
  Vault v(dir / "salt.txt", dir.path(), interactive_cost());
  std::string snap = (dir / "s.hold").string();
  ASSERT_TRUE(v.initialize(snap, kPassword));
  ASSERT_TRUE(v.create_client(snap, kClient));
  ASSERT_TRUE(v.save(snap));
  Header h;
  // As with decode_body, false means that the header was read. Reading it needs no password.
  ASSERT_FALSE(read_header(read(snap), h));
  // The cost is kept in the file because another cost would derive another key from the same
  // password.
  EXPECT_EQ(h.cost.ops, interactive_cost().ops);
  EXPECT_EQ(h.cost.mem_kib, interactive_cost().mem_kib);
}

// A snapshot written with the password of earlier versions opens once with
// it and is re-keyed: every record is kept, and the old password opens the
// file no more.
TEST(VaultMigration, OldSnapshotIsReKeyedWithoutLosingARecord) {
  TempDir dir;
  std::string snap = (dir / "s.hold").string();
  // Has 64 characters, like the keys that installation_key makes.
  const std::string fresh = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  {
    Vault old(dir / "salt.txt", dir.path(), minimum_cost());
    ASSERT_TRUE(old.initialize(snap, kPassword));
    ASSERT_TRUE(old.create_client(snap, kClient));
    ASSERT_TRUE(old.save_record(snap, kClient, "auth_token", bytes(kToken)));
    ASSERT_TRUE(old.save(snap));
  }
  {
    Vault v(dir / "salt.txt", dir.path(), minimum_cost());
    // The third argument is the earlier password, tried when the first does not open the file.
    // Success means that the snapshot has been rewritten under the new one.
    auto st = v.initialize(snap, fresh, std::string_view(kPassword));
    ASSERT_TRUE(st) << st.message();
    auto got = v.get_record(snap, kClient, "auth_token");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(std::string((*got)->begin(), (*got)->end()), kToken);
  }
  EXPECT_EQ(mode_of(snap), 0600u);
  // The last case proves the re-keying: the old password is offered as the previous one and still
  // opens nothing. Each case uses a new Vault, so no open snapshot can help it.
  struct Case {
    const char* what;
    std::string password;
    std::optional<std::string_view> previous;
    bool opens;
  } cases[] = {
      {"the old password alone", kPassword, std::nullopt, false},
      {"the new key alone", fresh, std::nullopt, true},
      {"another key, the old password as previous", std::string(64, 'e'), std::string_view(kPassword), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Vault v(dir / "salt.txt", dir.path(), minimum_cost());
    auto st = v.initialize(snap, c.password, c.previous);
    EXPECT_EQ(st.ok(), c.opens) << st.message();
    if (!c.opens) {
      EXPECT_NE(st.message().find("password does not open this snapshot"), std::string::npos) << st.message();
    }
  }
}

// A fake secret service: reachable or not, and what it holds.
struct FakeService final : vault_key::KeyStore {
  bool reachable = true;
  bool takes = true;
  std::map<std::string, std::string> kept;
  Result<std::optional<std::string>> lookup(const std::string& at) override {
    if (!reachable) return Error{"no service"};
    auto it = kept.find(at);
    // An empty optional means that the service answered and has no such key, which is different
    // from the error above.
    if (it == kept.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Status store(const std::string& at, const std::string& key) override {
    if (!reachable || !takes) return Error{"refused"};
    kept[at] = key;
    return ok_status();
  }
};

// Where the installation's key comes from and where it goes.
TEST(VaultKey, SecretServiceWhereThereIsOneElseAPrivateFile) {
  // The key goes into the file in three of the four cases, since any failure of the service on
  // first use falls back to it.
  struct Case {
    const char* what;
    bool service, reachable, takes;
    bool in_service;  // else in the file
  } cases[] = {
      {"no secret service", false, false, false, false},
      {"a service that cannot be reached", true, false, false, false},
      {"a service that refuses to store", true, true, false, false},
      {"a working service", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    FakeService fake;
    fake.reachable = c.reachable;
    fake.takes = c.takes;
    vault_key::KeyStore* service = c.service ? &fake : nullptr;
    // The "cfg" folder does not exist yet, so the call has to create it.
    auto first = vault_key::installation_key(dir / "cfg/vault.key", service);
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(first->size(), 64u);
    EXPECT_NE(*first, kPassword);
    EXPECT_EQ(mode_of(dir / "cfg/vault.key"), 0600u);
    const std::string file = read(dir / "cfg/vault.key");
    if (c.in_service) {
      // When the service holds the key, the file holds only this marker, which tells later runs
      // where to look.
      EXPECT_EQ(file, vault_key::kInSecretService);
      // The service files the key under the path of the key file.
      EXPECT_EQ(fake.kept.at((dir / "cfg/vault.key").string()), *first);
    } else {
      EXPECT_EQ(file, *first + "\n");
      EXPECT_TRUE(fake.kept.empty());
    }
    // A second call must find the stored key. A new one would lock the snapshot sealed with the
    // first.
    auto again = vault_key::installation_key(dir / "cfg/vault.key", service);
    ASSERT_TRUE(again) << again.message();
    EXPECT_EQ(*again, *first);
  }
}

TEST(VaultKey, AKeyThatCannotBeHadIsAnErrorNotANewKey) {
  TempDir dir;
  FakeService fake;
  ASSERT_TRUE(vault_key::installation_key(dir / "vault.key", &fake));
  // Kept by the service, which is gone now: no new key replaces it.
  fake.reachable = false;
  // The marker says that a key exists, so falling back to a new one, as on first use, would be
  // wrong here.
  auto gone = vault_key::installation_key(dir / "vault.key", &fake);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.message().find("secret service"), std::string::npos) << gone.message();
  EXPECT_EQ(read(dir / "vault.key"), vault_key::kInSecretService);
  // A FIFO in the key file's place is refused at once.
  TempDir other;
  // Opening a FIFO for reading normally blocks until a writer appears, so the file type has to be
  // noticed without waiting.
  ASSERT_EQ(::mkfifo((other / "vault.key").c_str(), 0600), 0);
  auto fifo = vault_key::installation_key(other / "vault.key", nullptr);
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.message().find("not a regular file"), std::string::npos) << fifo.message();
}

// Without a desktop session bus the real secret service is not waited for.
TEST(VaultKey, NoSessionBusFailsAtOnce) {
  TempDir dir;
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // The runtime folder is pointed at an empty one, since a bus socket can be found there even
  // without the address variable.
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto service = vault_key::secret_service(std::chrono::seconds(3));
  auto start = std::chrono::steady_clock::now();
  auto r = service->lookup("x");
  EXPECT_FALSE(r);
  EXPECT_FALSE(service->store("x", "y"));
  // Both calls together must stay far below the three seconds allowed, which shows that neither
  // waited for the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Hostile files in the snapshot's or the salt's place: refused at once, and
// the vault stays usable for the next attempt.
TEST(VaultFiles, SpecialAndOversizedFilesAreRefusedAtOnce) {
  struct Case {
    const char* what;
    const char* file;
    std::function<void(const stdfs::path&)> make;
  };
  // The device files never end and a FIFO may never begin, so reading to the end would not return.
  // In the "too large" cases the comma expression first creates an empty file and then yields its
  // path to be resized: 17 << 20 is 17,825,792 bytes for the snapshot and 1 << 20 is 1,048,576 for
  // the salt.
  const std::vector<Case> cases = {
      {"snapshot linked to /dev/zero", "s.hold", [](auto& p) { stdfs::create_symlink("/dev/zero", p); }},
      {"snapshot linked to /dev/urandom", "s.hold", [](auto& p) { stdfs::create_symlink("/dev/urandom", p); }},
      {"snapshot a FIFO", "s.hold", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"snapshot too large", "s.hold", [](auto& p) { stdfs::resize_file((write(p, ""), p), (17u << 20)); }},
      {"salt a FIFO", "salt.txt", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"salt linked to /dev/zero", "salt.txt", [](auto& p) { stdfs::create_symlink("/dev/zero", p); }},
      {"salt too large", "salt.txt", [](auto& p) { stdfs::resize_file((write(p, ""), p), (1u << 20)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.make(dir / c.file);
    Vault v(dir / "salt.txt", dir.path(), minimum_cost());
    std::string snap = (dir / "s.hold").string();
    auto start = std::chrono::steady_clock::now();
    auto st = v.initialize(snap, kPassword);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(st);
    // For a link, this removes the link and not the device behind it.
    stdfs::remove(dir / c.file);
    // The same Vault object is used, so the failed attempt must not have left it half open.
    EXPECT_TRUE(v.initialize(snap, kPassword)) << "usable once the file is mended";
  }
}

// The plugin as the page calls it.
TEST(VaultPlugin, HandsThePasswordSettingAndServesThePageFlow) {
  TempDir home;
  // Set before the data folder is asked for below, so that folders and keys land in the temporary
  // home. Without a bus address or a runtime socket, the key cannot go to the user's real secret
  // service.
  test::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "run").string());
  auto app = std::make_shared<test::FakeApp>();
  auto data_dir = *app->data_dir();
  std::string snap = (data_dir / "tirn-desktop.hold").string();
  // Builds the argument object around the snapshot path. The extra text must start with a comma,
  // or be empty.
  auto args = [&](const std::string& extra) { return "{\"path\":" + dump(Json(snap)) + extra + "}"; };
  {
    test::ScopedEnv pw("TIRN_VAULT_PASSWORD", std::nullopt);
    auto plugin = vault(data_dir / "salt.txt");
    ASSERT_TRUE(plugin->initialize(*app, nullptr));
    auto r = test::invoke(*plugin, app, "password");
    ASSERT_TRUE(r.ok) << r.json;
    // No secret service here: the installation's random key, from a private file.
    const std::string key = Json::parse(r.json).get<std::string>();
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(read(home / "config" / app->identifier() / "vault.key"), key + "\n");
    EXPECT_EQ(test::invoke(*plugin, app, "password").json, r.json) << "the same key every time";

    EXPECT_TRUE(test::invoke(*plugin, app, "initialize", args(",\"password\":" + r.json)).ok);
    // A new snapshot has no clients, so loading fails and the page has to create one.
    EXPECT_FALSE(test::invoke(*plugin, app, "load_client", args(",\"client\":\"tirn-desktop\"")).ok);
    EXPECT_TRUE(test::invoke(*plugin, app, "create_client", args(",\"client\":\"tirn-desktop\"")).ok);
    auto saved = test::invoke(*plugin, app, "save_store_record",
                              args(",\"client\":\"tirn-desktop\",\"key\":\"auth_token\",\"value\":[104,105]"));
    EXPECT_TRUE(saved.ok) << saved.json;
    // 256 is one above the largest byte.
    auto bad = test::invoke(*plugin, app, "save_store_record",
                            args(",\"client\":\"tirn-desktop\",\"key\":\"auth_token\",\"value\":[256]"));
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.json.find("invalid args `value`"), std::string::npos) << bad.json;
    EXPECT_TRUE(test::invoke(*plugin, app, "save", args("")).ok);
    auto got =
        test::invoke(*plugin, app, "get_store_record", args(",\"client\":\"tirn-desktop\",\"key\":\"auth_token\""));
    // The refused save left the earlier value in place.
    EXPECT_EQ(got.json, "[104,105]");
    EXPECT_TRUE(
        test::invoke(*plugin, app, "remove_store_record", args(",\"client\":\"tirn-desktop\",\"key\":\"auth_token\""))
            .ok);
    got = test::invoke(*plugin, app, "get_store_record", args(",\"client\":\"tirn-desktop\",\"key\":\"auth_token\""));
    // A removed record is answered with null, not with an error.
    EXPECT_EQ(got.json, "null");
    EXPECT_FALSE(test::invoke(*plugin, app, "destroy", args("")).known);
  }
  {
    // The variable takes precedence even though the block above has already left a key file.
    test::ScopedEnv pw("TIRN_VAULT_PASSWORD", "set-by-the-user");
    auto plugin = vault(data_dir / "salt.txt");
    ASSERT_TRUE(plugin->initialize(*app, nullptr));
    EXPECT_EQ(test::invoke(*plugin, app, "password").json, "\"set-by-the-user\"");
  }
}

// An installation of an earlier version: its snapshot, written with the
// built-in password, is opened through the page's flow and re-keyed.
TEST(VaultPlugin, AnEarlierVersionsSnapshotKeepsItsLogins) {
  TempDir home;
  test::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  test::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "run").string());
  test::ScopedEnv pw("TIRN_VAULT_PASSWORD", std::nullopt);
  auto app = std::make_shared<test::FakeApp>();
  auto data_dir = *app->data_dir();
  std::string snap = (data_dir / "tirn-desktop.hold").string();
  {
    // No plugin has run yet, so the folder has to be made by hand.
    stdfs::create_directories(data_dir);
    // Uses the same salt file as the plugin below; with another salt even the right password would
    // derive another key.
    Vault old(data_dir / "salt.txt", data_dir, interactive_cost());
    ASSERT_TRUE(old.initialize(snap, kPassword));
    ASSERT_TRUE(old.create_client(snap, kClient));
    ASSERT_TRUE(old.save_record(snap, kClient, "data_service_credentials", bytes(kToken)));
    ASSERT_TRUE(old.save(snap));
  }
  auto args = [&](const std::string& extra) { return "{\"path\":" + dump(Json(snap)) + extra + "}"; };
  auto plugin = vault(data_dir / "salt.txt");
  ASSERT_TRUE(plugin->initialize(*app, nullptr));
  auto key = test::invoke(*plugin, app, "password");
  ASSERT_TRUE(key.ok) << key.json;
  // The page passes only the new key. The plugin itself has to offer the old password as the
  // previous one.
  auto opened = test::invoke(*plugin, app, "initialize", args(",\"password\":" + key.json));
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_TRUE(test::invoke(*plugin, app, "load_client", args(",\"client\":\"tirn-desktop\"")).ok);
  auto got = test::invoke(*plugin, app, "get_store_record",
                          args(",\"client\":\"tirn-desktop\",\"key\":\"data_service_credentials\""));
  // The expected value is the token as a JSON array of its bytes, without the closing NUL.
  EXPECT_EQ(got.json, dump(Json(std::vector<int>(kToken, kToken + std::strlen(kToken)))));
  // On disk now under the installation's key only.
  Vault check(data_dir / "salt.txt", data_dir, interactive_cost());
  EXPECT_FALSE(check.initialize(snap, kPassword));
  EXPECT_TRUE(check.initialize(snap, Json::parse(key.json).get<std::string>()));
}

}  // namespace
}  // namespace tirn::platform::plugins::vault_store
