#pragma once
// Error values: success is an empty Error; a failure carries its exact text.
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const { return text_ != nullptr; }
  // The error's text; empty for success.
  const std::string& message() const {
    static const std::string empty;
    return text_ ? *text_ : empty;
  }
  // Errors compare by their text, so the well-known ones below can be tested for.
  bool Is(std::string_view text) const { return text_ && *text_ == text; }
  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message() && bool(a) == bool(b); }

 private:
  std::shared_ptr<const std::string> text_;
};

// Texts of the stream errors that callers test for.
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

inline Error Errorf(std::string text) { return Error(std::move(text)); }

// A result together with an error, the shape of every operation that can fail.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace base
