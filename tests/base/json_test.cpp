/*
 * Feeds JSON text to the reader and values to the writer, and compares what comes out with literal
 * strings. Most reader tests go through read, which has decode fill a Rec by way of callbacks, and
 * then through show, which flattens the Rec into one line a table row can spell out. A failed
 * decode comes back as an error, whose text is checked instead. The writer tests build nlohmann
 * values and check the exact output of compact and indented, and one sends that output back
 * through read.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tarnok::json {
namespace {

struct Sub {
  std::string Name;
  int64_t N = 0;
};

// The defaults are deliberately not empty, so a row can tell a field left alone from one that was
// cleared. A document without "list" shows "old;", while {"list":null} shows nothing there.
struct Rec {
  std::string Path = "keep";
  int64_t Size = 7;
  int Small = 3;
  bool Seed = false;
  std::optional<Sub> Up;
  std::vector<Sub> Items;
  std::vector<std::string> List{"old"};
  std::map<std::string, std::string> Texts;
  std::map<std::string, bool> Flags;
  std::map<std::string, Sub> Entries;
};

// Shared by the single record, the list elements and the map entries. A member missing from the
// document leaves the Sub's default, so {"n":2} reads as an empty name and 2.
void readSub(Object& o, Sub& s) {
  o.text("name", s.Name);
  o.int64("n", s.N);
}

Result<Rec> read(std::string_view text) {
  Rec r;
  // The callbacks write straight into r by reference, so r has to outlive the decode call.
  Status st = decode(text, [&](Object& o) {
    o.text("path", r.Path);
    o.int64("size", r.Size);
    o.int32("small", r.Small);
    o.boolean("seed", r.Seed);
    // emplace discards an earlier Sub before the new one is read. With
    // {"up":{"name":"a","n":1},"up":{"n":2}} the name "a" is gone and the result is up(,2);
    // reading into the existing Sub would mix the two.
    o.object("up", [&](Object& u) { readSub(u, r.Up.emplace()); });
    // Each element gets its own new Sub, a null one too, which therefore shows as (,0). The
    // reference into the vector is used only for this one call, before a later emplace_back can
    // move the elements.
    o.objects("items", [&](Object& e) { readSub(e, r.Items.emplace_back()); });
    o.texts("list", r.List);
    o.textMap("texts", r.Texts);
    o.boolMap("flags", r.Flags);
    o.objectMap("entries", [&](const std::string& k, Object& e) {
      // A fresh Sub for each entry, assigned over whatever the key held, keeps a repeated key from
      // inheriting members of its earlier value.
      Sub s;
      readSub(e, s);
      r.Entries[k] = s;
    });
  });
  // On failure the partly filled record is dropped and the caller gets only the error.
  if (!st) return st.error();
  return r;
}

// One line per decoded record, so that a table can say what it expects.
std::string show(const Rec& r) {
  // The bars are written even when a part is empty, so positions stay fixed: an untouched record
  // gives "keep|7|3|false|||old;|", with nothing for Up and Items.
  std::string s = cat(r.Path, "|", r.Size, "|", r.Small, "|", r.Seed, "|");
  if (r.Up) s += cat("up(", r.Up->Name, ",", r.Up->N, ")");
  s += "|";
  for (auto& i : r.Items) s += cat("(", i.Name, ",", i.N, ")");
  s += "|";
  for (auto& t : r.List) s += t + ";";
  s += "|";
  // The three maps share the last section with no bar between them. std::map iterates in key
  // order, so texts given as b, a, b come out as "a=2;b=3;" whatever their order in the document.
  for (auto& [k, v] : r.Texts) s += k + "=" + v + ";";
  for (auto& [k, v] : r.Flags) s += k + "=" + (v ? "1;" : "0;");
  for (auto& [k, v] : r.Entries) s += cat(k, "=", v.Name, ",", v.N, ";");
  return s;
}

// Each row is accepted input. Names match without regard to case, by Unicode folding too: the long
// s in the "\xC5\xBFize" row sets Size to 9. Null leaves scalars and records as they were but
// empties a list, and a null inside a list counts as an empty element, so ["a",null] shows "a;;".
TEST(JsonDecode, LenientRules) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"exact names", R"({"path":"a","size":1,"seed":true})", "a|1|3|true|||old;|"},
      {"other letter case", R"({"PATH":"a","Size":2,"sEeD":true})", "a|2|3|true|||old;|"},
      {"kelvin sign folds to k", "{\"path\":\"a\",\"\xE2\x84\xAA\":1}", "a|7|3|false|||old;|"},
      {"long s folds to s", "{\"\xC5\xBFize\":9}", "keep|9|3|false|||old;|"},
      {"unknown members at every level",
       R"({"x":{"deep":[1,2]},"up":{"name":"u","zz":null},"items":[{"name":"i","q":"?"}]})",
       "keep|7|3|false|up(u,0)|(i,0)|old;|"},
      {"repeated member: last wins", R"({"size":1,"SIZE":2})", "keep|2|3|false|||old;|"},
      {"repeated member: last wins, in any case", R"({"SIZE":2,"size":1})",
       "keep|1|3|false|||old;|"},
      {"repeated record is replaced whole", R"({"up":{"name":"a","n":1},"up":{"n":2}})",
       "keep|7|3|false|up(,2)||old;|"},
      {"null leaves scalars and records alone",
       R"({"path":null,"size":null,"seed":null,"up":null})", "keep|7|3|false|||old;|"},
      {"null empties a list", R"({"list":null})", "keep|7|3|false||||"},
      {"null elements read as empty", R"({"items":[null],"list":["a",null]})",
       "keep|7|3|false||(,0)|a;;|"},
      {"maps keep the last of repeated keys",
       R"({"texts":{"b":"1","a":"2","b":"3"},"flags":{"x":true},"entries":{"k":{"n":1},"k":{"n":2}}})",
       "keep|7|3|false|||old;|a=2;b=3;x=1;k=,2;"},
      {"integer limits", R"({"size":-9223372036854775808,"small":-2147483648})",
       "keep|-9223372036854775808|-2147483648|false|||old;|"},
      {"white space after the value", "{\"size\":5} \r\n\t", "keep|5|3|false|||old;|"},
      {"invalid UTF-8 becomes U+FFFD", "{\"path\":\"a\xFF\xC3\"}",
       "a\xEF\xBF\xBD\xEF\xBF\xBD|7|3|false|||old;|"},
      {"top-level null reads nothing", "null", "keep|7|3|false|||old;|"},
  };
  for (auto& c : cases) {
    auto r = read(c.in);
    // Has to be an ASSERT, since the next line dereferences r.
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(show(*r), c.want) << c.name;
  }
}

// Rows hold only part of the message. Those that expect just "json: " fix the prefix and leave the
// rest of the wording open. Integers are refused one past the limit, as 2147483648 is for Small. A
// wrong type is an error even when a later member of the same name would have replaced it, and
// nested fields are named by path, as in items.name.
TEST(JsonDecode, Errors) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // part of the error text
  } cases[] = {
      {"string for integer", R"({"size":"1"})",
       "json: cannot unmarshal string into field size of type int64"},
      {"fraction", R"({"size":1.5})", "json: cannot unmarshal number 1.5 into field size of type int64"},
      {"exponent", R"({"size":1e3})", "cannot unmarshal number 1e3"},
      {"above int64", R"({"size":9223372036854775808})", "number 9223372036854775808"},
      {"below int64", R"({"size":-9223372036854775809})", "into field size of type int64"},
      {"above int", R"({"small":2147483648})", "number 2147483648 into field small of type int"},
      {"wrong type hidden by a later member", R"({"size":"x","size":1})", "cannot unmarshal string"},
      {"number for text in nested list", R"({"items":[{"name":5}]})",
       "cannot unmarshal number into field items.name of type string"},
      {"bool for text", R"({"path":true})", "cannot unmarshal bool into field path"},
      {"object for list", R"({"list":{}})", "cannot unmarshal object into field list"},
      {"number in text list", R"({"list":[1]})", "cannot unmarshal number into field list"},
      {"non-bool in bool map", R"({"flags":{"a":"yes"}})", "cannot unmarshal string into field flags"},
      {"array at the top", "[1]", "json: cannot unmarshal array into a record"},
      {"trailing text", R"({"size":1} x)", "json: "},
      {"second value", R"({} {})", "json: "},
      {"empty input", "", "json: "},
      {"truncated", R"({"size":)", "json: "},
      {"too deep", std::string(20000, '[') + std::string(20000, ']'), "json: exceeded max depth"},
  };
  for (auto& c : cases) {
    auto r = read(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
  }
}

// Values of every size beside the fields, read or stepped over, with the same rules.
TEST(JsonDecode, LargeAndNestedValues) {
  // 3000 levels must still be accepted; the Errors table has 20000 levels refused as too deep.
  std::string deep = std::string(3000, '[') + std::string(3000, ']');  // far beyond one step
  std::string wide = "[";
  // The elements carry "path" and "size" on purpose: if a skipped value leaked into the record,
  // "no" or a number up to 399 would show up in the result.
  for (int i = 0; i < 400; ++i) wide += cat(i ? "," : "", R"({"path":"no","size":)", i, "}");
  wide += "]";
  std::string big(100000, 'x');  // long enough to be kept aside whole
  // U+FFFD in UTF-8, expected once for each bad byte in these rows. In "\xC3(" the bracket cannot
  // continue the sequence, so it survives after the replacement. The punctuation around the bad
  // bytes must come through unchanged.
  std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"fields around large unread values",
       cat(R"({"x":)", deep, R"(,"path":"a","y":)", wide, R"(,"SIZE":2,"z":{"w":)", wide, R"(},"seed":true})"),
       "a|2|3|true|||old;|"},
      {"repeated members in any case across large values",
       cat(R"({"up":{"name":"a","n":1},"pad":)", wide, R"(,"UP":{"n":2,"pad":)", deep,
           R"(},"Path":"b","pad":)", wide, R"(,"path":"c"})"),
       "c|7|3|false|up(,2)||old;|"},
      {"list elements with large unread members",
       cat(R"({"items":[{"name":"i","skip":)", wide, R"(,"n":1},{"skip":)", deep,
           R"(,"NAME":"j"},null,{}],"list":["a"]})"),
       "keep|7|3|false||(i,1)(j,0)(,0)(,0)|a;|"},
      {"empty values", R"({"up":{},"items":[],"list":[],"texts":{},"entries":{}})",
       "keep|7|3|false|up(,0)|||"},
      {"map members stepping over large values", cat(R"({"entries":{"a":{"n":1,"x":)", wide, R"(},"b":{"n":2},"a":{"x":)", deep, R"(,"n":3}}})"),
       "keep|7|3|false|||old;|a=,3;b=,2;"},
      {"long strings", cat(R"({"path":")", big, R"(","list":[")", big, R"(",""],"texts":{")", big, R"(":")", big, R"("},")", big, R"(":1})"),
       cat(big, "|7|3|false|||", big, ";;|", big, "=", big, ";")},
      {"bad UTF-8 beside the placeholder's candidates",
       "{\"path\":\"~\\u0021\xFF#\",\"texts\":{\"\xFF~\":\"\xC3(\"},\"flags\":{\"\xFE\":true}}",
       cat("~!", fffd, "#|7|3|false|||old;|", fffd, "~=", fffd, "(;", fffd, "=1;")},
      {"bad UTF-8 beside every candidate",
       "{\"path\":\"~!#$%&'()*;<=>?@^`|\x7F\xFF\",\"list\":[\"\xFF\"],\"entries\":{\"\xFF\":{\"name\":\"\xFF\"}}}",
       cat("~!#$%&'()*;<=>?@^`|\x7F", fffd, "|7|3|false|||", fffd, ";|", fffd, "=", fffd, ",0;")},
      {"a member name with a bad byte matches no field", "{\"pat\xFFh\":\"x\",\"\xFFsize\":1,\"seed\":true}",
       "keep|7|3|true|||old;|"},
      {"a long string of bad bytes", cat("{\"path\":\"", std::string(70000, '\xFF'), "\"}"),
       [&] {
         std::string w;
         // Every input byte is bad and turns into three, so 70000 bytes grow to 210000.
         for (int i = 0; i < 70000; ++i) w += fffd;
         return w + "|7|3|false|||old;|";
       }()},
  };
  for (auto& c : cases) {
    auto r = read(c.in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(show(*r), c.want) << c.name;
  }
}

// takeText reads what text reads, whether the text was kept aside whole or not.
TEST(JsonDecode, TakeTextReadsWhatTextReads) {
  std::string big(100000, 'p');
  // The bad byte sits in the middle of a long text, so repair and length are tested together.
  std::string bad = std::string(50000, 'q') + "\xFF" + std::string(50000, 'q');
  for (std::string doc : {cat(R"({"payload":"short"})"), cat(R"({"payload":")", big, R"("})"),
                          cat(R"({"payload":")", big, R"(","PAYLOAD":"last)", big, R"("})"),
                          cat("{\"payload\":\"", bad, "\"}"), std::string(R"({"payload":null})"),
                          std::string(R"({"other":"x"})")}) {
    // Both start as "keep", so the null and missing-member documents also compare what is left
    // untouched.
    std::string byText = "keep", byTake = "keep";
    ASSERT_TRUE(json::decode(doc, [&](json::Object& o) { o.text("payload", byText); }));
    ASSERT_TRUE(json::decode(doc, [&](json::Object& o) { o.takeText("payload", byTake); }));
    // Only the first 40 characters are printed, as some documents run to 200000.
    EXPECT_EQ(byTake, byText) << doc.substr(0, 40);
  }
  std::string n;
  auto st = json::decode(R"({"payload":5})", [&](json::Object& o) { o.takeText("payload", n); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: cannot unmarshal number into field payload of type string");
}

// Syntax errors name the place and the text as in the document with U+FFFD in it.
TEST(JsonDecode, ErrorsAfterBadUTF8) {
  // Columns count bytes after the repair. In the first row the bad byte in the name takes three
  // columns instead of one, which puts the final bad byte at column 19, not 17. "last read" stops
  // at \xEF because that is the first byte of the replacement. A newline starts the column count
  // again, as the third row shows.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"{\"\xFF\":1,\"size\":2}\xFF",
       "json: parse error at line 1, column 19: syntax error while parsing value - invalid literal; "
       "last read: '2}\xEF'; expected end of input"},
      {"[\"~!#$%&'()*;<=>?@^`|\x7F\xFF\", tru\xFF]",
       "json: parse error at line 1, column 32: syntax error while parsing value - invalid literal; "
       "last read: '\"~!#$%&'()*;<=>?@^`|\x7F\xEF\xBF\xBD\", tru\xEF'"},
      {"{\"path\":\"\xFF\xFF\",\n \"size\":1 x}",
       "json: parse error at line 2, column 11: syntax error while parsing object - invalid literal; "
       "last read: '1 x'; expected '}'"},
  };
  for (auto& c : cases) {
    auto r = read(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.want);
    // wellFormed has no record to fill, yet must report the same error word for word.
    EXPECT_EQ(wellFormed(c.in).error().text(), c.want);
  }
}

TEST(JsonDecode, CallerProblemsAreReported) {
  Status st = decode(R"({"a":1})", [](Object& o) {
    // has follows the same case folding as the field readers, so "A" finds "a".
    EXPECT_TRUE(o.has("A"));
    EXPECT_FALSE(o.has("b"));
    o.fail("first");
    o.fail("second");
  });
  ASSERT_FALSE(st);
  // The first failure wins, and its text arrives without the "json: " prefix.
  EXPECT_EQ(st.error().text(), "first");
}

TEST(JsonWrite, CompactAndIndented) {
  // ordered_json keeps insertion order, hence z before a in the output.
  nlohmann::ordered_json rec;
  rec["z"] = "<a href=\"x\">&amp;</a>";
  rec["a"] = 9223372036854775807LL;
  // U+2028 and control characters are escaped, while the bad byte in the next value becomes a
  // literal U+FFFD.
  rec["line"] = "\xE2\x80\xA8\n\x01";
  rec["bad"] = "x\xFFy";
  EXPECT_EQ(compact(rec),
            "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\",\"a\":"
            "9223372036854775807,\"line\":\"\\u2028\\n\\u0001\",\"bad\":\"x\xEF\xBF\xBDy\"}");

  nlohmann::json map;  // map keys come out sorted
  map["b"] = {{"y", true}};
  map["a"] = nlohmann::json::object();
  map["c"] = nlohmann::json::array();
  EXPECT_EQ(compact(map), R"({"a":{},"b":{"y":true},"c":[]})");
  // One space for each level; empty objects and arrays stay on one line.
  EXPECT_EQ(indented(map), "{\n \"a\": {},\n \"b\": {\n  \"y\": true\n },\n \"c\": []\n}");
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
  nlohmann::ordered_json rec;
  // Mixes characters that compact escapes, such as < and &, with ones it leaves alone, so the
  // reader has to undo exactly what was escaped.
  rec["path"] = "Čeština <&> \"quoted\" \\ \t";
  rec["size"] = -5;
  auto r = read(compact(rec));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Path, "Čeština <&> \"quoted\" \\ \t");
  EXPECT_EQ(r->Size, -5);
}

}  // namespace
}  // namespace tarnok::json
