// The interactive choice of agents and the printed report of a set-up run.

#include <iostream>
#include <stdexcept>

#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::setup {

namespace text = utils::text;

namespace {

// Every agent that can use the service: those without a project file still get their rules file and
// skills, and the entry to paste into their own file.
std::vector<const AgentConfig*> choosable_agents() {
  std::vector<const AgentConfig*> agents;
  for (const AgentConfig& agent : AGENT_CONFIG) {
    // The pointers refer to elements of the constant AGENT_CONFIG table, so they stay usable after
    // this vector is gone.
    if (agent.has_mcp_support) agents.push_back(&agent);
  }
  return agents;
}

// Where the agent's entry goes, as the list shows it.
std::string entry_place(const AgentConfig& agent) {
  // An empty workspace path counts as none. The project file wins over the home-directory file,
  // the same precedence configure_agent follows.
  if (agent.workspace_path && !agent.workspace_path->empty()) return *agent.workspace_path;
  if (agent.user_config_path) return "prints the entry for " + *agent.user_config_path;
  return "rules file only";
}

// Falls back to the raw key, because configure_agent also returns a failed result for a key the
// table lacks, and that result must still be printable.
std::string display_name(const std::string& agent_key) {
  const AgentConfig* agent = get_agent_config(agent_key);
  return agent == nullptr ? agent_key : agent->name;
}

// Works for both record types through their shared success and skipped flags. Failure is tested
// first, since a skipped result is also a successful one.
template <typename Result>
std::string_view mark(const Result& result) {
  if (!result.success) return "  [x] ";
  return result.skipped ? "  [-] " : "  [ok] ";
}

struct Counts {
  int done = 0;
  int skipped = 0;
  int failed = 0;
};

// Sorts each result into exactly one bucket, testing in the same order as mark, so the summary
// totals agree with the symbols printed above them.
template <typename Result>
Counts count(const std::vector<Result>& results) {
  Counts counts;
  for (const Result& result : results) {
    if (!result.success) {
      ++counts.failed;
    } else if (result.skipped) {
      ++counts.skipped;
    } else {
      ++counts.done;
    }
  }
  return counts;
}

}  // namespace

// Returns the chosen keys in the order typed, repeats included. An empty list covers quitting, end
// of input, an unreadable number and a choice that matches nothing, so the caller cannot tell
// these apart.
std::vector<std::string> _interactive_select_agents(const std::filesystem::path& project_root,
                                                    std::istream& in, std::ostream& out) {
  const std::vector<const AgentConfig*> agents = choosable_agents();
  // Signed, so that a typed zero or negative number compares correctly against the bounds below.
  const auto n = static_cast<std::int64_t>(agents.size());
  if (n == 0) {
    out << "No agents available for configuration.\n";
    return {};
  }
  out << "\nConfigure MCP for AI agents in: " << project_root.string() << "\n";
  out << std::string(50, '-') << "\n\nAvailable agents:\n";
  for (std::int64_t i = 0; i < n; ++i) {
    const AgentConfig& agent = *agents[static_cast<std::size_t>(i)];
    out << "  " << i + 1 << ". " << agent.name << " (" << entry_place(agent) << ")\n";
  }
  out << "  " << n + 1 << ". All of the above\n\n";
  out << "Select agents (comma-separated numbers, or 'q' to quit): " << std::flush;
  std::string answer;
  if (!std::getline(in, answer)) {
    out << "\n";
    return {};
  }
  answer = text::strip(answer);
  const std::string lowered = text::lower(answer);
  if (lowered == "q" || lowered == "quit" || lowered == "exit") return {};
  std::vector<std::int64_t> numbers;
  for (const std::string& piece : text::split(answer, ",")) {
    const std::string number = text::strip(piece);
    // Blank pieces are passed over, so "1,,3" or a trailing comma is accepted.
    if (number.empty()) continue;
    try {
      numbers.push_back(text::parse_int(number));
    } catch (const std::exception&) {
      // One unreadable piece discards the whole answer; nothing is chosen from the numbers before
      // it.
      out << "Invalid selection\n";
      return {};
    }
  }
  std::vector<std::string> chosen;
  for (std::int64_t number : numbers) {
    // The extra last number overrides the rest: with five agents, "2,6" drops the second agent
    // already collected and returns all five once, in table order.
    if (number == n + 1) {
      chosen.clear();
      for (const AgentConfig* agent : agents) chosen.push_back(agent->key);
      return chosen;
    }
    // Numbers outside the list are ignored without a message: with five agents, "0,2,99" selects
    // only the second.
    if (number >= 1 && number <= n) chosen.push_back(agents[static_cast<std::size_t>(number - 1)]->key);
  }
  return chosen;
}

void print_setup_results(const std::vector<SetupResult>& mcp_results,
                         const std::optional<std::vector<InstructionResult>>& instruction_results,
                         std::ostream& out) {
  out << "\n=== MCP Configuration ===\n";
  const Counts mcp = count(mcp_results);
  for (const SetupResult& result : mcp_results) {
    out << mark(result) << display_name(result.agent_key) << ": " << result.message << "\n";
    if (result.snippet) {
      for (const std::string& line : text::splitlines(*result.snippet)) out << "      " << line << "\n";
    }
  }
  // An absent list and an empty one are treated alike: neither the section nor its summary lines
  // appear.
  const bool with_instructions = instruction_results && !instruction_results->empty();
  Counts inst;
  if (with_instructions) {
    out << "\n=== Instruction Files ===\n";
    inst = count(*instruction_results);
    for (const InstructionResult& result : *instruction_results) {
      out << mark(result) << display_name(result.agent_key) << ": " << result.message << "\n";
      // Advice is held back for a failed file but still shown for a skipped one, which counts as a
      // success.
      if (result.success && result.note && !result.note->empty()) out << "      " << *result.note << "\n";
    }
  }
  out << "\n=== Summary ===\n";
  // A skip covers agents without support and agents configured elsewhere as much as finished ones, so
  // the lines do not say why.
  if (mcp.done > 0) out << "  MCP: Configured " << mcp.done << " agent(s)\n";
  if (mcp.skipped > 0) out << "  MCP: Skipped " << mcp.skipped << " agent(s)\n";
  if (mcp.failed > 0) out << "  MCP: Failed " << mcp.failed << " agent(s)\n";
  if (with_instructions) {
    if (inst.done > 0) out << "  Instructions: Updated " << inst.done << " file(s)\n";
    if (inst.skipped > 0) out << "  Instructions: Skipped " << inst.skipped << " file(s)\n";
    if (inst.failed > 0) out << "  Instructions: Failed " << inst.failed << " file(s)\n";
  }
}

}  // namespace halvet_mordane::setup
