/*
 * Builds error values as trees of immutable nodes and searches them. A leaf has no causes, while a
 * wrap or a join holds its causes as further errors. Matching and typed lookup both walk the tree
 * depth first, from a node to its causes in order, and stop at the first hit.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {
namespace {

class PlainError final : public ErrorNode {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// The text is fixed when the wrap is made; the causes serve matching only and add nothing to the
// message.
class WrapError final : public ErrorNode {
 public:
  WrapError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  const std::vector<Error>& Causes() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinError final : public ErrorNode {
 public:
  explicit JoinError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string text;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) text += '\n';
      text += errors_[i].message();
    }
    return text;
  }
  const std::vector<Error>& Causes() const override { return errors_; }

 private:
  std::vector<Error> errors_;
};

// Chains are shallow in practice; the bound only guards against a pathological depth.
constexpr int kMaxDepth = 256;

// Tests the node before its causes, so an outer match wins over an inner one. The start is depth
// 0, and nodes deeper than kMaxDepth count as not found.
const ErrorNode* Find(const ErrorNode* node, bool (*pred)(const ErrorNode&), int depth) {
  if (node == nullptr || depth > kMaxDepth) return nullptr;
  if (pred(*node)) return node;
  for (const Error& cause : node->Causes()) {
    if (const ErrorNode* found = Find(cause.node(), pred, depth + 1)) return found;
  }
  return nullptr;
}

bool IsNode(const ErrorNode* node, const ErrorNode* target, int depth) {
  if (node == nullptr || depth > kMaxDepth) return false;
  // Identity is tried first, then the chain's node decides whether it stands for the target. The
  // target's own causes are not looked at.
  if (node == target || node->Matches(*target)) return true;
  for (const Error& cause : node->Causes()) {
    if (IsNode(cause.node(), target, depth + 1)) return true;
  }
  return false;
}

}  // namespace

std::string Error::message() const { return node_ ? node_->Message() : std::string(); }

const std::vector<Error>& ErrorNode::Causes() const {
  // Callers get a reference, so the empty vector has to outlive the call; one static serves every
  // node without causes.
  static const std::vector<Error> kNone;
  return kNone;
}

bool ErrorNode::Matches(const ErrorNode&) const { return false; }

Error NewError(std::string text) { return Error(std::make_shared<PlainError>(std::move(text))); }

Error Wrapped(std::string text, std::vector<Error> causes) {
  return Error(std::make_shared<WrapError>(std::move(text), std::move(causes)));
}

Error Join(std::vector<Error> errors) {
  std::vector<Error> set;
  for (Error& e : errors) {
    // Success entries are dropped here. A single remaining error is still put in a new join, so
    // the result matches that error through Is but does not compare equal to it.
    if (e) set.push_back(std::move(e));
  }
  if (set.empty()) return base::OK();
  return Error(std::make_shared<JoinError>(std::move(set)));
}

bool Is(const Error& err, const Error& target) {
  // IsNode dereferences the target, so a success target is settled first: it matches success
  // alone.
  if (!target) return !err;
  return IsNode(err.node(), target.node(), 0);
}

namespace detail {
const ErrorNode* FindNode(const Error& err, bool (*pred)(const ErrorNode&)) {
  return Find(err.node(), pred, 0);
}
}  // namespace detail

bool CodedError::Matches(const ErrorNode& target) const {
  // The cast gives null for a target of another type, which then does not match.
  const auto* other = dynamic_cast<const CodedError*>(&target);
  return other != nullptr && other->code_ == code_;
}

Error Coded(std::string code, std::string message) {
  return Error(std::make_shared<CodedError>(std::move(code), std::move(message)));
}

std::string ErrorCode(const Error& err) {
  const CodedError* coded = As<CodedError>(err);
  return coded ? coded->Code() : std::string();
}

SystemError::SystemError(std::string op, int errnum) : errno_(errnum) {
  text_ = std::move(op);
  text_ += ": ";
  const char* desc = strerrordesc_np(errnum);  // thread-safe, unlike strerror
  // The description is null for a number the C library does not know; 99999 then reads "errno
  // 99999".
  text_ += desc ? std::string(desc) : fmt::format("errno {}", errnum);
}

Error SysError(std::string op, int errnum) {
  return Error(std::make_shared<SystemError>(std::move(op), errnum));
}

int ErrnoOf(const Error& err) {
  const SystemError* sys = As<SystemError>(err);
  // No errno value is 0, so 0 can mean that the chain holds no system error.
  return sys ? sys->Errno() : 0;
}

}  // namespace base
