// Errors as values: a cheap handle to an immutable chain of messages.
//
// Each link holds its full text (a wrapper's text already contains its cause's),
// the wrapped cause, and at most one payload that callers can look for anywhere
// in the chain:
//   - a sentinel, compared by identity (the cancellation error, API codes);
//   - a record, found by its type (ErrInUse, ErrNoSpace);
//   - an operating-system error number, found by osError(), with its kind: the
//     system's own number (a Win32 code on Windows, errno elsewhere) or a C library
//     errno value (std::filesystem and the C runtime report these on Windows too).
//     13 is "access denied" as errno and "invalid data" as a Win32 code, so readers
//     always ask which kind they hold.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarnok {

// Base of error records that carry data and are found by type.
struct ErrorRecord {
  virtual ~ErrorRecord() = default;
};

class Error {
 public:
  Error() = default;  // no error

  // A plain error with a message.
  static Error New(std::string text);
  // A fixed error value; copies compare equal by identity with is().
  static Error Sentinel(std::string text);
  // An error carrying the system's own error number (GetLastError() on Windows, errno natively).
  static Error OS(std::string text, long code);
  // An error carrying a C library errno value (on every system).
  static Error Errno(std::string text, long code);
  // "text: message" with the code's number kept in the kind its category gives.
  static Error Code(std::string_view text, std::error_code ec);
  // An error carrying a record that as<T>() finds.
  static Error Record(std::string text, std::shared_ptr<const ErrorRecord> rec);

  // "prefix: cause" with the cause kept in the chain.
  Error Wrap(std::string_view prefix) const;
  // Prefix glued directly to the cause's text, e.g. a Czech "vydání: " prefix.
  Error WrapRaw(std::string_view prefix) const;
  // An error with its own full text that keeps `cause` in its chain (a "%s: %w. …"
  // message with text after the cause).
  static Error Wrapped(std::string text, const Error& cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  const std::string& text() const;
  Error cause() const;

  // True when this error or any error it wraps is `target` (identity).
  bool is(const Error& target) const;
  // The first system error number in the chain (Win32 on Windows, errno elsewhere).
  std::optional<long> osError() const;
  // The first C library errno value in the chain (natively the same as osError()).
  std::optional<long> errnoError() const;
  // The first record of type T in the chain, or null.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n; n = n->cause.get())
      if (auto* r = dynamic_cast<const T*>(n->record.get())) return r;
    return nullptr;
  }

  bool operator==(const Error& o) const { return node_ == o.node_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorRecord> record;
    std::optional<long> os;
    bool isErrno = false;  // os holds a C library errno value, not the system's own number
  };
  std::optional<long> firstCode(bool errnoKind) const;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Wrap a cause with "prefix: cause" (or nothing when there is no cause).
inline Error wrap(std::string_view prefix, const Error& cause) { return cause.Wrap(prefix); }

}  // namespace tarnok
