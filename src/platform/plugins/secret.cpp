/*
 * Manages single-owner memory blocks from libsodium and counts the live ones. A block is counted
 * when its allocation succeeds and uncounted in release, so moves leave the count alone.
 */
#include "secret.hpp"

#include <sodium.h>

#include <atomic>
#include <cstring>

namespace tirn::platform::plugins {

namespace {
std::atomic<std::size_t> g_live{0};
}

Secret::Secret(std::size_t size) {
  if (size == 0) return;
  // On failure the secret stays empty, as it does when the allocation fails.
  if (sodium_init() < 0) return;
  // sodium_malloc puts guard pages around the block and locks it in memory.
  auto* p = static_cast<std::uint8_t*>(sodium_malloc(size));
  if (!p) return;
  sodium_memzero(p, size);
  data_ = p;
  size_ = size;
  g_live.fetch_add(1);
}

Secret Secret::copy_of(std::string_view bytes) {
  Secret s(bytes.size());
  if (s.data_) std::memcpy(s.data_, bytes.data(), bytes.size());
  return s;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    // Frees the block held so far, which would otherwise leak.
    release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

bool Secret::equals(const Secret& other) const {
  // Lengths are compared openly; only the contents take constant time.
  if (size_ != other.size_) return false;
  if (size_ == 0) return true;
  return sodium_memcmp(data_, other.data_, size_) == 0;
}

void Secret::release() {
  if (!data_) return;
  // sodium_free zeroes the block before unmapping it.
  sodium_free(data_);
  data_ = nullptr;
  size_ = 0;
  g_live.fetch_sub(1);
}

std::size_t Secret::live() { return g_live.load(); }

}  // namespace tirn::platform::plugins
