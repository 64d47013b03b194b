/*
 * Lets one updater at a time work on a game folder and lets a later start ask a background one to
 * give way. The mutex and the event are named from the same key, so spellings of a folder that
 * differ only in case meet at the same objects. Setting the event doesn't wait for the other
 * process, which may still hold the mutex afterwards.
 */
#include "win/instance.h"

#include <windows.h>

#include <set>

#include "base/paths.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "win/system/install_dir.h"

namespace tarnok::win {

namespace {
// Keys whose mutex this process holds; the handles stay open until the process ends.
// Used only from the main thread.
std::set<std::string> heldInstances;
}  // namespace

// Hashing also removes backslashes, which a kernel object's name can't contain after its namespace
// prefix.
static std::string instanceKey(const std::string& folder) {
  std::string lower = lowerUnicode(cleanWindowsPath(folder));
  return crypto::sha256Hex(lower).substr(0, 16);
}

std::wstring instanceMutexName(const std::string& folder) {
  return L"Local\\TarnokUpdater-" + widen(instanceKey(folder));
}

bool singleInstance(const std::string& folder, bool wait) {
  std::string key = instanceKey(folder);
  // Without this, a second call would find this process's own mutex and take it for another
  // holder.
  if (heldInstances.count(key)) return true;
  std::wstring name = L"Local\\TarnokUpdater-" + widen(key);
  auto deadline = GetTickCount64() + 20000;
  for (;;) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    if (!h) return true;  // no guard at all rather than no updater
    // The mutex's existence is the lock; nobody ever acquires it. The handle stays open on
    // success, and Windows removes the object when its last handle closes, even after a crash.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      heldInstances.insert(key);
      return true;
    }
    // Must come before the sleep: a handle kept here would hold the mutex alive after its owner
    // has gone.
    CloseHandle(h);
    if (!wait || GetTickCount64() >= deadline) return false;
    Sleep(250);
  }
}

static std::wstring stopEventName(const std::string& folder) {
  return L"Local\\TarnokUpdater-" + widen(instanceKey(folder)) + L"-background";
}

void* backgroundStopEvent(const std::string& folder) {
  // Manual reset: once set, the event stays set.
  return CreateEventW(nullptr, TRUE, FALSE, stopEventName(folder).c_str());
}

bool stopBackgroundPreload(const std::string& folder) {
  HANDLE h = OpenEventW(EVENT_MODIFY_STATE, FALSE, stopEventName(folder).c_str());
  if (!h) return false;
  BOOL ok = SetEvent(h);
  CloseHandle(h);
  return ok;
}

}  // namespace tarnok::win
