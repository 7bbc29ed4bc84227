// The shim role's entry: logging, the repository root, and the event loop.

#include <charconv>
#include <csignal>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "halvet_mordane/daemon/shim.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::daemon {

namespace fs = std::filesystem;

fs::path find_repo_root(const fs::path& start) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(start), error);
  if (error) resolved = fs::absolute(start);
  for (fs::path directory = resolved; directory != directory.parent_path();
       directory = directory.parent_path()) {
    if (fs::exists(fs::symlink_status(directory / ".git", error))) return directory;
  }
  return resolved;
}

fs::path get_repo_root_from_args(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if ((arg == "--repo-root" || arg == "--repo" || arg == "-r") && i + 1 < args.size()) return args[i + 1];
    if (arg.starts_with("--repo-root=")) return arg.substr(arg.find('=') + 1);
    if (arg.starts_with("--repo=")) return arg.substr(arg.find('=') + 1);
  }
  return find_repo_root(fs::current_path());
}

std::size_t get_answer_budget_from_args(const std::vector<std::string>& args) {
  std::optional<std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--answer-budget" && i + 1 < args.size()) given = args[i + 1];
    if (args[i].starts_with("--answer-budget=")) given = args[i].substr(args[i].find('=') + 1);
  }
  if (!given) return 0;
  // Below a couple of thousand bytes no answer keeps a single entry with its notes.
  constexpr std::size_t kLeast = 2000;
  std::size_t budget = 0;
  const auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), budget);
  if (error != std::errc() || end != given->data() + given->size() || budget < kLeast)
    throw std::invalid_argument("--answer-budget takes a number of characters of at least 2000, not '" +
                                *given + "'");
  return budget;
}

int main(const std::vector<std::string>& args, ShimSettings settings) {
  // A worker that goes away must reach the shim as a write error, never as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // A log directory that cannot be made ends the shim like any other failure, with its reason as an
  // "Error:" line and status 1, not with an abort.
  try {
    journalkit::init_logging("mcp.log");
    // The log file takes every line from INFO up. Agent hosts file whatever a server writes on standard
    // error as its errors, so only warnings and errors go there: a normal start stays silent.
    auto console = std::make_shared<journalkit::StreamHandler>(journalkit::Level::warning);
    console->set_formatter(journalkit::Formatter::with_default_time());
    journalkit::root_logger().add_handler(console);
    const fs::path repo_root = get_repo_root_from_args(args);
    settings.answer_budget = get_answer_budget_from_args(args);
    utils::aio::Loop loop;
    return loop.run_until_complete(run_shim(repo_root, std::move(settings)));
  } catch (const std::exception& error) {
    write_stderr_error(utils::plain_error_text(error));
    return 1;
  }
}

}  // namespace halvet_mordane::daemon
