// The three agent skills as compiled-in texts, and their rendering with a version stamp.

#include <string>

#include "halvet_mordane/setup/skill.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/regex.h"

namespace halvet_mordane::setup {

// The text begins right after the opening parenthesis, so the frontmatter's --- is the very first
// line of the rendered file; a line break there would put a blank line before it. Quotes and
// parentheses need no escaping, because only a closing parenthesis followed by md and a quote ends
// the literal. An edit here reaches copies already installed only when kVersion rises or the
// install is forced, since install_skill leaves a copy with an equal or newer stamp alone. The
// tool table has 14 rows and its heading states that number, so the two change together.
const std::string_view _SKILL_TEMPLATE = R"md(---
name: mordane
description: >-
  Semantic code intelligence for this machine's indexed repositories. Use for
  multi-file code investigation: finding code, symbols, callers, references,
  impact analysis ("what breaks if I change X"), test discovery ("which tests
  cover this"), architecture/dependency questions, PR review context,
  project memory, or lorebook Q&A —
  even when the user never mentions mordane, an index, or a specific tool.
  Works through the halvet-mordane MCP tools when connected, or the
  `halvet-mordane query` CLI via shell when not.
version: {version}
---

# mordane — semantic code intelligence playbook

halvet-mordane maintains a symbol-level index, a dependency/call graph, a static repo report and an
embedded lorebook for this repository. One semantic call replaces a grep+read chain and carries
cross-references text search cannot see.

## Defaults

1. For structure and orientation questions read `memory/codebase-index/REPORT.md` first (one Read
   answers most of them); refresh it with `status(action="report")`.
2. Route semantic tasks through the routing table below rather than grep/glob.
3. Run `tests(action="recommended", changed_files=[...])` before committing, and run the tests it
   returns.
4. If the MCP server is not connected, use the CLI fallback below.
5. Grep/Read/Glob remain the right choice for exact strings or config values in a known file, edit
   anchoring (exact current text), and markdown/docs discovery.

## Which artifact for which question

- **Orientation** ("how is this organized", "where does X live") -> Read
  `memory/codebase-index/REPORT.md`.
- **File-level dependencies** ("what does this file pull in", "who depends on it", what a refactor
  drags with it) -> Read `memory/codebase-index/graph.json` (beside REPORT.md): resolved,
  reference-weighted file->file edges over production source files, tests excluded so that the test
  suite inflates nothing. Each edge carries provenance: `local`/`import`/`unique` are evidence;
  `ambiguous` is a guess among same-named symbols, never state it as fact. For ONE symbol's blast
  radius `quality(action="impact")` is sharper.
- **Deep subsystem questions** ("how does auth work end-to-end") -> `wiki(action="ask")` when a wiki
  exists (`wiki(action="status")` to check).
- **Cross-file precision** (callers, references, impact, structure queries) -> `explore` / `symbol` /
  `quality`.

Staleness: if REPORT.md's header stamp is far behind the working tree, suggest **/mordane-map**; if
`wiki(action="status")` shows many stale pages, suggest **/mordane-wiki**, a page-set update by this
session's own model that needs no API key.

## Task -> tool (mandatory routing)

| Task | Required call |
|---|---|
| Find a symbol/class/function by name or meaning | `search(action="symbols")` or `explore(query=...)` |
| Who calls / references this? | `symbol(action="callers"/"references")` |
| What breaks if I change this? | `quality(action="impact")` |
| Which tests cover this file / my changes? | `tests(action="for_file"/"recommended")` |
| How is the codebase structured? | `architecture(action="components"/"dependencies")` |
| What does this file/module do? | `file(action="symbols")` — the outline, ~10x cheaper than reading |
| How does <subsystem> work end-to-end? | `wiki(action="ask", mode="answer")` |
| PR/diff review context | `context(action="delta")` + `quality(action="impact")` |

## Tool reference (14 tools; MCP name = CLI `halvet-mordane query <tool>`)

| Tool | Actions | Use for |
|---|---|---|
| `explore` | *(one-shot multi-strategy)* | Best first call: symbols, code, files and components for a query |
| `search` | `symbols`, `code`, `definition`, `semantic` | Symbols by name or pattern, full-text code search, jump to definition, symbols by meaning from a plain-language query |
| `symbol` | `detail`, `references`, `callers`, `hierarchy`, `similar` | Everything about one symbol: body, who uses it, type tree, near-duplicates |
| `file` | `symbols`, `imports`, `related` | A file's outline (~10x cheaper than reading it), imports, related files |
| `files` | *(list)* | List indexed files with prefix, pattern and component filters |
| `architecture` | `components`, `dependencies`, `endpoints` | Module graph, component dependencies, API endpoint inventory |
| `quality` | `impact`, `dead_code`, `duplicates`, `circular_deps` | Blast radius of a change, dead code, copy-paste blocks, cycles |
| `tests` | `recommended`, `for_file`, `code_for_test` | Tests for changed files or a source file; sources behind a test |
| `context` | `task`, `delta`, `docs`, `trace` | Token-budgeted context packs for a task, a diff or PR, docs, a call trace |
| `git` | `changes`, `hotspots`, `diff` | Recent changes, churn-risk hotspots, branch diffs |
| `remember` | `store`, `recall`, `list`, `forget` | Small durable key-value project memories (conventions, decisions) |
| `wiki` | `ask`, `generate`, `status`, `list`, `read`, `export`, `lint`, `plan`, `page_context`, `save_page` | Lorebook: grounded Q&A (`ask`), build, health (`lint`), read pages; plan/page_context/save_page power /mordane-wiki |
| `status` | `check`, `reindex`, `perf_stats`, `report` | Index health, force reindex, regenerate REPORT.md |
| `config` | `get`, `set`, `list`, `reset` | Read or change mordane settings (wiki, embeddings, daemon) without editing files |

## Required workflows

- **Explore something new**: `explore(query="...")` -> `symbol(action="detail")` -> `symbol(action="callers")`.
- **Before changing code**: `symbol(action="references", fqn=...)` -> `quality(action="impact")` -> plan
  against the real blast radius.
- **Reviewing a diff/PR**: `context(action="delta")` -> `quality(action="impact")` per risky symbol.
- **Deep questions**: `wiki(action="ask", query=..., mode="answer")` (grounded, cited); for multi-step
  research `mode="deep"`, with `save=true` so that the answer becomes a durable Research Notes page
  that future asks retrieve.
- **Persist decisions**: `remember(action="store", key=..., value=...)` for conventions and decisions
  that must survive sessions.

## CLI fallback (mandatory when the MCP is not connected)

Same tools, same JSON, auto-starts the daemon:

```bash
halvet-mordane query explore --query "auth flow" --pretty
halvet-mordane query search --action symbols --query "Pagesmith"
halvet-mordane query symbol --action callers --fqn "pkg.mod.func"
halvet-mordane query tests --action recommended
halvet-mordane query wiki --action ask --query "how does indexing work" --mode answer
halvet-mordane query --schema   # discover all tools/params
```

Uninitialized repo: `halvet-mordane init` then `halvet-mordane rebuild`.

## Freshness rules (mandatory)

- The index refreshes on save (debounced ~5s); after bulk edits, re-query; for the exact current text
  of a file being edited, use the built-in Read.
)md";

// The version line has to stay at the start of its line and within the first 2000 characters, the
// stretch that _installed_version searches. If the description grew past that, an installed copy
// would read as unstamped: skill_status would call it not installed in a planned directory, and
// install_skill would write it again on each run that is not a dry run. The description's lines
// are indented under the folded scalar, so they cannot pass for the stamp, which is matched only
// at a line start.
const std::string_view _MAP_SKILL_TEMPLATE = R"md(---
name: mordane-map
description: >-
  Build or refresh this repo's structural report at
  memory/codebase-index/REPORT.md and orient from it. Invoke with /mordane-map
  when starting work in a repo, after large changes, or when the user asks for
  a codebase map, overview, architecture summary, or orientation.
version: {version}
---

# mordane-map — one-page repo orientation

1. If `memory/codebase-index/index.db` does not exist, index first: `halvet-mordane init` then
   `halvet-mordane rebuild` (CLI), or `status(action="reindex")` (MCP), and wait for completion.
2. Refresh the report: `status(action="report")` (MCP) or `halvet-mordane report` (CLI). This writes
   BOTH artifacts: `memory/codebase-index/REPORT.md` and `memory/codebase-index/graph.json`.
3. Read `memory/codebase-index/REPORT.md` and give the user a one-screen summary: components and
   layering, likely entry points, most-referenced symbols, change hotspots.
4. For the rest of the session:
   - Structure questions -> re-read REPORT.md (it is cheap).
   - What depends on what (file-level dependencies, what a change drags in) -> read
     `memory/codebase-index/graph.json` instead of grepping imports: resolved, weighted, tests
     excluded; each edge states how it was resolved, and `ambiguous` means the indexer guessed among
     same-named symbols, so never report it as fact.
   - Cross-file questions (callers, references, impact) -> `explore(query=...)` or
     `symbol(action="callers"/"references")`.
   - What a file/module does -> `file(action="symbols", path=...)` before reading it whole.
)md";

// The body mentions version 2.0.0 in its prose. That is not taken for the stamp, because
// _VERSION_RE wants the word with its colon at the start of a line. The actions plan, page_context
// and save_page also stand in the wiki row of _SKILL_TEMPLATE, which sends its reader to
// /mordane-wiki as well, so renaming an action or this skill touches both texts. The frontmatter
// name is kept equal to WIKI_SKILL_DIR_NAME by hand: rendering fills in the version and nothing
// else.
const std::string_view _WIKI_SKILL_TEMPLATE = R"md(---
name: mordane-wiki
description: >-
  Build or update this repo's lorebook using the current session's LLM — no
  API key or wiki config needed. Invoke with /mordane-wiki when the user asks
  to generate, refresh, or fix the codebase wiki/documentation, or when wiki
  staleness is blocking good answers. Pass --replan to let fresh structure
  replace the pinned page plan after large refactors.
version: {version}
---

# mordane-wiki — agent-session lorebook generation

You write the wiki prose; the halvet-mordane tools own page identity, staleness, grounding, and
storage. Never invent page ids or skip save_page.

## Flow

1. Call `wiki(action="plan")`, adding `replan=true` only if the user passed --replan. It returns the
   pinned page set; structural `amendments` (add/retire/extend/remap; report them briefly); a `drift`
   warning when the structure is churning (then suggest --replan to the user); and `build_order`:
   the stale pages, dependency-ordered, module detail pages before overview/architecture synthesis
   pages.
2. If `build_order` is empty, say the wiki is current and stop.
3. For each page id in `build_order`, in order:
   - `wiki(action="page_context", page_id=...)` returns the grounding (index-derived context),
     `citation_seeds` and `prior_markdown`.
   - If `prior_markdown` exists and only part of the grounding changed, EDIT the affected sections and
     keep the rest byte-identical (surgical updates are the point of this mode); otherwise write the
     page fresh from the grounding.
   - Ground every claim in the provided context and cite sources inline as `[path/to/file.py:L10-L20]`:
     at least `min_citations_per_page` valid citations, or save_page rejects the page.
   - `wiki(action="save_page", page_id=..., content=...)`; on a citation rejection fix the citations and
     save again.
4. Cap one invocation at the plan's `max_pages_per_build` (or ~10 if the user asked for a light pass).
   If build_order is longer, stop there and tell the user exactly how many pages remain and to run
   /mordane-wiki again to continue; never silently drop pages.
5. Enrichment pass, whenever 2+ DETAIL pages were written this session: re-open `page_context` for
   EVERY detail page written this session, in write order, and EDIT IN the concrete connections
   learned later (cross-references to pages written after it, dependencies or consumers met
   afterwards, terms another page defines), then save. Skip a page only when there is nothing
   concrete to add; never skip for cost or time. This pass adds knowledge, never re-words.
6. Finish with `wiki(action="lint")` and give a one-screen summary: pages written/edited/enriched,
   amendments applied, lint findings, remaining work.

## Targeted fixes and migration

- To rebuild ONE page that the user says is wrong, even when the plan reports it fresh, go straight to
  `page_context` for that page_id, rewrite, and `save_page`; build_order is the staleness queue, not a
  permission list.
- If the wiki predates plan pinning (legacy LLM-named page ids like `module-auth-layer`, persistent
  drift warnings), recommend a one-time `/mordane-wiki --replan` to adopt structural ids; the prose
  carries forward.
- A wiki built before version 2.0.0 also needs that one-time `--replan`: versions before 2.0.0
  overwrote the stored file lists of decomposed pages and so damaged the plan of record (symptoms:
  module pages for test directories, overlapping `…-files-1-31` siblings, pages whose files do not
  match their title). 2.0.0 stops creating the damage but cannot repair rows that already carry it;
  only a replan can. Say so plainly rather than rebuild page by page onto a broken plan.

## Rules

- Page identity is structural and pinned: never rename a page_id; titles are the only naming you
  control.
- Prefer section-level edits over rewrites when prior_markdown exists.
- Do not use grep/Read on source files for wiki content: the grounding in page_context is the
  retrieval layer; ask for another page's context rather than free-reading the repo.
- After /mordane-wiki maintains a wiki, automatic API-LLM rebuilds are paused for it
  (agent-maintained); an explicit `wiki(action="generate")` hands it back to the API pipeline.
- CLI fallback when MCP is not connected: `halvet-mordane query wiki --action plan` /
  `--action page_context --page-id X` / `--action save_page --page-id X --content "..."`.
)md";

// The entries are views of string literals, which live as long as the program, so nothing is
// copied and views taken from the table stay valid. install_skills, skill_status and
// shadowed_skills walk it in this order, which is therefore the order of their results within a
// directory: mordane, mordane-map, mordane-wiki. The length 3 is part of the type in the header. A
// fourth entry does not compile until that number is raised, and raising it without adding an
// entry leaves an empty name and text at the end.
const SkillTemplates SKILL_TEMPLATES{{
    {SKILL_DIR_NAME, _SKILL_TEMPLATE},
    {MAP_SKILL_DIR_NAME, _MAP_SKILL_TEMPLATE},
    {WIKI_SKILL_DIR_NAME, _WIKI_SKILL_TEMPLATE},
}};

// The text must be a key that get_agent_config knows. _agent_roots drops unknown keys without an
// error, so a misspelt one would give an empty plan and default installs that write nothing and
// return no results.
const std::vector<std::string> DEFAULT_AGENTS{"claude"};

// The pattern is compiled at the first call and kept for later ones. As a function-local static it
// is initialised once even when several threads arrive together, and it does not depend on the
// order in which other files' globals are set up.
const utils::regex::Regex& _VERSION_RE() {
  // For the line "version: 1.4.2" group 1 is 1.4.2, and 2.0.0-rc1 is taken whole, since letters,
  // digits, underscores, dots and hyphens may follow the first digit. A value with a leading v
  // does not match, nor does an unrendered template, whose value starts with a brace. The trailing
  // \s* also takes the carriage return of a file with Windows line ends. Without multi-line mode ^
  // would match only at the start of the text, where the frontmatter has its dashes.
  static const utils::regex::Regex pattern(R"(^version:\s*([0-9][\w.\-]*)\s*$)", utils::regex::kMultiline);
  return pattern;
}

// Scans the table from the front; with three entries a map would gain nothing. The view returned
// points into a literal, so the caller may keep it.
std::string_view skill_template(std::string_view skill_name) {
  for (const auto& [name, text] : SKILL_TEMPLATES) {
    // Compares the whole name by content and case, so mordane does not pick mordane-map although
    // it is a prefix of it.
    if (name == skill_name) return text;
  }
  // The exception carries the bare name. install_skill renders the text as an argument of
  // write_beneath, so this is thrown before any directory has been made.
  throw utils::KeyError(std::string(skill_name));
}

// Joins three parts: the text before the placeholder, the version, and the text after it. With
// 1.4.2 the frontmatter line becomes "version: 1.4.2", the form that _VERSION_RE later finds in
// the installed copy. A version that does not begin with a digit would be written just the same
// but not be recognised as a stamp on reading back.
std::string render_skill_md(std::string_view version, std::string_view skill_name) {
  static constexpr std::string_view kPlaceholder = "{version}";
  const std::string_view text = skill_template(skill_name);
  // Finds the first occurrence only, which is the one in the frontmatter because that opens the
  // text. A template must hold the placeholder, since the position is used below without a test; a
  // new entry in SKILL_TEMPLATES has to keep to this.
  const std::size_t at = text.find(kPlaceholder);
  std::string rendered(text.substr(0, at));
  // Inserted as it comes, with no escaping or trimming. The result is not searched again, so
  // braces within the version would stay as they are.
  rendered += version;
  // Resumes just past the closing brace: the placeholder is 9 characters long, so if it starts at
  // 600 the rest is copied from 609, beginning with the line break.
  rendered += text.substr(at + kPlaceholder.size());
  return rendered;
}

}  // namespace halvet_mordane::setup
