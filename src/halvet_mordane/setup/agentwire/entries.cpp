// The service's entry in an agent's workspace server list.

#include <nlohmann/json.hpp>

#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/setup/agentwire/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::setup {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

SetupResult failed(const AgentConfig& config, const fs::path& path, std::string message) {
  return {.agent_key = config.key, .success = false, .message = std::move(message), .config_path = path};
}

// JSON equality with objects compared member by member whatever their order.
bool same_value(const json& left, const json& right) {
  return nlohmann::json::parse(left.dump()) == nlohmann::json::parse(right.dump());
}

}  // namespace

SetupResult configure_agent(std::string_view agent_key, const fs::path& project_root, bool dry_run) {
  const std::string key(agent_key);
  const AgentConfig* config = get_agent_config(agent_key);
  if (config == nullptr) return {.agent_key = key, .success = false, .message = "Unknown agent: " + key};
  if (!config->has_mcp_support)
    return {.agent_key = key,
            .success = true,
            .message = config->name + " does not support MCP",
            .skipped = true};
  if (!config->workspace_path) {
    return {.agent_key = key,
            .success = true,
            .message = config->name + " uses user-level or UI-based MCP configuration",
            .skipped = true};
  }
  const std::optional<fs::path> path = get_workspace_config_path(project_root, agent_key);
  if (!path) return {.agent_key = key, .success = false, .message = "Could not determine config path"};
  return _configure_json_agent(project_root, *config, *path, dry_run);
}

SetupResult _configure_json_agent(const fs::path& project_root, const AgentConfig& config,
                                  const fs::path& config_path, bool dry_run) {
  const json entry = config.key == "copilot" ? get_vscode_agentport_entry() : get_agentport_entry();
  const std::string path = config_path.string();
  bool created = false;
  bool updated = false;
  try {
    json document = json::object();
    if (std::optional<std::string> bytes = _read_setup_file(project_root, config_path)) {
      try {
        document = utils::pyjson::loads(*bytes);
      } catch (const std::invalid_argument& error) {
        detail::warn_with_trace("Failed to parse existing MCP config %s for agent %s", path, config.key);
        return failed(config, config_path, "Invalid JSON in " + path + ": " + utils::plain_error_text(error));
      }
      // Anything else is the user's to sort out; rewriting it would drop what they wrote.
      if (!document.is_object()) return failed(config, config_path, "Not a JSON object: " + path);
    } else {
      created = true;
    }
    json table = json::object();
    if (auto found = document.find(config.mcp_key); found != document.end()) {
      if (!found->is_object())
        return failed(config, config_path,
                      "Member \"" + config.mcp_key + "\" is not a JSON object in " + path);
      table = *found;
    }
    const std::string name(AGENTPORT_NAME);
    if (auto existing = table.find(name); existing != table.end()) {
      if (same_value(*existing, entry)) {
        return {.agent_key = config.key,
                .success = true,
                .message = "Already configured in " + path,
                .config_path = config_path,
                .skipped = true};
      }
      detail::logger().warning("Replacing existing %s MCP entry in %s for agent %s", name, path, config.key);
      updated = true;
    }
    table[name] = entry;
    document[config.mcp_key] = table;
    if (!dry_run) detail::write_project_file(project_root, config_path, _dump_setup_json(document));
  } catch (const std::exception& error) {
    if (detail::is_permission_error(error)) {
      detail::warn_with_trace("Permission denied writing MCP config %s for agent %s", path, config.key);
      return failed(config, config_path, "Permission denied: " + path);
    }
    detail::warn_with_trace("Failed to write MCP config %s for agent %s", path, config.key);
    return failed(config, config_path, "Error writing " + path + ": " + error.what());
  }
  std::string message = dry_run   ? "Would create " + path
                        : created ? "Created " + path
                        : updated ? "Updated " + path
                                  : "Configured " + path;
  return {.agent_key = config.key,
          .success = true,
          .message = std::move(message),
          .config_path = config_path,
          .created = created,
          .updated = updated};
}

}  // namespace halvet_mordane::setup
