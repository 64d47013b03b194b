// The installation's state file "tarnok-updater.json": who this installation is, which
// release is in place, and what each installed game file looked like when we last
// wrote or hashed it. Also the temporary files every engine step writes through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/root.h"

namespace tarnok::engine {

inline constexpr std::string_view kStateFile = "tarnok-updater.json";

// One installed file.
struct Entry {
  std::string Path;    // release path, own letter case, forward slashes
  int64_t Size = 0;    // bytes on disk when recorded
  int64_t MTime = 0;   // modification time then, nanoseconds since the Unix epoch
  std::string SHA256;  // release hash (applied) or computed hash (hashed)
  bool operator==(const Entry&) const = default;
};

struct State {
  std::string Installation;            // version-4 UUID, lower case
  std::string Release;                 // last release applied completely
  std::map<std::string, Entry> Files;  // key: release path in lower case
  std::map<std::string, bool> Seeds;   // seeds already handed to the player
  std::string HelperAsked;             // kept for the update pass
  std::string Updated;                 // time of the last save, UTC RFC 3339
  bool Fresh = false;                  // a new Installation was made while reading

  // Writes the state file of the folder dir (which must exist).
  Status Save(const std::filesystem::path& dir);
  // The same through an open folder handle: atomically, via a temporary file.
  Status save(const Root& root);
  // Records a seed file as handed to the player.
  void seed(std::string_view path);
};

// Reads the state of a game folder; a missing folder gives a fresh state and
// creates nothing.
Result<State> LoadState(const std::filesystem::path& dir);
// Reads the state through an open handle. A missing or unreadable (undecodable)
// file gives a fresh state; only a read error is an error.
Result<State> loadState(const Root& root);

// The installation and release a state file names in its first members, read from the
// file's head alone (empty when it does not start as this program writes it). A guess
// for work that may start before the whole state is read: LoadState decides.
struct StateHead {
  std::string Installation, Release;
};
StateHead PeekState(const std::filesystem::path& dir);

// A random version-4 UUID in lower-case text form.
std::string newUUID();
// The bytes the recorded files occupy. The state file is every user's to write, so the
// sum saturates instead of overflowing.
int64_t InstalledBytes(const State& s);
// True for a UUID text as newUUID writes it (36 bytes, lower-case hexadecimal).
bool validInstallation(std::string_view id);

// A new temporary file ".tarnok-<uuid>.tmp" in folder ("." for the game folder).
struct Temp {
  OpenFile file;
  std::string name;
};
Result<Temp> createTemp(const Root& root, std::string_view folder);

// The state file's text (exact member order and layout).
std::string encodeState(const State& s);
// "2024-05-01T18:30:00Z" for a time in seconds since the Unix epoch.
std::string formatUTC(int64_t unixSeconds);

}  // namespace tarnok::engine
