#pragma once

// Bytes that must not linger: keys and decrypted vault records. They live in
// libsodium's guarded allocations (guard pages around them, locked out of
// swap) and are zeroed when released.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tirn::platform::plugins {

class Secret {
 public:
  Secret() = default;
  // Zeroed bytes of `size`; an empty secret when the allocation fails
  // (check `allocated()` when the size is not zero).
  explicit Secret(std::size_t size);
  static Secret copy_of(std::string_view bytes);
  ~Secret() { release(); }

  Secret(Secret&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  bool allocated() const { return data_ != nullptr || size_ == 0; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Constant-time comparison.
  bool equals(const Secret& other) const;

  // Zeroes and frees the bytes now.
  void release();

  // Guarded allocations alive in the process; tests check that nothing leaks.
  static std::size_t live();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tirn::platform::plugins
