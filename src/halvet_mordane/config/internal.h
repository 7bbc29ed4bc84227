#pragma once

// Declarations shared by the files of the configuration module; not for use outside it.

#include <array>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::config::detail {

using json = nlohmann::ordered_json;

// --- sections ------------------------------------------------------------------------------------

// How the dictionary form converts a key when a configuration is built from a file.
enum class FromDict { Keep, Int, Float, Text, Truth };

struct FieldDef {
  FieldSpec spec;
  json default_value;
  FromDict from_dict = FromDict::Keep;
};

struct SectionDef {
  std::string_view name;
  std::vector<FieldDef> fields;
  std::vector<FieldSpec> specs;  // the same fields without defaults, for callers that walk them
};

// SECTION_TYPES: every section in order, with its fields, defaults and conversions.
const std::vector<SectionDef>& section_types();
std::optional<std::size_t> find_section(std::string_view section);
// The section's entry; ConfigKeyError with the unknown-section message when there is none.
const SectionDef& field_map(std::string_view section);
// The key's field; ConfigKeyError with the unknown-key message when the section has none.
const FieldDef& validate_key(const SectionDef& def, std::string_view section, std::string_view key);

// A text as it is, anything else in its printed form (5, 5.0, True, None).
std::string written_form(const json& value);
// The quoted form of a value in messages: 'text' in single quotes, 5, 5.0, True, None, [1, 'a'].
std::string quoted_form(const json& value);
// A value as a whole or floating number: whole numbers pass, floating numbers are cut toward zero
// (infinite and not-a-number ones fail), booleans give 1 and 0, texts are read as decimal numbers;
// anything else fails. utils::ValueError with the reader's message on failure.
std::int64_t float_to_int(double value);
json to_whole_number(const json& value);
json to_floating_number(const json& value);
// A text as a truth value: yes/true/1/on and no/false/0/off after trimming and lower-casing.
std::optional<bool> truth_word(std::string_view text);

// --- keys ----------------------------------------------------------------------------------------

extern const std::array<std::string_view, 11> kSecretFragments;
extern const std::array<std::pair<std::string_view, std::string_view>, 8> kRestartSectionDefaults;
struct RestartOverride {
  std::string_view section;
  std::string_view key;
  std::string_view restart_class;
};
extern const std::array<RestartOverride, 15> kRestartOverrides;
struct EnumField {
  std::string_view section;
  std::string_view key;
  std::vector<std::string_view> values;  // sorted by character code
};
const std::vector<EnumField>& enum_fields();

// ENUM_FIELDS' accepted values of a key, or nothing; validates nothing.
std::optional<std::vector<std::string_view>> enum_values(std::string_view section, std::string_view key);
bool is_user_only_key(std::string_view section, std::string_view key);
// The two conversions of their own; utils::ValueError with their message on failure.
bool coerce_bool(const json& value);
json coerce_list(const json& value);

// --- environment ---------------------------------------------------------------------------------

extern const std::array<std::string_view, 5> kValidLogLevels;
Config& apply_env_overrides(Config& config);
// A warning of the logger "halvet_mordane.config", with the error being handled written under it.
void log_warning(std::string_view message, const std::exception_ptr& error = nullptr);

// --- YAML ----------------------------------------------------------------------------------------

class YamlError : public utils::ValueError {
 public:
  using utils::ValueError::ValueError;
};

// One YAML document as plain data, plain scalars resolved by YAML 1.1 rules; null when the text
// holds no document. YamlError on a syntax error, several documents or an unsupported tag.
json parse_yaml(std::string_view text);
// A mapping as a block-style document, keys in order, every value reading back as it was.
std::string dump_yaml(const json& mapping);

// --- files ---------------------------------------------------------------------------------------

// A configuration file read without the environment overrides.
struct FileLoad {
  Config config;
  bool existed = false;
  std::optional<std::string> failure;  // why an existing file could not be read or parsed
};
// `repo_root` given: the file belongs to that repository and is read through the confined reader.
FileLoad read_config_file(const std::optional<std::filesystem::path>& config_path,
                          const std::optional<std::filesystem::path>& repo_root = std::nullopt);
// Creates the repository's file from the user-wide file's text or the template when it is missing.
void seed_repo_config(const std::filesystem::path& repo_path);
// The user-only keys of `config` replaced by those of the user-wide file (or their defaults).
void keep_user_only_keys(Config& config, const std::filesystem::path& repo_path);

// --- scoped editing ------------------------------------------------------------------------------

struct ScopedConfig {
  Config stored;     // what the file holds: the one a change is saved from
  Config effective;  // with the environment overrides, as every other reader sees it
  std::filesystem::path path;
  std::string scope;
};
ScopedConfig load_scoped_config(const std::filesystem::path& repo_root, std::string_view section,
                                std::string_view key);

}  // namespace halvet_mordane::config::detail
