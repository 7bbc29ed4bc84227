// Key rules of the configuration tool: secret names, restart classes, storage scopes, closed value
// sets, and the coercion of a value given from outside to the kind of its field.

#include <algorithm>
#include <cmath>
#include <exception>

#include "halvet_mordane/config/internal.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::config {

using detail::json;

namespace detail {

// is_secret_field searches for these as substrings of the lower-cased key, so each entry must be
// lower case or it can never match. Plain "token" is not listed: it would also catch ordinary
// fields such as context.max_token_budget.
const std::array<std::string_view, 11> kSecretFragments = {
    "api_key",    "apikey",       "api-key",    "secret", "password",    "passwd",
    "credential", "access_token", "auth_token", "bearer", "private_key",
};

// Used by restart_target when a key has no row in kRestartOverrides.
const std::array<std::pair<std::string_view, std::string_view>, 8> kRestartSectionDefaults = {{
    {"index", "none"},
    {"branches", "none"},
    {"context", "none"},
    {"service", "daemon"},
    {"daemon", "daemon"},
    {"generation", "worker"},
    {"wiki", "worker"},
    {"decision", "worker"},
}};

// Exceptions to the section defaults, matched on the exact section and key. The array size must
// follow the number of rows: one row too many does not compile, and one too few leaves an empty
// entry that matches no valid key.
const std::array<RestartOverride, 15> kRestartOverrides = {{
    {"index", "git_timeout_s", "none"},
    {"index", "languages", "none"},
    {"index", "no_parser_languages", "none"},
    {"index", "max_file_size_mb", "worker"},
    {"index", "debounce_ms", "worker"},
    {"index", "syntax_retry_delay_s", "worker"},
    {"index", "delta_check_interval_s", "worker"},
    {"daemon", "idle_worker_timeout_s", "none"},
    {"daemon", "startup_mode", "none"},
    {"daemon", "background_optimization_idle_s", "worker"},
    {"daemon", "embedding_backend", "worker"},
    {"daemon", "max_workers", "daemon"},
    {"daemon", "idle_daemon_timeout_s", "daemon"},
    {"daemon", "health_check_interval_s", "daemon"},
    {"daemon", "cleanup_interval_s", "daemon"},
}};

// Built on the first call and kept until the program ends. Names are compared exactly, so "info"
// is refused for service.log_level while "INFO" passes.
const std::vector<EnumField>& enum_fields() {
  static const std::vector<EnumField> kFields = {
      {"service", "log_level", {"CRITICAL", "DEBUG", "ERROR", "INFO", "WARNING"}},
      {"daemon", "startup_mode", {"ide", "manual", "on-demand", "system"}},
      {"daemon", "embedding_backend", {"api", "auto", "local", "openai", "tfidf"}},
      {"wiki", "view", {"comprehensive", "concise"}},
      {"wiki", "planning", {"auto", "llm", "structural"}},
  };
  return kFields;
}

// Nothing means that the field has no closed set and coerce_value skips the membership check; an
// empty list would instead refuse every value.
std::optional<std::vector<std::string_view>> enum_values(std::string_view section, std::string_view key) {
  for (const EnumField& field : enum_fields()) {
    if (field.section == section && field.key == key) return field.values;
  }
  return std::nullopt;
}

bool is_user_only_key(std::string_view section, std::string_view key) {
  return std::find(kUserOnlyKeys.begin(), kUserOnlyKeys.end(), std::pair{section, key}) !=
         kUserOnlyKeys.end();
}

// Any number other than zero is true, 0.5 included. Text must be one of truth_word's words, so an
// empty text throws here, whereas truth_value reads it as false.
bool coerce_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) {
    if (auto word = truth_word(value.get_ref<const std::string&>())) return *word;
  }
  throw utils::ValueError("cannot interpret " + quoted_form(value) + " as a boolean");
}

// Text is cut at commas, and blank pieces are dropped: "python, ,go" gives python and go, and an
// empty text gives an empty list. Items of a real list keep their place even when blank, and those
// that are not text are turned into text.
json coerce_list(const json& value) {
  json items = json::array();
  if (value.is_array()) {
    for (const json& item : value) items.push_back(written_form(item));
    return items;
  }
  if (value.is_string()) {
    for (const std::string& piece : utils::text::split(value.get_ref<const std::string&>(), ",")) {
      std::string item = utils::text::strip(piece);
      if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
  }
  throw utils::ValueError("cannot interpret " + quoted_form(value) + " as a list");
}

}  // namespace detail

namespace {

// A finite number only: an infinite or not-a-number interval or budget is never meant, and would
// break the timers and sizes that read it.
double finite(double value, const json& given) {
  if (!std::isfinite(value)) {
    throw utils::ValueError("expected a finite number, got " + detail::quoted_form(given));
  }
  return value;
}

// The finite check runs on the converted number, so it covers numbers given as text too.
json coerce_float(const json& value) {
  return finite(detail::to_floating_number(value).get<double>(), value);
}

// to_whole_number would turn true into 1, so booleans are stopped first. A fraction is cut, not
// refused: 3.7 becomes 3.
json coerce_int(const json& value) {
  if (value.is_boolean()) throw utils::ValueError("expected an integer, got a boolean");
  return detail::to_whole_number(value);
}

// Str has no converter of its own and leaves the switch: text passes unchanged, and another value
// takes its written form.
json convert(FieldType type, const json& value) {
  switch (type) {
    case FieldType::Bool:
      return detail::coerce_bool(value);
    case FieldType::List:
      return detail::coerce_list(value);
    case FieldType::Float:
      return coerce_float(value);
    case FieldType::Int:
      return coerce_int(value);
    case FieldType::Str:
      break;
  }
  return value.is_string() ? value : json(detail::written_form(value));
}

std::string dotted(std::string_view section, std::string_view key) {
  return std::string(section) + "." + std::string(key);
}

}  // namespace

bool is_secret_field(std::string_view key) {
  const std::string lowered = utils::text::lower(key);
  return std::any_of(detail::kSecretFragments.begin(), detail::kSecretFragments.end(),
                     [&](std::string_view fragment) { return lowered.find(fragment) != std::string::npos; });
}

// Validation comes first, so an unknown section or key throws instead of getting a class. An
// override then wins over the section default: index.debounce_ms gives "worker" although index
// defaults to "none", while branches.max_count has no override and gives "none".
std::string restart_target(std::string_view section, std::string_view key) {
  detail::validate_key(detail::field_map(section), section, key);
  for (const detail::RestartOverride& entry : detail::kRestartOverrides) {
    if (entry.section == section && entry.key == key) return std::string(entry.restart_class);
  }
  for (const auto& [name, restart_class] : detail::kRestartSectionDefaults) {
    if (name == section) return std::string(restart_class);
  }
  // Reached only for a valid section that has no row in kRestartSectionDefaults.
  return "worker";
}

// A section does not settle the scope alone: daemon.max_workers is "global" through its restart
// class, but daemon.startup_mode has the class "none" and is "global" only if kUserOnlyKeys lists
// it.
std::string config_scope(std::string_view section, std::string_view key) {
  if (restart_target(section, key) == "daemon" || detail::is_user_only_key(section, key)) return "global";
  return "per-repo";
}

// The secret check must stay ahead of everything else: its message names only the field, while the
// later refusals quote the value. The result is returned, not stored.
json coerce_value(std::string_view section, std::string_view key, const json& value) {
  if (is_secret_field(key)) {
    throw ConfigKeyError(
        "Refusing to set secret field " + dotted(section, key) +
        ". API keys are environment-only (HALVET_LLM_API_KEY, HALVET_LLM_EMBEDDING_API_KEY) and "
        "are never written to config.");
  }
  const detail::FieldDef& field = detail::validate_key(detail::field_map(section), section, key);
  const std::string_view expected = type_name(field.spec.type);
  json converted;
  try {
    converted = convert(field.spec.type, value);
  } catch (const std::exception& error) {
    // The conversion's failure stays reachable as the nested cause.
    std::throw_with_nested(ConfigKeyError(
        "Cannot set " + dotted(section, key) + "=" + detail::quoted_form(value) + ": expected " +
        std::string(expected.empty() ? "a compatible type" : expected) + " (" + error.what() + ")"));
  }
  // Membership is tested on the converted value, which is also what the refusal quotes.
  if (auto accepted = detail::enum_values(section, key)) {
    const bool member = converted.is_string() && std::find(accepted->begin(), accepted->end(),
                                                           converted.get<std::string>()) != accepted->end();
    if (!member) {
      std::string list;
      for (std::string_view name : *accepted) list += (list.empty() ? "" : ", ") + std::string(name);
      throw ConfigKeyError("Invalid value for " + dotted(section, key) + ": " +
                           detail::quoted_form(converted) + ". Must be one of: " + list);
    }
  }
  return converted;
}

}  // namespace halvet_mordane::config
