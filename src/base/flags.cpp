/*
 * Registers flags bound to caller-owned variables or a setter, then walks an argument list and
 * writes each value as it is read. Registration must come before parsing, and the targets must
 * outlive it, because only their pointers are kept. Values stored before a bad argument stay
 * stored, and the leftover arguments are filled in only when parsing succeeds.
 */
#include "base/flags.h"

#include <algorithm>

#include "base/strings.h"

namespace tarnok {

void FlagSet::text(std::string name, std::string* target, std::string usage) {
  Flag f{std::move(name), std::move(usage)};
  f.text = target;
  // Copied now, so the help listing shows the original default even after parsing has overwritten
  // the target.
  f.defText = *target;
  flags_.push_back(std::move(f));
}

void FlagSet::toggle(std::string name, bool* target, std::string usage) {
  Flag f{std::move(name), std::move(usage)};
  f.toggle = target;
  f.defToggle = *target;
  flags_.push_back(std::move(f));
}

void FlagSet::value(std::string name, std::string arg, Setter set, std::string usage) {
  Flag f{std::move(name), std::move(usage)};
  f.set = std::move(set);
  f.arg = std::move(arg);
  flags_.push_back(std::move(f));
}

// Linear search; with a name registered twice, the first registration wins. The pointer is into
// flags_, so registering another flag may invalidate it.
const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

namespace {
bool parseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto* y : yes)
    if (s == y) return out = true, true;
  for (auto* n : no)
    if (s == n) return out = false, true;
  return false;
}
}  // namespace

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  Parsed p;
  auto fail = [&](std::string msg) {
    p.outcome = Outcome::Error;
    p.error = std::move(msg);
    return p;
  };
  size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    // A lone "-" counts as an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      i++;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Splits at the first "=": "-o=a=b" gives name "o" and value "a=b", while "-o=" gives an
    // explicit empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) {
      // Reached only when no flag is registered under these names, so a program can define its
      // own.
      if (name == "h" || name == "help") {
        p.outcome = Outcome::Help;
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    // A switch never consumes the next argument: "-v false" sets it and leaves "false" to end the
    // flags.
    if (f->toggle) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      *f->toggle = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken even if it starts with a dash.
      value = args[++i];
    }
    if (f->set) {
      if (std::string why = f->set(value); !why.empty())
        return fail("invalid value " + quote(value) + " for flag -" + name + ": " + why);
      continue;
    }
    *f->text = value;
  }
  p.rest.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return p;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers, leaving registration order intact.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (auto* f : sorted) {
    out += "  -" + f->name;
    if (f->text) out += " string";
    if (f->set) out += " " + f->arg;
    out += "\n    \t" + f->usage;
    if (f->text && !f->defText.empty()) out += " (default " + quote(f->defText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace tarnok
