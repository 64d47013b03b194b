#include "base/json.h"

#include <cctype>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tarnok::json {

namespace {

enum Kind : unsigned {
  kNull = 1,
  kBool = 2,
  kInt = 4,     // an integer within int64
  kNumber = 8,  // any other number: a fraction, an exponent, or beyond int64
  kString = 16,
  kArray = 32,
  kObject = 64,
};

// Deeper documents are refused rather than risking the stack when they are freed.
constexpr size_t kMaxDepth = 10000;

}  // namespace

// One parsed value. Objects keep every member in document order, repeated names
// included, so that "the last one wins" can be decided per field after folding case.
struct Node {
  Kind kind = kNull;
  bool b = false;
  int64_t i = 0;
  std::string text;  // a string's value, or a number's text
  std::string key;   // the member name when this node is an object member
  std::vector<Node> kids;
};

struct Sink {
  Error err;
};

namespace {

const char* kindName(Kind k) {
  switch (k) {
    case kNull: return "null";
    case kBool: return "bool";
    case kInt:
    case kNumber: return "number";
    case kString: return "string";
    case kArray: return "array";
    case kObject: return "object";
  }
  return "value";
}

std::string describe(const Node& n) {
  if (n.kind == kNumber) return "number " + n.text;
  return kindName(n.kind);
}

// Builds the Node tree from nlohmann's SAX events.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Node root;
  std::string error;

  bool null() override { return put(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = kBool;
    n.b = v;
    return put(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = kInt;
    n.i = v;
    return put(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n.kind = kInt;
      n.i = static_cast<int64_t>(v);
    } else {
      n.kind = kNumber;
      n.text = std::to_string(v);
    }
    return put(std::move(n));
  }
  bool number_float(number_float_t, const string_t& s) override {
    Node n;
    n.kind = kNumber;
    n.text = s;
    return put(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = kString;
    n.text = std::move(v);
    return put(std::move(n));
  }
  bool binary(binary_t&) override { return false; }  // not produced by JSON text
  bool start_object(std::size_t) override { return open(kObject); }
  bool key(string_t& k) override {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      what = what.substr(p + 2);
    error = "json: " + what;
    return false;
  }

 private:
  bool put(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
      return true;
    }
    Node* parent = stack_.back();
    if (parent->kind == kObject) n.key = std::move(pendingKey_);
    parent->kids.push_back(std::move(n));
    return true;
  }
  bool open(Kind k) {
    if (stack_.size() >= kMaxDepth) {
      error = "json: exceeded max depth";
      return false;
    }
    Node n;
    n.kind = k;
    if (stack_.empty()) {
      root = std::move(n);
      stack_.push_back(&root);
      return true;
    }
    Node* parent = stack_.back();
    if (parent->kind == kObject) n.key = std::move(pendingKey_);
    parent->kids.push_back(std::move(n));
    stack_.push_back(&parent->kids.back());
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Node*> stack_;
  std::string pendingKey_;
};

Result<Node> parse(std::string_view text) {
  std::string fixed;
  if (!isValidUTF8(text)) {
    fixed = validUTF8(text);
    text = fixed;
  }
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception& e) {
    return Error::New(cat("json: ", e.what()));
  }
  if (!ok) return Error::New(b.error.empty() ? "json: malformed document" : b.error);
  return std::move(b.root);
}

// Case-insensitive match of a member name against a field name (ASCII). Like the
// usual Unicode folding, the Kelvin sign matches k and the long s matches s.
bool foldMatch(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    char want = static_cast<char>(std::tolower(static_cast<unsigned char>(field[j])));
    if (c < 0x80) {
      if (std::tolower(c) != want) return false;
      ++i;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      if (want != 'k') return false;
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
      if (want != 's') return false;
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == field.size();
}

bool matches(const Node& member, std::string_view name) {
  return member.key == name || foldMatch(member.key, name);
}

}  // namespace

Object::Object(const Node* node, std::string path, Sink* sink)
    : node_(node), path_(std::move(path)), sink_(sink) {}

void Object::fail(std::string text) {
  if (!sink_->err) sink_->err = Error::New(std::move(text));
}

bool Object::failed() const { return static_cast<bool>(sink_->err); }

std::string Object::fieldPath(std::string_view name) const {
  return path_.empty() ? std::string(name) : cat(path_, ".", name);
}

// The member that decides a field: the last one whose name matches. Every matching
// member is type-checked, so a wrong type is an error even when a later one fixes it.
// Null members are skipped unless kNull is in kindMask (lists and maps: null empties).
const Node* Object::find(std::string_view name, int kindMask, std::string_view type) {
  if (!node_) return nullptr;
  const Node* found = nullptr;
  for (const Node& m : node_->kids) {
    if (!matches(m, name)) continue;
    if (m.kind == kNull && !(kindMask & kNull)) continue;
    if (m.kind != kNull && !(m.kind & kindMask)) {
      fail(cat("json: cannot unmarshal ", describe(m), " into field ", fieldPath(name),
               " of type ", type));
      continue;
    }
    found = &m;
  }
  return found;
}

bool Object::has(std::string_view name) const {
  if (!node_) return false;
  const Node* found = nullptr;
  for (const Node& m : node_->kids)
    if (matches(m, name)) found = &m;
  return found && found->kind != kNull;
}

void Object::text(std::string_view name, std::string& out) {
  if (const Node* n = find(name, kString, "string")) out = n->text;
}

void Object::boolean(std::string_view name, bool& out) {
  if (const Node* n = find(name, kBool, "bool")) out = n->b;
}

void Object::int64(std::string_view name, int64_t& out) {
  // Numbers that are not integers within range are refused here as well.
  if (node_)
    for (const Node& m : node_->kids)
      if (matches(m, name) && m.kind == kNumber)
        fail(cat("json: cannot unmarshal ", describe(m), " into field ", fieldPath(name),
                 " of type int64"));
  if (const Node* n = find(name, kInt | kNumber, "int64"); n && n->kind == kInt) out = n->i;
}

void Object::int32(std::string_view name, int& out) {
  int64_t v = 0;
  bool seen = false;
  if (node_)
    for (const Node& m : node_->kids) {
      if (!matches(m, name) || m.kind == kNull) continue;
      if (m.kind == kInt && m.i >= std::numeric_limits<int>::min() &&
          m.i <= std::numeric_limits<int>::max()) {
        v = m.i;
        seen = true;
      } else if (m.kind == kInt || m.kind == kNumber) {
        fail(cat("json: cannot unmarshal number ", m.kind == kInt ? std::to_string(m.i) : m.text,
                 " into field ", fieldPath(name), " of type int"));
      } else {
        fail(cat("json: cannot unmarshal ", describe(m), " into field ", fieldPath(name),
                 " of type int"));
      }
    }
  if (seen) out = static_cast<int>(v);
}

bool Object::object(std::string_view name, const std::function<void(Object&)>& fn) {
  const Node* n = find(name, kObject | kNull, "object");
  if (!n || n->kind == kNull) return false;
  Object sub(n, fieldPath(name), sink_);
  fn(sub);
  return true;
}

void Object::objects(std::string_view name, const std::function<void(Object&)>& fn) {
  const Node* n = find(name, kArray | kNull, "array of objects");
  if (!n || n->kind == kNull) return;
  std::string path = fieldPath(name);
  for (const Node& e : n->kids) {
    if (e.kind != kObject && e.kind != kNull) {
      fail(cat("json: cannot unmarshal ", describe(e), " into field ", path, " of type object"));
      return;
    }
    Object sub(e.kind == kObject ? &e : nullptr, path, sink_);
    fn(sub);
    if (failed()) return;
  }
}

void Object::texts(std::string_view name, std::vector<std::string>& out) {
  const Node* n = find(name, kArray | kNull, "array of strings");
  if (!n) return;
  std::vector<std::string> v;
  v.reserve(n->kids.size());
  for (const Node& e : n->kids) {
    if (e.kind == kNull) {
      v.emplace_back();
    } else if (e.kind == kString) {
      v.push_back(e.text);
    } else {
      fail(cat("json: cannot unmarshal ", describe(e), " into field ", fieldPath(name),
               " of type string"));
      return;
    }
  }
  out = std::move(v);
}

namespace {

// The members of a map object with repeated keys reduced to their last occurrence,
// in document order.
std::vector<const Node*> lastMembers(const Node& obj) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < obj.kids.size(); ++i) last[obj.kids[i].key] = i;
  std::vector<const Node*> out;
  out.reserve(last.size());
  for (size_t i = 0; i < obj.kids.size(); ++i)
    if (last[obj.kids[i].key] == i) out.push_back(&obj.kids[i]);
  return out;
}

}  // namespace

void Object::textMap(std::string_view name, std::map<std::string, std::string>& out) {
  const Node* n = find(name, kObject | kNull, "map of strings");
  if (!n) return;
  std::map<std::string, std::string> m;
  for (const Node* e : lastMembers(*n)) {
    if (e->kind != kString && e->kind != kNull) {
      fail(cat("json: cannot unmarshal ", describe(*e), " into field ", fieldPath(name),
               " of type string"));
      return;
    }
    m[e->key] = e->text;
  }
  out = std::move(m);
}

void Object::boolMap(std::string_view name, std::map<std::string, bool>& out) {
  const Node* n = find(name, kObject | kNull, "map of bools");
  if (!n) return;
  std::map<std::string, bool> m;
  for (const Node* e : lastMembers(*n)) {
    if (e->kind != kBool && e->kind != kNull) {
      fail(cat("json: cannot unmarshal ", describe(*e), " into field ", fieldPath(name),
               " of type bool"));
      return;
    }
    m[e->key] = e->b;
  }
  out = std::move(m);
}

void Object::objectMap(std::string_view name,
                       const std::function<void(const std::string&, Object&)>& fn) {
  const Node* n = find(name, kObject | kNull, "map of objects");
  if (!n || n->kind == kNull) return;
  std::string path = fieldPath(name);
  for (const Node* e : lastMembers(*n)) {
    if (e->kind != kObject && e->kind != kNull) {
      fail(cat("json: cannot unmarshal ", describe(*e), " into field ", path, " of type object"));
      return;
    }
    Object sub(e->kind == kObject ? e : nullptr, path, sink_);
    fn(e->key, sub);
    if (failed()) return;
  }
}

Status decode(std::string_view text, const std::function<void(Object&)>& fn) {
  auto root = parse(text);
  if (!root) return root.error();
  if (root->kind == kNull) return {};
  if (root->kind != kObject)
    return Error::New(cat("json: cannot unmarshal ", describe(*root), " into a record"));
  Sink sink;
  Object o(&*root, "", &sink);
  fn(o);
  if (sink.err) return sink.err;
  return {};
}

Status wellFormed(std::string_view text) {
  auto root = parse(text);
  if (!root) return root.error();
  return {};
}

namespace {

// Keeps the output safe to embed in HTML, as the web site's own JSON does.
std::string escapeHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <class J>
std::string write(const J& v, int indent) {
  return escapeHTML(v.dump(indent, ' ', false, J::error_handler_t::replace));
}

}  // namespace

std::string compact(const nlohmann::ordered_json& v) { return write(v, -1); }
std::string compact(const nlohmann::json& v) { return write(v, -1); }
std::string indented(const nlohmann::ordered_json& v) { return write(v, 1); }
std::string indented(const nlohmann::json& v) { return write(v, 1); }

}  // namespace tarnok::json
