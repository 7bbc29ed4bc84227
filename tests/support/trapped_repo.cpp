/*
 * Builds a git repository whose own configuration and hooks name trap scripts, and tells which of
 * them ran. The constructor makes an origin and a submodule source, clones the origin without its
 * blobs, writes a signed commit by hand and only then calls arm(). A trap that runs adds a line to
 * the file "sprung" in the temporary directory; sprung() reads that file and forget_sprung()
 * deletes it, so a test can look at one command at a time.
 */
#include "support/trapped_repo.h"

#include <sys/stat.h>

#include <ctime>
#include <sstream>

#include "halvet_mordane/utils/process.h"

namespace halvet_mordane::test_support {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A date in git's raw form: with the clock at 1700010800, three hours ago is "@1700000000 +0000".
std::string hours_ago(int hours) {
  return "@" + std::to_string(std::time(nullptr) - hours * 3600) + " +0000";
}

// Hooks that git runs around index writes, ref updates, checkouts and maintenance.
const std::vector<std::string> kHooks = {"post-index-change", "reference-transaction", "post-checkout",
                                         "post-merge",        "post-rewrite",          "pre-auto-gc"};

}  // namespace

TrappedRepo::TrappedRepo() : root_(dir_ / "repo") {
  const fs::path origin = dir_ / "origin";
  init_repo(origin);
  // upload-pack honours the filter of the clone below only where this is set.
  git(origin, {"config", "uploadpack.allowFilter", "true"});
  // Without settings for the driver "trap" git handles these files as usual; arm() adds them
  // later.
  write_file(origin / ".gitattributes", "* diff=trap filter=trap\n");
  write_file(origin / "a.py", "def a():\n    return 1\n");
  commit(origin, "add a", hours_ago(3));
  write_file(origin / "a.py", "def a():\n    return 2\n\n\ndef b():\n    return 3\n");
  commit(origin, "grow a", hours_ago(2));

  const fs::path sub = dir_ / "sub";
  init_repo(sub);
  write_file(sub / "lib.py", "def lib():\n    return 4\n");
  commit(sub, "lib");

  git(dir_.path(), {"clone", "-q", "--filter=blob:none", "file://" + origin.string(), root_.string()});
  git(root_, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", sub.string(), "vendored"});
  write_file(root_ / "a.py", "def a():\n    return 5\n\n\ndef b():\n    return 3\n");
  git(root_, {"add", "-A"});
  // The commit is put together by hand so that it carries a signature without any key: write-tree
  // stores the index, hash-object -w stores the text as a commit, and update-ref moves the branch
  // behind HEAD onto it.
  const std::string tree = trimmed(git(root_, {"write-tree"}));
  const std::string parent = trimmed(git(root_, {"rev-parse", "HEAD"}));
  // substr(1) drops the "@", which has no place in a commit object.
  const std::string ident = "Test Author <author@example.com> " + hours_ago(1).substr(1);
  // The blank that opens each further line of the signature marks it as part of the gpgsig header;
  // the first wholly empty line ends the headers.
  write_file(dir_ / "signed-commit", "tree " + tree + "\nparent " + parent + "\nauthor " + ident +
                                         "\ncommitter " + ident +
                                         "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n "
                                         "-----END PGP SIGNATURE-----\n\nsigned\n");
  const std::string signed_commit =
      trimmed(git(root_, {"hash-object", "-t", "commit", "-w", (dir_ / "signed-commit").string()}));
  git(root_, {"update-ref", "HEAD", signed_commit});
  arm();
}

fs::path TrappedRepo::write_trap(const std::string& name) const {
  const fs::path trap = dir_ / "traps" / name;
  // A filter passes its input through and every trap succeeds, so that git goes on and one trap
  // does not hide the next; none waits for input, which would stall a fetch.
  const std::string then = name == "filter" ? "exec cat\n" : "exit 0\n";
  write_file(trap, "#!/bin/sh\necho '" + name + "' >> '" + (dir_ / "sprung").string() + "'\n" + then);
  ::chmod(trap.c_str(), 0755);
  return trap;
}

// Armed once the history is written, so that writing it springs nothing.
void TrappedRepo::arm() const {
  // Settings with the same trap name get the same script. An empty name marks a plain switch, set
  // to "true": log.showSignature is what makes git log start gpg.program.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"core.fsmonitor", "fsmonitor"},
      {"log.showSignature", ""},
      {"gpg.program", "gpg"},
      {"gpg.ssh.program", "gpg"},
      {"diff.external", "diff-external"},
      {"diff.trap.command", "diff-command"},
      {"diff.trap.textconv", "textconv"},
      {"filter.trap.clean", "filter"},
      {"filter.trap.smudge", "filter"},
      {"remote.origin.uploadpack", "fetch"},
      {"core.sshCommand", "fetch"},
  };
  for (const auto& [key, trap] : settings) {
    git(root_, {"config", key, trap.empty() ? "true" : write_trap(trap).string()});
  }
  // copy_file throws when the hook already exists, so arm() can run only once for a repository.
  // All these hooks record the same name, "hook".
  for (const auto& hook : kHooks) fs::copy_file(write_trap("hook"), root_ / ".git" / "hooks" / hook);
  // The submodule's working tree is at "vendored", but its git directory, hooks included, lies
  // inside the parent's.
  const fs::path submodule = root_ / ".git" / "modules" / "vendored";
  git(root_ / "vendored", {"config", "core.fsmonitor", write_trap("submodule-fsmonitor").string()});
  for (const auto& hook : kHooks) fs::copy_file(write_trap("submodule-hook"), submodule / "hooks" / hook);
}

std::vector<std::string> TrappedRepo::sprung() const {
  std::vector<std::string> names;
  if (!fs::exists(dir_ / "sprung")) return names;
  std::istringstream lines(read_file(dir_ / "sprung"));
  for (std::string line; std::getline(lines, line);) names.push_back(line);
  return names;
}

void TrappedRepo::forget_sprung() const {
  fs::remove(dir_ / "sprung");
}

// Unlike git(), this reports a failure by its status instead of throwing.
int TrappedRepo::plain_git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  utils::process::RunOptions options;
  options.cwd = root_.string();
  options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  options.timeout = std::chrono::seconds(60);
  return utils::process::run(argv, options).exit_code;
}

}  // namespace halvet_mordane::test_support
