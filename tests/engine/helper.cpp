// A helper program for the engine tests:
//   engine_helper hold FILE READY [MS]  open FILE without delete sharing, create READY,
//                                    wait (MS milliseconds, then let go and exit 0)
//   engine_helper sleep READY        create READY, wait (a program running from a folder)
//   engine_helper crash GAME K       apply release 2 to GAME and die hard at the K-th
//                                    file operation; exit 0 when Apply finished first
//   engine_helper preload GAME K     pre-load release 2's contents into GAME (release 1
//                                    installed) and die hard at the K-th file operation
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "crash_fixture.h"
#include "engine/apply.h"
#include "engine/fetch.h"
#include "engine/preload.h"
#include "fake_fetcher.h"
#include "engine/plan.h"
#include "engine/root.h"
#include "engine/state.h"

using namespace tarnok;
using namespace tarnok::engine;

namespace {

std::atomic<long> remaining{0};

void dieHard() {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), 3);
#else
  kill(getpid(), SIGKILL);
#endif
}

void countdown(const char*) {
  if (--remaining == 0) dieHard();
}

void ready(const char* path) { std::ofstream(path) << "ready"; }

[[noreturn]] void waitForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "hold" && (argc == 4 || argc == 5)) {
#ifdef _WIN32
    HANDLE h = CreateFileW(widen(argv[2]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
#else
    std::ifstream keep(argv[2]);
    if (!keep) return 1;
#endif
    ready(argv[3]);
    if (argc == 4) waitForever();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(argv[4])));
#ifdef _WIN32
    CloseHandle(h);
#endif
    return 0;
  }
  if (mode == "sleep" && argc == 3) {
    ready(argv[2]);
    waitForever();
  }
  if (mode == "crash" && argc == 4) {
    std::filesystem::path game = pathFromUTF8(argv[2]);
    auto rel = testing::crashRelease(2);
    auto state = LoadState(game);
    if (!state) return 1;
    auto plan = MakePlan(Cancel(), game, rel, *state, "windows", false, nullptr);
    if (!plan) return 1;
    remaining = std::stol(argv[3]);
    detail::setOpHook(countdown);
    auto st = Apply(game, rel, *plan, *state, "windows");
    detail::setOpHook(nullptr);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    return 0;
  }
  if (mode == "preload" && argc == 4) {
    std::filesystem::path game = pathFromUTF8(argv[2]);
    auto rel = testing::crashReleaseWithNext();
    auto state = LoadState(game);
    if (!state) return 1;
    testing::FakeFetcher fetcher;
    fetcher.blobs = testing::crashBlobs();
    Plan plan = PlanPreload(game, rel, *state, "windows");
    remaining = std::stol(argv[3]);
    detail::setOpHook(countdown);
    auto st = Fetch(Cancel(), game, plan, fetcher, 2, nullptr, nullptr, kPreload);
    detail::setOpHook(nullptr);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().text().c_str());
      return 1;
    }
    return 0;
  }
  return 2;
}
