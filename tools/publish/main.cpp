#include <iostream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "publish.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tarnok::narrow(argv[i]));
  return tarnok::publish::run(args, std::cout, std::cerr);
}
#else
int main(int argc, char** argv) {
  return tarnok::publish::run(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
#endif
