#pragma once

// The time at which each record reached a logger's handler, for benchmarks that time a worker by what
// it logs: a pass's end, a poller's notice of a switch.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"

namespace bench_support {

class LogStamps : public halvet_mordane::journalkit::Handler {
 public:
  using Clock = std::chrono::steady_clock;
  struct Stamp {
    std::string message;
    Clock::time_point at;
  };
  // The records from the `first`-th on.
  std::vector<Stamp> since(std::size_t first) {
    std::lock_guard guard(lock_);
    return std::vector<Stamp>(stamps_.begin() + static_cast<std::ptrdiff_t>(std::min(first, stamps_.size())),
                              stamps_.end());
  }
  std::size_t size() {
    std::lock_guard guard(lock_);
    return stamps_.size();
  }

 protected:
  void emit(const halvet_mordane::journalkit::Record& record) override {
    std::lock_guard guard(lock_);
    stamps_.push_back({record.message, Clock::now()});
  }

 private:
  std::mutex lock_;
  std::vector<Stamp> stamps_;
};

}  // namespace bench_support
