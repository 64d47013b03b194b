/*
 * Passes the arguments without the program name, the standard streams and whether standard error
 * is a terminal to run, whose result is the exit code.
 */
#include <iostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "publish.h"

#ifdef _WIN32
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tarnok::narrow(argv[i]));
  DWORD mode = 0;
  // GetConsoleMode fails on a file or pipe, so redirected output does not count as a terminal.
  bool terminal = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
  return tarnok::publish::run(args, std::cout, std::cerr, terminal);
}
#else
#include <unistd.h>

int main(int argc, char** argv) {
  return tarnok::publish::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr,
                              isatty(STDERR_FILENO) == 1);
}
#endif
