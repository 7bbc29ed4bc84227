// The action dispatchers of the consolidated tools. Each tool is a table: its actions in the order they
// are tried, what each cannot run without, and the per-query handler that answers it with the defaults
// the tool announces, which are not always the handler's own. The tables hold no logic beyond that, so
// every tool behaves alike: unknown actions and missing parameters are answered here without hints,
// handler results (error results included) get their hints, and handler exceptions pass through.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/actiondesk/named_params.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/storage/repository.h"

namespace halvet_mordane::actiondesk {

namespace {

// Turns one tool call into one JSON answer by way of a table row. A public handler picks its Tool
// and calls the outer dispatch, which wraps the parameters in NamedParams and bundles them with
// the repository and the services into a Request. The inner dispatch then finds the row, runs its
// refusal, its answer, the symbol check and the hints. A Request holds references alone, one of
// them to a local of the outer dispatch, so a row must not keep it beyond the call. The tables are
// constants shared by all calls.
struct Request {
  storage::Repository& repository;
  const NamedParams& params;
  const ToolServices& services;
};

// One row of a tool's table. Rows use designated initialisers, so the fields a row names must
// follow the declaration order here, and a field left out takes its default: no refusal, hints
// added, no symbol check. Both callbacks are plain function pointers, which a lambda converts to
// only when it captures nothing; whatever a row needs has to reach it through the Request.
struct Action {
  std::string_view name;
  // Runs after the row's refusal has returned nothing, so it may dereference what that refusal has
  // checked, and nothing more.
  Json (*answer)(const Request&);
  // The text of the first check the request fails, or nothing when the action can run.
  OptionalText (*refusal)(const Request&) = nullptr;
  // Whether `answer` is a per-query handler's result, which carries follow-up hints.
  bool hinted = true;
  // Whether the action is about the one symbol its "fqn" names, which must exist for an answer.
  bool names_symbol = false;
};

// A tool's name does three jobs: it selects the parameters' context in NamedParams, is passed on
// for the hints, and is the key that fallback_action() looks up. Renaming a tool therefore touches
// all three.
struct Tool {
  std::string_view name;
  // The action a call without one runs; the catalogue publishes none, since `action` is required.
  std::string_view fallback_action;
  // The vector is filled during static initialisation, so code that runs in another source file's
  // static initialisers cannot rely on the tables being there yet. A new row also needs its name
  // added to `listed` by hand; nothing derives one from the other.
  std::vector<Action> actions;
  // The actions as the unknown-action error lists them: the order of the tool's schema, which is not
  // always the order they are tried in.
  std::string_view listed;
};

Json error_result(std::string text) {
  Json result = Json::object();
  result["error"] = std::move(text);
  return result;
}

// Treats a parameter that was left out and one sent as an empty string alike. A string of blanks
// is not empty and passes.
bool none_or_empty(const OptionalText& text) {
  return !text || text->empty();
}

// The candidates an agent is offered for a fully qualified name the index does not hold.
constexpr std::size_t kSymbolCandidates = 10;

// An answer about a symbol that does not exist would read as "nothing calls it, safe to change": it
// becomes an error that offers the symbols of the nearest names, so that the next call can succeed.
// The handler's own keys stay as they are.
void mark_missing_symbol(Json& result, const Request& request) {
  // The name is read from the request and not from the handler's result, so the check does not
  // depend on the shape of each handler's answer.
  const std::string fqn = request.params.text("fqn", "");
  // Three cases leave the result untouched: no name was given, so there is nothing to look up; the
  // result is not an object and could not take the keys below; or the index does hold the symbol,
  // in which case an error the handler reported for some other reason stands without candidates.
  if (fqn.empty() || !result.is_object() || request.repository.get_symbol_by_fqn(fqn)) return;
  // A handler's own error text wins. A missing key and an explicit null both count as no error and
  // are filled in, so a result of {"error": null} for the name a.b leaves with "Symbol not found:
  // a.b".
  if (!result.contains("error") || result["error"].is_null()) result["error"] = "Symbol not found: " + fqn;
  const std::vector<models::Symbol> near = request.repository.nearest_symbols(fqn, kSymbolCandidates);
  // The paths of all candidates are fetched in one call, so the loop below does not query the
  // repository once per symbol.
  const std::unordered_map<std::int64_t, std::string> paths = request.repository.get_file_paths_batch(near);
  Json candidates = Json::array();
  for (const models::Symbol& symbol : near) {
    // A symbol without an id cannot be looked up and is treated like one whose path is absent: it
    // is still offered, with no path.
    const auto path = symbol.id() ? paths.find(*symbol.id()) : paths.end();
    candidates.push_back(replyforms::build_symbol_search_result(
        symbol, path == paths.end() ? std::nullopt : std::optional<std::string>(path->second)));
  }
  // The hint depends on whether candidates is empty, so it has to be chosen before the array is
  // moved into the result below.
  result["hint"] =
      candidates.empty()
          ? "No symbol of the index has this fully qualified name or one like it; find it with "
            "search symbols, then call again with its fqn."
          : "No symbol of the index has this fully qualified name; call again with the fqn of one "
            "of the candidates, which have the nearest names.";
  result["candidates"] = std::move(candidates);
}

// The order of the steps carries the rules. The refusal comes before the answer because several
// answers dereference optionals and pointers without a test of their own. The symbol check comes
// before the hints so that _add_next_steps receives the result with its error and candidates
// already in place.
Json dispatch(const Tool& tool, std::string_view action, const Request& request) {
  // Names are compared exactly, including case, and the first matching row is taken. The fallback
  // action is not applied here: an empty action sent to the search table matches no row and is
  // answered as unknown, so a caller that wants the fallback has to ask fallback_action() first.
  const auto chosen = std::find_if(tool.actions.begin(), tool.actions.end(),
                                   [&](const Action& candidate) { return candidate.name == action; });
  if (chosen == tool.actions.end()) {
    // For the action "find" on the search tool the text reads "Unknown action: find. Must be one
    // of: symbols, code, definition, semantic".
    return error_result("Unknown action: " + std::string(action) +
                        ". Must be one of: " + std::string(tool.listed));
  }
  // Rows without a precondition leave this pointer null, so it must be tested before the call. A
  // refusal that returns text ends the request before the handler has done any work.
  if (chosen->refusal) {
    if (OptionalText refused = chosen->refusal(request)) return error_result(std::move(*refused));
  }
  Json result = chosen->answer(request);
  if (chosen->names_symbol) mark_missing_symbol(result, request);
  if (chosen->hinted) _add_next_steps(result, tool.name, action);
  return result;
}

// The entry the public handlers use. `named` has to be a local of this function: the Request
// refers to it, and the inner dispatch finishes before it goes out of scope. The parameters are
// wrapped before the action is looked up, so this happens for an unknown action too.
Json dispatch(const Tool& tool, storage::Repository& repository, std::string_view action, const Json& params,
              const ToolServices& services) {
  const NamedParams named(params, tool.name);
  return dispatch(tool, action, Request{repository, named, services});
}

// --- search ---------------------------------------------------------------------------------------------

const Tool kSearch{
    "search",
    "symbols",
    {
        {.name = "semantic",
         .answer = [](const Request& r) -> Json {
           // The one search row that reads the services: the query embedding, the engine and the
           // decision client all come from there. They are passed on without a check, since this
           // row has no refusal. source_only stays optional here, so the handler can tell an unset
           // flag from false.
           return handle_search_semantic(
               r.repository, r.params.text("query", ""), r.services.query_embedding,
               r.services.embedding_engine, r.params.integer("limit"), r.services.decision_client,
               {.source_only = r.params.optional_flag("source_only"), .offset = r.params.integer("offset")});
         },
         // The semantic result reports its own notes and rerank decisions, and no hints.
         .hinted = false},
        {.name = "symbols",
         .answer = [](const Request& r) -> Json {
           // The literal false and the nullopt are arguments this tool does not take from the
           // request, so a caller cannot influence them. As in the other search rows, a query that
           // was left out arrives as an empty string and it is the handler that answers for it.
           return handle_search_symbols(r.repository, r.params.text("query", ""),
                                        r.params.optional_text("kind"), r.params.integer("limit"),
                                        r.params.integer("offset"), false, std::nullopt,
                                        r.params.optional_flag("source_only"));
         }},
        {.name = "code",
         .answer = [](const Request& r) -> Json {
           // Unlike the semantic and symbols rows, this one settles an unset source_only to false
           // before the call, so the handler does not see the difference between unset and false.
           return handle_search_code(
               r.repository, r.params.text("query", ""), r.params.flag("is_regex"),
               r.params.optional_text("file_pattern"), r.params.optional_text("component"),
               r.params.flag("case_sensitive"), r.params.integer("context_lines"), r.params.integer("limit"),
               r.params.integer("offset"), r.params.optional_flag("source_only").value_or(false));
         }},
        {.name = "definition",
         .answer = [](const Request& r) -> Json {
           // The query is handed over as the name to define. No limit is read for this action, so
           // a limit sent with it has no effect through this row.
           return handle_get_definition(r.repository, r.params.text("query", ""),
                                        r.params.optional_text("context_file"), r.params.integer("offset"));
         }},
    },
    "symbols, code, definition, semantic"};

// --- symbol ---------------------------------------------------------------------------------------------

const Tool kSymbol{
    "symbol",
    "detail",
    {
        {.name = "detail",
         .answer = [](const Request& r) -> Json {
           // The symbol rows have no refusal. A missing fqn reaches the handler as an empty
           // string, and mark_missing_symbol leaves that case alone, so the handler's own answer
           // goes out. A name that is given but not in the index gets the error and the
           // candidates.
           return handle_get_symbol(r.repository, r.params.text("fqn", ""));
         },
         .names_symbol = true},
        {.name = "references",
         .answer = [](const Request& r) -> Json {
           return handle_get_references(r.repository, r.params.text("fqn", ""), r.params.integer("limit"),
                                        r.params.integer("offset"));
         },
         .names_symbol = true},
        {.name = "callers",
         .answer = [](const Request& r) -> Json {
           // depth and limit are separate parameters, and both go to the handler as the request
           // gives them; this table sets no upper bound on either.
           return handle_get_callers(r.repository, r.params.text("fqn", ""), r.params.integer("depth"),
                                     r.params.integer("limit"), r.params.integer("offset"),
                                     r.params.flag("source_only"));
         },
         .names_symbol = true},
        {.name = "hierarchy",
         .answer = [](const Request& r) -> Json {
           return handle_get_type_hierarchy(r.repository, r.params.text("fqn", ""),
                                            r.params.text("direction"), r.params.integer("depth"),
                                            r.params.integer("limit"), r.params.integer("offset"));
         },
         .names_symbol = true},
        {.name = "similar",
         .answer = [](const Request& r) -> Json {
           // No offset is read for this action, unlike for references, callers and hierarchy, so
           // its results cannot be paged through this row.
           return handle_find_similar(r.repository, r.params.text("fqn", ""),
                                      r.params.real("similarity_threshold"), r.params.integer("limit"));
         },
         .names_symbol = true},
    },
    "detail, references, callers, hierarchy, similar"};

// --- file -------------------------------------------------------------------------------------------------

const Tool kFile{"file",
                 "symbols",
                 {
                     {.name = "symbols",
                      .answer = [](const Request& r) -> Json {
                        // kinds stays optional, so an absent list and an empty one reach the
                        // handler as different values. A missing path becomes an empty string, as
                        // in the other rows of this table.
                        return handle_get_file_symbols(
                            r.repository, r.params.text("path", ""), r.params.optional_texts("kinds"),
                            r.params.flag("include_private"), r.params.integer("offset"));
                      }},
                     {.name = "imports",
                      .answer = [](const Request& r) -> Json {
                        return handle_get_file_imports(r.repository, r.params.text("path", ""),
                                                       r.params.flag("resolve_internal"));
                      }},
                     {.name = "related",
                      .answer = [](const Request& r) -> Json {
                        return handle_get_related_files(r.repository, r.params.text("path", ""),
                                                        r.params.optional_texts("relationship_types"));
                      }},
                 },
                 "symbols, imports, related"};

// --- files ------------------------------------------------------------------------------------------------

// The one tool without actions: its single row has the empty name, which is what the server passes.
const Tool kFiles{"files",
                  "",
                  {
                      {.name = "",
                       .answer = [](const Request& r) -> Json {
                         // path, pattern and component are independent optional filters; one that
                         // was not sent goes on as absent and not as an empty string.
                         return handle_list_files(r.repository, r.params.optional_text("path"),
                                                  r.params.optional_text("pattern"),
                                                  r.params.optional_text("component"),
                                                  r.params.flag("include_stats"), r.params.integer("limit"),
                                                  r.params.integer("offset"), r.params.flag("source_only"));
                       },
                       // A listing has always gone out without follow-up hints.
                       .hinted = false},
                  },
                  ""};

// --- architecture -----------------------------------------------------------------------------------------

const Tool kArchitecture{
    "architecture",
    "components",
    {
        {.name = "components",
         .answer = [](const Request& r) -> Json { return handle_get_components(r.repository); }},
        {.name = "dependencies",
         .answer = [](const Request& r) -> Json {
           // An absent component is passed on as such, which leaves it to the handler to decide
           // what a request without one covers.
           return handle_get_dependencies(r.repository, r.params.optional_text("component"));
         }},
        {.name = "endpoints",
         .answer = [](const Request& r) -> Json {
           return handle_get_api_endpoints(r.repository, r.params.optional_text("kind"),
                                           r.params.integer("limit"), r.params.integer("offset"));
         }},
    },
    "components, dependencies, endpoints"};

// --- git
// ----------------------------------------------------------------------------------------------------

// The caller always knows its checkout; one that does not gets the handlers' own answer for a path that
// is no repository.
std::filesystem::path checkout_of(const Request& r) {
  // Gives the handlers a path in either case, so the git rows need no refusal for a missing root
  // as the context and tests rows do.
  return r.services.repo_root.value_or(std::filesystem::path());
}

// A week of changes is too little history to tell where the churn is, so the tool's default window
// stretches to a month for hotspots; any other window is taken as asked.
std::string hotspot_period(std::string since) {
  // The test is on the value alone, so "7d" becomes "30d" whether it was the default or was typed
  // by the caller, while "14d" and "1d" stay as they are. Other spellings of a week are not
  // recognised, and a change of the tool's default window has to be repeated here.
  return since == "7d" ? std::string("30d") : since;
}

const Tool kGit{
    "git",
    "changes",
    {
        {.name = "changes",
         .answer = [](const Request& r) -> Json {
           // since goes on unchanged here; the stretching of the window applies to the hotspots
           // row alone.
           return handle_get_recent_changes(r.repository, checkout_of(r), r.params.text("since"),
                                            r.params.optional_text("branch"),
                                            r.params.flag("include_symbols"), r.params.integer("limit"),
                                            r.params.integer("offset"), r.params.flag("source_only"));
         }},
        {.name = "hotspots",
         .answer = [](const Request& r) -> Json {
           return handle_get_hotspots(r.repository, checkout_of(r), hotspot_period(r.params.text("since")),
                                      r.params.optional_text("branch"), r.params.text("group_by"),
                                      r.params.integer("limit"), r.params.integer("offset"),
                                      r.params.flag("source_only"));
         }},
        {.name = "diff",
         .answer = [](const Request& r) -> Json {
           // Without a base branch the history layer detects the repository's default branch, which is
           // not always "main".
           return handle_get_branch_diff(r.repository, checkout_of(r), r.params.optional_text("base_branch"),
                                         r.params.optional_text("head_branch"),
                                         r.params.flag("include_symbols"), r.params.integer("limit"),
                                         r.params.integer("offset"), r.params.flag("source_only"));
         }},
    },
    "changes, hotspots, diff"};

// --- quality
// --------------------------------------------------------------------------------------------------

const Tool kQuality{
    "quality",
    "dead_code",
    {
        {.name = "dead_code",
         .answer = [](const Request& r) -> Json {
           return handle_get_dead_code(r.repository, r.params.optional_text("component"),
                                       r.params.integer("limit"), r.params.integer("offset"));
         }},
        {.name = "duplicates",
         .answer = [](const Request& r) -> Json {
           // similarity_threshold is read as a real number, like in the symbol tool's similar row,
           // but under this tool's name, so the two need not share a default.
           return handle_get_duplicate_code(r.repository, r.params.real("similarity_threshold"),
                                            r.params.integer("min_lines"), r.params.optional_texts("kinds"),
                                            r.params.optional_text("component"), r.params.flag("source_only"),
                                            r.params.integer("limit"), r.params.integer("offset"));
         }},
        {.name = "circular_deps",
         .answer = [](const Request& r) -> Json {
           return handle_find_circular_dependencies(r.repository, r.params.text("level"));
         }},
        {.name = "impact",
         .answer = [](const Request& r) -> Json {
           // The empty default for fqn is not reached in practice, because the refusal below has
           // already turned away a missing or empty name. A name the index lacks passes that
           // refusal and is caught after the answer by the symbol check.
           return handle_analyze_impact(r.repository, r.params.text("fqn", ""), r.params.integer("depth"),
                                        r.params.flag("include_tests"));
         },
         .refusal = [](const Request& r) -> OptionalText {
           if (none_or_empty(r.params.optional_text("fqn"))) return "fqn is required for impact analysis";
           return std::nullopt;
         },
         .names_symbol = true},
    },
    "dead_code, duplicates, circular_deps, impact"};

// --- context and tests
// ----------------------------------------------------------------------------------------

// A larger task pack costs the agent more context than it saves.
constexpr std::int64_t kMaxTaskPackBudget = 4000;

const Tool kContext{
    "context",
    "task",
    {
        {.name = "task",
         .answer = [](const Request& r) -> Json {
           // Both dereferences rest on the refusal below: it has checked that the task has text
           // and that the packwright pointer is set. The budget is capped from above only: a
           // request for 10000 tokens runs with 4000, one for 1500 keeps 1500.
           return handle_build_context_pack(
               *r.services.packwright, *r.params.optional_text("task"),
               std::min(r.params.integer("token_budget"), kMaxTaskPackBudget),
               r.params.optional_text("component_filter"), r.params.flag("include_snippets"),
               r.services.repo_root, r.params.optional_texts("prefer_kinds"), r.params.flag("source_only"));
         },
         .refusal = [](const Request& r) -> OptionalText {
           // The checks run in order and the first failure is the one reported, so a call that
           // lacks both the task and the packwright is told about the task, which is the part the
           // caller can supply.
           if (none_or_empty(r.params.optional_text("task"))) return "task is required for task context";
           if (!r.services.packwright) return "packwright not available";
           return std::nullopt;
         }},
        {.name = "delta",
         .answer = [](const Request& r) -> Json {
           // The packwright is passed as a pointer but the root is dereferenced, so the refusal
           // must keep testing repo_root. The token budget goes on as asked: the cap of the task
           // row does not apply to delta, docs or trace.
           return handle_build_delta_context_pack(
               r.repository, r.services.packwright, *r.services.repo_root,
               r.params.optional_text("base_branch"), r.params.optional_text("target_branch"),
               r.params.integer("token_budget"), r.params.flag("include_call_graph"),
               r.params.flag("include_snippets"), r.params.flag("source_only"));
         },
         .refusal = [](const Request& r) -> OptionalText {
           if (!r.services.packwright) return "packwright not available";
           if (!r.services.repo_root) return "repo_root not available for delta context";
           return std::nullopt;
         }},
        {.name = "docs",
         .answer = [](const Request& r) -> Json {
           // Works without a packwright, which is why its refusal looks at the root alone.
           return handle_build_doc_pack(r.repository, *r.services.repo_root,
                                        r.params.optional_texts("include"), r.params.integer("token_budget"));
         },
         .refusal = [](const Request& r) -> OptionalText {
           if (!r.services.repo_root) return "repo_root not available for docs context";
           return std::nullopt;
         }},
        {.name = "trace",
         .answer = [](const Request& r) -> Json {
           // repo_root is handed over as an optional and not dereferenced, so a process without a
           // root can still map a trace; the only thing this row insists on is the trace text
           // itself.
           return handle_map_trace_to_symbols(r.repository, *r.params.optional_text("trace"),
                                              r.params.flag("include_callers"),
                                              r.params.integer("token_budget"), r.services.repo_root);
         },
         .refusal = [](const Request& r) -> OptionalText {
           if (none_or_empty(r.params.optional_text("trace"))) return "trace is required for trace mapping";
           return std::nullopt;
         }},
    },
    "task, delta, docs, trace"};

const Tool kTests{"tests",
                  "recommended",
                  {
                      {.name = "recommended",
                       .answer = [](const Request& r) -> Json {
                         // Neither changed_files nor base_branch is required here. Both go on as
                         // optionals, and a call with neither is left to the handler.
                         return handle_get_recommended_tests(
                             r.repository, *r.services.repo_root, r.params.optional_texts("changed_files"),
                             r.params.optional_text("base_branch"), r.params.flag("include_transitive"),
                             r.params.integer("limit"));
                       },
                       .refusal = [](const Request& r) -> OptionalText {
                         // This is the one action of the tests table that needs the root; the
                         // other two work from the repository and the path, and so remain
                         // available without it.
                         if (!r.services.repo_root) return "repo_root not available for recommended tests";
                         return std::nullopt;
                       }},
                      {.name = "for_file",
                       .answer = [](const Request& r) -> Json {
                         // The refusal below has ensured a path that is not empty, so the default
                         // given here does not come into play.
                         return handle_get_tests_for(r.repository, r.params.text("path", ""),
                                                     r.params.flag("include_indirect"),
                                                     r.params.integer("limit"), r.params.integer("offset"));
                       },
                       .refusal = [](const Request& r) -> OptionalText {
                         if (none_or_empty(r.params.optional_text("path")))
                           return "path is required for for_file action";
                         return std::nullopt;
                       }},
                      {.name = "code_for_test",
                       .answer = [](const Request& r) -> Json {
                         return handle_get_code_for_test(r.repository, r.params.text("path", ""));
                       },
                       .refusal = [](const Request& r) -> OptionalText {
                         if (none_or_empty(r.params.optional_text("path")))
                           return "path is required for code_for_test action";
                         return std::nullopt;
                       }},
                  },
                  "recommended, for_file, code_for_test"};

// Stands in for the tools whose public handlers take no services: symbol, file, files,
// architecture and quality. No row of those tables reads r.services. A row there that came to need
// one would see this default-constructed object until its handler was given a services parameter
// to pass on.
const ToolServices kNoServices{};

}  // namespace

// The short form runs the action with an empty parameter object, so each value a row reads falls
// back to its default or counts as absent. The other two-argument forms below work the same way.
Json handle_search(storage::Repository& repository, std::string_view action) {
  return handle_search(repository, action, Json::object());
}

// Takes the services for the sake of the semantic action; the other search rows do not look at
// them.
Json handle_search(storage::Repository& repository, std::string_view action, const Json& params,
                   const ToolServices& services) {
  return dispatch(kSearch, repository, action, params, services);
}

Json handle_symbol(storage::Repository& repository, std::string_view action) {
  return handle_symbol(repository, action, Json::object());
}

Json handle_symbol(storage::Repository& repository, std::string_view action, const Json& params) {
  return dispatch(kSymbol, repository, action, params, kNoServices);
}

Json handle_file_tool(storage::Repository& repository, std::string_view action) {
  return handle_file_tool(repository, action, Json::object());
}

Json handle_file_tool(storage::Repository& repository, std::string_view action, const Json& params) {
  return dispatch(kFile, repository, action, params, kNoServices);
}

// Lets a caller learn which action to run when none was named; the dispatchers do not call it. The
// views it returns point into string literals and stay valid for the life of the program.
std::string_view fallback_action(std::string_view tool) {
  // A new table has to be added to this list as well, or its fallback is not found, even though
  // its own handler works.
  for (const Tool* known :
       {&kSearch, &kSymbol, &kFile, &kFiles, &kArchitecture, &kGit, &kQuality, &kContext, &kTests}) {
    if (known->name == tool) return known->fallback_action;
  }
  // An unknown tool gives an empty view, and so does "files", whose one action has the empty name.
  // A caller cannot tell the two apart by the result.
  return {};
}

Json handle_files(storage::Repository& repository) {
  return handle_files(repository, Json::object());
}

// The fixed empty action matches the table's single row, so the unknown-action branch is not
// reached from here.
Json handle_files(storage::Repository& repository, const Json& params) {
  return dispatch(kFiles, repository, "", params, kNoServices);
}

Json handle_architecture(storage::Repository& repository, std::string_view action) {
  return handle_architecture(repository, action, Json::object());
}

Json handle_architecture(storage::Repository& repository, std::string_view action, const Json& params) {
  return dispatch(kArchitecture, repository, action, params, kNoServices);
}

Json handle_git(storage::Repository& repository, std::string_view action) {
  return handle_git(repository, action, Json::object());
}

// The services matter here for repo_root, which all three git rows read through checkout_of().
Json handle_git(storage::Repository& repository, std::string_view action, const Json& params,
                const ToolServices& services) {
  return dispatch(kGit, repository, action, params, services);
}

Json handle_quality(storage::Repository& repository, std::string_view action) {
  return handle_quality(repository, action, Json::object());
}

Json handle_quality(storage::Repository& repository, std::string_view action, const Json& params) {
  return dispatch(kQuality, repository, action, params, kNoServices);
}

Json handle_context(storage::Repository& repository, std::string_view action) {
  return handle_context(repository, action, Json::object());
}

// The services supply both the packwright and the root. What is missing from them is reported by
// the row that needs it, so a process without a packwright can still answer docs and trace.
Json handle_context(storage::Repository& repository, std::string_view action, const Json& params,
                    const ToolServices& services) {
  return dispatch(kContext, repository, action, params, services);
}

Json handle_tests(storage::Repository& repository, std::string_view action) {
  return handle_tests(repository, action, Json::object());
}

// Of the services, the tests table reads repo_root alone, and that in the recommended action.
Json handle_tests(storage::Repository& repository, std::string_view action, const Json& params,
                  const ToolServices& services) {
  return dispatch(kTests, repository, action, params, services);
}

}  // namespace halvet_mordane::actiondesk
