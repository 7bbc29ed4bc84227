#pragma once

// Writing the outside agents' own configuration so that they find and use the service: each agent's
// server entry in its workspace file (JSON, JSON with comments, or TOML) or, for an agent that reads
// servers only from its home directory, the entry to paste there; a managed guidance block in its
// rules file; the index directory in .gitignore and the service's permission in Claude Code's
// settings. Every step adds only what is missing to files the user also owns, reports its outcome as
// a result record, and in a dry run decides and reports alike but writes nothing.

#include <filesystem>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/setup/agents.h"

namespace halvet_mordane::setup {

// --- result records -------------------------------------------------------------------------------
// Invariants: `skipped` implies `success`; a failed result has no other flag set.

struct SetupResult {
  std::string agent_key;
  bool success = false;
  std::string message;
  std::optional<std::filesystem::path> config_path = std::nullopt;
  bool created = false;  // the file did not exist (dry run: would be created)
  // A different entry of the service's name was replaced. Never set now: such an entry is the user's
  // and is kept; the field stays for the callers that read the record.
  bool updated = false;
  bool skipped = false;  // nothing to do, the entry is the user's own, or the agent has no workspace file
  // Text the user must paste themselves (the file it goes in is named in `message`), printed under
  // the result line.
  std::optional<std::string> snippet = std::nullopt;
};

struct InstructionResult {
  std::string agent_key;
  bool success = false;
  std::string message;
  std::optional<std::filesystem::path> instruction_path = std::nullopt;
  bool created = false;
  bool appended = false;  // the block was appended or refreshed (dry run: would be)
  bool skipped = false;
  std::optional<std::string> note = std::nullopt;  // advice printed under the result line
};

struct GitignoreResult {
  bool success = false;
  std::string message;
  std::optional<std::filesystem::path> gitignore_path = std::nullopt;
  bool created = false;  // never set in a dry run
  bool updated = false;  // never set in a dry run
  bool skipped = false;
  std::vector<std::string> entries_added = {};
};

// --- constants ------------------------------------------------------------------------------------

inline constexpr std::string_view AGENTPORT_NAME = "halvet-mordane";
inline constexpr std::string_view _MORDANE_PERMISSION = "mcp__halvet-mordane";
inline constexpr std::string_view _CLAUDE_SETTINGS_PATH = ".claude/settings.json";
extern const std::vector<std::string> GITIGNORE_ENTRIES;
// Per-agent advice put into that agent's rules-file result.
extern const std::vector<std::pair<std::string, std::string>> _AGENT_SETUP_NOTES;
// (line count, digest) of block texts written without an end sentinel, longest first. This service
// never wrote such blocks, so the table is empty; the proof that reads it stays for when one is added.
extern const std::vector<std::pair<std::size_t, std::string>> _LEGACY_BLOCK_DIGESTS;
// The largest file set-up reads: agents' files are small, and a link to /dev/zero must not be read.
inline constexpr std::uint64_t kSetupReadCap = 1024 * 1024;

// --- file access ----------------------------------------------------------------------------------

// Replaces `path` with `content` through utils::write_file_atomically, creating missing parent
// directories first. Throws utils::OSError.
void _atomic_write_text(const std::filesystem::path& path, std::string_view content);

// The bytes of the file at `path` below `project_root`, read without following a link on the way
// (from the root down), without blocking on a FIFO and capped at kSetupReadCap; nullopt when there is
// nothing at `path` or only a dangling link. Throws models::SymlinkError for a link, utils::ValueError
// for a directory, device, FIFO, an oversized file or a link among the parents, utils::OSError else.
std::optional<std::string> read_setup_file(const std::filesystem::path& project_root,
                                           const std::filesystem::path& path);

// JSON text as set-up writes agents' files: two-space indentation, ASCII with lower-case \u escapes,
// and a final line feed.
std::string dump_setup_json(const nlohmann::ordered_json& document);

// --- managed rules block --------------------------------------------------------------------------

using LineList = std::vector<std::string>;
struct BlockBounds {
  std::size_t start = 0;  // the marker line
  std::size_t end = 0;    // one past the block's last line
  bool operator==(const BlockBounds&) const = default;
};

LineList _content_lines(std::string_view existing);
// The lines from `begin` on that lie outside code fences, with their indexes; fence lines are never
// produced. `fenced_at_end`, when given, tells whether the text ends inside an unclosed fence.
std::vector<std::pair<std::size_t, std::string>> _unfenced(const LineList& lines, std::size_t begin = 0,
                                                           bool* fenced_at_end = nullptr);
bool _has_unfenced_marker(std::string_view content);
std::string _block_digest(std::string_view text);
std::optional<BlockBounds> _managed_block_bounds(const LineList& lines);
// The whole new text with the block swapped for `new_block`, or nullopt when the block is current or
// its end cannot be proven.
std::optional<std::string> replace_managed_block(std::string_view existing, std::string_view new_block);

// --- steps ----------------------------------------------------------------------------------------

SetupResult configure_agent(std::string_view agent_key, const std::filesystem::path& project_root,
                            bool dry_run = false);
// The file work of configure_agent; `config_path` lies below `project_root`. An entry named
// AGENTPORT_NAME that differs from the service's own is the user's (a standalone `mcp` entry, a path of
// their own) and is kept as it is. In a JSON-with-comments file that needs its comments the entry is
// inserted as text, so that every other byte stays.
SetupResult _configure_json_agent(const std::filesystem::path& project_root, const AgentConfig& config,
                                  const std::filesystem::path& config_path, bool dry_run = false);
// The same for an agent whose server list is a TOML file: the service's table is appended; the rest of
// the file stays byte for byte.
SetupResult configure_toml_agent(const std::filesystem::path& project_root, const AgentConfig& config,
                                 const std::filesystem::path& config_path, bool dry_run = false);

InstructionResult configure_instruction_file(std::string_view agent_key,
                                             const std::filesystem::path& project_root, bool dry_run = false);
// Cuts the managed block out of a rules file at a path the agent no longer reads, deleting the file
// when nothing of the user's is left (only white space, or only `agent_frontmatter`). Returns what was
// done or found, or nullopt when there was nothing to do.
std::optional<std::string> _retire_legacy_instruction_file(const std::filesystem::path& project_root,
                                                           const std::filesystem::path& path,
                                                           std::string_view agent_frontmatter,
                                                           bool dry_run = false);

GitignoreResult configure_gitignore(const std::filesystem::path& project_root, bool dry_run = false);
// Whether the service's entry was added to .claude/settings.json (dry run: would be).
bool configure_claude_permissions(const std::filesystem::path& project_root, bool dry_run = false);
nlohmann::ordered_json& _ensure_permission_allow(nlohmann::ordered_json& config);

// --- console --------------------------------------------------------------------------------------

std::vector<std::string> _interactive_select_agents(const std::filesystem::path& project_root,
                                                    std::istream& in, std::ostream& out);
void print_setup_results(const std::vector<SetupResult>& mcp_results,
                         const std::optional<std::vector<InstructionResult>>& instruction_results,
                         std::ostream& out);

// --- the run --------------------------------------------------------------------------------------

struct SetupOptions {
  std::optional<std::vector<std::string>> agents = std::nullopt;
  bool all_agents = false;  // the default set, AUTO_CONFIGURABLE_AGENTS (`init --all` names every agent)
  bool dry_run = false;
  bool interactive = false;
  bool include_instructions = true;
  bool include_gitignore = true;
  // The console of the interactive choice; standard input and output when null.
  std::istream* input = nullptr;
  std::ostream* output = nullptr;
};

struct SetupRun {
  std::vector<SetupResult> mcp_results;
  std::vector<InstructionResult> instruction_results;
  std::optional<GitignoreResult> gitignore_result;
};

SetupRun setup_mcp(const std::filesystem::path& project_root, const SetupOptions& options = {});

// The table's agents in its order, leaving out those without server support when `mcp_only`.
std::vector<std::pair<std::string, const AgentConfig*>> list_agents(bool mcp_only = true);

}  // namespace halvet_mordane::setup
