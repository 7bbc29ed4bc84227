/*
 * Puts a shell script named git ahead of the real one on the PATH, so that a test can hold a
 * history query midway. Script and test signal each other through two marker files: the script
 * creates one on reaching the hold and waits for the other. Other git commands pass straight
 * through.
 */
#include "support/held_history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "halvet_mordane/utils/process.h"
#include "support/temp_repo.h"

namespace halvet_mordane::test_support {

namespace fs = std::filesystem;

HeldHistory::HeldHistory(const fs::path& dir)
    : bin_(dir / "held-bin"), started_(dir / "held-started"), release_(dir / "held-release") {
  const std::optional<std::string> git =
      utils::process::find_executable("git", utils::process::default_search_path());
  EXPECT_TRUE(git.has_value());
  // "git log --numstat" counts to 2 and is held, while a plain "git log" counts to 1 and runs. The
  // wait also ends when the directory disappears, so a forgotten script does not loop forever.
  write_file(bin_ / "git",
             fmt::format(R"(#!/bin/sh
held=0
for arg in "$@"; do
  [ "$arg" = log ] && held=$((held + 1))
  [ "$arg" = --numstat ] && held=$((held + 1))
done
if [ "$held" = 2 ]; then
  : > '{}'
  while [ ! -e '{}' ] && [ -d '{}' ]; do sleep 0.02; done
fi
exec '{}' "$@"
)",
                         started_.string(), release_.string(), dir.string(), git.value_or("git")));
  fs::permissions(bin_ / "git", fs::perms::owner_all);
}

HeldHistory::~HeldHistory() {
  // Assigning an empty jthread stops and joins the guard before the members it uses go away.
  guard_ = {};
  release();
}

std::string HeldHistory::path() const {
  const char* inherited = ::getenv("PATH");
  return bin_.string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
}

bool HeldHistory::wait_until_held() const {
  // 3000 waits of 10 ms bound this to roughly 30 seconds.
  for (int i = 0; i < 3000 && !fs::exists(started_); ++i) ::usleep(10'000);
  return fs::exists(started_);
}

bool HeldHistory::held() const {
  // The started marker stays after the release, so both files must be looked at.
  return fs::exists(started_) && !fs::exists(release_);
}

void HeldHistory::release() const {
  write_file(release_, "");
}

void HeldHistory::release_at_the_latest_after(std::chrono::seconds bound) {
  guard_ = std::jthread([this, bound](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) ::usleep(10'000);
    // A guard that was asked to stop leaves the hold as it is; only an expired bound releases it.
    if (!stop.stop_requested()) release();
  });
}

}  // namespace halvet_mordane::test_support
