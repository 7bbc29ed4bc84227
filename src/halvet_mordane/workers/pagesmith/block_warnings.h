#pragma once

// The failures of grounding blocks in one build (pagesmith/block_warnings.cpp): a block that fails on
// one page usually fails on every page, so only its first failure is a warning.
//
// Threading: safe to call from any thread; its own lock guards the kinds already warned about.

#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace halvet_mordane::workers {

class BlockWarnings {
 public:
  // Logs the first failure of each kind of grounding block at WARNING; later failures of the same
  // kind only at debug level.
  void warn(std::string_view block_kind, const std::exception& error);
  // Forgets the kinds warned about: every build starts from here.
  void reset();

 private:
  std::mutex _lock;
  std::set<std::string, std::less<>> _warned;
};

}  // namespace halvet_mordane::workers
