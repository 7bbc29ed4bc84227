// The service's entry in an agent's workspace server list.

#include <nlohmann/json.hpp>

#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/setup/agentwire/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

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

// The JSON value of `text`, or nullopt when it is not JSON.
std::optional<json> read_json(std::string_view text) {
  try {
    return utils::pyjson::loads(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

// An entry of the service's name that is not the service's own entry is the user's: a standalone
// `mcp` server, a command path of their own, a pinned repository. It stays as they wrote it.
SetupResult kept_result(const AgentConfig& config, const fs::path& config_path) {
  return {.agent_key = config.key,
          .success = true,
          .message = "Kept your own " + std::string(AGENTPORT_NAME) + " entry in " + config_path.string(),
          .config_path = config_path,
          .skipped = true};
}

SetupResult write_failure(const AgentConfig& config, const fs::path& config_path,
                          const std::exception& error) {
  const std::string path = config_path.string();
  if (detail::is_permission_error(error)) {
    detail::warn_with_trace("Permission denied writing MCP config %s for agent %s", path, config.key);
    return failed(config, config_path, "Permission denied: " + path);
  }
  detail::warn_with_trace("Failed to write MCP config %s for agent %s", path, config.key);
  return failed(config, config_path, "Error writing " + path + ": " + error.what());
}

// An agent that reads its servers only from a file in the home directory: set-up writes nothing
// outside the project, so it says what to paste where. The user-level file serves every project, and
// the agent may start the server anywhere, so the entry names this repository.
SetupResult user_level_result(const AgentConfig& config, const fs::path& project_root) {
  json entry = get_agentport_entry_for(config);
  std::error_code error;
  fs::path root = fs::absolute(project_root, error).lexically_normal();
  if (error) root = project_root;
  std::string root_text = root.string();
  while (root_text.size() > 1 && root_text.ends_with("/")) root_text.pop_back();
  entry["args"].push_back("--repo");
  entry["args"].push_back(root_text);
  json document = json::object();
  document[config.mcp_key] = json::object({{std::string(AGENTPORT_NAME), entry}});
  return {.agent_key = config.key,
          .success = true,
          .message = config.name + " reads its servers only from " + *config.user_config_path +
                     ", outside the project; add this entry to its \"" + config.mcp_key +
                     "\" (or save it as that file if there is none):",
          .skipped = true,
          .snippet = dump_setup_json(document)};
}

// The report of an entry written, or of one a dry run would write.
SetupResult configured(const AgentConfig& config, const fs::path& config_path, bool dry_run, bool created) {
  const std::string path = config_path.string();
  std::string message = dry_run ? "Would create " + path : created ? "Created " + path : "Configured " + path;
  return {.agent_key = config.key,
          .success = true,
          .message = std::move(message),
          .config_path = config_path,
          .created = created};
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
    if (config->user_config_path) return user_level_result(*config, project_root);
    return {.agent_key = key,
            .success = true,
            .message = config->name + " uses user-level or UI-based MCP configuration",
            .skipped = true};
  }
  const std::optional<fs::path> path = get_workspace_config_path(project_root, agent_key);
  if (!path) return {.agent_key = key, .success = false, .message = "Could not determine config path"};
  if (config->workspace_format == ConfigFormat::toml)
    return configure_toml_agent(project_root, *config, *path, dry_run);
  return _configure_json_agent(project_root, *config, *path, dry_run);
}

SetupResult _configure_json_agent(const fs::path& project_root, const AgentConfig& config,
                                  const fs::path& config_path, bool dry_run) {
  const json entry = get_agentport_entry_for(config);
  const std::string path = config_path.string();
  const std::string name(AGENTPORT_NAME);
  bool created = false;
  try {
    json document = json::object();
    // Set when the file holds comments or trailing commas the agent accepts: the entry then goes in as
    // text, so that they survive.
    std::optional<std::string> commented;
    std::optional<std::string> blanked;
    if (std::optional<std::string> bytes = read_setup_file(project_root, config_path)) {
      try {
        document = utils::pyjson::loads(*bytes);
      } catch (const std::invalid_argument& error) {
        std::optional<json> lenient;
        std::string problem = utils::plain_error_text(error);
        if (config.workspace_format == ConfigFormat::jsonc && utils::text::is_valid_utf8(*bytes)) {
          // The agent reads comments, so the fault to show is the one that remains without them.
          blanked = detail::blank_jsonc(*bytes);
          if (!blanked) {
            problem = "a block comment or a string is never closed";
          } else {
            try {
              lenient = utils::pyjson::loads(*blanked);
            } catch (const std::invalid_argument& remaining) {
              problem = utils::plain_error_text(remaining);
            }
          }
        }
        if (!lenient) {
          detail::warn_with_trace("Failed to parse existing MCP config %s for agent %s", path, config.key);
          return failed(config, config_path, "Invalid JSON in " + path + ": " + problem);
        }
        document = std::move(*lenient);
        commented = std::move(*bytes);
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
    if (auto existing = table.find(name); existing != table.end()) {
      if (same_value(*existing, entry)) {
        return {.agent_key = config.key,
                .success = true,
                .message = "Already configured in " + path,
                .config_path = config_path,
                .skipped = true};
      }
      return kept_result(config, config_path);
    }
    std::string written;
    if (commented) {
      const std::size_t top = detail::jsonc_value_start(*blanked);
      const std::optional<std::size_t> open = detail::jsonc_member_value(*blanked, top, config.mcp_key);
      written = open ? detail::insert_jsonc_member(*commented, *blanked, *open, name, entry)
                     : detail::insert_jsonc_member(*commented, *blanked, top, config.mcp_key,
                                                   json::object({{name, entry}}));
      // The edit must read back as the same document with the entry added, or it is not made.
      json expected = document;
      expected[config.mcp_key] = table;
      expected[config.mcp_key][name] = entry;
      const std::optional<std::string> reread = detail::blank_jsonc(written);
      const std::optional<json> result = reread ? read_json(*reread) : std::nullopt;
      if (!result || !same_value(*result, expected)) {
        json snippet = json::object();
        snippet[name] = entry;
        SetupResult refused = failed(config, config_path,
                                     "Could not add the entry to " + path +
                                         " without touching its comments; add this member to its \"" +
                                         config.mcp_key + "\" object by hand:");
        refused.snippet = dump_setup_json(snippet);
        return refused;
      }
    } else {
      table[name] = entry;
      document[config.mcp_key] = table;
      written = dump_setup_json(document);
    }
    if (!dry_run) detail::write_project_file(project_root, config_path, written);
  } catch (const std::exception& error) {
    return write_failure(config, config_path, error);
  }
  return configured(config, config_path, dry_run, created);
}

SetupResult configure_toml_agent(const fs::path& project_root, const AgentConfig& config,
                                 const fs::path& config_path, bool dry_run) {
  const json entry = get_agentport_entry_for(config);
  const std::string path = config_path.string();
  const std::string name(AGENTPORT_NAME);
  bool created = false;
  try {
    std::string written;
    if (std::optional<std::string> bytes = read_setup_file(project_root, config_path)) {
      if (!utils::text::is_valid_utf8(*bytes))
        return failed(config, config_path, "Not valid UTF-8, left unchanged: " + path);
      const detail::TomlServerScan scan = detail::scan_toml_server(*bytes, config.mcp_key, name, entry);
      if (!scan.valid) {
        return failed(config, config_path,
                      "Invalid TOML in " + path +
                          " (a string, array or table that is never closed, or a line that is no key = "
                          "value); left unchanged");
      }
      if (scan.canonical) {
        return {.agent_key = config.key,
                .success = true,
                .message = "Already configured in " + path,
                .config_path = config_path,
                .skipped = true};
      }
      if (scan.present) return kept_result(config, config_path);
      if (scan.table_is_value) {
        SetupResult refused =
            failed(config, config_path,
                   path + " gives " + config.mcp_key +
                       " as a value (an inline table or an array of tables), which a table header cannot "
                       "extend; add this member to it by "
                       "hand:");
        refused.snippet = detail::render_toml_inline_server(name, entry);
        return refused;
      }
      // Appended after everything else: a header opens a table of its own wherever it stands, so no
      // byte of the user's file changes.
      written = *bytes;
      if (!written.empty() && !written.ends_with("\n")) written += scan.newline;
      if (!written.empty()) written += scan.newline;
      written += detail::render_toml_server(config.mcp_key, name, entry, scan.newline);
    } else {
      created = true;
      written = detail::render_toml_server(config.mcp_key, name, entry);
    }
    if (!dry_run) detail::write_project_file(project_root, config_path, written);
  } catch (const std::exception& error) {
    return write_failure(config, config_path, error);
  }
  return configured(config, config_path, dry_run, created);
}

}  // namespace halvet_mordane::setup
