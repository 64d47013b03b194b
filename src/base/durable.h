// A small file written so that a power cut never leaves its name holding other bytes:
// the data reaches stable storage before the caller renames the file into place.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace tarnok {

// Creates or truncates path, writes data, flushes it to disk and closes the file.
// ownerOnly: readable by its owner alone where the system has such bits (POSIX).
Status writeFileDurably(const std::filesystem::path& path, std::string_view data, bool ownerOnly);

}  // namespace tarnok
