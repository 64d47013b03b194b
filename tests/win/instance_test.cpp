/*
 * Checks that spellings of one folder lead to one mutex name, and that a second holder is refused
 * at once or waits for the first to let go.
 */
#include "win/instance.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

namespace tarnok::win {
namespace {

TEST(Instance, FolderSpellingsShareOneMutexName) {
  std::wstring a = instanceMutexName("C:\\Games\\Tarnok");
  EXPECT_EQ(a, instanceMutexName("c:\\games\\tarnok\\"));
  EXPECT_EQ(a, instanceMutexName("C:/Games/./Tarnok"));
  EXPECT_NE(a, instanceMutexName("C:\\Games\\Tarnok2"));
  // The prefix has 20 characters, so the whole name has 20 + 16 = 36.
  ASSERT_EQ(a.size(), std::wstring(L"Local\\TarnokUpdater-").size() + 16);
  EXPECT_EQ(a.substr(0, 20), L"Local\\TarnokUpdater-");
}

TEST(Instance, SecondHolderIsRefusedAndWaitingOutlivesAShortHolder) {
  std::wstring name = instanceMutexName("C:\\Tests\\Instance");
  // Another holder of the name (as another process would be).
  HANDLE other = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(singleInstance("c:\\tests\\instance\\", false));
  // Closing the last handle destroys the mutex; the delay keeps it held while the waiting call
  // below begins.
  std::thread release([&] {
    Sleep(600);
    CloseHandle(other);
  });
  EXPECT_TRUE(singleInstance("C:\\Tests\\Instance", true));
  release.join();
  // Once held, asking again is free.
  EXPECT_TRUE(singleInstance("C:\\TESTS\\INSTANCE", false));
}

}  // namespace
}  // namespace tarnok::win
