#include "base/flags.h"

#include <gtest/gtest.h>

namespace tarnok {
namespace {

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
  auto p = f.set.parse({"-cli", "--dir", "C:\\a b", "--site=https://y", "-repair=false", "rest", "-cli=false"});
  ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok) << p.error;
  EXPECT_TRUE(f.cli);  // parsing stopped at "rest"
  EXPECT_FALSE(f.repair);
  EXPECT_EQ(f.dir, "C:\\a b");
  EXPECT_EQ(f.site, "https://y");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest", "-cli=false"}));

  Flags g;
  p = g.set.parse({"--repair=true", "--", "-cli"});
  EXPECT_EQ(p.outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(g.repair);
  EXPECT_FALSE(g.cli);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-cli"}));
}

TEST(Flags, ErrorsAndHelp) {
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
    Flags f;
    auto p = f.set.parse(c.args);
    EXPECT_EQ(p.outcome, c.want) << c.args[0];
    EXPECT_EQ(p.error, c.error);
  }
  Flags f;
  std::string u = f.set.usage();
  EXPECT_NE(u.find("  -cli\n    \tbez okna\n"), std::string::npos) << u;
  EXPECT_NE(u.find("  -site string\n    \tweb (default \"https://x.example\")\n"), std::string::npos) << u;
  EXPECT_LT(u.find("-cli"), u.find("-dir"));
}

}  // namespace
}  // namespace tarnok
