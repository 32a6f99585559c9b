// libFuzzer target: the vault's snapshot reader. An odd first byte feeds the
// rest to the decrypted-body decoder (which the seal otherwise keeps out of
// reach); an even one to the whole reader with a fixed key.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "platform/plugins/vault_store.hpp"

namespace vs = tirn::platform::plugins::vault_store;
using tirn::platform::plugins::Secret;

namespace {

const Secret& fixed_key() {
  static Secret key = [] {
    Secret k(vs::kKeyBytes);
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = 0x42;
    return k;
  }();
  return key;
}

}  // namespace

// With TIRN_FUZZ_SEEDS set to a folder, writes seed inputs there: a sealed
// snapshot that the fixed key opens, and its body.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TIRN_FUZZ_SEEDS");
  if (!dir) return 0;
  vs::Store store;
  store["tirn-desktop"].records.emplace("auth_token", Secret::copy_of("token"));
  store["tirn-desktop"].secrets.emplace(std::make_pair("keys", "device"), Secret::copy_of(std::string(32, 'k')));
  auto sealed = vs::seal(store, fixed_key(), vs::minimum_cost());
  Secret body = vs::encode_body(store);
  std::ofstream(std::string(dir) + "/snapshot", std::ios::binary) << std::string("\0", 1) << *sealed;
  std::ofstream(std::string(dir) + "/body", std::ios::binary) << std::string("\1", 1) << body.view();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  vs::Store out;
  if (data[0] & 1) {
    if (!vs::decode_body(input, out)) {
      // What decodes must survive its own encoding.
      Secret again = vs::encode_body(out);
      vs::Store back;
      if (vs::decode_body(again.view(), back) || back.size() != out.size()) std::abort();
    }
  } else {
    vs::Header h;
    (void)vs::read_header(input, h);
    (void)vs::open(input, fixed_key(), out);
  }
  return 0;
}
