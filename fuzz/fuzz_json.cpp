// The lenient JSON reader with every kind of field, and the writers on what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

using namespace tarnok;

namespace {

// Each member has its counterpart in read, write and same. A new one must go into all three, or a
// value lost on the round trip goes unnoticed.
struct Rec {
  std::string text;
  int64_t big = 0;
  int small = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> flags;
  std::vector<Rec> kids;
};

// Fills one record from one object. An array, a single object and a map of objects all append to
// r.kids in that order, and the map's keys are dropped, so write can put every child into one
// "kids" array.
void read(json::Object& o, Rec& r, int depth) {
  o.text("text", r.text);
  o.int64("big", r.big);
  o.int32("small", r.small);
  o.boolean("flag", r.flag);
  o.texts("list", r.list);
  o.textMap("texts", r.texts);
  o.boolMap("flags", r.flags);
  // The root has depth 0 and the deepest child depth 8, so a tree has at most nine levels. That
  // bounds the recursion here and in write and same, and the second read reaches as deep as the
  // first.
  if (depth < 8) {
    o.objects("kids", [&](json::Object& k) { read(k, r.kids.emplace_back(), depth + 1); });
    o.object("kid", [&](json::Object& k) { read(k, r.kids.emplace_back(), depth + 1); });
    o.objectMap("map", [&](const std::string&, json::Object& k) { read(k, r.kids.emplace_back(), depth + 1); });
  }
  (void)o.has("x");
}

nlohmann::ordered_json write(const Rec& r) {
  nlohmann::ordered_json j;
  j["text"] = r.text;
  j["big"] = r.big;
  j["small"] = r.small;
  j["flag"] = r.flag;
  j["list"] = r.list;
  j["texts"] = r.texts;
  j["flags"] = r.flags;
  auto kids = nlohmann::ordered_json::array();
  for (const Rec& k : r.kids) kids.push_back(write(k));
  j["kids"] = kids;
  return j;
}

bool same(const Rec& a, const Rec& b) {
  if (a.text != b.text || a.big != b.big || a.small != b.small || a.flag != b.flag || a.list != b.list ||
      a.texts != b.texts || a.flags != b.flags || a.kids.size() != b.kids.size())
    return false;
  // The sizes are equal by now, so i is in range for both; children must match in order too.
  for (size_t i = 0; i < a.kids.size(); ++i)
    if (!same(a.kids[i], b.kids[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Rec r;
  Status st = json::decode(text, [&](json::Object& o) { read(o, r, 0); });
  bool formed = json::wellFormed(text).has_value();
  if (st && !formed) std::abort();  // decoding never accepts what is not JSON
  if (!st) return 0;
  // What was read writes out as JSON that reads back the same.
  std::string out = json::compact(write(r));
  // Text may well hold these characters, so compact has to write them escaped.
  if (out.find_first_of("<>&") != std::string::npos) std::abort();
  Rec back;
  Status again = json::decode(out, [&](json::Object& o) { read(o, back, 0); });
  if (!again || !same(r, back)) std::abort();
  (void)json::indented(write(r));
  return 0;
}
