// JSON as the whole program reads and writes it.
//
// Reading is lenient, the same for every document we read (release manifest, web
// answers, state file, token file):
//   - a member matches a field by its exact name or, failing that, without regard to
//     letter case ("SIZE" fills size);
//   - members that no field asks for are ignored, at every level;
//   - a member that occurs twice takes the value that comes last;
//   - null leaves a text, number, bool or record field untouched; a null list or map
//     becomes empty;
//   - a value of the wrong type, a fraction or an out-of-range number for an integer,
//     or anything but white space after the top-level value is an error;
//   - invalid UTF-8 inside a string is no error: it becomes U+FFFD.
// Field names of one record must differ other than by letter case (ours all do).
//
// Example:
//
//   struct Device { std::string DeviceCode; int64_t Interval = 0; };
//   Result<Device> parseDevice(std::string_view body) {
//     Device d;
//     TARNOK_TRY(json::decode(body, [&](json::Object& o) {
//       o.text("device_code", d.DeviceCode);
//       o.int64("interval", d.Interval);
//     }));
//     return d;
//   }
//
//   Nested records and lists:
//     o.object("updater", [&](json::Object& u) { rel.Updater.emplace(); u.text(...); });
//     o.objects("files", [&](json::Object& f) { File x; f.text("path", x.Path); ...
//                                               rel.Files.push_back(x); });
//     o.texts("remove", rel.Remove);
//     o.objectMap("files", [&](const std::string& key, json::Object& e) { ... });
//
// The getters never fail on their own: the first problem is kept and returned by
// decode() (like Go's encoding/json: "json: cannot unmarshal string into field
// files.size of type int64").
//
// Writing: build a nlohmann::ordered_json (members in the record's field order; put
// map members in sorted key order, e.g. by walking a std::map) or a nlohmann::json
// (keys always sorted), then:
//   json::compact(v)   one line, no spaces: bodies sent to the web site, manifests;
//   json::indented(v)  one member per line, one space of indentation per level, no
//                      trailing newline: the state file and the token file.
// Both write "<", ">" and "&" as \u003c, \u003e, \u0026 (and U+2028/U+2029 escaped),
// replace invalid UTF-8 with U+FFFD, and never throw. Include <nlohmann/json.hpp>
// to build values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace tarnok::json {

struct Node;  // a value in the parsed document (internal)
struct Sink;  // the parsed document and the first decoding error (internal)

// The members of one JSON object, read field by field.
class Object {
 public:
  // Texts, booleans and integers. Integers must be JSON integers within range.
  void text(std::string_view name, std::string& out);
  // The same for a field read only once: a long text (a manifest's payload of
  // megabytes) moves out of the document instead of being copied.
  void takeText(std::string_view name, std::string& out);
  void boolean(std::string_view name, bool& out);
  void int64(std::string_view name, int64_t& out);
  void int32(std::string_view name, int& out);

  // A nested record: calls fn when the member is present and not null; returns
  // whether it did.
  bool object(std::string_view name, const std::function<void(Object&)>& fn);
  // A nested record that never fails the document: a member that is not a record, or
  // whose fields fn cannot read, is reported to `bad` (ran: fn had run) and its
  // problem forgotten.
  void objectLoose(std::string_view name, const std::function<void(Object&)>& fn,
                   const std::function<void(bool ran)>& bad);
  // A list of records: fn runs once per element in order (a null element reads as
  // an empty record); a missing or null list runs nothing, so start from an empty
  // list.
  void objects(std::string_view name, const std::function<void(Object&)>& fn);
  // A list of texts (replaces out; a null element is an empty text).
  void texts(std::string_view name, std::vector<std::string>& out);
  // A list of texts that never fails the document: a member that is not a list reads
  // as an empty list and an element that is not a text as an empty text. For an
  // optional extension whose entries are judged one by one where they are used.
  void textsLoose(std::string_view name, std::vector<std::string>& out);
  // A list of records that never fails the document, in the same spirit: fn runs once
  // per element; an element that is not a record, or whose fields fn cannot read, is
  // reported to `bad` after fn (if it ran) and its problem forgotten. A member that is
  // not a list is one bad element.
  void objectsLoose(std::string_view name, const std::function<void(Object&)>& fn,
                    const std::function<void(bool ran)>& bad);
  // Maps from text to text, to bool, or to records (each replaces out's content;
  // fn gets every member in document order, the last of repeated keys winning).
  void textMap(std::string_view name, std::map<std::string, std::string>& out);
  void boolMap(std::string_view name, std::map<std::string, bool>& out);
  void objectMap(std::string_view name,
                 const std::function<void(const std::string& key, Object&)>& fn);

  // True when the member is present and not null.
  bool has(std::string_view name) const;

  // Records a decoding problem of the caller's own (kept only if it is the first).
  void fail(std::string text);
  bool failed() const;

  Object(const Node* node, std::string path, Sink* sink);

 private:
  const Node* find(std::string_view name, int kindMask, std::string_view type);
  std::string fieldPath(std::string_view name) const;

  const Node* node_;  // an object node, or null for an empty record
  std::string path_;
  Sink* sink_;
};

// Parses text as one JSON document whose top level is an object (null is accepted
// and reads nothing) and lets fn read its fields. Returns the syntax error or the
// first decoding problem.
Status decode(std::string_view text, const std::function<void(Object&)>& fn);

// The text members that open the top-level object of text, up to its first member of
// another kind (or the end of text, which may be cut short), by exact name. Read
// without the rules above: a quick guess at a large document's head, for a caller
// that confirms it with decode().
std::map<std::string, std::string> leadingTexts(std::string_view text);

// Checks that text is one well-formed JSON value (with the same UTF-8 leniency).
Status wellFormed(std::string_view text);

// Writers (see the top of this file).
std::string compact(const nlohmann::ordered_json& v);
std::string compact(const nlohmann::json& v);
std::string indented(const nlohmann::ordered_json& v);
std::string indented(const nlohmann::json& v);

}  // namespace tarnok::json
