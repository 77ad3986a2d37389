// Errors as values: every operation that can fail returns a Result carrying either its value or
// an Error whose message is built from the operation's prefix and the inner error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace errors {

struct Error {
  // Human-readable text, prefixes included: "auth connect: auth open server response: 403".
  std::string message;
  // Identity of the innermost cause, kept through wrapping: a sentinel's name (for example
  // "ErrNoConnect") or a remote code such as a PostgreSQL SQLSTATE. Empty when there is none.
  std::string code;

  // Go's fmt.Errorf("prefix: %w", err): the same cause behind a longer message.
  [[nodiscard]] Error wrap(std::string_view prefix) const {
    std::string text;
    text.reserve(prefix.size() + 2 + message.size());
    text.append(prefix).append(": ").append(message);
    return Error{std::move(text), code};
  }
  // True when this error stems from the sentinel `other` (compares the cause, not the text).
  [[nodiscard]] bool is(const Error& sentinel) const {
    return !sentinel.code.empty() && code == sentinel.code;
  }
};

inline Error make(std::string message, std::string code = {}) {
  return Error{std::move(message), std::move(code)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace errors
