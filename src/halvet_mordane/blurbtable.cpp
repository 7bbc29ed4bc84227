/*
 * Holds the text and behaviour hints that agents see for each tool, and looks them up by tool
 * name. Each description is a constant whose first line doubles as its short form, and whose hints
 * `annotations` turns into named protocol flags. The table near the end pairs tool names with
 * these constants; `at` and `get_full_description` both go through `find` and differ only in how
 * they answer an unknown name. Nothing here changes after start-up, but the table is built from
 * the constants, so they must be defined before it.
 */
#include "halvet_mordane/blurbtable.h"

#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::blurbtable {

// Cuts the text at its first newline, so the opening line of every description has to stand alone
// as a summary. For `files` this gives "List indexed files with filtering." A text without a
// newline comes back whole: `find` then returns `npos`, which `substr` takes as "to the end".
std::string ToolDescription::short_() const {
  return description.substr(0, description.find('\n'));
}

// Builds the hints in a fixed order, with two entries for a read-only tool and three for one that
// writes. `status` gives readOnlyHint=true, idempotentHint=true; `remember` gives
// readOnlyHint=false, destructiveHint=true, idempotentHint=true.
std::vector<std::pair<std::string, bool>> ToolDescription::annotations() const {
  std::vector<std::pair<std::string, bool>> published{{"readOnlyHint", hints.read_only}};
  // The protocol reads the destructive hint only for a tool that writes.
  if (!hints.read_only) published.emplace_back("destructiveHint", hints.destructive);
  // Published for both kinds of tool, so it stays outside the condition above.
  published.emplace_back("idempotentHint", hints.idempotent);
  return published;
}

// A linear scan with exact, case-sensitive matching, so "file" never finds "files". With a
// duplicate name the earlier entry wins. The pointer refers into the table and is valid only while
// the table's entries stay in place; an unknown name gives null.
const ToolDescription* DescriptionTable::find(std::string_view tool_name) const {
  // The binding has to be a reference: bound by value, the address returned below would point at a
  // loop copy that is already gone.
  for (const auto& [name, description] : entries_) {
    if (name == tool_name) return &description;
  }
  return nullptr;
}

// For callers that treat an unknown name as an error: it throws `KeyError` carrying the name,
// where `find` returns null.
const ToolDescription& DescriptionTable::at(std::string_view tool_name) const {
  if (const ToolDescription* description = find(tool_name)) return *description;
  throw utils::KeyError(std::string(tool_name));
}

// Names come back in table order, not sorted, so moving an entry in `BLURBTABLE` changes the order
// seen here.
std::vector<std::string> DescriptionTable::keys() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.first);
  return names;
}

// Every text: what the tool does, its actions, optional guidance, what it returns, an example call.
// Agents read these in every tool list, so they stay short.

const ToolDescription CONSOLIDATED_STATUS_DESC{
    .description =
        "Check index health, trigger reindex, view tool performance stats, or regenerate the static repo "
        "report (memory/codebase-index/REPORT.md).\n"
        "Actions: check, reindex, perf_stats, report.\n"
        "Returns: status/health for check, progress for reindex, timing for perf_stats, report_path for "
        "report.\n"
        "Ex: status(action=\"check\")",
    // A reindex rebuilds the index and the report beside it, both derived from the checkout and the
    // tool's own: nothing of the user's changes, so the tool reads as read-only, and a client that asks
    // before every writing call lets an agent check the index without asking. The same call twice leaves
    // the same index.
    .hints = {.read_only = true, .destructive = false, .idempotent = true},
};

// Adjacent literals are joined with nothing between them, so a sentence broken across source lines
// needs its own trailing space, as after "wildcards". The query syntax sits below the first
// newline and is therefore absent from the short form.
const ToolDescription CONSOLIDATED_SEARCH_DESC{
    .description =
        "Search symbols, code text, find definitions, or search by meaning.\n"
        "Actions: symbols, code, definition, semantic.\n"
        "Symbol queries: bare terms match as substrings, '|' means OR ('save|store'), SQL wildcards "
        "honored ('get_%'). semantic: describe what the code does in plain words.\n"
        "Returns: FQN+sig for symbols/semantic, file+line for code, location for definition.\n"
        "Ex: search(action=\"symbols\", query=\"Auth\"); search(action=\"semantic\", query=\"retry loop "
        "around the LLM call\")",
    .hints = kReadOnly,
};

const ToolDescription CONSOLIDATED_SYMBOL_DESC{
    .description =
        "Get symbol details, references, callers, hierarchy, or similar.\n"
        "Actions: detail, references, callers, hierarchy, similar.\n"
        "Returns: symbol info, usage list, caller tree.\n"
        "Ex: symbol(action=\"detail\", fqn=\"mod.Class\")",
    .hints = kReadOnly,
};

const ToolDescription CONSOLIDATED_FILE_DESC{
    .description =
        "Get symbols, imports, or related files for a path.\n"
        "Actions: symbols, imports, related.\n"
        "Returns: symbol list, import list, related files.\n"
        "Ex: file(action=\"symbols\", path=\"src/auth.py\")",
    .hints = kReadOnly,
};

const ToolDescription CONSOLIDATED_FILES_DESC{
    .description =
        "List indexed files with filtering.\n"
        "Returns: file paths, paginated.\n"
        "Ex: files(pattern=\"**/*.py\")",
    .hints = kReadOnly,
};

// Where `.tier` is left out, as in `files`, the member's default applies. Designated initializers
// must follow the order in which the members are declared, so `.tier` stays between `.description`
// and `.hints`; swapping them is an error in standard C++.
const ToolDescription CONSOLIDATED_ARCHITECTURE_DESC{
    .description =
        "View components, dependencies, or API endpoints.\n"
        "Actions: components, dependencies, endpoints.\n"
        "Returns: component list, edges, endpoints.\n"
        "Ex: architecture(action=\"components\")",
    .tier = "extended",
    .hints = kReadOnly,
};

const ToolDescription CONSOLIDATED_GIT_DESC{
    .description =
        "Analyze recent changes, hotspots, or branch diffs.\n"
        "Actions: changes, hotspots, diff.\n"
        "Returns: changed files, churn rankings, diff summary.\n"
        "Ex: git(action=\"changes\", since=\"7d\")",
    .hints = kReadOnly,
};

const ToolDescription CONSOLIDATED_QUALITY_DESC{
    .description =
        "Find dead code, duplicates, circular deps, or analyze impact.\n"
        "Actions: dead_code, duplicates, circular_deps, impact.\n"
        "Returns: candidate lists, affected files.\n"
        "Ex: quality(action=\"dead_code\")",
    .tier = "extended",
    .hints = kReadOnly,
};

const ToolDescription CONSOLIDATED_CONTEXT_DESC{
    .description =
        "Build context packs for tasks, PRs, docs, or traces.\n"
        "Actions: task, delta, docs, trace.\n"
        "Returns: ranked symbols+files within budget.\n"
        "Ex: context(action=\"task\", task=\"fix auth bug\")",
    .tier = "extended",
    .hints = kReadOnly,
};

const ToolDescription CONSOLIDATED_TESTS_DESC{
    .description =
        "Get recommended tests, tests for file, or code for test.\n"
        "Actions: recommended, for_file, code_for_test.\n"
        "Returns: test list, source files.\n"
        "Ex: tests(action=\"recommended\")",
    .tier = "extended",
    .hints = kReadOnly,
};

// The short form ends at "callers, cache."; the sentence about combining strategies appears only
// in the longer text.
const ToolDescription EXPLORE{
    .description =
        "Multi-strategy deep-dive in one call - symbols, files, callers, cache.\n"
        "Combines search, navigation, and context into a single exploration.\n"
        "Returns: consolidated results from multiple strategies.\n"
        "Ex: explore(query=\"auth flow\")",
    .hints = kReadOnly,
};

const ToolDescription REMEMBER{
    .description =
        "Persist project memories across sessions - store, recall, list, or forget.\n"
        "Returns: confirmation for store/forget, value for recall, entries for list.\n"
        "Ex: remember(action=\"store\", key=\"arch-decision\", value=\"...\")",
    // "forget" deletes a stored memory; storing the same value again changes nothing.
    .hints = {.read_only = false, .destructive = true, .idempotent = true},
};

// The argument names quoted here (`query`, `mode`, `save`, `replan`) are the ones `_handle_wiki`
// reads, so renaming one means changing both places. With these hints `annotations` publishes all
// three flags as false.
const ToolDescription CONSOLIDATED_WIKI_DESC{
    .description =
        "Lorebook: ask questions, generate/update, lint, or read the codebase wiki.\n"
        "Actions: ask, generate, status, list, read, export, lint, plan, page_context, save_page.\n"
        "Agent-session generation (no API key): plan -> page_context per stale page -> write prose -> "
        "save_page. replan=true lets fresh structure replace the pinned page plan.\n"
        "ask modes: rag (sections+citations, no LLM), answer (LLM), deep (multi-step; save=true files the "
        "answer as a durable Research Notes page).\n"
        "Returns: grounded answer+citations (ask), pages (list), markdown (read), build state (status), "
        "cross-page findings (lint).\n"
        "Ex: wiki(action=\"ask\", query=\"how does auth work\", mode=\"answer\")",
    .tier = "extended",
    // Generation and saved pages add or update generated documentation; each generation asks the
    // model anew.
    .hints = {.read_only = false, .destructive = false, .idempotent = false},
};

// Because it is not read-only, its destructive hint is published too, as an explicit false:
// readOnlyHint=false, destructiveHint=false, idempotentHint=true.
const ToolDescription CONSOLIDATED_CONFIG_DESC{
    .description =
        "Manage runtime config: list, get, set, or reset any config key.\n"
        "Actions: list, get, set, reset.\n"
        "set/reset coerce+validate the value, save it, and AUTO-RESTART the affected scope "
        "(none|worker|daemon) so the change applies immediately. Secrets/API keys are env-only and "
        "rejected.\n"
        "Returns: all sections+restart classes (list), value (get), {old,new,restart_target,restarted} "
        "(set/reset).\n"
        "Ex: config(action=\"set\", section=\"wiki\", key=\"enabled\", value=\"true\")",
    .tier = "extended",
    // "set" and "reset" update one setting and restart what reads it; the same change twice leaves
    // the same settings.
    .hints = {.read_only = false, .destructive = false, .idempotent = true},
};

// Must stay below the constants it lists: objects in one source file are initialized in order of
// definition, and a table placed higher would read descriptions not yet constructed. Static
// initializers in other source files have no such guarantee and should not look anything up here.
// A new tool needs an entry as well as a constant, or `find` does not know it.
const DescriptionTable BLURBTABLE({
    {"status", CONSOLIDATED_STATUS_DESC},
    {"search", CONSOLIDATED_SEARCH_DESC},
    {"symbol", CONSOLIDATED_SYMBOL_DESC},
    {"file", CONSOLIDATED_FILE_DESC},
    {"files", CONSOLIDATED_FILES_DESC},
    {"architecture", CONSOLIDATED_ARCHITECTURE_DESC},
    {"git", CONSOLIDATED_GIT_DESC},
    {"quality", CONSOLIDATED_QUALITY_DESC},
    {"context", CONSOLIDATED_CONTEXT_DESC},
    {"tests", CONSOLIDATED_TESTS_DESC},
    {"explore", EXPLORE},
    {"remember", REMEMBER},
    {"wiki", CONSOLIDATED_WIKI_DESC},
    {"config", CONSOLIDATED_CONFIG_DESC},
});

// An unknown name gives an empty string instead of an exception, so a caller that must tell it
// apart from a known tool should use `find` or `at`.
std::string get_full_description(std::string_view tool_name) {
  const ToolDescription* description = BLURBTABLE.find(tool_name);
  return description ? description->full() : std::string();
}

}  // namespace halvet_mordane::blurbtable
