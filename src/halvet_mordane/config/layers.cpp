// Which configuration file is in force for a repository, and what of the user-wide file it hides.
// A repository file replaces the user-wide file as a whole, so one key written there turns off
// everything else the user set (the chat model among it) without a word; the tools that fail or fall
// back because of it name the two files and the hidden keys.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "halvet_mordane/config/internal.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace fs = std::filesystem;

namespace halvet_mordane::config {

using detail::json;

namespace {

bool file_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The top-level mapping of a configuration file as written; nothing when it cannot be read or is no
// mapping. `confine_to` reads the repository's file only through the confined reader.
std::optional<json> raw_document(const fs::path& path, const std::optional<fs::path>& confine_to) {
  try {
    const std::string text =
        confine_to ? utils::safe_open::read_beneath(*confine_to, path, utils::safe_open::kSmallTextFileCap)
                   : utils::safe_open::read_regular_file(path.string(), utils::safe_open::kSmallTextFileCap);
    if (!utils::text::is_valid_utf8(text)) return std::nullopt;
    json document = detail::parse_yaml(text);
    if (document.is_null()) return json::object();
    if (document.is_object()) return document;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool sets_key(const json& document, const std::string& section, const std::string& key) {
  const auto found = document.find(section);
  return found != document.end() && found->is_object() && found->contains(key);
}

bool user_only(std::string_view section, std::string_view key) {
  return std::find(kUserOnlyKeys.begin(), kUserOnlyKeys.end(), std::pair{section, key}) !=
         kUserOnlyKeys.end();
}

}  // namespace

std::optional<ConfigShadow> config_shadow(const fs::path& repo_root) {
  const fs::path repo_path = get_default_config_path(repo_root);
  const fs::path user_path = get_global_config_path();
  if (!file_exists(repo_path) || !file_exists(user_path)) return std::nullopt;
  std::error_code same_error;
  if (fs::equivalent(repo_path, user_path, same_error)) return std::nullopt;
  const std::optional<json> user_document = raw_document(user_path, std::nullopt);
  if (!user_document) return std::nullopt;
  // A repository file that cannot be read gives the defaults: it hides every key the user set.
  const json repo_document = raw_document(repo_path, repo_root).value_or(json::object());

  Config in_force;
  Config user;
  try {
    in_force = load_effective_config(repo_root, {.create_if_missing = false});
    user = load_config(user_path);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  ConfigShadow shadow{.in_force = repo_path, .shadowed = user_path, .hidden_keys = {}};
  const json values = in_force.to_dict();
  for (const auto& [section, keys] : values.items()) {
    for (const auto& [key, value] : keys.items()) {
      // The user-only keys are read from the user file whatever the repository file says.
      if (user_only(section, key) || !sets_key(*user_document, section, key)) continue;
      if (sets_key(repo_document, section, key)) continue;
      if (user.section(section).get(key) == value) continue;
      shadow.hidden_keys.push_back(section + "." + key);
    }
  }
  if (shadow.hidden_keys.empty()) return std::nullopt;
  return shadow;
}

std::string config_shadow_message(const ConfigShadow& shadow) {
  return "The repository config " + shadow.in_force.string() +
         " is in force and replaces the user-wide config " + shadow.shadowed.string() +
         " as a whole; it does not set " + utils::text::join(shadow.hidden_keys, ", ") +
         ", so here they keep their defaults instead of the user's values. Set them in the repository "
         "file, or remove that file to use the user-wide one.";
}

nlohmann::ordered_json config_shadow_json(const ConfigShadow& shadow) {
  json out = json::object();
  out["file"] = shadow.in_force.string();
  out["shadows"] = shadow.shadowed.string();
  out["hidden_keys"] = shadow.hidden_keys;
  out["message"] = config_shadow_message(shadow);
  return out;
}

}  // namespace halvet_mordane::config
