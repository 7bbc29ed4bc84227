// Construction of the indexer, the settings it reads from the environment, the content hash, the
// single-file change check and the progress callback with its failure back-off.

#include <sys/stat.h>

#include <asio/error.hpp>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "halvet_mordane/config/watch.h"
#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/batching.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace indexer_detail {

// The static reference is bound on the first call, so later calls skip the lookup by name.
journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.indexer");
  return log;
}

// Changes only the separators: "src\a.cpp" becomes "src/a.cpp", while ".." parts and doubled
// slashes stay as they are.
std::string forward_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Unset, empty and malformed values all come back as nullopt, which the settings readers below
// answer with their default. The name is copied into a string because getenv needs a terminating
// null, which a string_view does not promise.
std::optional<std::int64_t> env_integer(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  try {
    return utils::text::parse_int(raw);
  } catch (const utils::ValueError& error) {
    // A well-formed integer beyond 64 bits: saturate, as the bounds that follow will clamp it anyway.
    if (std::string_view(error.what()).starts_with("Python int too large")) {
      // The sign is looked for after stripping, so a huge negative number behind leading blanks
      // still saturates downwards; parse_workers then clamps INT64_MIN to 1.
      return utils::text::strip(raw).starts_with("-") ? INT64_MIN : INT64_MAX;
    }
    return std::nullopt;
  }
}

// Seconds as a double, which at present-day times resolves to roughly a quarter of a microsecond.
// needs_reindex compares the result for exact equality, so a change to this arithmetic would make
// unchanged files look modified. Without follow_links a symbolic link reports its own time, not
// its target's.
double modification_time(const std::filesystem::path& path, bool follow_links) {
  struct stat status {};
  const int rc = follow_links ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
  if (rc != 0) throw utils::OSError::from_errno("stat", path.string());
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

// Works on the text alone: no link is resolved and the disk is not touched. Whole components are
// compared, so below "/repo" the path "/repo/src/../a.cpp" gives "a.cpp", while "/repo2/a.cpp"
// gives nothing. The root itself also gives nothing.
std::optional<std::filesystem::path> lexically_below(const std::filesystem::path& path,
                                                     const std::filesystem::path& root) {
  const std::filesystem::path normal_path = path.lexically_normal();
  const std::filesystem::path normal_root = root.lexically_normal();
  auto at = normal_path.begin();
  for (const std::filesystem::path& part : normal_root) {
    if (part.empty()) continue;  // the trailing separator of "/repo/"
    if (at == normal_path.end() || *at != part) return std::nullopt;
    ++at;
  }
  std::filesystem::path relative;
  for (; at != normal_path.end(); ++at) {
    if (at->empty()) continue;
    // Normalising leaves ".." only at the front of a relative path, so this catches cases such as
    // root ".." with path "../../x", where the first component matches and the rest still climbs
    // out.
    if (*at == "..") return std::nullopt;
    relative /= *at;
  }
  if (relative.empty()) return std::nullopt;
  return relative;
}

bool is_code_language(std::string_view language) {
  for (std::string_view code : Indexer::kCodeLanguages) {
    if (code == language) return true;
  }
  return false;
}

}  // namespace indexer_detail

using indexer_detail::env_integer;
using indexer_detail::logger;

namespace {

// Works in 64 bits, so callers narrow to int only after the value is within range; casting first
// could turn a saturated value into an unrelated number.
std::int64_t clamp(std::int64_t value, std::int64_t low, std::int64_t high) {
  return std::max(low, std::min(value, high));
}

// A given configuration replaces the defaults rather than adding to them: if it lists no
// languages, the set is empty.
std::unordered_set<std::string> no_parser_languages(const std::optional<config::Config>& config) {
  if (config) {
    std::vector<std::string> listed = config->index.no_parser_languages();
    return {listed.begin(), listed.end()};
  }
  std::unordered_set<std::string> defaults;
  for (std::string_view language : kDefaultNoParserLanguages) defaults.emplace(language);
  return defaults;
}

std::filesystem::path error_log_location(const std::filesystem::path& repo_root,
                                         const std::optional<std::filesystem::path>& given) {
  // An empty path counts as not given and falls through to the default below the repository root.
  if (given && !given->empty()) return *given;
  return repo_root / "memory" / "codebase-index" / "errors.jsonl";
}

bool is_cancellation(const std::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

}  // namespace

// Worked out once per process: 8 processors give 16 workers, and an unknown count, reported as 0,
// is taken as 4 and gives 8.
int default_parse_workers() {
  static const int workers = [] {
    const unsigned processors = std::thread::hardware_concurrency();
    return static_cast<int>(processors == 0 ? 4 : processors) * 2;
  }();
  return workers;
}

std::map<std::string, std::string> _build_extension_map() {
  std::map<std::string, std::string> extensions;
  for (const engines::LanguageExtensions& entry : engines::LANGUAGE_EXTENSIONS) {
    for (std::string_view extension : entry.extensions) {
      // Assignment, not insertion: if two entries list the same extension, the later one wins.
      extensions[std::string(extension)] = std::string(entry.language);
    }
  }
  // Set after the loop so that it overrides whatever the table says of this extension.
  extensions[".tsx"] = "tsx";
  return extensions;
}

const std::map<std::string, std::string>& Indexer::LANGUAGE_EXTENSIONS() {
  static const std::map<std::string, std::string> extensions = _build_extension_map();
  return extensions;
}

// The error log and the first settings are built from members and arguments in declaration order,
// so repo_root has to stay declared before error_logger, which reads it after the argument was
// moved from.
Indexer::Indexer(storage::Repository& repository_, std::filesystem::path repo_root_,
                 std::optional<std::filesystem::path> error_log_path, std::optional<config::Config> config,
                 bool refresh_report)
    : repository(repository_),
      repo_root(std::move(repo_root_)),
      _refresh_report_enabled(refresh_report),
      error_logger(error_log_location(repo_root, error_log_path), repo_root),
      _settings_now(std::make_shared<const Settings>(Settings{config, no_parser_languages(config)})) {
  // An OSError here leaves _confined_root empty and the indexer is still constructed.
  try {
    _confined_root.emplace(repo_root);
  } catch (const utils::OSError&) {
  }
}

// Hands out a snapshot: a refresh swaps the pointer and leaves the old object alone, so a caller
// that keeps the result sees one consistent set of settings.
std::shared_ptr<const Indexer::Settings> Indexer::_settings() const {
  std::lock_guard guard(_settings_lock);
  return _settings_now;
}

// The inner block releases the lock before _refresh_settings takes it for itself.
void Indexer::follow_configuration() {
  auto watch = std::make_shared<config::ConfigWatch>(repo_root);
  {
    std::lock_guard guard(_settings_lock);
    _config_watch = std::move(watch);
  }
  _refresh_settings();
}

// Does nothing until follow_configuration has set a watch. The lock is held only to copy or swap
// pointers; the configuration is read and the new settings built outside it, so callers of
// _settings do not wait on file access.
void Indexer::_refresh_settings() {
  std::shared_ptr<config::ConfigWatch> watch;
  {
    std::lock_guard guard(_settings_lock);
    watch = _config_watch;
  }
  if (!watch) return;
  // The watch hands out the same object until a file changes, so an unchanged configuration costs
  // two `stat` calls and no copy.
  std::shared_ptr<const config::Config> current = watch->current();
  {
    std::lock_guard guard(_settings_lock);
    if (current == _followed_config) return;
  }
  std::shared_ptr<const Settings> settings;
  try {
    // Read here, once: a value of the wrong kind throws when it is read, and a pass must not.
    (void)current->index.git_timeout_s();
    settings = std::make_shared<const Settings>(Settings{*current, no_parser_languages(*current)});
  } catch (const std::exception& error) {
    logger().warning("Index settings of %s not taken from its configuration; the earlier ones stay: %s",
                     repo_root.string(), error.what());
  }
  std::lock_guard guard(_settings_lock);
  if (settings) _settings_now = std::move(settings);
  // Recorded even when the settings were rejected, so a bad configuration is warned about once and
  // not on each refresh; it is tried again when the watch hands out a different object.
  _followed_config = std::move(current);
}

std::string Indexer::compute_hash(std::string_view content) {
  return utils::digest::sha256_hex(content);
}

// Judges by time stamp alone, without reading the content. A file that cannot be stat'ed or lies
// outside the root gives false; one with no stored row or no stored time gives true.
bool Indexer::needs_reindex(const std::filesystem::path& file_path) {
  double current;
  try {
    current = indexer_detail::modification_time(file_path, true);
  } catch (const utils::OSError&) {
    return false;
  }
  std::optional<std::filesystem::path> relative = indexer_detail::lexically_below(file_path, repo_root);
  if (!relative) return false;
  std::optional<models::File> stored = repository.get_file_by_path(relative->string());
  if (!stored || !stored->file_mtime()) return true;
  // Inequality, not "newer": a checkout that restores an older time stamp is a change too.
  return *stored->file_mtime() != current;
}

int Indexer::parse_workers() const {
  std::optional<std::int64_t> value = env_integer(kParseWorkersEnv);
  if (!value) return default_parse_workers();
  // Zero and negative values become 1. Only a value from the environment is clamped; the default
  // is returned as it is.
  return static_cast<int>(clamp(*value, 1, kMaxParseWorkers));
}

int Indexer::progress_interval() const {
  std::optional<std::int64_t> value = env_integer(kProgressIntervalEnv);
  if (!value) return kDefaultProgressInterval;
  // The upper bound is what makes the cast to int lossless.
  return static_cast<int>(clamp(*value, 1, INT32_MAX));
}

// The delta pass streams only when it has more files than this, so with a threshold of 1 a single
// file is indexed sequentially and two are streamed.
int Indexer::delta_streaming_threshold() const {
  std::optional<std::int64_t> value = env_integer(kDeltaStreamingThresholdEnv);
  if (!value) return kDefaultDeltaStreamingThreshold;
  return static_cast<int>(clamp(*value, 1, kMaxDeltaStreamingThreshold));
}

void Indexer::set_progress_callback(ProgressCallback callback) {
  _progress_callback = std::move(callback);
  // Starting again from zero also revives reporting after an earlier callback was disabled.
  _progress_callback_failures = 0;
}

// A failing callback is logged and swallowed, so it cannot end the pass that reports. Only
// failures in a row count, since a success resets the counter. With a maximum of 3, the first two
// log their exception, the third logs that the callback is disabled, and later calls return at
// once.
asio::awaitable<void> Indexer::_invoke_progress_callback() {
  if (!_progress_callback) co_return;
  if (_progress_callback_failures >= _progress_callback_max_failures) co_return;
  // A copy, so that a callback replaced while it runs stays alive until it returns.
  ProgressCallback callback = _progress_callback;
  std::exception_ptr failure;
  try {
    co_await callback(stats);
    _progress_callback_failures = 0;
    co_return;
  } catch (const std::system_error& error) {
    // Cancellation must travel on to stop the awaiting coroutine; counted as a failure, it would
    // be swallowed and the work would carry on.
    if (is_cancellation(error)) throw;
    failure = std::current_exception();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  _progress_callback_failures += 1;
  if (_progress_callback_failures >= _progress_callback_max_failures) {
    logger().warning("Progress callback disabled after %d failures", _progress_callback_failures);
  } else {
    logger().log_message(
        journalkit::Level::warning,
        journalkit::format_printf("Progress callback failed (%d/%d)",
                                  {journalkit::make_printf_arg(_progress_callback_failures),
                                   journalkit::make_printf_arg(_progress_callback_max_failures)}),
        failure);
  }
}

}  // namespace halvet_mordane::workers
