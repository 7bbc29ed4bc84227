#pragma once

// A stand-in git for the PATH of a server under test: it holds every `git log --numstat` (the history
// a hotspot ranking reads) until the test releases it, and hands everything else to the real git. A
// test can then keep a slow call running for exactly as long as it wants, without any timing.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace halvet_mordane::test_support {

class HeldHistory {
 public:
  // Writes the stand-in into `dir`/held-bin; its markers live in `dir` too. A held git also goes on
  // once `dir` is gone, so that none outlives a test that failed before releasing it.
  explicit HeldHistory(const std::filesystem::path& dir);
  // Releases whatever is still held, so that no git of the test outlives it.
  ~HeldHistory();
  HeldHistory(const HeldHistory&) = delete;
  HeldHistory& operator=(const HeldHistory&) = delete;

  // A PATH that finds the stand-in first.
  std::string path() const;
  // Waits until a history read has begun and is held; false when none began within the hang guard.
  bool wait_until_held() const;
  // Whether a history read began and has not been released.
  bool held() const;
  void release() const;
  // Releases after `bound` unless the test did first: a server that answers nothing while it waits
  // then answers in the wrong order instead of hanging the suite.
  void release_at_the_latest_after(std::chrono::seconds bound);

 private:
  std::filesystem::path bin_;
  std::filesystem::path started_;
  std::filesystem::path release_;
  std::jthread guard_;
};

}  // namespace halvet_mordane::test_support
