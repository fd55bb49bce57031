// orvane-glibc-floor-check: the release build's stand-ins for glibc's newer symbols
// at work, run on the oldest glibc (scripts/oldlinux.sh) and on this machine's.
// Prints one line per check and exits 1 when one fails.
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

int failures = 0;

void Report(const char* what, bool ok, const std::string& detail = "") {
  std::printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", what, detail.empty() ? "" : ": ", detail.c_str());
  if (!ok) ++failures;
}

[[gnu::noinline]] void ThrowFromHere(int depth) {
  if (depth == 0) throw std::runtime_error("thrown three frames down");
  ThrowFromHere(depth - 1);
}

}  // namespace

int main() {
  // The unwinder finds each frame's tables through _dl_find_object.
  try {
    ThrowFromHere(3);
    Report("an exception is caught three frames up", false, "nothing was thrown");
  } catch (const std::runtime_error& e) {
    Report("an exception is caught three frames up", std::string(e.what()) == "thrown three frames down");
  }
  try {
    std::vector<int> v(2);
    Report("the C++ runtime's own throw is caught", v.at(5) == 0, "at(5) did not throw");
  } catch (const std::out_of_range&) {
    Report("the C++ runtime's own throw is caught", true);
  }

  // Reference counts stay exact across threads: the runtime must not take its
  // single-thread shortcut.
  auto shared = std::make_shared<int>(1);
  std::array<long, 4> seen{};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&shared, &seen, t] {
      // Copies held in batches, so that counts go up and down by many at once.
      std::vector<std::shared_ptr<int>> held;
      for (int i = 0; i < 100000; ++i) {
        held.push_back(shared);
        seen[t] += *held.back();
        if (held.size() == 16) held.clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Report("shared_ptr counts from four threads",
         shared.use_count() == 1 && seen == std::array<long, 4>{100000, 100000, 100000, 100000},
         "use_count " + std::to_string(shared.use_count()));

  // std::random_device's arc4random source, through its stand-in.
  try {
    std::random_device rd("arc4random");
    std::vector<unsigned> draws;
    for (int i = 0; i < 8; ++i) draws.push_back(rd());
    std::sort(draws.begin(), draws.end());
    Report("random_device(\"arc4random\") draws differ", draws.front() != draws.back());
  } catch (const std::exception& e) {
    Report("random_device(\"arc4random\") draws differ", false, e.what());
  }
  return failures == 0 ? 0 : 1;
}
