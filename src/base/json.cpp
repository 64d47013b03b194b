// The lenient reader keeps a parsed document as one flat byte tape written from
// nlohmann's SAX events, not as a tree of values: a tree costs some hundred bytes per
// value, so a hostile answer of 16 MiB of "[0,0,0..." grew to most of a gigabyte
// before anyone had looked at it. On the tape every item is a tag byte followed by
// its content: an integer as a zigzag varint, a number that is not an int64 integer
// as its text, a string or a member name as a varint length and its bytes; an array
// or object is an opening tag, its items and an end tag, or one byte when empty.
// So the tape is never much more than twice the text (a fixed length field per
// container would make deep nesting cost 2.5 times). It is written in blocks small
// enough for the heap to hand back from earlier documents, each ending in a link to
// the next, so it is never copied while it grows and does not fault in fresh pages
// on every document; long strings (a manifest's payload) are moved aside whole
// instead of being copied onto it. Fields are found by walking an object's members
// on the tape, so the rules of json.h (case folding, the last member winning, type
// checks of every matching member) work as before. Stepping over a container means
// scanning it; the end of a large one is remembered once found, so reading every
// field of an object beside a large list scans the list once, not once per field.
#include "base/json.h"

#include <algorithm>
#include <cctype>
#include <cstring>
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

// Deeper documents are refused, as they always were.
constexpr size_t kMaxDepth = 10000;

// Tags of the values on the tape.
enum Tag : unsigned char {
  tNull,
  tFalse,
  tTrue,
  tInt,          // zigzag varint
  tNumber,       // string: the number's text
  tString,       // string
  tKey,          // string: a member's name, followed by its value
  tArray,        // the elements follow, then tEnd
  tObject,       // tKey and value of each member follow, then tEnd
  tBigArray,     // the same, holding at least kBig bytes
  tBigObject,
  tEnd,
  tEmptyArray,
  tEmptyObject,
  tNext,  // the address of the next block follows: the tape goes on there
};

// Tape blocks, and the strings too long to be written onto one.
#ifndef TARNOK_JSON_BLOCK
#define TARNOK_JSON_BLOCK (64 << 10)
#endif
constexpr size_t kBlock = TARNOK_JSON_BLOCK;

// Containers at least this long have their end remembered once it is found.
constexpr size_t kBig = 256;

constexpr size_t kLongString = kBlock / 4;
constexpr size_t kLink = 1 + sizeof(char*);

}  // namespace

// A value's place on the tape: a Node pointer is the address of its tag byte and is
// only ever turned back into a byte pointer, never read as a Node.
struct Node {
  unsigned char tag;
};

// The parsed document and the first decoding error.
struct Sink {
  std::vector<std::unique_ptr<char[]>> blocks;
  char* at = nullptr;   // where the next item goes
  char* end = nullptr;  // of the current block, less room for a link
  size_t written = 0;   // bytes of items so far
  size_t first = kBlock;  // size of the first block: small documents need little
  // Makes room for an item of n bytes (at most kLongString + 16, or the text's size).
  char* room(size_t n) {
    if (static_cast<size_t>(end - at) < n) {
      size_t size = blocks.empty() ? first : kBlock;
      std::unique_ptr<char[]> block(new char[size]);
      if (at) {
        *at = static_cast<char>(tNext);
        char* next = block.get();
        std::memcpy(at + 1, &next, sizeof next);
      }
      at = block.get();
      end = at + size - kLink;
      blocks.push_back(std::move(block));
    }
    written += n;
    return at;
  }
  const char* root() const { return blocks.front().get(); }
  std::vector<std::string> longStrings;
  char placeholder = 0;  // stands for U+FFFD in every string on the tape, when not 0
  std::unordered_map<const char*, const char*> ends;  // of big containers, once found
  Error err;
};

namespace {

const char* at(const Node* n) { return reinterpret_cast<const char*>(n); }
const Node* node(const char* p) { return reinterpret_cast<const Node*>(p); }

// --- writing the tape -------------------------------------------------------------

// The bytes of a varint.
size_t varint(char* out, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<char>(v);
  return n;
}

// An item: a tag, then a varint, then bytes (each optional).
void put(Sink& doc, Tag t, const uint64_t* v = nullptr, std::string_view bytes = {}) {
  char head[11];
  size_t n = 0;
  head[n++] = static_cast<char>(t);
  if (v) n += varint(head + n, *v);
  char* p = doc.room(n + bytes.size());
  std::memcpy(p, head, n);
  if (!bytes.empty()) std::memcpy(p + n, bytes.data(), bytes.size());
  doc.at = p + n + bytes.size();
}

// A string on the tape is a varint n: an inline string of n/2 bytes when n is even,
// else the index n/2 of a long string moved aside.
void putString(Sink& doc, Tag t, std::string& s) {
  uint64_t n;
  if (s.size() >= kLongString) {
    n = (static_cast<uint64_t>(doc.longStrings.size()) << 1) | 1;
    doc.longStrings.push_back(std::move(s));
    put(doc, t, &n);
    return;
  }
  n = static_cast<uint64_t>(s.size()) << 1;
  put(doc, t, &n, s);
}

// Writes the tape from nlohmann's SAX events (or, without a sink, only checks depth).
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Builder(Sink* doc) : doc_(doc) {}
  std::string error;

  bool null() override { return tag(tNull); }
  bool boolean(bool v) override { return tag(v ? tTrue : tFalse); }
  bool number_integer(number_integer_t v) override {
    if (!doc_) return true;
    uint64_t z = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    put(*doc_, tInt, &z);
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return number_integer(static_cast<int64_t>(v));
    std::string text = std::to_string(v);
    return string(text, tNumber);
  }
  bool number_float(number_float_t, const string_t& s) override {
    std::string text = s;
    return string(text, tNumber);
  }
  bool string(string_t& v) override { return string(v, tString); }
  bool binary(binary_t&) override { return false; }  // not produced by JSON text
  bool start_object(std::size_t) override { return open(tObject); }
  bool key(string_t& k) override { return string(k, tKey); }
  bool end_object() override { return close(tEmptyObject, tBigObject); }
  bool start_array(std::size_t) override { return open(tArray); }
  bool end_array() override { return close(tEmptyArray, tBigArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      what = what.substr(p + 2);
    error = "json: " + what;
    return false;
  }

 private:
  bool tag(Tag t) {
    if (doc_) put(*doc_, t);
    return true;
  }
  bool string(std::string& v, Tag t) {
    if (doc_) putString(*doc_, t, v);
    return true;
  }
  bool open(Tag t) {
    if (open_.size() >= kMaxDepth) {
      error = "json: exceeded max depth";
      return false;
    }
    if (!doc_) {
      open_.push_back({});
      return true;
    }
    tag(t);
    open_.push_back({doc_->at - 1, doc_->written});
    return true;
  }
  // Ends the container being closed, or turns it into the one-byte empty form.
  bool close(Tag empty, Tag big) {
    Open o = open_.back();
    open_.pop_back();
    if (!doc_) return true;
    if (doc_->written == o.written) {
      *o.tag = static_cast<char>(empty);
    } else {
      if (doc_->written - o.written >= kBig) *o.tag = static_cast<char>(big);
      put(*doc_, tEnd);
    }
    return true;
  }

  struct Open {
    char* tag = nullptr;  // of the open container
    size_t written = 0;   // bytes of items before its content
  };
  Sink* doc_;
  std::vector<Open> open_;
};

// Invalid UTF-8 becomes U+FFFD before nlohmann sees the text, since it refuses
// invalid UTF-8. Written out, that is three bytes for each bad byte, and the lexer
// holds a string token twice while scanning it: 16 MiB of bad bytes in a string
// would cost some 150 MiB. So each bad byte becomes a one-byte placeholder instead,
// a character that occurs nowhere in the text (nor as a \u00XX escape) and cannot
// change how the text parses, and strings are written out with U+FFFD only when a
// field is read. Only a text that holds every candidate, or that fails to parse (for
// the exact error text), is parsed with U+FFFD itself.
class Fixing {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  Fixing(std::string_view text, size_t pos, char placeholder)
      : text_(text), pos_(pos), placeholder_(placeholder) {
    classify();
  }
  char operator*() const {
    if (!bad_) return text_[pos_];
    return placeholder_ ? placeholder_ : "\xEF\xBF\xBD"[k_];
  }
  Fixing& operator++() {
    if (bad_ && !placeholder_ && k_ < 2) {
      ++k_;
      return *this;
    }
    k_ = 0;
    if (left_ > 0) --left_;
    ++pos_;
    classify();
    return *this;
  }
  Fixing operator++(int) {
    Fixing old = *this;
    ++*this;
    return old;
  }
  bool operator==(const Fixing& o) const { return pos_ == o.pos_ && k_ == o.k_; }
  bool operator!=(const Fixing& o) const { return !(*this == o); }

 private:
  // Whether the byte at pos_ starts no valid sequence (it does not continue one).
  void classify() {
    bad_ = false;
    if (left_ > 0 || pos_ >= text_.size()) return;
    if (static_cast<unsigned char>(text_[pos_]) < 0x80) return;
    char32_t cp;
    size_t n = decodeUTF8(text_, pos_, cp);
    if (n == 0) bad_ = true;
    else left_ = n;
  }

  std::string_view text_;
  size_t pos_;
  char placeholder_;
  size_t left_ = 0;  // bytes of the current valid sequence not yet passed
  int k_ = 0;        // byte of U+FFFD being produced
  bool bad_ = false;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A placeholder for bad bytes: punctuation that ends a number or a literal and is
// refused outside strings just as U+FFFD is, and is no letter of a field name. 0 when
// the text holds every candidate.
char choosePlaceholder(std::string_view text) {
  bool used[256] = {};
  for (unsigned char c : text) used[c] = true;
  for (size_t i = text.find("u00"); i != std::string_view::npos; i = text.find("u00", i + 1))
    if (i + 4 < text.size() && hexDigit(text[i + 3]) >= 0 && hexDigit(text[i + 4]) >= 0)
      used[hexDigit(text[i + 3]) * 16 + hexDigit(text[i + 4])] = true;
  for (char c : std::string_view("~!#$%&'()*;<=>?@^`|\x7F"))
    if (!used[static_cast<unsigned char>(c)]) return c;
  return 0;
}

template <class It>
Status run(It first, It last, Builder& b) {
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &b);
  } catch (const std::exception& e) {
    return Error::New(cat("json: ", e.what()));
  }
  if (!ok) return Error::New(b.error.empty() ? "json: malformed document" : b.error);
  return {};
}

// Parses text onto doc's tape (or only checks it, without doc).
Status parse(std::string_view text, Sink* doc) {
  // No item is longer than the text (bad bytes count three) and a few bytes.
  if (doc) doc->first = std::min(kBlock, 3 * text.size() + kLink + 16);
  if (isValidUTF8(text)) {
    Builder b(doc);
    return run(text.begin(), text.end(), b);
  }
  char p = choosePlaceholder(text);
  if (p) {
    if (doc) doc->placeholder = p;
    Builder b(doc);
    if (run(Fixing(text, 0, p), Fixing(text, text.size(), p), b)) return {};
    // The error names positions and characters of the text with U+FFFD in it.
    if (doc) {
      size_t first = doc->first;
      *doc = Sink();
      doc->first = first;
    }
  }
  Builder b(doc);
  return run(Fixing(text, 0, 0), Fixing(text, text.size(), 0), b);
}

// The text of a string as the document means it.
std::string fixed(const Sink& doc, std::string_view s) {
  if (!doc.placeholder || s.find(doc.placeholder) == std::string_view::npos) return std::string(s);
  size_t n = s.size();
  for (char c : s) n += c == doc.placeholder ? 2 : 0;
  std::string out;
  out.reserve(n);
  for (char c : s) {
    if (c == doc.placeholder) out += "\xEF\xBF\xBD";
    else out += c;
  }
  return out;
}

// --- reading the tape -------------------------------------------------------------

uint64_t getVarint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    auto c = static_cast<unsigned char>(*p++);
    v |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (c < 0x80) return v;
  }
}

std::string_view getString(const Sink& doc, const char*& p) {
  uint64_t n = getVarint(p);
  if (n & 1) return doc.longStrings[n >> 1];
  std::string_view s(p, n >> 1);
  p += n >> 1;
  return s;
}

Tag tagOf(const char* v) { return static_cast<Tag>(static_cast<unsigned char>(*v)); }

// The item at p, following the link when the block ends there.
const char* follow(const char* p) {
  if (tagOf(p) == tNext) std::memcpy(&p, p + 1, sizeof p);
  return p;
}

void skipString(const char*& p) {
  if (uint64_t n = getVarint(p); !(n & 1)) p += n >> 1;
}

// Steps over the value at p.
void skip(Sink& doc, const char*& p) {
  const char* start = p;
  Tag t = tagOf(p++);
  switch (t) {
    case tInt: getVarint(p); return;
    case tNumber:
    case tString:
    case tKey: skipString(p); return;
    case tArray:
    case tObject:
    case tBigArray:
    case tBigObject: break;
    default: return;
  }
  if (t == tBigArray || t == tBigObject) {
    if (auto e = doc.ends.find(start); e != doc.ends.end()) {
      p = e->second;
      return;
    }
  }
  // Scan to the matching end, jumping over big containers already measured.
  for (size_t depth = 1; depth > 0;) {
    p = follow(p);
    const char* at = p;
    switch (tagOf(p++)) {
      case tInt: getVarint(p); break;
      case tNumber:
      case tString:
      case tKey: skipString(p); break;
      case tBigArray:
      case tBigObject:
        if (auto e = doc.ends.find(at); !doc.ends.empty() && e != doc.ends.end()) {
          p = e->second;
          break;
        }
        [[fallthrough]];
      case tArray:
      case tObject: ++depth; break;
      case tEnd: --depth; break;
      default: break;
    }
  }
  if (t == tBigArray || t == tBigObject) doc.ends.emplace(start, p);
}

Kind kindOf(const char* v) {
  switch (tagOf(v)) {
    case tNull: return kNull;
    case tFalse:
    case tTrue: return kBool;
    case tInt: return kInt;
    case tNumber: return kNumber;
    case tString: return kString;
    case tArray:
    case tBigArray:
    case tEmptyArray: return kArray;
    default: return kObject;
  }
}

int64_t intOf(const char* v) {
  ++v;
  uint64_t z = getVarint(v);
  return static_cast<int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

// The text of a string or of a number.
std::string_view textOf(const Sink& doc, const char* v) {
  ++v;
  return getString(doc, v);
}

bool nonEmpty(const char* v) {
  Tag t = tagOf(v);
  return t == tArray || t == tObject || t == tBigArray || t == tBigObject;
}

// Calls fn(name, value) for each member of the object at v, in document order.
template <class Fn>
void eachMember(Sink& doc, const char* v, Fn&& fn) {
  if (!nonEmpty(v)) return;
  for (const char* p = follow(v + 1); tagOf(p) != tEnd; p = follow(p)) {
    ++p;  // tKey
    std::string_view key = getString(doc, p);
    const char* value = p = follow(p);
    skip(doc, p);
    fn(key, value);
  }
}

// Calls fn(value) for each element of the array at v, in order; stops when fn
// returns false.
template <class Fn>
void eachElement(Sink& doc, const char* v, Fn&& fn) {
  if (!nonEmpty(v)) return;
  for (const char* p = follow(v + 1); tagOf(p) != tEnd; p = follow(p)) {
    const char* e = p;
    skip(doc, p);
    if (!fn(e)) return;
  }
}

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

std::string describe(const Sink& doc, const char* v) {
  if (kindOf(v) == kNumber) return cat("number ", textOf(doc, v));
  return kindName(kindOf(v));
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

bool matches(const Sink& doc, std::string_view key, std::string_view name) {
  if (doc.placeholder && key.find(doc.placeholder) != std::string_view::npos) {
    std::string k = fixed(doc, key);
    return k == name || foldMatch(k, name);
  }
  return key == name || foldMatch(key, name);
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
  const char* found = nullptr;
  eachMember(*sink_, at(node_), [&](std::string_view key, const char* m) {
    if (!matches(*sink_, key, name)) return;
    Kind k = kindOf(m);
    if (k == kNull && !(kindMask & kNull)) return;
    if (k != kNull && !(k & kindMask)) {
      fail(cat("json: cannot unmarshal ", describe(*sink_, m), " into field ", fieldPath(name),
               " of type ", type));
      return;
    }
    found = m;
  });
  return found ? node(found) : nullptr;
}

bool Object::has(std::string_view name) const {
  if (!node_) return false;
  const char* found = nullptr;
  eachMember(*sink_, at(node_), [&](std::string_view key, const char* m) {
    if (matches(*sink_, key, name)) found = m;
  });
  return found && kindOf(found) != kNull;
}

void Object::text(std::string_view name, std::string& out) {
  if (const Node* n = find(name, kString, "string")) {
    std::string_view t = textOf(*sink_, at(n));
    if (sink_->placeholder) out = fixed(*sink_, t);
    else out.assign(t);
  }
}

void Object::takeText(std::string_view name, std::string& out) {
  if (const Node* n = find(name, kString, "string")) {
    const char* p = at(n) + 1;
    if (uint64_t v = getVarint(p); (v & 1) && !sink_->placeholder) {
      out = std::move(sink_->longStrings[v >> 1]);
      return;
    }
    text(name, out);
  }
}

void Object::boolean(std::string_view name, bool& out) {
  if (const Node* n = find(name, kBool, "bool")) out = tagOf(at(n)) == tTrue;
}

void Object::int64(std::string_view name, int64_t& out) {
  // Numbers that are not integers within range are refused here as well.
  if (node_)
    eachMember(*sink_, at(node_), [&](std::string_view key, const char* m) {
      if (matches(*sink_, key, name) && kindOf(m) == kNumber)
        fail(cat("json: cannot unmarshal ", describe(*sink_, m), " into field ", fieldPath(name),
                 " of type int64"));
    });
  if (const Node* n = find(name, kInt | kNumber, "int64"); n && kindOf(at(n)) == kInt) out = intOf(at(n));
}

void Object::int32(std::string_view name, int& out) {
  int64_t v = 0;
  bool seen = false;
  if (node_)
    eachMember(*sink_, at(node_), [&](std::string_view key, const char* m) {
      Kind k = kindOf(m);
      if (!matches(*sink_, key, name) || k == kNull) return;
      if (k == kInt && intOf(m) >= std::numeric_limits<int>::min() &&
          intOf(m) <= std::numeric_limits<int>::max()) {
        v = intOf(m);
        seen = true;
      } else if (k == kInt || k == kNumber) {
        fail(cat("json: cannot unmarshal number ",
                 k == kInt ? std::to_string(intOf(m)) : std::string(textOf(*sink_, m)), " into field ",
                 fieldPath(name), " of type int"));
      } else {
        fail(cat("json: cannot unmarshal ", describe(*sink_, m), " into field ", fieldPath(name),
                 " of type int"));
      }
    });
  if (seen) out = static_cast<int>(v);
}

bool Object::object(std::string_view name, const std::function<void(Object&)>& fn) {
  const Node* n = find(name, kObject | kNull, "object");
  if (!n || kindOf(at(n)) == kNull) return false;
  Object sub(n, fieldPath(name), sink_);
  fn(sub);
  return true;
}

void Object::objects(std::string_view name, const std::function<void(Object&)>& fn) {
  const Node* n = find(name, kArray | kNull, "array of objects");
  if (!n || kindOf(at(n)) == kNull) return;
  std::string path = fieldPath(name);
  eachElement(*sink_, at(n), [&](const char* e) {
    Kind k = kindOf(e);
    if (k != kObject && k != kNull) {
      fail(cat("json: cannot unmarshal ", describe(*sink_, e), " into field ", path, " of type object"));
      return false;
    }
    Object sub(k == kObject ? node(e) : nullptr, path, sink_);
    fn(sub);
    return !failed();
  });
}

void Object::texts(std::string_view name, std::vector<std::string>& out) {
  const Node* n = find(name, kArray | kNull, "array of strings");
  if (!n) return;
  size_t count = 0;
  eachElement(*sink_, at(n), [&](const char*) { return ++count, true; });
  std::vector<std::string> v;
  v.reserve(count);
  bool ok = true;
  eachElement(*sink_, at(n), [&](const char* e) {
    Kind k = kindOf(e);
    if (k == kNull) {
      v.emplace_back();
    } else if (k == kString) {
      v.push_back(fixed(*sink_, textOf(*sink_, e)));
    } else {
      fail(cat("json: cannot unmarshal ", describe(*sink_, e), " into field ", fieldPath(name),
               " of type string"));
      ok = false;
    }
    return ok;
  });
  if (ok) out = std::move(v);
}

void Object::textsLoose(std::string_view name, std::vector<std::string>& out) {
  const Node* n = find(name, kNull | kBool | kInt | kNumber | kString | kArray | kObject, "");
  out.clear();
  if (!n || kindOf(at(n)) != kArray) return;
  eachElement(*sink_, at(n), [&](const char* e) {
    out.push_back(kindOf(e) == kString ? fixed(*sink_, textOf(*sink_, e)) : std::string());
    return true;
  });
}

void Object::objectLoose(std::string_view name, const std::function<void(Object&)>& fn,
                         const std::function<void(bool ran)>& bad) {
  if (failed()) return;
  const Node* n = find(name, kNull | kBool | kInt | kNumber | kString | kArray | kObject, "");
  if (!n || kindOf(at(n)) == kNull) return;
  if (kindOf(at(n)) != kObject) {
    bad(false);
    return;
  }
  Object sub(n, fieldPath(name), sink_);
  fn(sub);
  if (failed()) {
    sink_->err = Error();
    bad(true);
  }
}

void Object::objectsLoose(std::string_view name, const std::function<void(Object&)>& fn,
                          const std::function<void(bool ran)>& bad) {
  if (failed()) return;
  const Node* n = find(name, kNull | kBool | kInt | kNumber | kString | kArray | kObject, "");
  if (!n || kindOf(at(n)) == kNull) return;
  if (kindOf(at(n)) != kArray) {
    bad(false);
    return;
  }
  std::string path = fieldPath(name);
  eachElement(*sink_, at(n), [&](const char* e) {
    if (kindOf(e) != kObject) {
      bad(false);
      return true;
    }
    Object sub(node(e), path, sink_);
    fn(sub);
    if (failed()) {
      sink_->err = Error();
      bad(true);
    }
    return true;
  });
}

namespace {

// Calls fn(key, value) for the members of a map object with repeated keys reduced to
// their last occurrence, in document order; stops when fn returns false.
template <class Fn>
void eachLastMember(Sink& doc, const char* obj, Fn&& fn) {
  // Keys in strictly ascending order (as our own files are written) cannot repeat.
  bool ascending = true;
  std::string_view prev;
  bool first = true;
  eachMember(doc, obj, [&](std::string_view key, const char*) {
    if (!first && !(prev < key)) ascending = false;
    prev = key;
    first = false;
  });
  if (ascending) {
    bool go = true;
    eachMember(doc, obj, [&](std::string_view key, const char* v) {
      if (go) go = fn(key, v);
    });
    return;
  }
  std::unordered_map<std::string_view, const char*> last;
  eachMember(doc, obj, [&](std::string_view key, const char* v) { last[key] = v; });
  bool go = true;
  eachMember(doc, obj, [&](std::string_view key, const char* v) {
    if (go && last[key] == v) go = fn(key, v);
  });
}

}  // namespace

void Object::textMap(std::string_view name, std::map<std::string, std::string>& out) {
  const Node* n = find(name, kObject | kNull, "map of strings");
  if (!n) return;
  std::map<std::string, std::string> m;
  bool ok = true;
  eachLastMember(*sink_, at(n), [&](std::string_view key, const char* e) {
    Kind k = kindOf(e);
    if (k != kString && k != kNull) {
      fail(cat("json: cannot unmarshal ", describe(*sink_, e), " into field ", fieldPath(name),
               " of type string"));
      return ok = false;
    }
    m[fixed(*sink_, key)] = k == kString ? fixed(*sink_, textOf(*sink_, e)) : std::string();
    return true;
  });
  if (ok) out = std::move(m);
}

void Object::boolMap(std::string_view name, std::map<std::string, bool>& out) {
  const Node* n = find(name, kObject | kNull, "map of bools");
  if (!n) return;
  std::map<std::string, bool> m;
  bool ok = true;
  eachLastMember(*sink_, at(n), [&](std::string_view key, const char* e) {
    Kind k = kindOf(e);
    if (k != kBool && k != kNull) {
      fail(cat("json: cannot unmarshal ", describe(*sink_, e), " into field ", fieldPath(name),
               " of type bool"));
      return ok = false;
    }
    m[fixed(*sink_, key)] = tagOf(e) == tTrue;
    return true;
  });
  if (ok) out = std::move(m);
}

void Object::objectMap(std::string_view name,
                       const std::function<void(const std::string&, Object&)>& fn) {
  const Node* n = find(name, kObject | kNull, "map of objects");
  if (!n || kindOf(at(n)) == kNull) return;
  std::string path = fieldPath(name);
  eachLastMember(*sink_, at(n), [&](std::string_view key, const char* e) {
    Kind k = kindOf(e);
    if (k != kObject && k != kNull) {
      fail(cat("json: cannot unmarshal ", describe(*sink_, e), " into field ", path, " of type object"));
      return false;
    }
    Object sub(k == kObject ? node(e) : nullptr, path, sink_);
    fn(fixed(*sink_, key), sub);
    return !failed();
  });
}

Status decode(std::string_view text, const std::function<void(Object&)>& fn) {
  Sink doc;
  TARNOK_TRY(parse(text, &doc));
  const char* root = doc.root();
  if (kindOf(root) == kNull) return {};
  if (kindOf(root) != kObject)
    return Error::New(cat("json: cannot unmarshal ", describe(doc, root), " into a record"));
  Object o(node(root), "", &doc);
  fn(o);
  if (doc.err) return doc.err;
  return {};
}

Status wellFormed(std::string_view text) { return parse(text, nullptr); }

std::map<std::string, std::string> leadingTexts(std::string_view text) {
  // Stops at the first thing that is not a text member of the top-level object.
  struct Head : nlohmann::json_sax<nlohmann::json> {
    std::map<std::string, std::string> texts;
    std::string name;
    int depth = 0;
    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t& v) override {
      if (depth != 1) return false;
      texts[name] = std::move(v);
      return true;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return depth++ == 0; }
    bool key(string_t& k) override {
      name = std::move(k);
      return true;
    }
    bool end_object() override { return false; }
    bool start_array(std::size_t) override { return false; }
    bool end_array() override { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } head;
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &head);
  } catch (const std::exception&) {
  }
  return std::move(head.texts);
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
  std::string text = v.dump(indent, ' ', false, J::error_handler_t::replace);
  // Most texts hold nothing to escape; a big state file is then not copied again.
  if (text.find_first_of("<>&\xE2") == std::string::npos) return text;
  return escapeHTML(text);
}

}  // namespace

std::string compact(const nlohmann::ordered_json& v) { return write(v, -1); }
std::string compact(const nlohmann::json& v) { return write(v, -1); }
std::string indented(const nlohmann::ordered_json& v) { return write(v, 1); }
std::string indented(const nlohmann::json& v) { return write(v, 1); }

}  // namespace tarnok::json
