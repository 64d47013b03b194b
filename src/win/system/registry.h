// The machine-wide registry entries of an installation (32-bit view of HKLM): the keys
// the Ultima Online client and its tools look for, App Paths, and the uninstall entry.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>

#include "base/result.h"

namespace tarnok::win {

// An open registry key, closed on destruction.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY h) : h_(h) {}
  RegKey(RegKey&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  RegKey& operator=(RegKey&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() { close(); }
  HKEY get() const { return h_; }

 private:
  void close() {
    if (h_) RegCloseKey(h_);
    h_ = nullptr;
  }
  HKEY h_ = nullptr;
};

// A root key seen through one registry view. Every open, create and delete goes through
// it, so the view travels with every call and none can forget it.
class RegView {
 public:
  constexpr RegView(HKEY root, REGSAM view) : root_(root), view_(view) {}
  // Opens an existing key; the error carries the system's code (2 when it is absent).
  Result<RegKey> open(const std::string& path, REGSAM access) const;
  // Creates the key (and missing parents) or opens it.
  Result<RegKey> create(const std::string& path, REGSAM access) const;
  // RegDeleteKeyExW of one key without subkeys; the system's result.
  LSTATUS erase(const std::string& path) const;

 private:
  HKEY root_;
  REGSAM view_;
};

// Where this program's entries live: HKLM as 32-bit programs (the game client) see it.
inline const RegView kMachine32{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY};

// A REG_SZ or REG_EXPAND_SZ value of an open key as stored; nothing for other types.
std::optional<std::string> readString(const RegKey& key, const std::string& name);
// The same for a key of kMachine32, opened for reading only.
std::optional<std::string> readMachineString(const std::string& path, const std::string& name);

// Points the Ultima Online keys, App Paths and the uninstall entry at the game folder.
Status writeRegistry(const std::string& dir);
// Creates or opens the key and writes every value as REG_SZ ("" names the default value).
Status setStrings(const RegView& at, const std::string& path, const std::map<std::string, std::string>& values);
// Deletes the key with every subkey; an absent key is no error.
Status deleteTree(const RegView& at, const std::string& path);
// Deletes one key; an absent key is no error.
Status deleteKeyEx(const RegView& at, const std::string& path);

// True when the Ultima Online key's InstCDPath names the folder.
bool registryPointsHere(const std::string& dir);
// True when the uninstall entry's InstallLocation names the folder.
bool uninstallEntryIsHere(const std::string& dir);
// The game is in the folder, but the Ultima Online keys point elsewhere.
bool systemNeedsFix(const std::string& dir);
// True when the path's attributes can be read.
bool exists(const std::string& path);
// Removes the folder's registry entries and shortcuts; every removal is tried, failures are joined.
Status removeSystem(const std::string& dir);

}  // namespace tarnok::win
