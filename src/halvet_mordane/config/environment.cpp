// The HALVET_ environment overrides, applied as the last step of every configuration load.

#include <cmath>
#include <cstdlib>

#include "halvet_mordane/config/internal.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::config {

using detail::json;

namespace detail {

// Upper-case spellings, because read_value raises the text to upper case before it looks here. The
// extern declaration in internal.h gives this const array external linkage, so other files of the
// module can use the same list.
const std::array<std::string_view, 5> kValidLogLevels = {"CRITICAL", "ERROR", "WARNING", "INFO", "DEBUG"};

// The logger is looked up once, on the first call, and the reference is reused afterwards. A null
// `error` is the default and means that no exception goes with the message.
void log_warning(std::string_view message, const std::exception_ptr& error) {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.config");
  log.log_message(journalkit::Level::warning, std::string(message), error);
}

}  // namespace detail

namespace {

enum class Rule { Text, WholeNumber, FloatingNumber, Switch, LogLevel, Backend };

// One row ties a variable to the section and key it overrides and to the rule that reads its text.
// The views do not own their characters, so rows must be built from string literals or other text
// that lives as long as the table.
struct Override {
  std::string_view variable;
  std::string_view section;
  std::string_view key;
  Rule rule;
};

// apply_env_overrides walks this table, so a new row is enough to add an override whose rule
// already exists. No section and key pair appears twice, so the order of the rows does not affect
// the result.
constexpr Override kOverrides[] = {
    {"HALVET_LOG_LEVEL", "service", "log_level", Rule::LogLevel},
    {"HALVET_MAX_FILE_SIZE_MB", "index", "max_file_size_mb", Rule::WholeNumber},
    {"HALVET_DEBOUNCE_MS", "index", "debounce_ms", Rule::WholeNumber},
    {"HALVET_SYNTAX_RETRY_DELAY_S", "index", "syntax_retry_delay_s", Rule::FloatingNumber},
    {"HALVET_DELTA_CHECK_INTERVAL_S", "index", "delta_check_interval_s", Rule::FloatingNumber},
    {"HALVET_DEFAULT_TOKEN_BUDGET", "context", "default_token_budget", Rule::WholeNumber},
    {"HALVET_EMBEDDING_BACKEND", "daemon", "embedding_backend", Rule::Backend},
    {"HALVET_LLM_BASE_URL", "generation", "base_url", Rule::Text},
    {"HALVET_LLM_MODEL", "generation", "model", Rule::Text},
    {"HALVET_LLM_PROVIDER", "generation", "provider", Rule::Text},
    {"HALVET_LLM_EMBEDDING_MODEL", "generation", "embedding_model", Rule::Text},
    {"HALVET_WIKI_ENABLED", "wiki", "enabled", Rule::Switch},
    {"HALVET_WIKI_FILE_CHANGE_THRESHOLD", "wiki", "file_change_threshold", Rule::WholeNumber},
    {"HALVET_WIKI_STEERING", "wiki", "steering", Rule::Switch},
    {"HALVET_PAGECHECK_LLM", "wiki", "lint_llm", Rule::Switch},
    {"HALVET_WIKI_MAX_FILES_PER_PAGE", "wiki", "max_files_per_page", Rule::WholeNumber},
    {"HALVET_DECISION_ENABLED", "decision", "enabled", Rule::Switch},
    {"HALVET_DECISION_BASE_URL", "decision", "base_url", Rule::Text},
    {"HALVET_DECISION_MODEL", "decision", "model", Rule::Text},
    {"HALVET_DECISION_SEND_SOURCE", "decision", "send_source", Rule::Switch},
};

constexpr std::string_view kEmbeddingBackends[] = {"auto", "api", "local", "openai", "tfidf"};

// The comparison is exact and case-sensitive, so callers bring the text to the list's case first.
template <typename Names>
bool contains(const Names& names, std::string_view name) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// The value the variable's text gives its key, or nothing when the text is invalid.
std::optional<json> read_value(Rule rule, const std::string& text) {
  switch (rule) {
    case Rule::Text:
      return json(text);
    case Rule::Switch:
      // A word that truth_word does not recognise counts as off, so this rule never yields nothing
      // and never leads to the warning: "on" gives true, "maybe" gives false.
      return json(detail::truth_word(text).value_or(false));
    case Rule::WholeNumber:
      try {
        return json(utils::text::parse_int(text));
      } catch (const utils::ValueError&) {
        return std::nullopt;
      }
    case Rule::FloatingNumber:
      try {
        // Infinite or not-a-number intervals are refused like any other unreadable number.
        const double number = utils::text::parse_float(text);
        if (!std::isfinite(number)) return std::nullopt;
        return json(number);
      } catch (const utils::ValueError&) {
        return std::nullopt;
      }
    case Rule::LogLevel: {
      // The stored value is the normalised form: "debug" is accepted and becomes "DEBUG".
      std::string level = utils::text::upper(text);
      if (!contains(detail::kValidLogLevels, level)) return std::nullopt;
      return json(std::move(level));
    }
    case Rule::Backend: {
      std::string backend = utils::text::lower(text);
      if (!contains(kEmbeddingBackends, backend)) return std::nullopt;
      return json(std::move(backend));
    }
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// Changes `config` in place and returns the same object. load_repo_file calls it after
// keep_user_only_keys, so a variable can still set a key that the repository file may not. Code
// that saves a configuration must keep a copy from before this call, as load_scoped_config does.
Config& apply_env_overrides(Config& config) {
  for (const Override& entry : kOverrides) {
    // getenv needs a null-terminated name, which a string_view does not promise, hence the
    // temporary string.
    const char* raw = std::getenv(std::string(entry.variable).c_str());
    if (raw == nullptr) continue;
    const std::string text(raw);
    // A switch that is set but empty switches off; every other rule ignores an empty variable.
    if (text.empty() && entry.rule != Rule::Switch) continue;
    Section& section = config.section(entry.section);
    // Invalid text leaves the key as it was, whether that value came from a file or the built-in
    // defaults, and the loop goes on with the next variable.
    if (auto value = read_value(entry.rule, text)) {
      section.set(entry.key, std::move(*value));
    } else {
      log_warning("Ignoring invalid " + std::string(entry.variable) + "=" + utils::text::repr(text) +
                  "; keeping default " + written_form(section.get(entry.key)));
    }
  }
  return config;
}

}  // namespace detail

Config& apply_config_overrides(Config& repo_config) {
  return detail::apply_env_overrides(repo_config);
}

}  // namespace halvet_mordane::config
