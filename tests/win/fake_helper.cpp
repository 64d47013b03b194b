// Stands in for an older or broken protected copy in the version-query tests: answers
// "--version" with the text of TARNOK_FAKE_HELPER, or hangs ("hang"), or fails ("fail").
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

int main() {
  const char* what = std::getenv("TARNOK_FAKE_HELPER");
  if (!what) what = "";
  if (std::strcmp(what, "hang") == 0) Sleep(120000);
  if (std::strcmp(what, "fail") == 0) return 1;
  std::fputs(what, stdout);
  return 0;
}
