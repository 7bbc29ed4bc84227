#pragma once

// The agent-facing description and profile tier of each of the fourteen tools. The tool list, the
// command line's sub-command help and the explore handler all read these texts, so they are
// written once, here.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet_mordane::blurbtable {

// What an agent's client may assume about a call before making it, published as the tool's
// agent-protocol annotations; clients with approval gates ask before the calls these do not clear.
// The defaults claim nothing (the protocol's own: the tool may write, destructively, and repeated
// calls add up), so a tool that is not marked stays gated.
struct ToolHints {
  bool read_only = false;
  // Whether a call may delete or overwrite what it did not create; read only when the tool writes.
  bool destructive = true;
  // Whether repeating a call with the same arguments changes nothing further.
  bool idempotent = false;

  bool operator==(const ToolHints&) const = default;
};

// A tool that only reads the index, the checkout or its history.
inline constexpr ToolHints kReadOnly{.read_only = true, .destructive = false, .idempotent = true};

// One tool's description. The fields are const, so a record cannot change once built; build it
// with the fields named: `ToolDescription{.description = "...", .tier = "extended"}`.
struct ToolDescription {
  // Lines separated by a single "\n", no trailing line feed.
  const std::string description;
  // Profile tier: "core" or "extended".
  const std::string tier = "core";

  // The first line: the one-line help of the tool's sub-command.
  std::string short_() const;
  // The whole description.
  const std::string& full() const noexcept { return description; }
  // How a call behaves, for the annotations.
  const ToolHints hints{};

  // The agent-protocol annotations in published order: "readOnlyHint", then for a tool that writes
  // "destructiveHint", then "idempotentHint". Every call returns a new list.
  std::vector<std::pair<std::string, bool>> annotations() const;

  bool operator==(const ToolDescription&) const = default;
};

// Tool name to description, in the fixed tool order.
class DescriptionTable {
 public:
  using Entry = std::pair<const std::string, const ToolDescription&>;

  explicit DescriptionTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  // The entry for exactly this name (no case folding, no trimming), or nullptr.
  const ToolDescription* find(std::string_view tool_name) const;
  bool contains(std::string_view tool_name) const { return find(tool_name) != nullptr; }
  // Throws utils::KeyError for a name without an entry.
  const ToolDescription& at(std::string_view tool_name) const;
  std::vector<std::string> keys() const;

  std::size_t size() const noexcept { return entries_.size(); }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

extern const ToolDescription CONSOLIDATED_STATUS_DESC;
extern const ToolDescription CONSOLIDATED_SEARCH_DESC;
extern const ToolDescription CONSOLIDATED_SYMBOL_DESC;
extern const ToolDescription CONSOLIDATED_FILE_DESC;
extern const ToolDescription CONSOLIDATED_FILES_DESC;
extern const ToolDescription CONSOLIDATED_ARCHITECTURE_DESC;
extern const ToolDescription CONSOLIDATED_GIT_DESC;
extern const ToolDescription CONSOLIDATED_QUALITY_DESC;
extern const ToolDescription CONSOLIDATED_CONTEXT_DESC;
extern const ToolDescription CONSOLIDATED_TESTS_DESC;
extern const ToolDescription EXPLORE;
extern const ToolDescription REMEMBER;
extern const ToolDescription CONSOLIDATED_WIKI_DESC;
extern const ToolDescription CONSOLIDATED_CONFIG_DESC;

// The fourteen descriptions keyed by tool name, "status" first and "config" last.
extern const DescriptionTable BLURBTABLE;

// The full description of the tool, or the empty text when the name has no entry.
std::string get_full_description(std::string_view tool_name);

}  // namespace halvet_mordane::blurbtable
