// The `config` tool of the standalone server. The shared entry only saves a change; this server adds
// what happens next: a host that can restart what the change needs (the daemon's worker) answers
// through `config_restart`, and without one the agent is told that nothing restarts by itself.

#include <nlohmann/json.hpp>
#include <string>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/agentport.h"
#include "halvet_mordane/agentport/arguments.h"

namespace halvet_mordane::agentport {

namespace {

Json standalone_restart_note(const std::string& restart_target) {
  Json note = Json::object();
  note["restarted"] = false;
  if (restart_target == "none") {
    note["note"] = "Saved; takes effect on the next operation.";
  } else {
    note["note"] =
        "Saved. restart_target=" + restart_target +
        "; the standalone MCP server does not auto-restart \u2014 restart it to apply this change.";
  }
  return note;
}

}  // namespace

Json Agentport::_handle_config(const Json& arguments) {
  const std::string action = action_of(arguments, "list");
  actiondesk::ConfigToolArgs args;
  args.repo_root = repo_root;
  args.section = optional_text_of(arguments, "section");
  args.key = optional_text_of(arguments, "key");
  if (arguments.contains("value")) args.value = std::make_shared<const Json>(arguments.at("value"));
  Json result = actiondesk::handle_config(action, args);
  // A listing by default is no change, and an error object has no restart class to act on.
  const bool changed = arguments.contains("action") && (action == "set" || action == "reset");
  if (!changed || !result.contains("restart_target")) return result;
  const std::string restart_target = result["restart_target"].get<std::string>();
  const Json outcome = config_restart ? config_restart(restart_target, result["section"].get<std::string>(),
                                                       result["key"].get<std::string>())
                                      : standalone_restart_note(restart_target);
  for (const auto& [name, value] : outcome.items()) result[name] = value;
  return result;
}

}  // namespace halvet_mordane::agentport
