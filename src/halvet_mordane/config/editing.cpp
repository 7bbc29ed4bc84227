// Reading, setting, resetting and listing single keys in the file that stores each one.

#include "halvet_mordane/config/internal.h"
#include "halvet_mordane/utils/safe_open.h"

namespace fs = std::filesystem;

namespace halvet_mordane::config {

using detail::json;

namespace {

std::string dotted(std::string_view section, std::string_view key) {
  return std::string(section) + "." + std::string(key);
}

json change_result(std::string_view section, std::string_view key, json old_value, json new_value,
                   const std::string& restart_class, const std::string& scope) {
  json result = json::object();
  result["section"] = section;
  result["key"] = key;
  result["old"] = std::move(old_value);
  result["new"] = std::move(new_value);
  result["restart_target"] = restart_class;
  result["scope"] = scope;
  return result;
}

// Stores one value in the file of the key's scope and reports the change.
json store(const fs::path& repo_root, std::string_view section, std::string_view key, const json& value) {
  const std::string restart_class = restart_target(section, key);
  detail::ScopedConfig scoped = detail::load_scoped_config(repo_root, section, key);
  json old_value = scoped.effective.section(section).get(key);
  scoped.stored.section(section).set(key, value);
  save_config_atomic(scoped.stored, scoped.path);
  return change_result(section, key, std::move(old_value), value, restart_class, scoped.scope);
}

}  // namespace

namespace detail {

// The change is saved from the file's own content, never from the loaded configuration with the
// environment overrides in it: a one-off HALVET_ variable must not become a permanent setting.
ScopedConfig load_scoped_config(const fs::path& repo_root, std::string_view section, std::string_view key) {
  std::string scope = config_scope(section, key);
  fs::path path;
  std::optional<fs::path> confine_to;
  if (scope == "global") {
    path = get_global_config_path();
  } else {
    path = get_default_config_path(repo_root);
    // A committed link on the way would carry the seeded and saved file out of the repository.
    utils::safe_open::verify_no_symlinks_below(repo_root, path.parent_path());
    seed_repo_config(path);
    confine_to = repo_root;
  }
  FileLoad loaded = read_config_file(path, confine_to);
  if (loaded.failure) {
    // Saving now would replace everything the user wrote with the defaults and this one change.
    throw ConfigKeyError("Refusing to change " + dotted(section, key) + ": config file " + path.string() +
                         " could not be loaded (" + *loaded.failure + "); fix or remove it first.");
  }
  Config effective = loaded.config;
  apply_env_overrides(effective);
  return ScopedConfig{std::move(loaded.config), std::move(effective), std::move(path), std::move(scope)};
}

}  // namespace detail

json get_config_value(std::string_view section, std::string_view key, const Config& config) {
  if (is_secret_field(key)) {
    throw ConfigKeyError("Refusing to read secret field " + dotted(section, key) + " (env-only).");
  }
  detail::validate_key(detail::field_map(section), section, key);
  return config.section(section).get(key);
}

json list_config(const fs::path& repo_root) {
  const Config repo = load_effective_config(repo_root);
  const Config global = load_global_config();
  json sections = json::object();
  for (const detail::SectionDef& def : detail::section_types()) {
    json keys = json::object();
    for (const detail::FieldDef& field : def.fields) {
      const std::string_view key = field.spec.name;
      if (is_secret_field(key)) continue;
      const std::string scope = config_scope(def.name, key);
      const Config& source = scope == "global" ? global : repo;
      json entry = json::object();
      entry["value"] = source.section(def.name).get(key);
      entry["restart_target"] = restart_target(def.name, key);
      entry["scope"] = scope;
      keys[std::string(key)] = std::move(entry);
    }
    sections[std::string(def.name)] = std::move(keys);
  }
  json listing = json::object();
  listing["sections"] = std::move(sections);
  return listing;
}

json set_config_value(const fs::path& repo_root, std::string_view section, std::string_view key,
                      const json& value) {
  const json converted = coerce_value(section, key, value);
  return store(repo_root, section, key, converted);
}

json reset_config_value(const fs::path& repo_root, std::string_view section, std::string_view key) {
  if (is_secret_field(key)) {
    throw ConfigKeyError("Refusing to reset secret field " + dotted(section, key) + " (env-only).");
  }
  const detail::FieldDef& field = detail::validate_key(detail::field_map(section), section, key);
  return store(repo_root, section, key, field.default_value);
}

}  // namespace halvet_mordane::config
