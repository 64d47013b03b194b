// Where the program's DLLs come from. It runs elevated from folders the user can write
// (Downloads, %TEMP%), and Windows looks for a DLL that is not a KnownDLL beside the
// program first, so the import table names only KnownDLLs and every other system DLL is
// delay-loaded (cmake/delayed.cmake). The delay-load helper asks this hook first, and the
// hook loads from the system folder only, even for a call made before wmain has narrowed
// the process's default search to it.
#include <windows.h>
#include <delayimp.h>

namespace {

FARPROC WINAPI systemOnly(unsigned note, PDelayLoadInfo info) {
  if (note != dliNotePreLoadLibrary) return nullptr;
  wchar_t name[MAX_PATH];
  if (!MultiByteToWideChar(CP_ACP, 0, info->szDll, -1, name, MAX_PATH)) return nullptr;
  // Should this fail, the helper tries LoadLibraryA, whose search wmain has already
  // narrowed to the system folder, so it fails the same way.
  return reinterpret_cast<FARPROC>(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

}  // namespace

// Linked straight into the executable, so this definition stands before the C runtime's
// empty one in libmingwex.
PfnDliHook __pfnDliNotifyHook2 = systemOnly;  // C linkage from <delayimp.h>
