#pragma once

// The system's configuration: eight sections of settings with built-in defaults, the user-wide and
// per-repository YAML files that hold them, the HALVET_ environment overrides, and the rules with
// which the configuration tool reads, sets, resets and lists single keys.
//
// Field values are dynamically typed (a float field read from a hand-written file may hold a whole
// number, a text field may hold anything a file put there); they are kept as JSON values so that
// the dictionary form, the files and the tool answers keep the exact kinds. The typed accessors
// interpret a value for the code that uses it and say clearly when they cannot.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::config {

// A section or key that does not exist, a secret field, or a value that is bad for its key.
class ConfigKeyError : public utils::ValueError {
 public:
  using utils::ValueError::ValueError;
};

enum class FieldType { Int, Float, Str, Bool, List };

// "int", "float", "str", "bool" or "list": the name coercion goes by and its messages show.
std::string_view type_name(FieldType type);

// One field of a section record, in the record's field order. Its default: `field_default`.
struct FieldSpec {
  std::string_view name;
  FieldType type;
};

// Section names in the order of the dictionary form and the listings.
inline constexpr std::array<std::string_view, 8> kSectionNames = {
    "index", "branches", "context", "service", "daemon", "generation", "wiki", "decision"};

// The two default endpoints: an OpenAI-compatible chat API, and a routing service's decision
// endpoint (the vendor's direct one is named in the template's comment).
inline constexpr std::string_view kDefaultLlmBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultDecisionBaseUrl = "https://openrouter.ai/api/alpha/decisions";
inline constexpr std::string_view kDirectDecisionBaseUrl = "https://api.typesafe.ai/v1/systemone";
// The decision vendor's default model identifier.
inline constexpr std::string_view kDefaultDecisionModel = "typesafe/jev-1.13";

// The fields of a section, in order; ConfigKeyError (the unknown-section message) for a bad name.
std::span<const FieldSpec> section_fields(std::string_view section);
// A new copy of a field's record default (lists are new lists every time).
nlohmann::ordered_json field_default(std::string_view section, std::string_view key);

// One section record. Records accept any value on assignment; validation happens where values
// enter (the files, the environment, the configuration tool).
class Section {
 public:
  Section(const Section& other);
  Section(Section&& other) noexcept;
  Section& operator=(const Section& other);
  Section& operator=(Section&& other) noexcept;
  ~Section();

  std::string_view name() const;
  std::span<const FieldSpec> fields() const;
  bool has(std::string_view key) const;

  // The raw value of a field; ConfigKeyError (the unknown-key message) for a key of no field.
  const nlohmann::ordered_json& get(std::string_view key) const;
  void set(std::string_view key, nlohmann::ordered_json value);
  // Every field under its name, in field order (the section's part of the dictionary form).
  const nlohmann::ordered_json& values() const;

  // Same section and equal values (a whole and a floating number of equal value are equal).
  bool operator==(const Section& other) const;

 protected:
  explicit Section(std::string_view section);

  // Typed reads. They throw utils::TypeError naming section, key and value when the value cannot
  // stand for the type: an int read cuts a floating value toward zero; a bool read takes true and
  // false, numbers (non-zero is true) and the texts yes/true/1/on and no/false/0/off/"" in any
  // case; a str read gives any scalar's written form; a list read gives each element's written form.
  std::int64_t get_int(std::string_view key) const;
  double get_float(std::string_view key) const;
  std::string get_str(std::string_view key) const;
  bool get_bool(std::string_view key) const;
  std::vector<std::string> get_list(std::string_view key) const;

 private:
  std::size_t section_index_;
  std::unique_ptr<nlohmann::ordered_json> values_;
};

class IndexConfig : public Section {
 public:
  IndexConfig() : Section("index") {}
  std::int64_t max_file_size_mb() const { return get_int("max_file_size_mb"); }
  std::int64_t debounce_ms() const { return get_int("debounce_ms"); }
  double syntax_retry_delay_s() const { return get_float("syntax_retry_delay_s"); }
  double delta_check_interval_s() const { return get_float("delta_check_interval_s"); }
  double git_timeout_s() const { return get_float("git_timeout_s"); }
  std::vector<std::string> languages() const { return get_list("languages"); }
  std::vector<std::string> no_parser_languages() const { return get_list("no_parser_languages"); }
};

class BranchesConfig : public Section {
 public:
  BranchesConfig() : Section("branches") {}
  std::int64_t max_count() const { return get_int("max_count"); }
  std::int64_t max_age_days() const { return get_int("max_age_days"); }
  double disk_quota_gb() const { return get_float("disk_quota_gb"); }
};

class ContextConfig : public Section {
 public:
  ContextConfig() : Section("context") {}
  std::int64_t default_token_budget() const { return get_int("default_token_budget"); }
  std::int64_t max_token_budget() const { return get_int("max_token_budget"); }
  double chars_per_token() const { return get_float("chars_per_token"); }
};

class ServiceConfig : public Section {
 public:
  ServiceConfig() : Section("service") {}
  double parent_check_interval_s() const { return get_float("parent_check_interval_s"); }
  std::string log_level() const { return get_str("log_level"); }
  double log_max_size_mb() const { return get_float("log_max_size_mb"); }
  std::int64_t log_backup_count() const { return get_int("log_backup_count"); }
  std::int64_t log_retention_days() const { return get_int("log_retention_days"); }
  std::int64_t log_queue_size() const { return get_int("log_queue_size"); }
};

class DaemonConfig : public Section {
 public:
  DaemonConfig() : Section("daemon") {}
  std::int64_t max_workers() const { return get_int("max_workers"); }
  std::int64_t idle_worker_timeout_s() const { return get_int("idle_worker_timeout_s"); }
  std::int64_t idle_daemon_timeout_s() const { return get_int("idle_daemon_timeout_s"); }
  double health_check_interval_s() const { return get_float("health_check_interval_s"); }
  double cleanup_interval_s() const { return get_float("cleanup_interval_s"); }
  std::string startup_mode() const { return get_str("startup_mode"); }
  double background_optimization_idle_s() const { return get_float("background_optimization_idle_s"); }
  std::string embedding_backend() const { return get_str("embedding_backend"); }
};

class GenerationConfig : public Section {
 public:
  GenerationConfig() : Section("generation") {}
  std::string provider() const { return get_str("provider"); }
  std::string base_url() const { return get_str("base_url"); }
  std::string model() const { return get_str("model"); }
  std::string embedding_model() const { return get_str("embedding_model"); }
  double timeout_s() const { return get_float("timeout_s"); }
  std::int64_t max_retries() const { return get_int("max_retries"); }
  double temperature() const { return get_float("temperature"); }
  std::int64_t max_output_tokens() const { return get_int("max_output_tokens"); }
  bool stream() const { return get_bool("stream"); }
};

class WikiConfig : public Section {
 public:
  WikiConfig() : Section("wiki") {}
  bool enabled() const { return get_bool("enabled"); }
  std::vector<std::string> branches() const { return get_list("branches"); }
  bool default_branch_only() const { return get_bool("default_branch_only"); }
  std::string view() const { return get_str("view"); }
  std::int64_t max_pages() const { return get_int("max_pages"); }
  std::int64_t max_pages_per_build() const { return get_int("max_pages_per_build"); }
  std::int64_t file_change_threshold() const { return get_int("file_change_threshold"); }
  double min_interval_s() const { return get_float("min_interval_s"); }
  double schedule_interval_s() const { return get_float("schedule_interval_s"); }
  bool idle_only() const { return get_bool("idle_only"); }
  bool incremental_edits() const { return get_bool("incremental_edits"); }
  std::int64_t retrieval_top_k() const { return get_int("retrieval_top_k"); }
  std::int64_t chunk_words() const { return get_int("chunk_words"); }
  std::int64_t chunk_overlap() const { return get_int("chunk_overlap"); }
  std::int64_t min_citations_per_page() const { return get_int("min_citations_per_page"); }
  std::int64_t answer_token_budget() const { return get_int("answer_token_budget"); }
  std::int64_t code_context_token_budget() const { return get_int("code_context_token_budget"); }
  bool ask_followup() const { return get_bool("ask_followup"); }
  std::int64_t deep_research_max_steps() const { return get_int("deep_research_max_steps"); }
  bool diagrams() const { return get_bool("diagrams"); }
  bool sequence_diagrams() const { return get_bool("sequence_diagrams"); }
  std::string planning() const { return get_str("planning"); }
  std::int64_t concurrency() const { return get_int("concurrency"); }
  std::int64_t max_consecutive_model_failures() const { return get_int("max_consecutive_model_failures"); }
  bool business_context() const { return get_bool("business_context"); }
  bool enrich() const { return get_bool("enrich"); }
  double enrich_threshold() const { return get_float("enrich_threshold"); }
  std::int64_t enrich_max_fixes() const { return get_int("enrich_max_fixes"); }
  bool steering() const { return get_bool("steering"); }
  bool lint_llm() const { return get_bool("lint_llm"); }
  std::int64_t max_files_per_page() const { return get_int("max_files_per_page"); }
  bool include_tests() const { return get_bool("include_tests"); }
};

class DecisionConfig : public Section {
 public:
  DecisionConfig() : Section("decision") {}
  bool enabled() const { return get_bool("enabled"); }
  std::string base_url() const { return get_str("base_url"); }
  std::string model() const { return get_str("model"); }
  double timeout_s() const { return get_float("timeout_s"); }
  std::int64_t max_retries() const { return get_int("max_retries"); }
  std::int64_t max_concurrency() const { return get_int("max_concurrency"); }
  std::int64_t max_calls_per_run() const { return get_int("max_calls_per_run"); }
  std::int64_t max_tokens_per_run() const { return get_int("max_tokens_per_run"); }
  bool send_source() const { return get_bool("send_source"); }
  bool ask_filter() const { return get_bool("ask_filter"); }
  bool resolve_edges() const { return get_bool("resolve_edges"); }
  bool lint_pairs() const { return get_bool("lint_pairs"); }
  bool search_rerank() const { return get_bool("search_rerank"); }
};

// One YAML document as plain data, read in safe mode with the YAML 1.1 typing of plain scalars that the
// configuration files use (yes/on are booleans, 12 an integer, quoted scalars text); null when the text
// holds no document. utils::ValueError on a syntax error or an unsupported tag. For other owner-written
// YAML files of a repository, such as the documentation steering file.
nlohmann::ordered_json read_yaml_document(std::string_view text);

// The whole configuration. A default-made Config holds every record default.
struct Config {
  IndexConfig index;
  BranchesConfig branches;
  ContextConfig context;
  ServiceConfig service;
  DaemonConfig daemon;
  GenerationConfig generation;
  WikiConfig wiki;
  DecisionConfig decision;

  // A section by name; ConfigKeyError (the unknown-section message) for a bad name.
  Section& section(std::string_view name);
  const Section& section(std::string_view name) const;

  // The dictionary form: eight section mappings, 81 keys, in field order, values unchanged.
  nlohmann::ordered_json to_dict() const;
  // A configuration from a dictionary form as a YAML file gave it: missing sections and keys take
  // their defaults, eighteen keys are converted, unknown entries are ignored. Throws
  // utils::TypeError for a document or section that is not a mapping and utils::ValueError for a
  // value its key's conversion cannot take; a section given as null counts as empty.
  static Config from_dict(const nlohmann::ordered_json& data);

  bool operator==(const Config& other) const = default;
};

// --- files ------------------------------------------------------------------------------------

// The commented template that seeds a new configuration file.
extern const std::string_view DEFAULT_CONFIG_YAML;

// Keys that a repository's own configuration file cannot set: the endpoints that receive the API
// keys from the environment, the consent to upload source code, and what a batch pass of decision
// calls may spend (threads, calls and tokens, paid by the user's key). A repository may come from
// anyone; these keys are taken from the user-wide file (or their defaults) and the environment,
// are stored in the user-wide file and so have the scope "global".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kUserOnlyKeys = {{
    {"generation", "base_url"},
    {"decision", "base_url"},
    {"decision", "send_source"},
    {"decision", "max_concurrency"},
    {"decision", "max_calls_per_run"},
    {"decision", "max_tokens_per_run"},
}};

// <repo_root>/memory/codebase-index/config.yaml
std::filesystem::path get_default_config_path(const std::filesystem::path& repo_root);
// $XDG_CONFIG_HOME/halvet-mordane/config.yaml, or ~/.config/halvet-mordane/config.yaml
std::filesystem::path get_global_config_path();

// One file (or none) with the environment overrides on top. A file that cannot be read or parsed
// logs a warning and gives the defaults; a document that cannot be built into a configuration
// throws (see Config::from_dict).
Config load_config(const std::optional<std::filesystem::path>& config_path = std::nullopt);
// Written in place (directories created); a new file gets the default permissions.
void save_config(const Config& config, const std::filesystem::path& config_path);
// Written to a temporary file in the target's directory and renamed over it; mode 0600.
void save_config_atomic(const Config& config, const std::filesystem::path& config_path);

Config load_global_config();
void save_global_config(const Config& config);
std::filesystem::path create_global_config_if_missing();

struct EffectiveConfigOptions {
  bool create_if_missing = true;
};
// The repository's file when it exists (seeded from the user-wide file or the template when
// missing and allowed), else the user-wide file, else the defaults; overrides applied last.
Config load_effective_config(const std::filesystem::path& repo_root, EffectiveConfigOptions options = {});
Config& apply_config_overrides(Config& repo_config);
Config create_default_config(const std::filesystem::path& config_path);

// --- which file is in force (layers.cpp) ---------------------------------------------------------

// A repository file in force while the user-wide file holds settings it does not: `hidden_keys` are
// the "section.key" names the user-wide file sets and the repository file leaves out, whose value in
// force therefore differs from the user's (the user-only keys, which always come from the user-wide
// file, are never among them).
struct ConfigShadow {
  std::filesystem::path in_force;
  std::filesystem::path shadowed;
  std::vector<std::string> hidden_keys;
};
// Nothing when no repository file exists, no user-wide file exists, they are one file, or the
// repository file hides nothing. Reads both files; never throws for a file that cannot be read.
std::optional<ConfigShadow> config_shadow(const std::filesystem::path& repo_root);
// One sentence for people: the file in force, the file it hides and the keys left out.
std::string config_shadow_message(const ConfigShadow& shadow);
// {"file", "shadows", "hidden_keys", "message"}
nlohmann::ordered_json config_shadow_json(const ConfigShadow& shadow);

// --- keys ---------------------------------------------------------------------------------------

bool is_secret_field(std::string_view key);
// "none", "worker" or "daemon".
std::string restart_target(std::string_view section, std::string_view key);
// "global" or "per-repo".
std::string config_scope(std::string_view section, std::string_view key);
// The value converted to the kind of the key's field, tested against the key's closed value set.
nlohmann::ordered_json coerce_value(std::string_view section, std::string_view key,
                                    const nlohmann::ordered_json& value);

// --- scoped editing ------------------------------------------------------------------------------

nlohmann::ordered_json get_config_value(std::string_view section, std::string_view key, const Config& config);
// {"sections": {section: {key: {"value", "restart_target", "scope"}}}}
nlohmann::ordered_json list_config(const std::filesystem::path& repo_root);
// {"section", "key", "old", "new", "restart_target", "scope"}
nlohmann::ordered_json set_config_value(const std::filesystem::path& repo_root, std::string_view section,
                                        std::string_view key, const nlohmann::ordered_json& value);
nlohmann::ordered_json reset_config_value(const std::filesystem::path& repo_root, std::string_view section,
                                          std::string_view key);

}  // namespace halvet_mordane::config
