// Paths as UTF-8 text, converted to the platform's own form in one place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarnok {

std::filesystem::path pathFromUTF8(std::string_view s);
std::string pathToUTF8(const std::filesystem::path& p);

// The per-user local application data folder (%LOCALAPPDATA% on Windows; natively
// $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share); empty when unknown.
std::filesystem::path localAppDataDir();
// The per-user roaming application data folder (%APPDATA%; natively $APPDATA, else
// $XDG_CONFIG_HOME, else ~/.config); empty when unknown.
std::filesystem::path roamingAppDataDir();

// Lexical cleaning of a Windows path: "/" becomes "\", repeated separators and "."
// elements go, ".." removes the element before it (never the volume), and a trailing
// separator goes except after a volume root ("C:\").
std::string cleanWindowsPath(std::string_view p);

}  // namespace tarnok
