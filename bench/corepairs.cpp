// How far apart this machine's CPUs are: the round trip of one cache line between two
// threads pinned to each pair of CPUs in turn. On a virtual machine the host may place the
// virtual CPUs anywhere and move them, so the spread, and how it changes between two
// measurements, says how much of a benchmark's run-to-run spread is the machine's.
//   quorvex-corepairs [--matrix]   prints one markdown line (and the matrix in ns)
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool pinTo(std::size_t cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set) == 0;
}

// Nanoseconds per round trip of one line between `first` and `second`; negative when a
// thread could not be pinned there.
double roundTrip(std::size_t first, std::size_t second) {
  constexpr int trips = 20000;
  alignas(64) std::atomic<int> turn{0};
  std::atomic<bool> pinned{true};
  std::thread other([&] {
    if (!pinTo(second)) {
      pinned = false;
    }
    for (int i = 0; i < trips; ++i) {
      while (turn.load(std::memory_order_acquire) != 2 * i + 1) {
      }
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  const bool here = pinTo(first);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < trips; ++i) {
    turn.store(2 * i + 1, std::memory_order_release);
    while (turn.load(std::memory_order_acquire) != 2 * i + 2) {
    }
  }
  const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
  other.join();
  return here && pinned ? took.count() / trips : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool matrix = argc > 1 && std::strcmp(argv[1], "--matrix") == 0;
  cpu_set_t usable;
  if (::sched_getaffinity(0, sizeof(usable), &usable) != 0) {
    std::perror("sched_getaffinity");
    return 1;
  }
  std::vector<std::size_t> cpus;
  for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &usable)) {
      cpus.push_back(cpu);
    }
  }
  if (cpus.size() < 2) {
    std::printf("Core-to-core round trip: not measured (one CPU).\n");
    return 0;
  }
  std::vector<double> all;
  for (std::size_t a = 0; a < cpus.size(); ++a) {
    for (std::size_t b = 0; b < cpus.size(); ++b) {
      if (b <= a) {
        if (matrix) {
          std::printf("%6s", "");
        }
        continue;
      }
      const double ns = roundTrip(cpus[a], cpus[b]);
      if (ns >= 0) {
        all.push_back(ns);
      }
      if (matrix) {
        std::printf("%6.0f", ns);
      }
    }
    if (matrix) {
      std::printf("\n");
    }
  }
  if (all.empty()) {
    std::printf("Core-to-core round trip: not measured (threads could not be pinned).\n");
    return 0;
  }
  std::sort(all.begin(), all.end());
  std::printf(
      "Core-to-core round trip of a cache line over the %zu pairs of %zu CPUs: fastest %.0f ns, "
      "median %.0f, slowest %.0f.\n",
      all.size(), cpus.size(), all.front(), all[all.size() / 2], all.back());
  return 0;
}
