#include "app/texts.h"

#include <gtest/gtest.h>

namespace tarnok::app {
namespace {

TEST(Texts, Mb) {
  struct {
    int64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0 kB"},         {1, "1 kB"},           {1024, "1 kB"},           {1025, "2 kB"},
      {1048575, "1024 kB"}, {1048576, "1,0 MB"}, {1572864, "1,5 MB"},      {1073741824, "1024,0 MB"},
      {1101005, "1,1 MB"},
  };
  for (auto& c : cases) EXPECT_EQ(mb(c.bytes), c.want) << c.bytes;
}

TEST(Texts, Plural) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "souborů"}, {1, "soubor"}, {2, "soubory"}, {3, "soubory"}, {4, "soubory"},
               {5, "souborů"}, {12, "souborů"}, {22, "souborů"}};
  for (auto& c : cases) EXPECT_EQ(plural(c.n), c.want) << c.n;
}

TEST(Texts, FriendlyCutsUnknownErrorsAt300Bytes) {
  EXPECT_EQ(friendly(Error()), "");
  EXPECT_EQ(friendly(Error::New("short")), "short");
  std::string long400(400, 'x');
  EXPECT_EQ(friendly(Error::New(long400)), std::string(300, 'x'));
}

TEST(Texts, FriendlyPermissionDenied) {
#ifdef _WIN32
  Error denied = Error::OS("open x: Access is denied.", 5);
#else
  Error denied = Error::OS("open x: permission denied", 13);
#endif
  EXPECT_EQ(friendly(denied.Wrap("pass")),
            "Windows nedovolil zápis do složky hry. Spusť znovu TarnokSetup.exe, opraví práva složky.");
}

}  // namespace
}  // namespace tarnok::app
