// Command-line flags: one or two leading dashes; a text flag takes "=value" or the next
// argument; a switch is set by presence or by "=true"/"=false"; parsing stops at the
// first argument that is not a flag (or after "--"). "-h" and "-help" ask for help.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarnok {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void text(std::string name, std::string* target, std::string usage);
  void toggle(std::string name, bool* target, std::string usage);
  // A flag whose value `set` checks and takes; `set` returns why a value is refused, or
  // "" when it took it. `arg` names the value in the help listing.
  using Setter = std::function<std::string(const std::string& value)>;
  void value(std::string name, std::string arg, Setter set, std::string usage);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome = Outcome::Ok;
    std::string error;              // for Outcome::Error
    std::vector<std::string> rest;  // arguments after the flags
  };
  Parsed parse(const std::vector<std::string>& args);

  // The help listing, flags sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    Flag(std::string n, std::string u) : name(std::move(n)), usage(std::move(u)) {}
    std::string name, usage;
    std::string* text = nullptr;
    bool* toggle = nullptr;
    std::string defText;
    bool defToggle = false;
    Setter set;
    std::string arg;
  };
  const Flag* find(const std::string& name) const;
  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace tarnok
