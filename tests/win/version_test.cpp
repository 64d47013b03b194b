// The built program states the CMake project's version everywhere it states one: the
// --version line, the version resource (numbers and texts) and the manifest's identity.
// The expected text comes from the build (TARNOK_EXPECTED_VERSION), never from the sources.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/strings.h"
#include "win/system/process.h"

namespace tarnok::win {
namespace {

const std::string kVersion = TARNOK_EXPECTED_VERSION;

// The program at the top of the build tree, found from this test's place in it
// (build\tests\win\win_version_test.exe).
std::string exePath() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  auto top = std::filesystem::path(std::wstring(buf, n)).parent_path().parent_path().parent_path();
  return cleanWindowsPath(pathToUTF8(top) + "\\TarnokUpdater.exe");
}

std::vector<DWORD> versionNumbers() {
  std::vector<DWORD> parts;
  for (const auto& p : split(kVersion, '.')) parts.push_back(static_cast<DWORD>(std::stoul(p)));
  return parts;
}

TEST(ProgramVersion, PrintedByTheVersionFlag) {
  auto run = runHidden(exePath(), {"--version"}, ChildOptions{});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->code, 0u);
  EXPECT_EQ(run->output, "TarnokUpdater " + kVersion + "\n");
}

TEST(ProgramVersion, VersionResource) {
  std::wstring exe = widen(exePath());
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  auto n = versionNumbers();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(n[1], n[0]));
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, n[2]));
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(n[1], n[0]));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, n[2]));

  for (const wchar_t* key : {L"\\StringFileInfo\\040904b0\\FileVersion", L"\\StringFileInfo\\040904b0\\ProductVersion"}) {
    wchar_t* text = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &len)) << narrow(key);
    EXPECT_EQ(narrow(text), kVersion) << narrow(key);
  }
}

TEST(ProgramVersion, ManifestIdentity) {
  HMODULE image =
      LoadLibraryExW(widen(exePath()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr) << GetLastError();
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(image, found)));
  std::string manifest(data, SizeofResource(image, found));
  FreeLibrary(image);
  EXPECT_NE(manifest.find("name=\"Tarnok.TarnokUpdater\" version=\"" + kVersion + ".0\""), std::string::npos)
      << manifest;
}

}  // namespace
}  // namespace tarnok::win
