// Runs fn(i) for i in [0, count) on `workers` threads, each taking the next index.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace tarnok::publish {

template <class Fn>
void forEachParallel(size_t count, size_t workers, Fn fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) fn(i);
  };
  workers = std::clamp<size_t>(workers, 1, std::max<size_t>(count, 1));
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
}

}  // namespace tarnok::publish
