/*
 * Checks the command-line parser: text, toggle and checked value flags are registered on a
 * FlagSet, then parse writes what it finds through the registered pointers or setters. Parsing
 * stops at the first plain argument or after a double dash and hands back what is left. The tests
 * pin down the exact error and usage texts as well.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace tarnok {
namespace {

// The set keeps the addresses of the fields until parse runs, so an object must stay in place
// after construction.
struct Flags {
  std::string dir, site = "https://x.example";
  bool cli = false, repair = false;
  FlagSet set{"TarnokUpdater.exe"};
  Flags() {
    set.text("dir", &dir, "složka hry");
    set.text("site", &site, "web");
    set.toggle("cli", &cli, "bez okna");
    set.toggle("repair", &repair, "ověřit");
  }
};

TEST(Flags, AcceptedForms) {
  Flags f;
  // One dash or two mean the same, and a text value follows either an equals sign or as the next
  // argument. A toggle needs no value and takes one after an equals sign.
  auto p = f.set.parse({"-cli", "--dir", "C:\\a b", "--site=https://y", "-repair=false", "rest", "-cli=false"});
  ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok) << p.error;
  EXPECT_TRUE(f.cli);  // parsing stopped at "rest"
  EXPECT_FALSE(f.repair);
  EXPECT_EQ(f.dir, "C:\\a b");
  EXPECT_EQ(f.site, "https://y");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-cli=false"}));

  Flags g;
  // The double dash itself is dropped from the rest, unlike the plain word that stopped the parse
  // above.
  p = g.set.parse({"--repair=true", "--", "-cli"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(g.repair);
  EXPECT_FALSE(g.cli);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-cli"}));
}

TEST(Flags, ErrorsAndHelp) {
  // Messages name the flag with a single dash however it was typed; a syntax error quotes the
  // argument as given. A lone dash counts as a plain argument, not a flag.
  struct {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string error;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"--dir"}, FlagSet::Outcome::Error, "flag needs an argument: -dir"},
      {{"-cli=maybe"}, FlagSet::Outcome::Error, "invalid boolean value \"maybe\" for -cli: parse error"},
      {{"---cli"}, FlagSet::Outcome::Error, "bad flag syntax: ---cli"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
      {{"-"}, FlagSet::Outcome::Ok, ""},
  };
  for (auto& c : cases) {
    // Fresh flags for each case keep values from one parse out of the next.
    Flags f;
    auto p = f.set.parse(c.args);
    EXPECT_EQ(p.outcome, c.want) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
  Flags f;
  std::string u = f.set.usage();
  EXPECT_NE(u.find("  -cli\n    \tbez okna\n"), std::string::npos) << u;
  EXPECT_NE(u.find("  -site string\n    \tweb (default \"https://x.example\")\n"), std::string::npos) << u;
  // Usage is not in order of registration: dir was added before cli but is listed after it.
  EXPECT_LT(u.find("-cli"), u.find("-dir"));
}

TEST(Flags, CheckedValues) {
  // A value flag takes what its setter accepts and refuses the rest like any bad flag.
  std::string taken;
  auto make = [&](FlagSet& set) {
    set.value("limit-rate", "RATE", [&](const std::string& v) -> std::string {
      // The setter answers with an empty string to accept, or with the reason for refusing. The
      // empty check is needed because find_first_not_of finds nothing wrong in an empty value.
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return "not a number";
      taken = v;
      return "";
    }, "omezit rychlost");
  };
  struct {
    std::vector<std::string> args;
    // An empty argument is still a value and reaches the setter, while a missing one fails before
    // that.
    std::string error, taken;
  } cases[] = {
      {{"--limit-rate", "100"}, "", "100"},
      {{"-limit-rate=7", "x"}, "", "7"},
      {{"--limit-rate=1x"}, "invalid value \"1x\" for flag -limit-rate: not a number", ""},
      {{"--limit-rate", ""}, "invalid value \"\" for flag -limit-rate: not a number", ""},
      {{"--limit-rate"}, "flag needs an argument: -limit-rate", ""},
  };
  for (auto& c : cases) {
    // Without this, a refused value would seem to have been stored, since the 7 from the case
    // before would still be there.
    taken.clear();
    FlagSet set("TarnokUpdater.exe");
    make(set);
    auto p = set.parse(c.args);
    EXPECT_EQ(p.outcome, c.error.empty() ? FlagSet::Outcome::Ok : FlagSet::Outcome::Error) << c.args[0];
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(taken, c.taken);
  }
  FlagSet set("TarnokUpdater.exe");
  make(set);
  // The name given at registration, RATE, stands where a text flag shows "string".
  EXPECT_NE(set.usage().find("  -limit-rate RATE\n    \tomezit rychlost\n"), std::string::npos) << set.usage();
}

}  // namespace
}  // namespace tarnok
