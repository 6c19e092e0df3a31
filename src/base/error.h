// Error values: plain errors with fixed texts, sentinels matched by identity, coded errors
// matched by code, wrapping that keeps causes matchable, and joins of several errors.
// Errors are immutable once made and may be shared and copied between threads freely.
#pragma once

#include <fmt/format.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

class ErrorNode;

// An error, or no error. Success is spelled OK() (a default-constructed Error is the same).
// Copies share identity: an Error made once and kept in a constant is a sentinel that `Is`
// recognises wherever it travels, also inside wraps and joins. A returned Error must be
// looked at: dropping one does not compile.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // True when this is an error (not success), so `if (err)` reads as "if it failed".
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The error's text; empty for success.
  std::string message() const;

  const ErrorNode* node() const { return node_.get(); }

  // Identity, not text: two errors made separately with the same text are different.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Success.
inline Error OK() { return Error(); }

// One link of an error chain. Subclass it for errors that carry data.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps (none for a leaf, one for a wrap, several for a join).
  virtual const std::vector<Error>& Causes() const;
  // Whether this node stands for the same condition as `target` beyond plain identity
  // (coded errors match by code).
  virtual bool Matches(const ErrorNode& target) const;
};

// A plain error with a fixed text. Every call makes a new identity.
Error NewError(std::string text);

// An error whose text is `text` and that wraps `causes`, all of which stay matchable.
Error Wrapped(std::string text, std::vector<Error> causes);

// Formats `format` with `args` (an Error argument prints as its message) and wraps every
// Error argument, so `Errorf("run {}: {}", name, err)` keeps `err` matchable.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args);

// Joins the errors that are set into one whose text has one line per error. Success when
// none is set.
Error Join(std::vector<Error> errors);
inline Error Join(std::initializer_list<Error> errors) { return Join(std::vector<Error>(errors)); }

// True when `target` is `err` or is found in its chain of causes, by identity or by the
// node's own matching rule (coded errors match any coded error with the same code).
bool Is(const Error& err, const Error& target);

// The first node of type T in the error's chain (depth first, in cause order), or null.
template <typename T>
const T* As(const Error& err);

// An error meant for the user: a short lower-case machine code and a human message. Its text
// is the message alone; two coded errors with the same code are the same condition.
class CodedError final : public ErrorNode {
 public:
  CodedError(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}
  const std::string& Code() const { return code_; }
  std::string Message() const override { return message_; }
  bool Matches(const ErrorNode& target) const override;

 private:
  std::string code_;
  std::string message_;
};

// Makes a coded error.
Error Coded(std::string code, std::string message);

// The code of the first coded error in the chain, or "" when there is none (also for success).
std::string ErrorCode(const Error& err);

// A failed system call: keeps errno so callers can tell, for instance, a missing file apart.
class SystemError final : public ErrorNode {
 public:
  SystemError(std::string op, int errnum);
  int Errno() const { return errno_; }
  std::string Message() const override { return text_; }

 private:
  int errno_;
  std::string text_;
};

// An error for the failed operation `op` (for instance "open /x/y") from `errnum`.
Error SysError(std::string op, int errnum);
// The errno of the first system error in the chain, or 0.
int ErrnoOf(const Error& err);
inline bool IsNotExist(const Error& err) { return ErrnoOf(err) == ENOENT; }

// ---- implementation details ----

namespace detail {
template <typename T>
void CollectCause(std::vector<Error>& causes, const T& arg) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (arg) causes.push_back(arg);
  }
}
const ErrorNode* FindNode(const Error& err, bool (*pred)(const ErrorNode&));
}  // namespace detail

template <typename T>
const T* As(const Error& err) {
  const ErrorNode* found =
      detail::FindNode(err, [](const ErrorNode& n) { return dynamic_cast<const T*>(&n) != nullptr; });
  return dynamic_cast<const T*>(found);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

namespace base {
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::CollectCause(causes, args), ...);
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  return Wrapped(std::move(text), std::move(causes));
}
}  // namespace base
