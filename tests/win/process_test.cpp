/*
 * Checks how arguments are turned into a Windows command line and how a hidden child process is
 * run. Quoting is compared with exact expected strings and then parsed back by Windows itself. The
 * child tests run real system programs and look at exit code, collected output and errors.
 */
#include "win/system/process.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include "app/os.h"
#include "base/strings.h"

namespace tarnok::win {
namespace {

TEST(Quoting, EveryArgumentComesBackThroughTheWindowsParser) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"", "\"\""},
      {"--install-system", "--install-system"},
      {"C:\\Hry\\Tarnok", "C:\\Hry\\Tarnok"},
      {"C:\\Program Files (x86)\\Tarnok", "\"C:\\Program Files (x86)\\Tarnok\""},
      {"dvě slova", "\"dvě slova\""},
      {"tab\there", "\"tab\there\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"C:\\Hry\\", "C:\\Hry\\"},
      {"C:\\Moje hry\\", "\"C:\\Moje hry\\\\\""},
      {"C:\\Moje hry\\\\", "\"C:\\Moje hry\\\\\\\\\""},
      {"say \"hi\" \\\\", "\"say \\\"hi\\\" \\\\\\\\\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\"", "\\\""},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    EXPECT_EQ(quoteArg(c.arg), c.quoted) << c.arg;
    all.push_back(c.arg);
  }
  // The whole list on one command line, after a program name.
  std::wstring line = widen("prog.exe " + joinArgs(all));
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> back;
  // Starts at 1 because argv[0] is prog.exe, which is not in the list.
  for (int i = 1; i < n; i++) back.push_back(narrow(argv[i]));
  LocalFree(argv);
  EXPECT_EQ(back, all);
}

TEST(HiddenChild, CollectsOutputAndExitCodeAndStopsAtTheLimit) {
  std::string cmd = app::systemDirectory() + "\\cmd.exe";
  auto run = runHidden(cmd, {"/c", "echo ven& echo chyba 1>&2& exit 7"}, {});
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->code, 7u);
  EXPECT_NE(run->output.find("ven"), std::string::npos) << run->output;
  EXPECT_NE(run->output.find("chyba"), std::string::npos) << run->output;

  ChildOptions quiet;
  quiet.collectErrors = false;
  run = runHidden(cmd, {"/c", "echo ven& echo chyba 1>&2"}, quiet);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output.find("chyba"), std::string::npos) << run->output;

  ChildOptions limited;
  limited.limitMs = 1000;
  // Thirty pings take far longer than the 1000 ms limit, so the run must end as an error.
  run = runHidden(app::systemDirectory() + "\\PING.EXE", {"-n", "30", "127.0.0.1"}, limited);
  ASSERT_FALSE(run);
  EXPECT_NE(run.error().text().find("no answer within 1 s"), std::string::npos) << run.error().text();

  run = runHidden("C:\\nikde\\nic.exe", {}, {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().osError(), static_cast<long>(ERROR_PATH_NOT_FOUND)) << run.error().text();
}

}  // namespace
}  // namespace tarnok::win
