// Stands in for a DLL that someone put beside the program. Loading it leaves a file named
// after it (bcrypt.dll.loaded) in the folder that TARNOK_DLL_MARKS names. It exports
// nothing: Wine resolves what an importer misses with stubs that fail only when called.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t marks[MAX_PATH], own[MAX_PATH], mark[2 * MAX_PATH + 16];
  DWORD n = GetEnvironmentVariableW(L"TARNOK_DLL_MARKS", marks, MAX_PATH);
  DWORD m = GetModuleFileNameW(self, own, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || m == 0 || m >= MAX_PATH) return TRUE;
  const wchar_t* name = own;
  for (const wchar_t* p = own; *p; p++)
    if (*p == L'\\' || *p == L'/') name = p + 1;
  lstrcpyW(mark, marks);
  lstrcatW(mark, L"\\");
  lstrcatW(mark, name);
  lstrcatW(mark, L".loaded");
  HANDLE h = CreateFileW(mark, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return TRUE;
}
