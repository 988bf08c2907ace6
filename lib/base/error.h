// Errors as values.
//
// An Error has its text, an optional wrapped cause and, for the named errors
// that callers compare, an identity. `Is` walks the chain of causes.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvexa {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A named error: every call makes a new identity. Keep the result in a
  // constant and hand out copies of it; copies share the identity.
  static Error Named(std::string text) {
    Error e(std::move(text));
    e.id_ = NextId();
    return e;
  }

  const std::string& Text() const { return text_; }
  const Error* Cause() const { return cause_.get(); }
  std::uint64_t Id() const { return id_; }

  // The same error carrying `cause` as its wrapped error (text unchanged).
  Error WithCause(Error cause) const {
    Error e = *this;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.text_ == b.text_ && a.id_ == b.id_;
  }

 private:
  static std::uint64_t NextId() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
  }

  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::uint64_t id_ = 0;
};

// The value of an operation that can fail. Ignoring one is a compile error:
// a caller that has no use for a failure says so with a cast to void and a
// word on why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// True when `err` or one of its causes has the identity of `target` (for a
// named target), or the same text (for an unnamed one).
inline bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (target.Id() != 0 ? e->Id() == target.Id() : e->Text() == target.Text()) {
      return true;
    }
  }
  return false;
}

template <typename T>
bool Is(const Result<T>& r, const Error& target) {
  return !r.has_value() && Is(r.error(), target);
}

// A plain error with the given text.
inline Error MakeError(std::string text) { return Error(std::move(text)); }

// A formatted error: Errorf("bad value {}", v).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps `cause`: the text is "message: cause".
inline Error Wrap(Error cause, std::string_view message) {
  std::string text = fmt::format("{}: {}", message, cause.Text());
  return Error(std::move(text)).WithCause(std::move(cause));
}

// Wraps `cause` under a formatted text of its own; the format places the
// cause where it wants it, e.g. WrapF(err, "failed to init verifierDb ({})", err).
template <typename... Args>
Error WrapF(Error cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...)).WithCause(std::move(cause));
}

// Shorthands for returning failures from functions that return Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

// Identities of the common file-system failures, carried as the cause of the
// errors that ErrnoError makes.
inline const Error ErrNotExist = Error::Named("file does not exist");
inline const Error ErrExist = Error::Named("file already exists");
inline const Error ErrPermission = Error::Named("permission denied");

// An error from errno, with the system's text ("no such file or directory").
inline Error ErrnoError(int errnum) {
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof(buf));
  std::string s = text != nullptr ? text : "unknown error";
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  Error e(std::move(s));
  switch (errnum) {
    case ENOENT:
      return e.WithCause(ErrNotExist);
    case EEXIST:
      return e.WithCause(ErrExist);
    case EACCES:
    case EPERM:
      return e.WithCause(ErrPermission);
    default:
      return e;
  }
}

// "op path: reason", as the file operations report their failures.
inline Error PathError(std::string_view op, std::string_view path, int errnum) {
  Error cause = ErrnoError(errnum);
  return Error(fmt::format("{} {}: {}", op, path, cause.Text())).WithCause(std::move(cause));
}

}  // namespace orvexa

template <>
struct fmt::formatter<orvexa::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orvexa::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
