/*
 * Gives tests a scratch directory, whole-file reads and writes, and repositories driven through
 * the git program. init_repo() and commit() do all their git work through git(), which turns a
 * non-zero exit into an exception, so they check no status themselves. init_repo() has to come
 * before commit(), whose commands need a repository to work in.
 */
#include "support/temp_repo.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "halvet_mordane/utils/process.h"

namespace halvet_mordane::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the pattern would start at the root directory.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hm-test-XXXXXX";
  // mkdtemp fills in the X's in the buffer itself, so afterwards pattern holds the name of the new
  // directory.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = fs::path(pattern);
}

TempDir::~TempDir() {
  // The error_code overloads keep a failed clean-up from throwing out of the destructor.
  std::error_code ignored;
  // A test may have taken the owner's rights on the directory away to provoke a failure.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  // For an empty file this insertion sets failbit on content, which does not matter here: str()
  // still returns an empty text.
  content << in.rdbuf();
  return content.str();
}

std::string git(const fs::path& repo, const std::vector<std::string>& args, const Env& env) {
  utils::process::RunOptions options;
  options.cwd = repo.string();
  options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},    {"GIT_CONFIG_NOSYSTEM", "1"},
                 {"GIT_AUTHOR_NAME", "Test Author"},    {"GIT_AUTHOR_EMAIL", "author@example.com"},
                 {"GIT_COMMITTER_NAME", "Test Author"}, {"GIT_COMMITTER_EMAIL", "author@example.com"}};
  for (const auto& [name, value] : env) options.env.emplace_back(name, value);
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto result = utils::process::run(argv, options);
  if (result.exit_code != 0) {
    std::string command;
    for (const auto& arg : argv) command += " " + arg;
    throw std::runtime_error("git failed (" + std::to_string(result.exit_code) + "):" + command + "\n" +
                             result.err);
  }
  return result.out;
}

void init_repo(const fs::path& dir, const std::string& branch) {
  fs::create_directories(dir);
  git(dir, {"init", "-q", "-b", branch});
}

std::string commit(const fs::path& repo, const std::string& message, const std::string& date) {
  git(repo, {"add", "-A"});
  // Both dates are set because git hashes both: with the same tree, parent, message and date the
  // commit gets the same hash on every run.
  git(repo, {"commit", "-q", "--allow-empty", "-m", message},
      {{"GIT_AUTHOR_DATE", date}, {"GIT_COMMITTER_DATE", date}});
  std::string hash = git(repo, {"rev-parse", "HEAD"});
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

}  // namespace halvet_mordane::test_support
