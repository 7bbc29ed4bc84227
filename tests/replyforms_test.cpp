/*
 * Pins the replies that the rf builders make, down to key names, key order and number form, and
 * checks how paging and the byte budget reshape them. Most tests build one object, turn it into
 * text with dumps and compare it with a literal, so a moved or renamed key fails. The paging and
 * budget functions change the object they are given, so those tests look at the same object after
 * the call or compare it with an earlier copy. Tests share no changing state: each makes its own
 * input, and the common table of empty responses is only read.
 */
#include "halvet_mordane/replyforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/result_records.h"
#include "halvet_mordane/utils/pyjson.h"
#include "support/json_checks.h"

namespace rf = halvet_mordane::replyforms;
namespace pyjson = halvet_mordane::utils::pyjson;
using halvet_mordane::models::Symbol;
using Json = nlohmann::ordered_json;

namespace {

using halvet_mordane::test_support::keys_of;

// A field record's JSON member.
std::shared_ptr<const Json> shared(Json value) {
  // The value is moved into a new shared object that is const from then on. A record field left
  // unset holds no pointer, which is a different input from a pointer to an empty array or object;
  // the wiki tests below pass both.
  return std::make_shared<const Json>(std::move(value));
}

// Text is a stricter check than comparing Json values, where the integer 0 equals the real 0.0. As
// text the two differ, so a count that turned into a real would be noticed.
std::string dumps(const Json& value) {
  return pyjson::dumps(value);
}

Symbol make_symbol(std::optional<std::string> docstring,
                   std::optional<std::string> signature = "def login(user)", bool is_export = true) {
  return Symbol(7, 3, "login", "function", "auth.service.login", 12, 30, std::move(signature), is_export,
                std::move(docstring));
}

// --- Query results ------------------------------------------------------------------------------

TEST(IndexStatusResponse, EightKeysWithoutAPhase) {
  // The phase is an empty string and the detail is null, and neither gets a key. An empty phase
  // therefore counts as no phase, whereas a null branch or time keeps its key with the value null.
  EXPECT_EQ(
      dumps(rf::build_index_status_response("ready", "healthy", "main", 100, 12, 340, "2024-05-01T10:00:00",
                                            2, "", std::nullopt)),
      R"j({"status": "ready", "health": "healthy", "branch": "main", "progress": 100, "files_indexed": 12, )j"
      R"j("symbols_indexed": 340, "last_updated": "2024-05-01T10:00:00", "errors_count": 2})j");
}

TEST(IndexStatusResponse, PhaseAndDetailComeLastInThatOrder) {
  const Json response = rf::build_index_status_response("indexing", "unknown", std::nullopt, 25, 0, 0,
                                                        std::nullopt, 0, "creating edges", "10/40");
  // Eight fixed keys plus phase and phase_detail make ten.
  EXPECT_EQ(keys_of(response).size(), 10u);
  EXPECT_EQ(
      dumps(response),
      R"j({"status": "indexing", "health": "unknown", "branch": null, "progress": 25, "files_indexed": 0, )j"
      R"j("symbols_indexed": 0, "last_updated": null, "errors_count": 0, "phase": "creating edges", )j"
      R"j("phase_detail": "10/40"})j");
  // A detail without a phase stands alone.
  EXPECT_EQ(keys_of(rf::build_index_status_response("indexing", "unknown", "b", 1, 0, 0, std::nullopt, 0,
                                                    std::nullopt, "1/2"))
                .back(),
            "phase_detail");
}

TEST(IndexStatusResponse, CountsDefaultToZeroAndTimeToNull) {
  // Only the first four arguments are given here, so the literal fixes what the omitted ones
  // default to. The time is written as null and the phase keys are absent.
  EXPECT_EQ(dumps(rf::build_index_status_response("not_initialized", "unknown", std::nullopt, 0)),
            R"j({"status": "not_initialized", "health": "unknown", "branch": null, "progress": 0, )j"
            R"j("files_indexed": 0, "symbols_indexed": 0, "last_updated": null, "errors_count": 0})j");
}

TEST(SymbolShapes, SearchResultKeysAndNullFile) {
  const Json result = rf::build_symbol_search_result(make_symbol("Log a user in."));
  EXPECT_EQ(
      dumps(result),
      R"j({"fqn": "auth.service.login", "name": "login", "kind": "function", "file": null, "line": 12, )j"
      R"j("signature": "def login(user)", "docstring": "Log a user in.", "docstring_truncated": false})j");
  EXPECT_EQ(rf::build_symbol_search_result(make_symbol(std::nullopt), "src/auth.py")["file"], "src/auth.py");
}

TEST(SymbolShapes, FullDetailsBeginWithFoundAndUseStartLine) {
  // With no signature the key stays and holds null. Dead-code results differ: they drop the
  // signature key altogether.
  const Json details =
      rf::build_symbol_full_details(make_symbol(std::nullopt, std::nullopt, false), "src/auth.py");
  EXPECT_EQ(
      dumps(details),
      R"j({"found": true, "fqn": "auth.service.login", "name": "login", "kind": "function", )j"
      R"j("file": "src/auth.py", "start_line": 12, "end_line": 30, "signature": null, "is_export": false, )j"
      R"j("docstring": null, "docstring_truncated": false})j");
  EXPECT_TRUE(rf::build_symbol_full_details(make_symbol(std::nullopt))["file"].is_null());
}

TEST(SymbolShapes, FileSymbolHasNoFileKey) {
  // Comparing vectors checks the order of the keys as well as their names. A lone file symbol has
  // both line and end_line, but calls the first one line, not start_line as the full details do.
  EXPECT_EQ(keys_of(rf::build_file_symbol(make_symbol("x"))),
            (std::vector<std::string>{"fqn", "name", "kind", "line", "end_line", "signature", "is_export",
                                      "docstring", "docstring_truncated"}));
  EXPECT_EQ(rf::build_file_symbol(make_symbol("x"))["line"], 12);
}

TEST(SymbolShapes, DocstringTruncatedFollowsTheSymbol) {
  struct Case {
    std::optional<std::string> docstring;
    bool truncated;
  };
  const Case cases[] = {{std::nullopt, false},
                        {"Long text cut here...", true},
                        {"...", true},
                        {"", false},
                        {"Ends with an ellipsis \u2026", false}};
  for (const Case& c : cases) {
    const Symbol symbol = make_symbol(c.docstring);
    const std::string label = c.docstring.value_or("<null>");
    // All three shapes are built from the same symbol and must agree on the flag, so a change to
    // the rule in one builder alone fails here.
    for (const Json& shape : {rf::build_symbol_search_result(symbol), rf::build_symbol_full_details(symbol),
                              rf::build_file_symbol(symbol)}) {
      EXPECT_EQ(shape["docstring_truncated"], c.truncated) << label;
      // The docstring itself is never shortened or replaced.
      EXPECT_EQ(shape["docstring"], c.docstring ? Json(*c.docstring) : Json(nullptr)) << label;
    }
  }
}

TEST(ApiEndpoint, FileIsNeverNull) {
  const Symbol handler = make_symbol(std::nullopt);
  // A missing path becomes an empty string here, while a missing component is still null. The
  // search result above gives null for a missing path, so the two shapes can't share that step.
  EXPECT_EQ(dumps(rf::build_api_endpoint(handler)),
            R"j({"fqn": "auth.service.login", "name": "login", "kind": "function", "file": "", "line": 12, )j"
            R"j("signature": "def login(user)", "component": null})j");
  EXPECT_EQ(rf::build_api_endpoint(handler, "")["file"], "");
  const Json full = rf::build_api_endpoint(handler, "src/api.py", "api");
  EXPECT_EQ(full["file"], "src/api.py");
  EXPECT_EQ(full["component"], "api");
}

TEST(Reference, AllSevenFieldsPassThrough) {
  // Only five members are given; resolution and confidence are left to their defaults and must
  // come out as null, with their keys present.
  const halvet_mordane::storage::Reference bare{"src/a.py", 4, "caller", std::nullopt, std::nullopt};
  EXPECT_EQ(
      dumps(rf::build_reference(bare)),
      R"j({"file": "src/a.py", "line": 4, "context": "caller", "caller_symbol": null, "usage_type": null, )j"
      R"j("resolution": null, "confidence": null})j");
  // The caller symbol becomes a nested object with name, kind and fqn in that order. The value
  // 0.75 has an exact binary form, so its text is the same digits.
  const halvet_mordane::storage::Reference full{
      "src/b.py", 9,       "run", halvet_mordane::storage::CallerSymbol{"run", "function", "b.run"},
      "call",     "model", 0.75};
  EXPECT_EQ(
      dumps(rf::build_reference(full)),
      R"j({"file": "src/b.py", "line": 9, "context": "run", "caller_symbol": {"name": "run", "kind": )j"
      R"j("function", "fqn": "b.run"}, "usage_type": "call", "resolution": "model", "confidence": 0.75})j");
}

TEST(Component, LeavesTheIdOut) {
  // The id 42 must not show up. As the whole text is compared, an added id key would fail even if
  // every other key were right.
  const halvet_mordane::storage::ComponentInfo component{42, "auth", "domain", "src/auth/**", 3, 17};
  EXPECT_EQ(dumps(rf::build_component(component)),
            R"j({"name": "auth", "layer": "domain", "path_pattern": "src/auth/**", "file_count": 3, )j"
            R"j("symbol_count": 17})j");
}

TEST(DeadCode, SignatureOnlyWhenNonEmpty) {
  // An empty signature is treated like a missing one and gets no key. The file is handled the
  // other way: when it is null its key stays, so the count is still five.
  EXPECT_EQ(keys_of(rf::build_dead_code_result("m.f", "f", "function", "m.py", 3, "")),
            (std::vector<std::string>{"fqn", "name", "kind", "file", "line"}));
  EXPECT_EQ(keys_of(rf::build_dead_code_result("m.f", "f", "function", std::nullopt, 3)).size(), 5u);
  EXPECT_EQ(
      dumps(rf::build_dead_code_result("m.f", "f", "function", std::nullopt, 3, "def f()")),
      R"j({"fqn": "m.f", "name": "f", "kind": "function", "file": null, "line": 3, "signature": "def f()"})j");
  // The overload that takes a stored record gives the same five keys as the long form without a
  // signature.
  const halvet_mordane::storage::DeadSymbol dead{"m.g", "g", "method", "m.py", 8};
  EXPECT_EQ(dumps(rf::build_dead_code_result(dead)),
            R"j({"fqn": "m.g", "name": "g", "kind": "method", "file": "m.py", "line": 8})j");
}

TEST(FileInfo, OptionalKeysWhenNotNull) {
  // Here only null drops a key. An empty component and a count of 0 are real values and are
  // written, unlike the empty signature of a dead-code result, so a plain truth test would be
  // wrong in this builder.
  EXPECT_EQ(dumps(rf::build_file_info("a.py", "", 0)),
            R"j({"path": "a.py", "component": "", "symbol_count": 0})j");
  EXPECT_EQ(dumps(rf::build_file_info("a.py")), R"j({"path": "a.py"})j");
  EXPECT_EQ(dumps(rf::build_file_info("a.py", std::nullopt, 5)), R"j({"path": "a.py", "symbol_count": 5})j");
}

TEST(TestCoverage, ImportedSymbolsOnlyWhenNonEmpty) {
  // An empty list of symbols gives no key at all, rather than an empty array.
  EXPECT_EQ(dumps(rf::build_test_coverage("tests/test_a.py", "a.py", std::vector<std::string>{})),
            R"j({"test_file": "tests/test_a.py", "source_file": "a.py"})j");
  EXPECT_EQ(dumps(rf::build_test_coverage("tests/test_a.py", "a.py", std::vector<std::string>{"f", "g"})),
            R"j({"test_file": "tests/test_a.py", "source_file": "a.py", "symbols_imported": ["f", "g"]})j");
}

// --- Paging -------------------------------------------------------------------------------------

Json items(int n) {
  // Starting from Json::array() matters for n = 0: a default Json would be null, and the paging
  // tests need an empty array for an empty page.
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back("item" + std::to_string(i));
  return list;
}

TEST(Paging, HasMoreAndHintFollowThePage) {
  struct Case {
    std::int64_t offset;
    int count;
    std::int64_t total;
    bool has_more;
    const char* hint;  // nullptr: no hint key
  };
  // There is more when offset + count < total: 0 + 20 < 150 holds, 140 + 10 < 150 does not, and a
  // total smaller than the page (0 + 5 against 3) also gives false. At offset 0 the hint shows
  // just the count; further on it shows a range counted from one, so offset 20 with 20 entries
  // reads 21-40.
  const Case cases[] = {
      {0, 20, 150, true, "Showing 20 of 150. Use offset/limit to paginate."},
      {20, 20, 150, true, "Showing 21-40 of 150. Use offset/limit to paginate."},
      {140, 10, 150, false, nullptr},
      {0, 0, 0, false, nullptr},
      {0, 5, 3, false, nullptr},  // a total counted apart from the page
      {1000000, 1, 2000000, true, "Showing 1000001-1000001 of 2000000. Use offset/limit to paginate."},
  };
  for (const Case& c : cases) {
    const Json page = rf::build_paginated_response(items(c.count), c.total, c.offset, "symbols");
    const std::string label =
        std::to_string(c.offset) + "/" + std::to_string(c.count) + "/" + std::to_string(c.total);
    EXPECT_EQ(page["has_more"], c.has_more) << label;
    // On a freshly built page, truncated and has_more carry the same value. They part later, when
    // a list inside a page entry is cut although no further page exists.
    EXPECT_EQ(page["truncated"], c.has_more) << label;
    std::vector<std::string> expected_keys{"symbols", "total_count", "truncated", "has_more", "offset"};
    if (c.hint) expected_keys.push_back("hint");
    EXPECT_EQ(keys_of(page), expected_keys) << label;
    // The hint is read only where one is expected, because operator[] on a const object needs the
    // key to exist. That the key is absent in the other cases is already checked by the list of
    // keys.
    if (c.hint) {
      EXPECT_EQ(page["hint"], c.hint) << label;
    }
    EXPECT_EQ(page["symbols"].size(), static_cast<std::size_t>(c.count));
    EXPECT_EQ(page["offset"], c.offset);
    EXPECT_EQ(page["total_count"], c.total);
  }
}

TEST(Paging, EmptyPageMatchesTheEmptyResponse) {
  // Both ways to an empty page must give the same text, so a client can't tell a search without
  // hits from a response made by the empty builder.
  EXPECT_EQ(dumps(rf::build_paginated_response(Json::array(), 0, 0, "files")),
            dumps(rf::build_empty_paginated_response("files")));
  EXPECT_EQ(dumps(rf::build_empty_paginated_response("files")),
            R"j({"files": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j");
  // When no key name is given, both builders put the list under items, and the list comes first.
  EXPECT_EQ(keys_of(rf::build_paginated_response(items(2), 9, 0)).front(), "items");
  EXPECT_EQ(keys_of(rf::build_empty_paginated_response()).front(), "items");
}

TEST(AddPaginationHint, ChangesTheGivenObjectInPlace) {
  Json response = {{"has_more", true}};
  // The result is a reference to the argument itself, which is why the tests below can index the
  // call directly. With total_count and offset missing, both are read as 0, giving "5 of 0"
  // without a range.
  Json& returned = rf::add_pagination_hint(response, 5);
  EXPECT_EQ(&returned, &response);
  EXPECT_EQ(response["hint"], "Showing 5 of 0. Use offset/limit to paginate.");
}

TEST(AddPaginationHint, ReplacesAnExistingHintInItsPlace) {
  // Offset 10 with 10 entries gives 11-20. The new text takes over the slot of the old hint in
  // second place; erasing and adding the key again would move it to the end.
  Json response = {
      {"files", Json::array()}, {"hint", "old"}, {"total_count", 30}, {"has_more", true}, {"offset", 10}};
  rf::add_pagination_hint(response, 10);
  EXPECT_EQ(keys_of(response),
            (std::vector<std::string>{"files", "hint", "total_count", "has_more", "offset"}));
  EXPECT_EQ(response["hint"], "Showing 11-20 of 30. Use offset/limit to paginate.");

  // With has_more false the function leaves the object alone and does not remove a hint that is
  // already there.
  Json finished = {{"hint", "kept"}, {"has_more", false}};
  rf::add_pagination_hint(finished, 3);
  EXPECT_EQ(finished["hint"], "kept");
}

TEST(AddPaginationHint, HasMoreIsReadByItsTruth) {
  // The flag need not be a boolean. Non-zero numbers and non-empty strings or arrays count as
  // true; zero, 0.0, null and empty values count as false, as in Python.
  for (const Json& yes : {Json(true), Json(1), Json("yes"), Json::array({1})}) {
    Json response = {{"has_more", yes}, {"total_count", 9}};
    EXPECT_TRUE(rf::add_pagination_hint(response, 2).contains("hint")) << yes.dump();
  }
  for (const Json& no : {Json(false), Json(0), Json(""), Json(nullptr), Json::array(), Json(0.0)}) {
    Json response = {{"has_more", no}, {"total_count", 9}};
    EXPECT_FALSE(rf::add_pagination_hint(response, 2).contains("hint")) << no.dump();
  }
  // A missing has_more counts as false, and the call adds no keys to the object.
  Json no_key = {{"total_count", 9}};
  EXPECT_EQ(dumps(rf::add_pagination_hint(no_key, 2)), R"j({"total_count": 9})j");
}

TEST(AddPaginationHint, OddCountsNeverBreakIt) {
  // A null total and a text offset are both read as 0, so the hint takes the short form without a
  // range and nothing is thrown.
  Json response = {{"has_more", true}, {"total_count", nullptr}, {"offset", "ten"}};
  EXPECT_EQ(rf::add_pagination_hint(response, 4)["hint"], "Showing 4 of 0. Use offset/limit to paginate.");
  // A real total is written as a whole number, 50.0 becoming 50. The NaN offset is read as 0. It
  // comes from pyjson::loads because standard JSON has no way to write NaN.
  Json reals = {{"has_more", true}, {"total_count", 50.0}, {"offset", pyjson::loads("NaN")}};
  EXPECT_EQ(rf::add_pagination_hint(reals, 4)["hint"], "Showing 4 of 50. Use offset/limit to paginate.");
  // An array has no keys to read, so it is returned as it came.
  Json not_an_object = Json::array({1, 2});
  EXPECT_EQ(rf::add_pagination_hint(not_an_object, 1), Json::array({1, 2}));
}

// --- Empty responses ----------------------------------------------------------------------------

TEST(EmptyToolResponses, TheTableHoldsEveryEntryInOrder) {
  // A vector of pairs, not a map, because the order of the table is checked too. The short names
  // come first, then the longer tool names. The status entries have no last_updated key, unlike
  // build_index_status_response, which writes it as null. A new tool needs its line here at the
  // matching place, and the size checked below must grow with it.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"status",
       R"j({"status": "not_initialized", "health": "unknown", "branch": null, "progress": 0, "files_indexed": 0, "symbols_indexed": 0, "errors_count": 0})j"},
      {"search",
       R"j({"symbols": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"symbol", R"j({"found": false, "message": "Repository not initialized"})j"},
      {"file", R"j({"error": "Repository not initialized", "symbols": []})j"},
      {"files", R"j({"files": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"architecture", R"j({"components": []})j"},
      {"git",
       R"j({"error": "Repository not initialized", "files": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"quality",
       R"j({"dead_symbols": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"context", R"j({"message": "Repository not initialized", "status": "failed"})j"},
      {"tests", R"j({"tests": [], "total_count": 0})j"},
      {"explore", R"j({"error": "Repository not initialized", "results": []})j"},
      {"remember", R"j({"error": "Repository not initialized"})j"},
      {"wiki", R"j({"built": false, "message": "Repository not initialized", "pages": []})j"},
      {"index_status",
       R"j({"status": "not_initialized", "health": "unknown", "branch": null, "progress": 0, "files_indexed": 0, "symbols_indexed": 0, "errors_count": 0})j"},
      {"build_context_pack", R"j({"message": "Repository not initialized", "status": "failed"})j"},
      {"search_symbols",
       R"j({"symbols": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"get_symbol", R"j({"found": false, "message": "Repository not initialized"})j"},
      {"get_references",
       R"j({"references": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0, "usage_counts": {}})j"},
      {"get_components", R"j({"components": []})j"},
      {"get_api_endpoints",
       R"j({"endpoints": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"get_dependencies", R"j({"dependencies": []})j"},
      {"get_file_symbols", R"j({"error": "Repository not initialized", "symbols": []})j"},
      {"get_definition", R"j({"found": false, "message": "Repository not initialized", "definitions": []})j"},
      {"get_callers",
       R"j({"target": "", "callers": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"list_files",
       R"j({"files": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"get_file_imports",
       R"j({"error": "Repository not initialized", "imports": [], "external_dependencies": []})j"},
      {"search_code",
       R"j({"error": "Repository not initialized", "matches": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"get_recent_changes",
       R"j({"error": "Repository not initialized", "files": [], "commit_count": 0, "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"get_hotspots",
       R"j({"error": "Repository not initialized", "hotspots": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"get_branch_diff", R"j({"error": "Repository not initialized", "files": []})j"},
      {"get_type_hierarchy",
       R"j({"error": "Repository not initialized", "ancestors": [], "descendants": []})j"},
      {"get_related_files", R"j({"error": "Repository not initialized", "related": []})j"},
      {"find_similar", R"j({"error": "Repository not initialized", "similar": []})j"},
      {"force_reindex", R"j({"message": "Repository not initialized", "status": "failed"})j"},
      {"get_dead_code",
       R"j({"dead_symbols": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"find_circular_dependencies", R"j({"cycles": [], "level": "component", "total_count": 0})j"},
      {"analyze_impact",
       R"j({"fqn": "", "direct_callers": 0, "transitive_callers": 0, "affected_files": [], "affected_components": [], "affected_tests": [], "impact_score": 0.0, "depth": 0})j"},
      {"get_duplicate_code",
       R"j({"duplicate_groups": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j"},
      {"get_tests_for", R"j({"tests": [], "total_count": 0})j"},
      {"get_code_for_test", R"j({"source_files": [], "total_count": 0})j"},
      {"get_tool_performance_stats", R"j({"tools": []})j"},
      {"build_delta_context_pack", R"j({"message": "Repository not initialized", "status": "failed"})j"},
      {"map_trace_to_symbols", R"j({"error": "Repository not initialized", "symbols": []})j"},
      {"build_doc_pack", R"j({"message": "Repository not initialized", "status": "failed"})j"},
      {"get_recommended_tests", R"j({"tests": [], "total_count": 0})j"},
  };
  // The size is checked before the loop, which walks the table and not the expected list: a table
  // that lost its last entries would otherwise pass.
  ASSERT_EQ(rf::EMPTY_TOOL_RESPONSES.size(), 45u);
  std::size_t i = 0;
  for (const auto& item : rf::EMPTY_TOOL_RESPONSES.items()) {
    // Stops the test before expected[i] could read past the end of the vector.
    ASSERT_LT(i, expected.size());
    EXPECT_EQ(item.key(), expected[i].first);
    EXPECT_EQ(dumps(item.value()), expected[i].second) << item.key();
    // The lookup by name must give the same text as the entry itself, so both ways into the table
    // are covered for every key.
    EXPECT_EQ(dumps(rf::get_empty_response(item.key())), expected[i].second) << item.key();
    ++i;
  }
}

TEST(EmptyToolResponses, EveryToolButConfigHasAnEntry) {
  // These are the first thirteen keys of the table. Having no entry, config gets the general
  // fallback, which the next test checks.
  for (const char* tool : {"status", "search", "symbol", "file", "files", "architecture", "git", "quality",
                           "context", "tests", "explore", "remember", "wiki"}) {
    EXPECT_TRUE(rf::EMPTY_TOOL_RESPONSES.contains(tool)) << tool;
  }
  EXPECT_FALSE(rf::EMPTY_TOOL_RESPONSES.contains("config"));
}

TEST(GetEmptyResponse, UnlistedNamesGetTheFallback) {
  // Names are matched exactly, so "Status" with a capital is not found although "status" is.
  // Unlisted and empty names get an error object instead of an exception.
  for (const char* tool : {"config", "Status", "", "get_everything"}) {
    EXPECT_EQ(dumps(rf::get_empty_response(tool)), R"j({"error": "Repository not initialized"})j") << tool;
  }
  // The usage counts are an empty object, not null or an empty array, so a reader can look up
  // names in it without a special case.
  EXPECT_TRUE(rf::get_empty_response("get_references")["usage_counts"].is_object());
  EXPECT_TRUE(rf::get_empty_response("get_references")["usage_counts"].empty());
}

TEST(GetEmptyResponse, ReturnsACopyTheCallerMayChange) {
  // Three kinds of change are made: a new key, an element added to a nested array and a removed
  // key. A second lookup and the table itself must then still show the first text, so nothing may
  // be shared, not even the inner list.
  Json first = rf::get_empty_response("search");
  first["next_steps"] = Json::array({"index the repository"});
  first["symbols"].push_back("changed");
  first.erase("offset");
  const Json second = rf::get_empty_response("search");
  EXPECT_EQ(dumps(second),
            R"j({"symbols": [], "total_count": 0, "truncated": false, "has_more": false, "offset": 0})j");
  EXPECT_EQ(dumps(rf::EMPTY_TOOL_RESPONSES["search"]), dumps(second));
}

// --- Documentation-set responses ----------------------------------------------------------------

TEST(WikiStatus, ElevenKeysWithDefaults) {
  // Fields that are not named take their defaults. The coverage must be written as 0.0 and not 0,
  // and the list of stale pages as an empty array and not null.
  EXPECT_EQ(
      dumps(rf::build_wiki_status_response({.built = false, .branch = "main"})),
      R"j({"built": false, "branch": "main", "enabled": false, "configured": false, "pages": 0, )j"
      R"j("files_covered": 0, "total_sources": 0, "coverage_pct": 0.0, "last_built": null, "model": null, )j"
      R"j("stale_pages": []})j");
}

TEST(WikiStatus, GivenValuesInTableOrder) {
  // Designated initializers have to follow the order in which the fields are declared, so enabled
  // and configured stand last here. The reply writes them third and fourth: its key order is set
  // by the builder, not by the struct.
  const Json response = rf::build_wiki_status_response({.built = true,
                                                        .branch = "dev",
                                                        .pages = 9,
                                                        .files_covered = 40,
                                                        .total_sources = 50,
                                                        .coverage_pct = 80.5,
                                                        .last_built = "2024-05-01T10:00:00",
                                                        .model = "gpt-x",
                                                        .stale_pages = std::vector<std::string>{"overview"},
                                                        .enabled = true,
                                                        .configured = true});
  EXPECT_EQ(dumps(response),
            R"j({"built": true, "branch": "dev", "enabled": true, "configured": true, "pages": 9, )j"
            R"j("files_covered": 40, "total_sources": 50, "coverage_pct": 80.5, "last_built": )j"
            R"j("2024-05-01T10:00:00", "model": "gpt-x", "stale_pages": ["overview"]})j");
  // A list that is given but empty comes out the same as one that is not given.
  EXPECT_EQ(rf::build_wiki_status_response(
                {.branch = "m", .stale_pages = std::vector<std::string>{}})["stale_pages"],
            Json::array());
}

TEST(WikiList, HasMoreIsDerivedAndTruncatedIsTheCallers) {
  struct Case {
    int pages;
    std::int64_t total;
    std::int64_t offset;
    bool truncated;
    bool has_more;
  };
  // The rule is offset + pages < total: 0 + 10 < 25 is true, 20 + 5 < 25 is false. The truncated
  // flag is copied from the argument and has no say in has_more, as the two rows with offset 20
  // show. An empty page with a total of 3 still reports more.
  const Case cases[] = {{10, 25, 0, false, true},
                        {10, 10, 0, false, false},
                        {5, 25, 20, false, false},
                        {5, 25, 20, true, false},
                        {0, 3, 0, false, true}};
  for (const Case& c : cases) {
    const Json response = rf::build_wiki_list_response(items(c.pages), c.total, c.offset, c.truncated);
    EXPECT_EQ(keys_of(response),
              (std::vector<std::string>{"pages", "total_count", "offset", "truncated", "has_more"}));
    EXPECT_EQ(response["has_more"], c.has_more) << c.pages << "/" << c.total << "/" << c.offset;
    EXPECT_EQ(response["truncated"], c.truncated);
    EXPECT_EQ(response["total_count"], c.total);
  }
  EXPECT_EQ(rf::build_wiki_list_response(items(1), 1)["offset"], 0);
}

TEST(WikiRead, ListsDefaultToEmpty) {
  // No lists are given, yet all three keys are present with empty arrays, so a reader can loop
  // over them without testing for null.
  EXPECT_EQ(
      dumps(rf::build_wiki_read_response({.page_id = "overview", .title = "Overview", .content = "# Hi"})),
      R"j({"page_id": "overview", "title": "Overview", "content": "# Hi", "citations": [], )j"
      R"j("source_files": [], "related_pages": []})j");
  // The same fields given as empty lists. For citations this is a pointer to an empty array
  // instead of no pointer, and the reply must not differ.
  const Json empty_lists = rf::build_wiki_read_response({.page_id = "p",
                                                         .title = "t",
                                                         .content = "c",
                                                         .citations = shared(Json::array()),
                                                         .source_files = std::vector<std::string>{},
                                                         .related_pages = std::vector<std::string>{}});
  EXPECT_EQ(empty_lists["citations"], Json::array());
  EXPECT_EQ(empty_lists["source_files"], Json::array());
  EXPECT_EQ(empty_lists["related_pages"], Json::array());
  // In the citations the outermost braces are the argument list of Json::array, the next pair is
  // one element, and its two string-and-value pairs make that element an object. One pair of
  // braces fewer would give a different shape.
  const Json given =
      rf::build_wiki_read_response({.page_id = "p",
                                    .title = "t",
                                    .content = "c",
                                    .citations = shared(Json::array({{{"path", "a.py"}, {"line", 3}}})),
                                    .source_files = std::vector<std::string>{"a.py"},
                                    .related_pages = std::vector<std::string>{"q"}});
  EXPECT_EQ(dumps(given["citations"]), R"j([{"path": "a.py", "line": 3}])j");
  EXPECT_EQ(given["source_files"], Json::array({"a.py"}));
  EXPECT_EQ(given["related_pages"], Json::array({"q"}));
}

TEST(WikiAsk, FiveKeysWhenEveryOptionIsNull) {
  // Answer, sections and citations keep their keys when unset, as null and empty arrays. Model,
  // tokens, note and decisions get no key at all.
  EXPECT_EQ(
      dumps(rf::build_wiki_ask_response({.mode = "rag", .query = "how does auth work"})),
      R"j({"mode": "rag", "query": "how does auth work", "answer": null, "sections": [], "citations": []})j");
}

TEST(WikiAsk, OptionalKeysOnlyNullLeavesOut) {
  // An empty note is still written, because only null leaves an optional key out. The fields
  // follow the declared order, which here is also the order of the keys in the reply.
  const Json response =
      rf::build_wiki_ask_response({.mode = "answer",
                                   .query = "q",
                                   .answer = "It checks a token.",
                                   .sections = shared(Json::array({{{"page_id", "auth"}}})),
                                   .citations = shared(Json::array({{{"path", "auth.py"}}})),
                                   .model = "gpt-x",
                                   .tokens = shared(Json{{"prompt", 120}, {"completion", 40}}),
                                   .note = "",
                                   .decisions = shared(Json{{"calls", 1}})});
  EXPECT_EQ(dumps(response),
            R"j({"mode": "answer", "query": "q", "answer": "It checks a token.", "sections": [{"page_id": )j"
            R"j("auth"}], "citations": [{"path": "auth.py"}], "model": "gpt-x", "tokens": {"prompt": 120, )j"
            R"j("completion": 40}, "note": "", "decisions": {"calls": 1}})j");
  // Tokens are given as an empty object and must be kept as such. With model and decisions
  // missing, the keys that remain keep their order.
  const Json partial = rf::build_wiki_ask_response(
      {.mode = "rag", .query = "q", .tokens = shared(Json::object()), .note = "no model"});
  EXPECT_EQ(keys_of(partial),
            (std::vector<std::string>{"mode", "query", "answer", "sections", "citations", "tokens", "note"}));
  EXPECT_TRUE(partial["tokens"].empty());
}

}  // namespace

// --- the answer budget ------------------------------------------------------------------------------

TEST(AnswerBudget, BytesAreThoseOfTheIndentedTextAtItsDepth) {
  // The inner {1, 2} becomes an array, as its elements are not pairs that begin with a string.
  // Indented by two, the value takes seven lines: the braces, the name, the opening and closing of
  // the list and its two numbers.
  const Json value = {{"name", "caf\u00e9"}, {"lines", {1, 2}}};
  pyjson::DumpOptions options;
  options.indent = 2;
  const std::string text = pyjson::dumps(value, options);
  // The size has to match the text that pyjson writes with an indent of 2. If the two drifted
  // apart, an answer could be measured as fitting and still be too long once written.
  EXPECT_EQ(rf::answer_bytes(value), text.size());
  // Two levels down, each of the six lines after its first is indented four more bytes.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  // Two levels at two spaces each are four bytes per line. The first line gets none, since it
  // continues the line of its parent, so the sum is 6 * 4 = 24 more bytes.
  EXPECT_EQ(rf::answer_bytes(value, 2), text.size() + 6 * 4);
}

// Each entry carries 80 filler bytes, so 400 entries need over 32,000 bytes and must be cut at a
// budget of 8,000, while 10 entries stay far below 100,000.
Json numbered(std::size_t count) {
  Json items = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    items.push_back({{"path", "tests/test_" + std::to_string(i) + ".py"}, {"note", std::string(80, 'x')}});
  return items;
}

TEST(AnswerBudget, FitItemsCutsTheTailAndPagesOnFromTheOffset) {
  struct Case {
    const char* name;
    std::size_t items;
    std::size_t budget;
    std::int64_t offset;
    bool cut;
  };
  // In the last row the budget of 10 bytes is smaller than any entry, and still one entry must
  // remain. It needs three entries because the check further down reads the two that follow the
  // kept one.
  const Case cases[] = {
      {"fits whole", 10, 100'000, 0, false},
      {"cut at the start", 400, 8'000, 0, true},
      {"cut further on", 400, 8'000, 120, true},
      {"one entry larger than the budget stays", 3, 10, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The total leaves five more entries after the page, so has_more is true and a hint is present
    // even before any cut. With offset 120 and 400 entries it is 120 + 400 + 5 = 525.
    const auto total = c.offset + static_cast<std::int64_t>(c.items) + 5;
    Json response = rf::build_paginated_response(numbered(c.items), total, c.offset, "tests");
    const Json before = response;
    const std::size_t kept = rf::fit_items(response, "tests", c.offset, c.budget);
    // Asserted, not just expected: at least one entry is kept whatever the budget, so a client
    // that pages on always moves forward.
    ASSERT_GE(kept, 1u);
    EXPECT_EQ(response["tests"].size(), kept);
    for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(response["tests"][i], before["tests"][i]);
    // When all fits, the object must be equal to the copy taken before, with its old hint and
    // has_more.
    if (!c.cut) {
      EXPECT_EQ(response, before);
      continue;
    }
    EXPECT_LT(kept, c.items);
    // A single entry may be larger than the budget by itself and is kept all the same, so the
    // limit is checked only when more than one is left.
    if (kept > 1) {
      EXPECT_LE(rf::answer_bytes(response), c.budget);
    }
    // Two more entries (more than the room kept for the paging keys) would not have fitted.
    Json larger = response;
    // Reads the first two dropped entries from the copy, which requires kept + 1 to be a valid
    // index. The check shows that the cut is not much deeper than needed.
    larger["tests"].push_back(before["tests"][kept]);
    larger["tests"].push_back(before["tests"][kept + 1]);
    EXPECT_GT(rf::answer_bytes(larger), c.budget);
    EXPECT_EQ(response["has_more"], true);
    EXPECT_EQ(response["truncated"], true);
    EXPECT_EQ(response["offset"], c.offset);
    EXPECT_EQ(response["total_count"], total);
    // The hint must speak of what was kept, not of the page as first built. If 50 entries were
    // kept from offset 120, it would read 121-170; from offset 0 it would read just 50.
    const std::string range = c.offset > 0 ? std::to_string(c.offset + 1) + "-" +
                                                 std::to_string(c.offset + static_cast<std::int64_t>(kept))
                                           : std::to_string(kept);
    EXPECT_EQ(response["hint"],
              "Showing " + range + " of " + std::to_string(total) + ". Use offset/limit to paginate.");
  }
}

// Entries built on demand give the answer that the whole list cut by fit_items gives, and no entry
// past the one that showed the list full is built.
TEST(AnswerBudget, FitMadeItemsGivesTheCutOfTheWholeListBuildingOnlyWhatItMeasures) {
  struct Case {
    const char* name;
    std::size_t items;
    std::size_t budget;
    std::int64_t offset;
    bool counted;
  };
  const Case cases[] = {
      {"fits whole", 10, 100'000, 0, true},      {"cut at the start", 400, 8'000, 0, true},
      {"cut further on", 400, 8'000, 120, true}, {"one entry larger than the budget", 3, 10, 0, true},
      {"no entries", 0, 8'000, 7, true},         {"no count to keep", 400, 8'000, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json items = numbered(c.items);
    // The whole answer has all entries in place and serves as the reference once fit_items has cut
    // it. The count 999 is left out in one row, so that both functions have to derive the total in
    // the same way.
    Json whole = {{"path", "src/a.py"}, {"tests", items}};
    if (c.counted) whole["total_count"] = 999;
    Json made = whole;
    // The list is emptied, not removed, so that the tests key keeps its place and the two objects
    // can be equal in key order too.
    made["tests"] = Json::array();
    const std::size_t kept = rf::fit_items(whole, "tests", c.offset, c.budget);
    // Counts the calls of the callback. If 50 entries are kept, at most 51 may be built, the last
    // being the one that did not fit; when everything fits, no more than the number of entries.
    std::size_t built = 0;
    const std::size_t made_kept = rf::fit_made_items(
        made, "tests", c.offset, c.items,
        [&](std::size_t i) {
          ++built;
          return items[i];
        },
        c.budget);
    EXPECT_EQ(made_kept, kept);
    EXPECT_EQ(made, whole);
    EXPECT_LE(built, std::min(c.items, kept + 1));
  }
}

TEST(AnswerBudget, FitItemsWithoutTheListOrACountLeavesOrDerivesTheKeys) {
  // Without the named list there is nothing to cut: the result is 0 and no paging keys are added,
  // even though the object is larger than the 10 bytes allowed. An error reply thus passes through
  // unchanged.
  Json no_list = {{"error", "Path is required"}};
  EXPECT_EQ(rf::fit_items(no_list, "tests", 0, 10), 0u);
  EXPECT_EQ(no_list, (Json{{"error", "Path is required"}}));

  // With no total_count the length of the list before the cut is used, so the total is 50 and not
  // the number kept.
  Json uncounted = {{"sections", numbered(50)}};
  const std::size_t kept = rf::fit_items(uncounted, "sections", 0, 2'000);
  EXPECT_EQ(uncounted["total_count"], 50);
  EXPECT_EQ(uncounted["hint"], "Showing " + std::to_string(kept) + " of 50. Use offset/limit to paginate.");
}

namespace halvet_mordane::replyforms {
namespace {

using Json = nlohmann::ordered_json;

// The width sets the size of each entry, so a test can choose between many small entries and a
// list that surely breaks its budget.
Json entries(std::size_t count, std::size_t width) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i)
    list.push_back({{"fqn", "pkg.f" + std::to_string(i)}, {"note", std::string(width, 'x')}});
  return list;
}

TEST(AnswerBudget, FitAnswerCutsPagedListsFirstThenTheLargestListWhereverItSits) {
  // Every list meant to be cut exceeds this by its filler alone: 200 entries of 40 bytes already
  // make 8,000.
  constexpr std::size_t kBudget = 6'000;
  // Within the budget nothing changes.
  Json small = {{"callers", entries(3, 10)}, {"depth", 1}};
  const Json small_before = small;
  // The result says whether something was cut. False has to go with an object that is equal to its
  // copy, so no truncated or hint key may be added.
  EXPECT_FALSE(fit_answer(small, 0, kBudget));
  EXPECT_EQ(small, small_before);

  // A paged list pages on from the offset.
  Json paged = build_paginated_response(entries(200, 40), 500, 100, "matches");
  // The offset is passed again and must be the one the page was built with, as the hint counts
  // from it: 101 is the offset 100 plus one.
  EXPECT_TRUE(fit_answer(paged, 100, kBudget));
  EXPECT_LE(answer_bytes(paged), kBudget);
  EXPECT_EQ(paged["has_more"], true);
  EXPECT_EQ(paged["total_count"], 500);
  const auto shown = static_cast<std::int64_t>(paged["matches"].size());
  EXPECT_EQ(paged["hint"],
            "Showing 101-" + std::to_string(100 + shown) + " of 500. Use offset/limit to paginate.");

  // One page entry too large by itself: the list inside it is cut and named.
  Json group = build_paginated_response(
      Json::array({Json{{"members", entries(300, 20)}, {"member_count", 300}}}), 1, 0, "duplicate_groups");
  // The page has one entry and can't shrink below that, so the cut moves to the list inside it.
  // The total is 1 and no further page exists, hence truncated is set and the hint names the path
  // of the inner list with its kept and full counts.
  EXPECT_TRUE(fit_answer(group, 0, kBudget));
  EXPECT_LE(answer_bytes(group), kBudget);
  const std::size_t members = group["duplicate_groups"][0]["members"].size();
  EXPECT_GE(members, 1u);
  EXPECT_LT(members, 300u);
  EXPECT_EQ(group["duplicate_groups"][0]["members"][0], entries(1, 20)[0]);
  EXPECT_EQ(group["truncated"], true);
  EXPECT_NE(group["hint"].get<std::string>().find("duplicate_groups[0].members shows " +
                                                  std::to_string(members) + " of 300"),
            std::string::npos)
      << group["hint"];

  // No paging: the largest lists go first, the small ones and the other keys stay whole.
  Json impact = {{"fqn", "pkg.f"},
                 {"direct_callers", entries(40, 30)},
                 {"transitive_callers", entries(400, 30)},
                 {"affected_files", Json::array({"a.py", "b.py"})},
                 {"impact_score", 0.5}};
  // The list of 400 is by far the largest and must lose entries. Nothing is said about the 40
  // direct callers, but the two files and the score have to survive.
  EXPECT_TRUE(fit_answer(impact, 0, kBudget));
  EXPECT_LE(answer_bytes(impact), kBudget);
  EXPECT_EQ(impact["affected_files"].size(), 2u);
  EXPECT_EQ(impact["impact_score"], 0.5);
  EXPECT_LT(impact["transitive_callers"].size(), 400u);
  EXPECT_NE(impact["hint"].get<std::string>().find("transitive_callers shows "), std::string::npos);

  // A cut answer begins with what says so, for a client that shows only the head of a result.
  for (const Json* cut : {&paged, &group, &impact}) {
    // The paged answer was built with its list first and truncated after the total, so fitting has
    // to move the two keys to the front and not just set their values.
    EXPECT_EQ(cut->begin().key(), "truncated") << cut->dump().substr(0, 200);
    EXPECT_EQ(std::next(cut->begin()).key(), "hint") << cut->dump().substr(0, 200);
  }

  // The text of an answer is refitted as the object is, and text that fits, or is no object, stays.
  std::string answer = answer_text(build_paginated_response(entries(200, 40), 500, 0, "matches"));
  // Makes sure the text really is over the budget; otherwise the call would have nothing to do and
  // the checks after it would prove little.
  ASSERT_GT(answer.size(), kBudget);
  EXPECT_TRUE(fit_answer_text(answer, kBudget));
  EXPECT_LE(answer.size(), kBudget);
  const Json refitted = utils::pyjson::loads(answer);
  EXPECT_EQ(refitted["truncated"], true);
  EXPECT_EQ(refitted["total_count"], 500);
  EXPECT_GE(refitted["matches"].size(), 1u);
  // The first text fits. The second is twice the budget but can't be read as an object, so it
  // stays too long rather than being cut blindly. The loop variable is a copy because the elements
  // of the braced list are const and the function changes its argument.
  for (std::string kept : {std::string("{\"a\": 1}"), std::string(kBudget * 2, 'x')}) {
    const std::string before = kept;
    EXPECT_FALSE(fit_answer_text(kept, kBudget));
    EXPECT_EQ(kept, before);
  }
}

// One long text outweighs every list of an answer (a bundle of pages, the grounding of a page): it
// keeps its head, cut at a character and, where one is near, after a line end, and the cut is said
// at the answer's head. The short members and the lists beside it stay whole.
TEST(AnswerBudget, FitAnswerCutsALongTextToItsHeadAndSaysHowMuchIsShown) {
  constexpr std::size_t kBudget = 6'000;
  std::string lines;
  // Both texts grow to three times the budget, so no trimming of the other keys could make them
  // fit. This one has a line end every few bytes.
  for (int line = 0; lines.size() < kBudget * 3; ++line)
    lines += "line " + std::to_string(line) + " of the page\n";
  std::string accented;
  while (accented.size() < kBudget * 3) accented += "caf\xc3\xa9 na\xc3\xafve ";
  // The second text has no line end at all, so its cut can only look for a character boundary.
  // Each repeat is 11 characters in 13 bytes, which puts many two-byte characters where a cut
  // could fall.
  const struct {
    const char* name;
    std::string text;
    bool ends_at_a_line;
  } cases[] = {{"lines", lines, true}, {"two-byte characters, one line", accented, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json answer = {{"status", "ok"},
                   {"pages", Json::array({"overview", "storage"})},
                   {"bundle", c.text},
                   {"branch", "main"}};
    EXPECT_TRUE(fit_answer(answer, 0, kBudget));
    EXPECT_LE(answer_text(answer).size(), kBudget);
    EXPECT_EQ(answer.begin().key(), "truncated");
    EXPECT_EQ(std::next(answer.begin()).key(), "hint");
    EXPECT_EQ(answer["truncated"], true);
    EXPECT_EQ(answer["pages"], Json::array({"overview", "storage"}));
    EXPECT_EQ(answer["status"], "ok");
    EXPECT_EQ(answer["branch"], "main");
    const std::string kept = answer["bundle"].get<std::string>();
    ASSERT_FALSE(kept.empty());
    // What remains must be an unchanged beginning of the text, with no mark or dots added inside
    // it.
    EXPECT_EQ(c.text.substr(0, kept.size()), kept);
    // Most of the room goes to the text, not only a token head of it.
    EXPECT_GT(answer_text(answer).size(), kBudget / 2);
    if (c.ends_at_a_line) {
      EXPECT_EQ(kept.back(), '\n');
    }
    // The cut ends on a whole character: the next byte of the text starts one.
    EXPECT_NE(static_cast<unsigned char>(c.text[kept.size()]) & 0xC0, 0x80);
    // Counts characters by skipping those later bytes: "café" is 5 bytes but 4 characters. The
    // hint speaks in characters while the budget is in bytes, so the size of the string would be
    // the wrong number for the accented text.
    const auto characters = [](const std::string& text) {
      return std::count_if(text.begin(), text.end(),
                           [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; });
    };
    EXPECT_NE(
        answer["hint"].get<std::string>().find("bundle shows the first " + std::to_string(characters(kept)) +
                                               " of " + std::to_string(characters(c.text)) + " characters"),
        std::string::npos)
        << answer["hint"];
  }

  // A text within the budget, beside a list that is not, stays whole while the list is cut.
  Json mixed = {{"summary", std::string(800, 's')}, {"entries", entries(300, 30)}};
  EXPECT_TRUE(fit_answer(mixed, 0, kBudget));
  EXPECT_LE(answer_bytes(mixed), kBudget);
  EXPECT_EQ(mixed["summary"], std::string(800, 's'));
  EXPECT_LT(mixed["entries"].size(), 300u);
}

}  // namespace
}  // namespace halvet_mordane::replyforms
