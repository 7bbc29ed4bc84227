// The configuration tool: lists, reads, changes and resets single keys for an agent. Validation,
// coercion and the atomic writes are the configuration module's; this entry checks its arguments,
// picks the operation and turns a refused key into an error object. Restarting whatever a change
// needs is left to the serving layer, which alone knows what it can restart.

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/config/config.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace fs = std::filesystem;

Json error_object(std::string text) {
  Json error = Json::object();
  error["error"] = std::move(text);
  return error;
}

bool given(const OptionalText& text) {
  return text.has_value() && !text->empty();
}

std::string dotted(std::string_view section, std::string_view key) {
  return std::string(section) + "." + std::string(key);
}

// The endpoints that receive the user's API keys, the consent to send source code and what a batch
// of decision calls may spend are the user's own decision. An agent, or text that reached its
// context from a file or a page, must not be able to change them through a tool; reading stays open.
void refuse_user_only_key(std::string_view verb, std::string_view section, std::string_view key) {
  const bool user_only = std::find(config::kUserOnlyKeys.begin(), config::kUserOnlyKeys.end(),
                                   std::pair{section, key}) != config::kUserOnlyKeys.end();
  if (!user_only) return;
  throw config::ConfigKeyError(
      "Refusing to " + std::string(verb) + " " + dotted(section, key) +
      ": it decides where API keys or source code are sent, or what model calls may spend, so only the "
      "user may change it. Ask the user to edit the user-wide config file " +
      config::get_global_config_path().string() + " themselves.");
}

// A serving process without a repository root can still read and change the keys of the user-wide
// file; anything that needs the repository's own file is a fault of that process, not of the agent.
[[noreturn]] void no_repository(std::string_view what) {
  throw std::runtime_error("no repository root: cannot " + std::string(what) +
                           " without the repository's config file");
}

// The root handed to an operation on one key. A key of the user-wide file needs none; the empty path
// then goes to an operation that never reads it. A secret name goes on as well: the operation
// refuses it in its own words before it looks at any file.
fs::path root_for(const ConfigToolArgs& args, std::string_view section, std::string_view key) {
  if (args.repo_root) return *args.repo_root;
  if (config::is_secret_field(key) || config::config_scope(section, key) == "global") return {};
  no_repository("change " + dotted(section, key));
}

Json list_action(const ConfigToolArgs& args) {
  if (!args.repo_root) no_repository("list the configuration");
  Json result = config::list_config(*args.repo_root);
  _add_next_steps(result, "config", "list");
  return result;
}

Json get_action(const ConfigToolArgs& args) {
  if (!given(args.section) || !given(args.key)) {
    return error_object("section and key are required for action='get'");
  }
  const std::string& section = *args.section;
  const std::string& key = *args.key;
  const std::string scope = config::config_scope(section, key);
  config::Config loaded;
  if (scope == "global") {
    loaded = config::load_global_config();
  } else {
    if (!args.repo_root) no_repository("read " + dotted(section, key));
    loaded = config::load_effective_config(*args.repo_root);
  }
  Json result = Json::object();
  result["section"] = section;
  result["key"] = key;
  result["value"] = config::get_config_value(section, key, loaded);
  result["restart_target"] = config::restart_target(section, key);
  result["scope"] = scope;
  // A per-repository key read from a repository file that hides user-wide settings says so, since the
  // value shown may not be the one the user wrote.
  if (scope != "global") add_config_shadow(result, *args.repo_root);
  _add_next_steps(result, "config", "get");
  return result;
}

Json set_action(const ConfigToolArgs& args) {
  if (!given(args.section) || !given(args.key)) {
    return error_object("section and key are required for action='set'");
  }
  if (!args.value || args.value->is_null()) return error_object("value is required for action='set'");
  refuse_user_only_key("set", *args.section, *args.key);
  return config::set_config_value(root_for(args, *args.section, *args.key), *args.section, *args.key,
                                  *args.value);
}

Json reset_action(const ConfigToolArgs& args) {
  if (!given(args.section) || !given(args.key)) {
    return error_object("section and key are required for action='reset'");
  }
  refuse_user_only_key("reset", *args.section, *args.key);
  return config::reset_config_value(root_for(args, *args.section, *args.key), *args.section, *args.key);
}

}  // namespace

Json handle_config(std::string_view action, const ConfigToolArgs& args) {
  try {
    if (action == "list") return list_action(args);
    if (action == "get") return get_action(args);
    if (action == "set") return set_action(args);
    if (action == "reset") return reset_action(args);
    return error_object("Unknown action: " + std::string(action) + ". Must be one of: list, get, set, reset");
  } catch (const config::ConfigKeyError& error) {
    return error_object(error.what());
  }
}

}  // namespace halvet_mordane::actiondesk
