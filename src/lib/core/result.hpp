#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tirn {

// A failure carried as a value: its display text. Modules whose callers
// need more than a text (the HTTP client, the data service, the installer)
// use their own error record as `E`.
struct Error {
  std::string message;
};

// A value or the error that stands in its place.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const { return std::get<1>(v_); }
  // The error's display text, for error records that have one.
  const std::string& message() const
    requires requires(const E& e) { e.message; }
  {
    return error().message;
  }

 private:
  std::variant<T, E> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace tirn
