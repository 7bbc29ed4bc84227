#pragma once

// A repository from a stranger who wants programs of theirs run by whoever reads it: its own git
// configuration, hooks and attributes name a trap for every program that git could start from them,
// so that a test can show that reading it starts none. Each trap, a shell script outside the
// repository, appends its name to a record when it runs.
//
// The repository is a partial clone (blobs fetched on demand from "origin", whose upload-pack
// program is a trap) with a submodule "vendored" (whose own configuration names an fsmonitor trap),
// and its newest commit carries a signature (checking it starts gpg.program, a trap). Its history:
// "add a" (a.py), "grow a" (a.py), then the signed "signed" (a.py again, the submodule), all within
// the last day, on branch "main". The blob of a.py in "add a" is left on the promisor remote.

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_repo.h"

namespace halvet_mordane::test_support {

class TrappedRepo {
 public:
  TrappedRepo();

  const std::filesystem::path& root() const { return root_; }

  // The names of the traps that ran, in the order they ran; empty while none has.
  std::vector<std::string> sprung() const;
  void forget_sprung() const;

  // Runs git in the repository the plain way (only the machine's own configuration left out), for
  // showing that the traps are armed; returns git's exit status.
  int plain_git(const std::vector<std::string>& args) const;

 private:
  std::filesystem::path write_trap(const std::string& name) const;
  void arm() const;

  TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace halvet_mordane::test_support
