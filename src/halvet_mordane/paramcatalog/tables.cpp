// The parameter tables of the fourteen tools and the lookup tables around them. Every row is data:
// the schemas, option rows and argument checks are derived from it elsewhere.

#include "halvet_mordane/paramcatalog.h"

namespace halvet_mordane::paramcatalog {

// Scans the rows in order and compares names exactly, case included. The returned pointer refers
// to a row inside the table, so it must not outlive the table, and the caller does not own it.
const ToolSchema* ToolTable::find(std::string_view tool_name) const {
  for (const ToolSchema& schema : schemas_) {
    // The first match wins. If two rows shared a name, the second could not be reached here, yet
    // keys() would return the name twice and the tool list would show the first row's schema
    // twice, so names have to stay unique.
    if (schema.name == tool_name) return &schema;
  }
  // A null result is the normal answer for an unknown name. get_mcp_schema turns it into an empty
  // schema and get_cli_params into an empty list of rows.
  return nullptr;
}

// The strict counterpart of find, for callers that treat an unknown name as an error. The
// reference points into the table, under the same lifetime rule as the pointer from find.
const ToolSchema& ToolTable::at(std::string_view tool_name) const {
  if (const ToolSchema* schema = find(tool_name)) return *schema;
  // The exception carries the requested name, copied into a string because the view may not
  // outlive the call.
  throw utils::KeyError(std::string(tool_name));
}

// Returns copies of the names in row order, without sorting or removing duplicates. ALL_TOOLS is
// built from this, so the row order of PARAMCATALOG becomes the order in which tools are
// published.
std::vector<std::string> ToolTable::keys() const {
  std::vector<std::string> names;
  names.reserve(schemas_.size());
  for (const ToolSchema& schema : schemas_) names.push_back(schema.name);
  return names;
}

// Integer literals below are int64 and real ones double: a default or bound keeps its numeric kind.

// --- Index-query tools --------------------------------------------------------------------------

const ToolSchema CONSOLIDATED_STATUS{
    .name = "status",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'check' (index status), 'reindex' (force reindex), 'perf_stats' (tool timing "
             "metrics), 'report' (regenerate REPORT.md)",
         .enum_ = Values{"check", "reindex", "perf_stats", "report"}},
        {.name = "paths",
         .type = "array",
         .description = "Specific paths to reindex (reindex only)",
         .items_type = "string"},
        {.name = "clear_existing",
         .type = "boolean",
         .description = "Clear existing data before reindex (reindex only)",
         .default_ = false},
    }};

// Designated initializers must follow the member order of Param, or the row does not compile;
// members left out keep their defaults, so a row without .required is optional. "limit" is
// published with default 20, minimum 1 and maximum 200. "source_only" has no default on purpose of
// its description: the mode detects it when omitted, and a published false would make omission
// look like an explicit choice.
const ToolSchema CONSOLIDATED_SEARCH{
    .name = "search",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Search mode: 'symbols' (SQL LIKE pattern), 'code' (text/regex), 'definition' (find "
                        "definition by name), 'semantic' (meaning-based over symbol embeddings; "
                        "natural-language query)",
         .enum_ = Values{"symbols", "code", "definition", "semantic"}},
        {.name = "query",
         .type = "string",
         .required = true,
         .description = "Search pattern (SQL LIKE for symbols, text/regex for code, name for definition, "
                        "natural language for semantic)"},
        {.name = "kind",
         .type = "string",
         .description = "Filter by symbol kind: function, class, method, constant, variable, interface "
                        "(symbols only)"},
        {.name = "limit",
         .type = "integer",
         .description = "Max results",
         .default_ = 20,
         .minimum = 1,
         .maximum = 200},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset",
         .default_ = 0,
         .minimum = 0},
        {.name = "source_only",
         .type = "boolean",
         .description = "Filter to source code only. Auto-detects for symbols mode when omitted."},
        {.name = "is_regex",
         .type = "boolean",
         .description = "Treat query as regex pattern (code only)",
         .default_ = false},
        {.name = "file_pattern", .type = "string", .description = "Glob pattern to filter files (code only)"},
        {.name = "component", .type = "string", .description = "Filter by component name (code only)"},
        {.name = "case_sensitive",
         .type = "boolean",
         .description = "Case-sensitive search (code only)",
         .default_ = true},
        {.name = "context_lines",
         .type = "integer",
         .description = "Context lines before/after match (code only)",
         .default_ = 2,
         .minimum = 0,
         .maximum = 10},
        {.name = "context_file",
         .type = "string",
         .description = "File path for context-based disambiguation (definition only)"},
    }};

// Both "action" and "fqn" are required, since each action starts from one symbol. "depth" serves
// two actions with different ranges, so its maximum of 10 is the wider one, for the hierarchy, and
// the callers range of 1 to 5 stands in the description. The similarity bounds are written 0.0 and
// 1.0 to stay real numbers like their default; a plain 0 would be stored as an integer.
const ToolSchema CONSOLIDATED_SYMBOL{
    .name = "symbol",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'detail' (full info), 'references' (usages), 'callers' (call graph), "
                        "'hierarchy' (type tree), 'similar' (find similar symbols)",
         .enum_ = Values{"detail", "references", "callers", "hierarchy", "similar"}},
        {.name = "fqn",
         .type = "string",
         .required = true,
         .description = "Fully qualified name of the symbol"},
        {.name = "limit",
         .type = "integer",
         .description = "Max results (references, callers, hierarchy, similar)",
         .default_ = 50,
         .minimum = 1,
         .maximum = 200},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (references, callers, hierarchy)",
         .default_ = 0,
         .minimum = 0},
        {.name = "depth",
         .type = "integer",
         .description = "Call/type hierarchy traversal depth (callers: 1-5, hierarchy: 1-10)",
         .default_ = 1,
         .minimum = 1,
         .maximum = 10},
        {.name = "direction",
         .type = "string",
         .description = "Type hierarchy direction (hierarchy only)",
         .default_ = "both",
         .enum_ = Values{"ancestors", "descendants", "both"}},
        {.name = "similarity_threshold",
         .type = "number",
         .description = "Minimum similarity score 0.0-1.0 (similar only)",
         .default_ = 0.5,
         .minimum = 0.0,
         .maximum = 1.0},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude non-source files (callers only)",
         .default_ = true},
    }};

// The two array parameters name their element type, which becomes "items": {"type": "string"} in
// the schema. The accepted relationship types are listed in the description but not as an enum, so
// the schema itself does not restrict them. Both boolean options default to true; the JSON schema
// publishes that, while the option help omits it because get_cli_params skips boolean defaults.
const ToolSchema CONSOLIDATED_FILE{
    .name = "file",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'symbols' (list symbols), 'imports' (file imports), 'related' (related files)",
         .enum_ = Values{"symbols", "imports", "related"}},
        {.name = "path",
         .type = "string",
         .required = true,
         .description = "File path relative to repo root"},
        {.name = "kinds",
         .type = "array",
         .description = "Filter by symbol kinds (symbols only)",
         .items_type = "string"},
        {.name = "include_private",
         .type = "boolean",
         .description = "Include private/internal symbols (symbols only)",
         .default_ = true},
        {.name = "resolve_internal",
         .type = "boolean",
         .description = "Resolve internal imports to file paths (imports only)",
         .default_ = true},
        {.name = "relationship_types",
         .type = "array",
         .description = "Filter by relationship types: test, config, imports (related only)",
         .items_type = "string"},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (symbols only)",
         .default_ = 0,
         .minimum = 0},
    }};

// There is no "action" and no required parameter, so a call without arguments satisfies the schema
// and "required" is published as an empty list. With the defaults such a call means 100 files from
// offset 0, without symbol counts and with non-source files included. The maximum of 500 is higher
// than the 200 used by "search" and "symbol", so limits should not be copied between tools.
const ToolSchema CONSOLIDATED_FILES{
    .name = "files",
    .params = {
        {.name = "path", .type = "string", .description = "Filter by path prefix (directory)"},
        {.name = "pattern", .type = "string", .description = "Glob pattern (fnmatch: *, **, ?)"},
        {.name = "component", .type = "string", .description = "Filter by component name"},
        {.name = "include_stats",
         .type = "boolean",
         .description = "Include symbol count per file",
         .default_ = false},
        {.name = "limit",
         .type = "integer",
         .description = "Max results",
         .default_ = 100,
         .minimum = 1,
         .maximum = 500},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset",
         .default_ = 0,
         .minimum = 0},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude non-source files (docs, configs). Set True to show only code files.",
         .default_ = false},
    }};

// A parameter belongs to the whole tool, not to one action. "limit" and "offset" are meant for
// endpoints, but their defaults are published whatever the action, and the restriction is told to
// clients through the description text. "component" and "kind" are plain strings without an enum,
// so the schema accepts names it does not know.
const ToolSchema CONSOLIDATED_ARCHITECTURE{
    .name = "architecture",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'components' (list components), 'dependencies' (component deps), "
                        "'endpoints' (API endpoints)",
         .enum_ = Values{"components", "dependencies", "endpoints"}},
        {.name = "component",
         .type = "string",
         .description = "Filter by component name (dependencies only)"},
        {.name = "kind", .type = "string", .description = "Filter by symbol kind (endpoints only)"},
        {.name = "limit",
         .type = "integer",
         .description = "Max results (endpoints only)",
         .default_ = 50,
         .minimum = 1,
         .maximum = 200},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (endpoints only)",
         .default_ = 0,
         .minimum = 0},
    }};

// "group_by" shows how a default and an enum work together: the default "file" has to be one of
// the listed values, or the published schema would contradict itself. Its option row is
// "--group-by" with the help text ending in "(default: file)". The two branch parameters have no
// default, because their descriptions give omission a meaning: the base is detected and the head
// is the current branch.
const ToolSchema CONSOLIDATED_GIT{
    .name = "git",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'changes' (recent changes), 'hotspots' (churn analysis), 'diff' (branch diff)",
         .enum_ = Values{"changes", "hotspots", "diff"}},
        {.name = "since",
         .type = "string",
         .description =
             "Time spec (e.g., 7d, 24h, 30d, ISO date). Changes: default 7d, hotspots: default 30d",
         .default_ = "7d"},
        {.name = "branch", .type = "string", .description = "Branch filter (changes, hotspots)"},
        {.name = "include_symbols",
         .type = "boolean",
         .description = "Include changed/affected symbols per file (changes, diff)",
         .default_ = false},
        {.name = "limit",
         .type = "integer",
         .description = "Max results",
         .default_ = 50,
         .minimum = 1,
         .maximum = 200},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset",
         .default_ = 0,
         .minimum = 0},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude non-source files. Set True to focus on code changes.",
         .default_ = false},
        {.name = "group_by",
         .type = "string",
         .description = "Group by 'file' or 'component' (hotspots only)",
         .default_ = "file",
         .enum_ = Values{"file", "component"}},
        {.name = "base_branch",
         .type = "string",
         .description = "Base branch to compare against (diff only, auto-detects if not specified)"},
        {.name = "head_branch",
         .type = "string",
         .description = "Head branch, current if not specified (diff only)"},
    }};

// --- Composite tools and tools acting on other state ----------------------------------------------

const ToolSchema CONSOLIDATED_QUALITY{
    .name = "quality",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'dead_code', 'duplicates', 'circular_deps', 'impact' (change impact analysis)",
         .enum_ = Values{"dead_code", "duplicates", "circular_deps", "impact"}},
        {.name = "component",
         .type = "string",
         .description = "Filter by component name (dead_code, duplicates)"},
        {.name = "limit",
         .type = "integer",
         .description = "Max results",
         .default_ = 100,
         .minimum = 1,
         .maximum = 500},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset",
         .default_ = 0,
         .minimum = 0},
        {.name = "level",
         .type = "string",
         .description = "Granularity level (circular_deps only)",
         .default_ = "component",
         .enum_ = Values{"file", "component"}},
        {.name = "fqn",
         .type = "string",
         .description = "Fully qualified name of symbol to analyze (impact only)"},
        {.name = "depth",
         .type = "integer",
         .description = "Call hierarchy traversal depth (impact only)",
         .default_ = 3,
         .minimum = 1,
         .maximum = 5},
        {.name = "include_tests",
         .type = "boolean",
         .description = "Include test files in affected_tests list (impact only)",
         .default_ = false},
        {.name = "similarity_threshold",
         .type = "number",
         .description = "Minimum similarity score for duplicates (duplicates only)",
         .default_ = 0.7,
         .minimum = 0.0,
         .maximum = 1.0},
        {.name = "min_lines",
         .type = "integer",
         .description = "Minimum lines of code for a symbol to be considered (duplicates only)",
         .default_ = 5,
         .minimum = 1,
         .maximum = 100},
        {.name = "kinds",
         .type = "array",
         .description = "Symbol kinds to check, default: function, method (duplicates only)",
         .items_type = "string"},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude test files for duplicates. Focus on production code.",
         .default_ = false},
    }};

// "task" and "trace" are each both an action value and a parameter name; the two uses are
// independent, and renaming one does not rename the other. Both parameters stay optional because
// "required" applies to the whole tool and the other actions do not use them. "source_only"
// defaults to true here and in "symbol", but to false in "files", "git" and "quality", so its
// default has to be read per tool.
const ToolSchema CONSOLIDATED_CONTEXT{
    .name = "context",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'task' (context pack for task), 'delta' (PR/branch diff context), 'docs' "
                        "(doc pack), 'trace' (map stack trace to symbols)",
         .enum_ = Values{"task", "delta", "docs", "trace"}},
        {.name = "task", .type = "string", .description = "Description of the coding task (task only)"},
        {.name = "token_budget",
         .type = "integer",
         .description = "Max tokens for context",
         .default_ = 2000,
         .minimum = 100,
         .maximum = 16000},
        {.name = "prefer_kinds",
         .type = "array",
         .description = "Symbol kinds to prioritize, e.g., class, function (task only)",
         .items_type = "string"},
        {.name = "component_filter",
         .type = "string",
         .description = "Component name to filter results (task only)"},
        {.name = "include_snippets",
         .type = "boolean",
         .description = "Include code snippets (task, delta)",
         .default_ = false},
        {.name = "source_only",
         .type = "boolean",
         .description = "Exclude non-source files (task, delta)",
         .default_ = true},
        {.name = "base_branch",
         .type = "string",
         .description = "Base branch for diff (delta only, auto-detects if not specified)"},
        {.name = "target_branch",
         .type = "string",
         .description = "Target branch (delta only, current branch if not specified)"},
        {.name = "include_call_graph",
         .type = "boolean",
         .description = "Include callers of changed symbols (delta only)",
         .default_ = true},
        {.name = "include",
         .type = "array",
         .description = "Types to include: readme, config, architecture, contributing, changelog, api (docs "
                        "only)",
         .items_type = "string"},
        {.name = "trace",
         .type = "string",
         .description = "Raw stack trace or log excerpt to parse (trace only)"},
        {.name = "include_callers",
         .type = "boolean",
         .description = "Include callers of matched symbols (trace only)",
         .default_ = false},
    }};

// "path" is optional although two actions describe it, since "recommended" works from changed
// files instead. The order of preference for that action is in the descriptions: the given
// "changed_files", otherwise a diff against "base_branch" or the uncommitted changes.
// "include_transitive" and "include_indirect" belong to different actions and have opposite
// defaults, true and false, so they must not be merged into one option.
const ToolSchema CONSOLIDATED_TESTS{
    .name = "tests",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'recommended' (tests for changed files), 'for_file' (tests covering a source "
             "file), 'code_for_test' (source files covered by a test)",
         .enum_ = Values{"recommended", "for_file", "code_for_test"}},
        {.name = "path",
         .type = "string",
         .description = "File path (for_file: source file, code_for_test: test file)"},
        {.name = "changed_files",
         .type = "array",
         .description = "List of changed files (recommended only, uses uncommitted changes if not provided)",
         .items_type = "string"},
        {.name = "base_branch",
         .type = "string",
         .description = "Base branch for diff (recommended only, used if changed_files not provided)"},
        {.name = "include_transitive",
         .type = "boolean",
         .description = "Include tests for transitive dependencies (recommended only)",
         .default_ = true},
        {.name = "include_indirect",
         .type = "boolean",
         .description = "Include transitive test coverage (for_file only)",
         .default_ = false},
        {.name = "limit",
         .type = "integer",
         .description = "Maximum tests to return (recommended, for_file)",
         .default_ = 50,
         .minimum = 1,
         .maximum = 200},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (for_file only)",
         .default_ = 0,
         .minimum = 0},
    }};

// This tool has no "action", so a call carries none and _is_mutation gives false for it. "depth"
// is a word from an enum here, while in "symbol" and "quality" it is an integer; value_kind
// therefore yields text for this row and integer for those. Code that handles parameters by name
// alone would mix them up. The budget runs from 500 to 8000 tokens, a narrower range than the 100
// to 16000 of "context".
const ToolSchema EXPLORE{.name = "explore",
                         .params = {
                             {.name = "query",
                              .type = "string",
                              .required = true,
                              .description = "Natural language query for multi-strategy deep-dive"},
                             {.name = "scope",
                              .type = "string",
                              .description = "Exploration scope: file, module, or project",
                              .default_ = "module",
                              .enum_ = Values{"file", "module", "project"}},
                             {.name = "depth",
                              .type = "string",
                              .description = "Exploration depth: quick, standard, or deep",
                              .default_ = "standard",
                              .enum_ = Values{"quick", "standard", "deep"}},
                             {.name = "token_budget",
                              .type = "integer",
                              .description = "Max tokens for response",
                              .default_ = 2000,
                              .minimum = 500,
                              .maximum = 8000},
                         }};

// "key" and "value" are needed by some actions and not by others, and a row has no way to say so:
// marking them required would demand them for "list" as well. The condition is therefore in the
// description. "store" and "forget" also appear in kMutationActions; a renamed action must change
// in both places, or _is_mutation would return false for the new name.
const ToolSchema REMEMBER{
    .name = "remember",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description = "Action: 'store' (save memory), 'recall' (retrieve by key), 'list' (all memories), "
                        "'forget' (delete by key)",
         .enum_ = Values{"store", "recall", "list", "forget"}},
        {.name = "key", .type = "string", .description = "Memory key (required for store, recall, forget)"},
        {.name = "value", .type = "string", .description = "Memory value (required for store)"},
        {.name = "category",
         .type = "string",
         .description = "Category for organization",
         .default_ = "general"},
    }};

// "top_k" has bounds but no default: its schema shows minimum 1 and maximum 50 without a "default"
// key, and its help text has no default suffix, so omission can mean the configured value.
// "offset" changes its unit with the action, counting pages for "list" and characters for "read",
// which is why it has no maximum tied to "limit". "generate" and "save_page" are repeated in
// kMutationActions and must keep the same spelling there.
const ToolSchema CONSOLIDATED_WIKI{
    .name = "wiki",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'ask' (Q&A over the wiki), 'generate' (build/update the wiki), 'status' (build state + "
             "staleness), 'list' (pages), 'read' (one page), 'export' (markdown bundle + manifest), 'lint' "
             "(cross-page health checks), 'plan' (pinned page plan + stale build order for agent sessions), "
             "'page_context' (grounding pack for writing one page), 'save_page' (store agent-written page "
             "prose)",
         .enum_ = Values{"ask", "generate", "status", "list", "read", "export", "lint", "plan",
                         "page_context", "save_page"}},
        {.name = "query", .type = "string", .description = "Question to answer (ask only)"},
        {.name = "mode",
         .type = "string",
         .description =
             "ask mode: 'rag' (return wiki sections + citations, no LLM), 'answer' (LLM-synthesized "
             "answer), 'deep' (multi-step research)",
         .default_ = "rag",
         .enum_ = Values{"rag", "answer", "deep"}},
        {.name = "page_id", .type = "string", .description = "Page id (read, page_context, save_page)"},
        {.name = "content",
         .type = "string",
         .description = "Agent-written page markdown with [path:LN-LM] citations (save_page only)"},
        {.name = "replan",
         .type = "boolean",
         .description = "Bypass the pinned plan of record: fresh structure wins, old pages are remapped to "
                        "successors by source overlap (generate/plan only)",
         .default_ = false},
        {.name = "top_k",
         .type = "integer",
         .description = "Number of wiki chunks to retrieve (ask only); omit to use the configured "
                        "wiki.retrieval_top_k",
         .minimum = 1,
         .maximum = 50},
        {.name = "token_budget",
         .type = "integer",
         .description = "Context token budget for LLM answers (ask answer/deep only)",
         .default_ = 6000,
         .minimum = 500,
         .maximum = 20000},
        {.name = "force",
         .type = "boolean",
         .description = "Rebuild all pages even if unchanged (generate only)",
         .default_ = false},
        {.name = "save",
         .type = "boolean",
         .description =
             "File the answer as a durable 'Research Notes' wiki page so future asks retrieve it (ask "
             "mode='deep' only)",
         .default_ = false},
        {.name = "branch",
         .type = "string",
         .description = "Branch to target (defaults to the current/default branch)"},
        {.name = "limit",
         .type = "integer",
         .description = "Max pages to return (list only)",
         .default_ = 50,
         .minimum = 1,
         .maximum = 200},
        {.name = "offset",
         .type = "integer",
         .description = "Pagination offset (list: pages; read: characters into the page)",
         .default_ = 0,
         .minimum = 0},
    }};

// "value" is a string whatever the type of the setting, because one row has one type and the
// settings differ; the description tells clients about the conversion, and the table itself checks
// nothing. "section" has an enum although it is optional: leaving it out is valid for "list",
// while a given section should be one of the seven names. A new section has to be added to this
// enum to be offered to clients.
const ToolSchema CONSOLIDATED_CONFIG{
    .name = "config",
    .params = {
        {.name = "action",
         .type = "string",
         .required = true,
         .description =
             "Action: 'list' (all sections/keys/effective values + each key's restart class), 'get' "
             "(one key), 'set' (change a key; auto-restarts the affected scope), 'reset' (restore a "
             "key to its default; auto-restarts the affected scope)",
         .enum_ = Values{"list", "get", "set", "reset"}},
        {.name = "section",
         .type = "string",
         .description = "Config section (required for get/set/reset)",
         .enum_ = Values{"index", "branches", "context", "service", "daemon", "generation", "wiki"}},
        {.name = "key",
         .type = "string",
         .description = "Config key within the section (required for get/set/reset)"},
        {.name = "value",
         .type = "string",
         .description = "New value (set only). Coerced to the field's type; lists accept a comma-separated "
                        "string. Secret/api-key fields are rejected (env-only)."},
    }};

// --- Lookup tables ------------------------------------------------------------------------------

const ToolTable PARAMCATALOG({
    CONSOLIDATED_STATUS,
    CONSOLIDATED_SEARCH,
    CONSOLIDATED_SYMBOL,
    CONSOLIDATED_FILE,
    CONSOLIDATED_FILES,
    CONSOLIDATED_ARCHITECTURE,
    CONSOLIDATED_GIT,
    CONSOLIDATED_QUALITY,
    CONSOLIDATED_CONTEXT,
    CONSOLIDATED_TESTS,
    EXPLORE,
    REMEMBER,
    CONSOLIDATED_WIKI,
    CONSOLIDATED_CONFIG,
});

// Must stay below PARAMCATALOG, and that below the schemas: objects in one source file are
// initialized from top to bottom, so an earlier position would read a table not yet built. The
// result has fourteen names, from "status" to "config". A schema that is defined but not listed in
// PARAMCATALOG appears neither here nor in the published tool list.
const std::vector<std::string> ALL_TOOLS = PARAMCATALOG.keys();

// Holds no entries, so find gives end() for whatever name is looked up, and at() would throw.
const std::map<std::string, std::string> PARAM_NAME_MAPPINGS{};

// Lists the actions that _is_mutation reports as changing state. For "wiki", "generate" gives true
// and "read" gives false; for "search", which has no entry, the answer is false whatever the
// action. The strings must equal the enum values in the schemas above, since nothing here ties the
// two together and a misspelled one would simply not match.
const std::map<std::string, std::set<std::string>> kMutationActions{
    {"status", {"reindex"}},
    {"remember", {"store", "forget"}},
    {"wiki", {"generate", "save_page"}},
    {"config", {"set", "reset"}},
};

// Maps a profile name to the tiers it shows, with null meaning no restriction. get_mcp_tools_list
// treats an empty set like null, so an empty set does not hide the tools but shows the full set of
// tiers. Under "core", a tool described with another tier is left out, while one without a
// description is kept, since it counts as "core". An unknown profile name behaves like "full".
const std::map<std::string, std::optional<std::set<std::string>>> kProfileTiers{
    {"full", std::nullopt},
    {"core", std::set<std::string>{"core"}},
    {"minimal", std::set<std::string>{"core"}},  // kept as an alias of "core" for older clients
};

}  // namespace halvet_mordane::paramcatalog
