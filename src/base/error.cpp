/*
 * An error is a handle to a shared node with a text and, where known, a system code, a record and
 * a cause. Wrapping puts a new node in front and leaves the old one as it was, so the searches for
 * codes and sentinels can follow the causes down. An empty handle means no error.
 */
#include "base/error.h"

namespace tarnok {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

// is() compares nodes and not texts, so a sentinel must be created once and shared.
Error Error::Sentinel(std::string text) { return New(std::move(text)); }

Error Error::OS(std::string text, long code) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->os = code;
  return Error(std::move(n));
}

Error Error::Errno(std::string text, long code) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->os = code;
#ifdef _WIN32
  // On Windows the same number means different things in the two kinds: 5 is access denied for the
  // system but EIO as errno. Elsewhere they agree and the mark stays unset.
  n->isErrno = true;
#endif
  return Error(std::move(n));
}

Error Error::Code(std::string_view text, std::error_code ec) {
  std::string t = std::string(text) + ": " + ec.message();
  // libstdc++ reports C library failures in the generic category and the system's own
  // calls in the system category; on POSIX both are errno values.
  if (ec.category() == std::generic_category()) return Errno(std::move(t), ec.value());
  return OS(std::move(t), ec.value());
}

Error Error::Record(std::string text, std::shared_ptr<const ErrorRecord> rec) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->record = std::move(rec);
  return Error(std::move(n));
}

// Wrapping no error gives no error, so a result can be wrapped without a check. "disk full"
// wrapped with "save" reads "save: disk full".
Error Error::Wrap(std::string_view prefix) const {
  if (!node_) return {};
  std::string t(prefix);
  t += ": ";
  t += node_->text;
  auto n = std::make_shared<Node>();
  n->text = std::move(t);
  n->cause = node_;
  return Error(std::move(n));
}

Error Error::WrapRaw(std::string_view prefix) const {
  if (!node_) return {};
  auto n = std::make_shared<Node>();
  n->text = std::string(prefix) + node_->text;
  n->cause = node_;
  return Error(std::move(n));
}

// Unlike Wrap, this makes an error even when the cause is empty, and the new text replaces the
// cause's text.
Error Error::Wrapped(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::move(n));
}

const std::string& Error::text() const {
  // The static string gives the returned reference something lasting to point at when there is no
  // node.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

// Searches from the outermost node inwards, so the code nearest the top wins.
std::optional<long> Error::firstCode(bool errnoKind) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->os && n->isErrno == errnoKind) return n->os;
  return std::nullopt;
}

std::optional<long> Error::osError() const { return firstCode(false); }

std::optional<long> Error::errnoError() const {
#ifdef _WIN32
  return firstCode(true);
#else
  // Nodes are not marked as errno here, so both kinds are found by the same search.
  return firstCode(false);
#endif
}

}  // namespace tarnok
