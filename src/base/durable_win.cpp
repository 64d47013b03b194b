/*
 * Writes the data in pieces, flushes it and closes the handle, keeping the first error, so a later
 * failure does not hide the cause.
 */
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "base/durable.h"
#include "base/paths.h"

namespace tarnok {

Status writeFileDurably(const std::filesystem::path& path, std::string_view data, bool) {
  const std::string name = pathToUTF8(path);
  auto fail = [&](DWORD e) { return Error::Code("write " + name, std::error_code(int(e), std::system_category())); };
  // No sharing while it is written; a link planted at the name is replaced, not followed.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  DWORD err = 0;
  for (size_t done = 0; done < data.size() && !err;) {
    // WriteFile takes a 32-bit length, so large data goes in pieces of at most 1 MiB: 2.5 MiB
    // takes three full writes.
    DWORD chunk = DWORD(std::min<size_t>(data.size() - done, 1u << 20)), put = 0;
    if (!WriteFile(h, data.data() + done, chunk, &put, nullptr)) err = GetLastError();
    done += put;
  }
  if (!err && !FlushFileBuffers(h)) err = GetLastError();
  // The handle is closed after a failed write too, and its error counts only if nothing failed
  // before.
  if (!CloseHandle(h) && !err) err = GetLastError();
  if (err) return fail(err);
  return {};
}

}  // namespace tarnok
