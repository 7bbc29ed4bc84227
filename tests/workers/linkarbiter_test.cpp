/*
 * Runs the pass that settles ambiguous edges against a small indexed repository and a scripted
 * decision server, and checks which edges it rebinds, deletes or leaves. Sources are written
 * first, then indexed, then the pass asks one question per group and writes its verdicts to the
 * index. Tests compare three views of a pass: the returned summary, the requests the server
 * received, and the edges read back by name. The request builder and the readers for bodies,
 * imports and source files are also called directly, with no server. A pass changes the index, so
 * tests that need untouched edges build a new one.
 */
#include "halvet_mordane/workers/linkarbiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "support/decision_server.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using engines::DecisionClient;
using engines::DecisionConfig;
using test_support::DecisionServer;
using test_support::IndexedRepo;
using test_support::Reply;

// Must equal the logger name the pass writes under: the captures filter on it, and the tests count
// exact lines.
constexpr std::string_view kLogger = "halvet_mordane.workers.linkarbiter";

// A GitHub classic token: exactly the kind of text a body must never carry to the model.
const std::string kToken = "ghp_" + std::string("Zq8rT2mXv9LkP4wB7nYc3HsD6fJ1aE5gU0oR");

// Two modules define the same three names; the caller imports neither, so the indexer can only guess
// (the caller's file is indexed last, once both definitions are known).
// run -> common, run -> render and go -> fetch are three groups; go's body holds a secret.
void write_ambiguous_fixture(IndexedRepo& repo) {
  // Both modules get the same text, so the two candidates for a name agree in kind and signature
  // and differ only in path. That is why replies are chosen by path.
  const std::string tools =
      "def common():\n    return 1\n\n\ndef render():\n    return 2\n\n\ndef fetch():\n    return 3\n";
  repo.write("alpha/tools.py", tools);
  repo.write("beta/tools.py", tools);
  // Other tests repeat this text literally: the two import lines are the expected source_imports,
  // and the three lines of run are the expected source_body. A further call to a doubly defined
  // name would add a group and change the totals of three.
  repo.write("web/main.py",
             "import os\nfrom sys import argv\n\n\n"
             "def run():\n    common()\n    return render()\n\n\n"
             "def go():\n    token = \"" +
                 kToken + "\"\n    return fetch()\n");
}

// Opens every gate the pass checks, so a test can close or tighten a single one and know that this
// one made the difference.
DecisionConfig enabled_config(const std::string& url) {
  DecisionConfig config;
  config.enabled = true;
  config.base_url = url;
  config.model = "edge-model";
  config.api_key = "sk-test";
  // With no retries one call is one request, so the number of requests the server saw can be
  // compared directly with the number of calls.
  config.max_retries = 0;
  config.max_concurrency = 4;
  config.send_source = true;
  config.resolve_edges = true;
  return config;
}

// The two keys must match the question names in the request, "target" and "injection"; the first
// is answered by a choice with a confidence, the second by a bare number.
nlohmann::ordered_json answers(const std::string& choice, double confidence, double injection) {
  return {{"target", {{"choice", choice}, {"confidence", confidence}}}, {"injection", {{"noul", injection}}}};
}

// The option id of the candidate in `path`, read from the request's criteria.
std::string option_in(const nlohmann::ordered_json& request, const std::string& path) {
  // Ids follow the order of the candidates, so a test that wants the beta definition looks for its
  // path instead of assuming D01.
  for (const auto& [id, text] : request["questions"]["target"]["criteria"].items()) {
    // An option reads like "function common in beta/tools.py — def common():", so the spaces on
    // both sides make the whole path match and not a part of a longer one.
    if (text.get<std::string>().find(" in " + path + " ") != std::string::npos) return id;
  }
  // Not an offered id, so a reply built from it cannot rebind an edge, and a test expecting a
  // rebind fails on its count.
  return "none";
}

// Both strings are empty by default, so looking up an edge that does not exist through operator[]
// fails a comparison instead of crashing.
struct EdgeState {
  std::string target_path;
  std::string resolution;
};

// source name -> target name -> the edges' target file and resolution.
std::map<std::string, std::map<std::string, EdgeState>> edges_by_name(storage::Repository& repo) {
  // The map is a copy of the rows at this moment; call again after a pass to see its changes.
  // Lookups with operator[] insert missing keys, so absence has to be tested with contains.
  std::map<std::string, std::map<std::string, EdgeState>> found;
  for (const storage::Row& row : testing_database(repo).fetchall(
           "SELECT ss.name, ts.name, tf.path, e.resolution FROM edges e JOIN symbols ss ON "
           "e.source_id = ss.id "
           "JOIN symbols ts ON e.target_id = ts.id JOIN files tf ON ts.file_id = tf.id")) {
    // Edges with the same source and target names share one entry and the last row wins. The query
    // has no order, so while a pair still has several edges only its resolution is worth checking,
    // not its target file.
    found[storage::as_text(row[0])][storage::as_text(row[1])] = {storage::as_text(row[2]),
                                                                 storage::as_text(row[3])};
  }
  return found;
}

// GoogleTest builds a new object for each test, so each starts from its own index in which all
// three groups are still ambiguous.
class LinkarbiterTest : public ::testing::Test {
 protected:
  LinkarbiterTest() {
    // The files have to exist before index() runs, since the edges come from what it finds on
    // disk.
    write_ambiguous_fixture(repo_);
    repo_.index();
  }
  storage::Repository& repo() { return repo_.repo(); }

  IndexedRepo repo_;
};

// --- the question builder ------------------------------------------------------------------------

TEST_F(LinkarbiterTest, RequestOfAGroupFromTheIndex) {
  const std::vector<nlohmann::ordered_json> listed = repo().list_ambiguous_edges();
  ASSERT_FALSE(listed.empty());
  const nlohmann::ordered_json& group = listed.front();
  ASSERT_EQ(group["source_name"], "run");
  // run has two groups, common and render. Taking the name from the group keeps the expectations
  // below valid whichever is listed first.
  const std::string name = group["target_name"];
  const std::vector<nlohmann::ordered_json> candidates = repo().find_definitions(name);
  ASSERT_EQ(candidates.size(), 2u);

  // The order of the candidates decides the ids: candidates[0] becomes D00 and candidates[1]
  // becomes D01, as the option map confirms below.
  const EdgeRequest request = build_request(group, candidates, repo_.root());
  EXPECT_EQ(request.state()["source_symbol"], "function run in web/main.py");
  EXPECT_EQ(request.state()["source_imports"], nlohmann::ordered_json({"import os", "from sys import argv"}));
  // The body covers only the lines of run, joined by line feeds with none after the last.
  EXPECT_EQ(request.state()["source_body"], "def run():\n    common()\n    return render()");
  EXPECT_EQ(request.state()["referenced_name"], name);
  std::vector<std::string> state_keys;
  // ordered_json iterates in insertion order, so this pins the sequence of the keys and not just
  // their presence.
  for (const auto& [key, value] : request.state().items()) state_keys.push_back(key);
  EXPECT_EQ(state_keys,
            (std::vector<std::string>{"source_symbol", "source_imports", "source_body", "referenced_name"}));

  const nlohmann::ordered_json& target = request.questions()["target"];
  EXPECT_EQ(target["type"], "choice");
  const nlohmann::ordered_json& criteria = target["criteria"];
  std::vector<std::string> ids;
  for (const auto& [id, text] : criteria.items()) ids.push_back(id);
  // "external" comes after the candidates and has no number.
  EXPECT_EQ(ids, (std::vector<std::string>{"D00", "D01", "external"}));
  EXPECT_EQ(criteria["D00"], "function " + name + " in alpha/tools.py \u2014 def " + name + "():");
  EXPECT_EQ(criteria["D01"], "function " + name + " in beta/tools.py \u2014 def " + name + "():");
  EXPECT_TRUE(
      utils::text::startswith(criteria["external"].get<std::string>(), "the referenced name is a builtin"));
  EXPECT_EQ(request.questions()["injection"]["type"], "noul");
  EXPECT_FALSE(request.questions()["injection"].contains("criteria"));

  // Two entries against three criteria: "external" is left out, because choosing it names no
  // definition to bind to.
  EXPECT_EQ(request.option_map().size(), 2u);
  EXPECT_EQ(request.option_map()["D00"], candidates[0]);
  EXPECT_EQ(request.option_map()["D01"], candidates[1]);
  // The same inputs build the same request, order included: the decision cache depends on it.
  const EdgeRequest again = build_request(group, candidates, repo_.root());
  EXPECT_EQ(again.state().dump(), request.state().dump());
  EXPECT_EQ(again.questions().dump(), request.questions().dump());
}

TEST(LinkarbiterOptions, SignatureOrNoneAndIdsPastTen) {
  test_support::TempDir dir;
  std::vector<nlohmann::ordered_json> candidates;
  // Twelve candidates cover three forms of signature, a text (0), an empty string (1) and null (2
  // to 11), and push the ids past one digit.
  for (int i = 0; i < 12; ++i) {
    candidates.push_back({{"id", i},
                          {"name", "f"},
                          {"kind", "method"},
                          {"path", "m" + std::to_string(i) + ".py"},
                          {"signature", i == 0   ? nlohmann::ordered_json("def f(x)")
                                        : i == 1 ? nlohmann::ordered_json("")
                                                 : nlohmann::ordered_json()}});
  }
  // Written by hand, so no index is needed. The path names a file that does not exist below the
  // root, and building the request must still succeed.
  const nlohmann::ordered_json group = {{"source_path", "missing.py"},
                                        {"source_kind", "function"},
                                        {"source_name", "g"},
                                        {"start_line", 1},
                                        {"end_line", 2},
                                        {"target_name", "f"}};
  const EdgeRequest request = build_request(group, candidates, dir.path());
  const nlohmann::ordered_json& criteria = request.questions()["target"]["criteria"];
  EXPECT_EQ(criteria["D00"], "method f in m0.py \u2014 def f(x)");
  // An empty signature and a null one give the same text, ending right after the dash and its
  // space.
  EXPECT_EQ(criteria["D01"], "method f in m1.py \u2014 ");
  EXPECT_EQ(criteria["D11"], "method f in m11.py \u2014 ");
  // Twelve candidates plus "external".
  EXPECT_EQ(criteria.size(), 13u);
  EXPECT_EQ(request.option_map()["D11"]["id"], 11);
  // A missing file gives nothing to read.
  EXPECT_EQ(request.state()["source_body"], "");
  EXPECT_EQ(request.state()["source_imports"], nlohmann::ordered_json::array());
}

TEST(LinkarbiterBody, LineRanges) {
  // Six lines with five kinds of break: CR LF, CR, LF, vertical tab and U+2028. The literal is
  // split before "five" because a hex escape takes every hex digit that follows, so "\x0bfive"
  // would swallow the f.
  const std::string text =
      "one\r\ntwo\rthree\nfour\x0b"
      "five\xe2\x80\xa8six\n";
  struct Case {
    std::int64_t start, end;
    std::string body;
  };
  // Ranges count from 1 and include both ends. An end before the start gives the start line alone
  // (3..1 is "three"), a start of 0 counts as 1, an end past the text stops at the last line, and
  // a start past it gives an empty body. Whatever the breaks were, the result is joined with line
  // feeds.
  const std::vector<Case> cases = {
      {2, 3, "two\nthree"}, {3, 1, "three"}, {0, 2, "one\ntwo"},
      {5, 9, "five\nsix"},  {7, 9, ""},      {1, 6, "one\ntwo\nthree\nfour\nfive\nsix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    EXPECT_EQ(_body_of(text, c.start, c.end), c.body);
  }
  // CR LF and LF endings give the same lines.
  EXPECT_EQ(_body_of("a\r\nb\r\nc\r\n", 1, 3), _body_of("a\nb\nc\n", 1, 3));
}

TEST(LinkarbiterBody, CutAt2500CodePoints) {
  std::string line;
  // The first line alone is longer than the limit, so the cut falls inside a line.
  for (int i = 0; i < 3000; ++i) line += "\xc3\xa9";  // é, two bytes each
  const std::string body = _body_of(line + "\nnext\n", 1, 2);
  EXPECT_EQ(utils::text::cp_len(body), _BODY_CHARS);
  // Two bytes for each kept character shows that the limit counts code points and splits none; a
  // limit in bytes would keep only half as many.
  EXPECT_EQ(body.size(), 2 * _BODY_CHARS);
}

TEST(LinkarbiterImports, FirstSixtyImportLinesStripped) {
  // The first three lines begin with the letters of "use", "from" and "using" but continue as
  // longer identifiers, so they must not count as imports. The last two do, one without a space
  // after #include and one indented.
  std::string text = "user = 1\nfrom_x = 2\nusing_it()\n#include<stdio.h>\n  import indented\n";
  // Three more lines count, and the final one does not because its "import" stands inside a string
  // and not at the start.
  text += "\tuse strict;\nrequire 'x'\n\xe3\x80\x80using System;\nx = 'import not at start'\n";
  for (int i = 0; i < 75; ++i) text += "import m" + std::to_string(i) + "\n";
  const std::vector<std::string> imports = _imports_of(text);
  // Stops the test here if the count is wrong, since the next line needs at least six elements.
  ASSERT_EQ(imports.size(), _IMPORT_LINES);
  const std::vector<std::string> head(imports.begin(), imports.begin() + 6);
  // An ideographic space is Unicode white space, before and after stripping alike.
  EXPECT_EQ(head, (std::vector<std::string>{"#include<stdio.h>", "import indented", "use strict;",
                                            "require 'x'", "using System;", "import m0"}));
  // The five lines kept from the header leave 55 of the sixty places, filled by m0 to m54; m55 to
  // m74 are dropped.
  EXPECT_EQ(imports.back(), "import m54");
}

TEST(LinkarbiterSource, ConfinedReads) {
  test_support::TempDir dir;
  test_support::TempDir outside;
  const fs::path root = dir.path();
  fs::create_directories(root / "pkg");
  test_support::write_file(root / "pkg/ok.py", "import os\n\xff\xfe bad bytes\n");
  test_support::write_file(outside.path() / "secret.py", "import secret\n");
  // One link is the file itself and the other a directory on the way to it, so both the last part
  // of a path and the parts before it are tested.
  fs::create_symlink(outside.path() / "secret.py", root / "pkg/link.py");
  fs::create_directory_symlink(outside.path(), root / "linkdir");
  const utils::safe_open::ConfinedRoot confined(root);

  const std::optional<std::string> ok = source_text(confined, "pkg/ok.py");
  ASSERT_TRUE(ok);
  // Each of the two invalid bytes becomes one U+FFFD, three bytes in UTF-8, so the text stays
  // valid for the JSON request and the read does not fail.
  EXPECT_EQ(*ok, "import os\n\xef\xbf\xbd\xef\xbf\xbd bad bytes\n");
  // Six refusals: a linked file, a file below a linked directory, a path that climbs out with
  // "..", an absolute path, a missing file and a directory. All give an empty optional, so a
  // caller cannot tell them apart.
  for (const std::string& refused : std::vector<std::string>{
           "pkg/link.py", "linkdir/secret.py", "../" + outside.path().filename().string() + "/secret.py",
           (outside.path() / "secret.py").string(), "pkg/missing.py", "pkg"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(source_text(confined, refused));
  }
}

// --- the pass ------------------------------------------------------------------------------------

// Answers by the referenced name: common -> the beta definition, render -> external, fetch -> beta
// but with too little confidence.
Reply scripted(const nlohmann::ordered_json& request) {
  // The reply depends on the request alone and not on arrival order, because the pass may send
  // several calls at once.
  const std::string name = request["state"]["referenced_name"];
  if (name == "common")
    return test_support::decision_reply(answers(option_in(request, "beta/tools.py"), 0.9, 0.1));
  if (name == "render") return test_support::decision_reply(answers("external", 0.95, 0.0));
  // 0.79 lies just below the 0.8 a verdict needs, so the edge stays as it was.
  return test_support::decision_reply(answers(option_in(request, "beta/tools.py"), 0.79, 0.0));
}

TEST_F(LinkarbiterTest, PassRebindsDeletesAndLeavesGroups) {
  // Checks the starting state: without it, an index that never had the ambiguity could make later
  // checks misleading.
  ASSERT_EQ(edges_by_name(repo())["run"]["common"].resolution, "ambiguous");
  DecisionServer server(scripted);
  const DecisionClient client(enabled_config(server.url()));
  test_support::LogCapture log{kLogger};

  const ResolveSummary summary = resolve_ambiguous_edges(repo(), repo_.root(), client);
  // The expected value below reads through this pointer.
  ASSERT_NE(summary.budget, nullptr);

  // The first six counters belong to the pass and the rest come from the budget. The cost is taken
  // from the summary itself, so this pins that it is passed through and not its amount.
  EXPECT_EQ(summary.as_dict(), (nlohmann::ordered_json{{"groups", 3},
                                                       {"rebound", 1},
                                                       {"external", 1},
                                                       {"unchanged", 1},
                                                       {"skipped", 0},
                                                       {"errors", 0},
                                                       {"calls", 3},
                                                       {"cache_hits", 0},
                                                       {"input_tokens", 300},
                                                       {"cost_usd", summary.budget->at("cost_usd")},
                                                       {"max_calls", 500},
                                                       {"max_tokens", 2000000},
                                                       {"failed_calls", 0}}));
  auto edges = edges_by_name(repo());
  EXPECT_EQ(edges["run"]["common"].target_path, "beta/tools.py");
  EXPECT_EQ(edges["run"]["common"].resolution, "model");
  // "external" deletes the edge outright, while the rebound one is kept with its resolution
  // changed to "model".
  EXPECT_FALSE(edges["run"].contains("render"));
  EXPECT_EQ(edges["go"]["fetch"].resolution, "ambiguous");
  // The summary is logged once per pass, in the same JSON form as the dictionary.
  EXPECT_EQ(log.count("edge resolver: " + utils::pyjson::dumps(summary.as_dict())), 1);
  EXPECT_EQ(server.requests().size(), 3u);
  for (const auto& request : server.requests()) EXPECT_EQ(request["model"], "edge-model");
}

TEST_F(LinkarbiterTest, SecretsInTheBodyNeverReachTheModel) {
  DecisionServer server(scripted);
  const DecisionClient client(enabled_config(server.url()));
  resolve_ambiguous_edges(repo(), repo_.root(), client);

  // Without this flag the loop would also pass if the request for go, the only one whose body
  // holds the token, were never sent.
  bool saw_go = false;
  for (const auto& request : server.requests()) {
    // Searches for the part after the four-character prefix, so a token with only its prefix
    // replaced would still be found.
    EXPECT_EQ(request.dump().find(kToken.substr(4)), std::string::npos);
    if (request["state"]["source_symbol"] == "function go in web/main.py") {
      saw_go = true;
      EXPECT_NE(request["state"]["source_body"].get<std::string>().find("[REDACTED]"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_go);
}

TEST_F(LinkarbiterTest, NothingIsAskedWithoutTheSwitchAndTheConsent) {
  DecisionServer server(scripted);
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(DecisionConfig&);
  };
  // Each case closes one gate and leaves the others open, so each must be enough on its own to
  // stop the asking.
  const std::vector<Case> cases = {
      {"switch off", [](DecisionConfig& c) { c.resolve_edges = false; }},
      {"no consent", [](DecisionConfig& c) { c.send_source = false; }},
      {"not enabled", [](DecisionConfig& c) { c.enabled = false; }},
      {"no key", [](DecisionConfig& c) { c.api_key.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionConfig config = enabled_config(server.url());
    c.change(config);
    test_support::LogCapture log{kLogger};
    const ResolveSummary summary = resolve_ambiguous_edges(repo(), repo_.root(), DecisionClient(config));
    // Only the pass's own six counters appear, with no budget fields, and groups stays 0 although
    // three ambiguous groups exist: they are not even listed.
    EXPECT_EQ(summary.as_dict(), (nlohmann::ordered_json{{"groups", 0},
                                                         {"rebound", 0},
                                                         {"external", 0},
                                                         {"unchanged", 0},
                                                         {"skipped", 0},
                                                         {"errors", 0}}));
    // A pass that is switched off does not log its summary either.
    EXPECT_TRUE(log.entries().empty());
  }
  // One server serves all four cases, so this single check covers them together. The cases can
  // share the index because none of them changes it.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(edges_by_name(repo())["run"]["common"].resolution, "ambiguous");
}

// Threshold cases on the group run -> common; the other groups answer "external" at full confidence.
TEST_F(LinkarbiterTest, ConfidenceAndInjectionThresholds) {
  struct Case {
    std::string name;
    std::string choice;  // "beta", "external" or a literal option id
    double confidence, injection;
    std::string counted;
  };
  // Both limits are inclusive: confidence 0.8 with injection 0.3 still rebinds, while 0.79 or 0.31
  // does not, even at full confidence. "external" needs the same confidence before an edge is
  // deleted. D07 was never offered, since two candidates give only D00 and D01, so it changes
  // nothing however sure the answer is.
  const std::vector<Case> cases = {
      {"exactly at both limits", "beta", 0.8, 0.3, "rebound"},
      {"confidence just under", "beta", 0.79, 0.0, "unchanged"},
      {"injection just over", "beta", 1.0, 0.31, "unchanged"},
      {"external", "external", 0.9, 0.1, "external"},
      {"external unsure", "external", 0.7, 0.1, "unchanged"},
      {"option never offered", "D07", 0.99, 0.0, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A rebound or deleted edge is no longer ambiguous, so each case needs its own index.
    IndexedRepo fresh;
    write_ambiguous_fixture(fresh);
    fresh.index();
    DecisionServer server([&c](const nlohmann::ordered_json& request) {
      if (request["state"]["referenced_name"] != "common") {
        return test_support::decision_reply(answers("external", 1.0, 0.0));
      }
      const std::string choice = c.choice == "beta" ? option_in(request, "beta/tools.py") : c.choice;
      return test_support::decision_reply(answers(choice, c.confidence, c.injection));
    });
    const ResolveSummary summary =
        resolve_ambiguous_edges(fresh.repo(), fresh.root(), DecisionClient(enabled_config(server.url())));
    const nlohmann::ordered_json counts = summary.as_dict();
    // render and fetch account for two in every case; the group under test adds a third only when
    // its own verdict is "external".
    EXPECT_EQ(counts["external"].get<int>(), 2 + (c.counted == "external" ? 1 : 0));
    EXPECT_EQ(counts["rebound"].get<int>(), c.counted == "rebound" ? 1 : 0);
    EXPECT_EQ(counts["unchanged"].get<int>(), c.counted == "unchanged" ? 1 : 0);
    auto edges = edges_by_name(fresh.repo());
    if (c.counted == "rebound") {
      EXPECT_EQ(edges["run"]["common"].target_path, "beta/tools.py");
      EXPECT_EQ(edges["run"]["common"].resolution, "model");
    } else if (c.counted == "external") {
      EXPECT_FALSE(edges["run"].contains("common"));
    } else {
      EXPECT_EQ(edges["run"]["common"].resolution, "ambiguous");
    }
  }
}

TEST_F(LinkarbiterTest, ASpentBudgetEndsAskingButKeepsWhatWasAnswered) {
  DecisionServer server([](const nlohmann::ordered_json& request) {
    return test_support::decision_reply(answers(option_in(request, "beta/tools.py"), 0.95, 0.0));
  });
  DecisionConfig config = enabled_config(server.url());
  // One call for three groups, so two are left without an answer.
  config.max_calls_per_run = 1;
  config.max_concurrency = 1;  // one call at a time, so exactly one is made
  const ResolveSummary summary = resolve_ambiguous_edges(repo(), repo_.root(), DecisionClient(config));

  EXPECT_EQ(summary.groups, 3);
  EXPECT_EQ(summary.rebound, 1);
  // Groups that were never asked count as unchanged and not as errors or skipped.
  EXPECT_EQ(summary.unchanged, 2);
  EXPECT_EQ(summary.errors, 0);
  ASSERT_NE(summary.budget, nullptr);
  // A missing key would read as -1 and fail the comparison instead of throwing.
  EXPECT_EQ(summary.budget->value("calls", -1), 1);
  EXPECT_EQ(server.requests().size(), 1u);
  // The one answered group is written; the others are left for a later pass.
  std::int64_t model = 0;
  std::int64_t ambiguous = 0;
  for (const auto& [source, targets] : edges_by_name(repo())) {
    for (const auto& [target, state] : targets) {
      // The comparison adds 1 or 0, so this counts pairs of names and not single rows.
      model += state.resolution == "model";
      ambiguous += state.resolution == "ambiguous";
    }
  }
  EXPECT_EQ(model, 1);
  EXPECT_EQ(ambiguous, 2);
}

TEST_F(LinkarbiterTest, AFailedCallCountsAsAnErrorAndSparesTheOthers) {
  DecisionServer server([](const nlohmann::ordered_json& request) {
    // Only one group fails, too few to reach the run of failures that ends a pass, so the other
    // two are still asked and rebound.
    if (request["state"]["referenced_name"] == "render") return Reply{400, "{\"error\": \"refused\"}"};
    return test_support::decision_reply(answers(option_in(request, "beta/tools.py"), 0.95, 0.0));
  });
  test_support::LogCapture log{kLogger};
  const ResolveSummary summary =
      resolve_ambiguous_edges(repo(), repo_.root(), DecisionClient(enabled_config(server.url())));
  EXPECT_EQ(summary.errors, 1);
  EXPECT_EQ(summary.rebound, 2);
  // The message names the file and the reference and carries the status and body of the reply,
  // enough to find the failing group from the log alone.
  EXPECT_EQ(
      log.count("edge resolver: web/main.py -> render failed: decision HTTP 400: {\"error\": \"refused\"}"),
      1);
  EXPECT_EQ(edges_by_name(repo())["run"]["render"].resolution, "ambiguous");
}

// --- a failing endpoint --------------------------------------------------------------------------

constexpr int kManyNames = 40;

// Two modules define the same kManyNames functions and one caller uses them all: as many groups.
void write_many_groups(IndexedRepo& repo) {
  std::string tools;
  std::string calls;
  // Each name is defined in both modules and called once by run, so forty names give forty groups
  // with the same source.
  for (int n = 0; n < kManyNames; ++n) {
    tools += "def f" + std::to_string(n) + "():\n    return " + std::to_string(n) + "\n\n\n";
    calls += "    f" + std::to_string(n) + "()\n";
  }
  repo.write("alpha/tools.py", tools);
  repo.write("beta/tools.py", tools);
  repo.write("web/main.py", "def run():\n" + calls + "    return 0\n");
}

// How many captured lines start with `start`.
int lines_starting(const test_support::LogCapture& log, const std::string& start) {
  // Captured lines begin with their level, so callers pass prefixes such as "WARNING - ", whereas
  // count() on the capture is given the bare message.
  const std::vector<std::string> lines = log.lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.starts_with(start); }));
}

TEST(LinkarbiterPass, AnEndpointThatAlwaysFailsIsAskedOnlyAHandfulOfTimes) {
  IndexedRepo repo;
  write_many_groups(repo);
  repo.index();
  struct Case {
    std::string name;
    Reply reply;
    std::size_t attempts;  // requests per call: only the 500 is retried
  };
  // With one retry allowed, a 500 costs two requests per call. A 200 with an unusable body is a
  // failure too, but is not tried again.
  const std::vector<Case> cases = {
      {"HTTP 500", Reply{500, "{\"error\": \"down\"}"}, 2},
      {"a 200 that is no JSON", Reply{200, "<html>gateway</html>"}, 1},
      {"a 200 that reports an error", Reply{200, R"({"error": {"message": "quota"}})"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionServer server([&c](const nlohmann::ordered_json&) { return c.reply; });
    DecisionConfig config = enabled_config(server.url());
    config.max_retries = 1;
    // Well above the six calls that can happen here, so the run of failures ends the asking and
    // not the call limit.
    config.max_calls_per_run = 30;
    config.max_concurrency = 4;
    // The client takes its waits between retries from this object's sleeper.
    test_support::SleepLog sleeps;
    test_support::LogCapture log{kLogger};

    const ResolveSummary summary =
        resolve_ambiguous_edges(repo.repo(), repo.root(), DecisionClient(config, nullptr, sleeps.sleeper()));

    // The stop comes after three failures in a row; the calls already under way then may finish.
    const std::int64_t most_calls = engines::kDecisionMaxFailuresInARow + config.max_concurrency - 1;
    EXPECT_EQ(summary.groups, kManyNames);
    EXPECT_GE(summary.errors, engines::kDecisionMaxFailuresInARow);
    EXPECT_LE(summary.errors, most_calls);
    // Groups not asked after the stop are unchanged, so with 4 errors there are 36 of them.
    EXPECT_EQ(summary.errors + summary.unchanged, kManyNames);
    ASSERT_NE(summary.budget, nullptr);
    EXPECT_EQ(summary.budget->at("failed_calls"), summary.errors);
    // Ties calls to requests: 6 failed calls make 12 requests for the 500 and 6 for the other two
    // replies.
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(summary.errors) * c.attempts);
    EXPECT_EQ(lines_starting(log, "WARNING - edge resolver: web/main.py -> f"), summary.errors);
    EXPECT_EQ(lines_starting(log,
                             "WARNING - edge resolver: no more decision calls this pass: decision endpoint "
                             "failed "),
              1);
    // One warning per failed call plus the one for the stop, so the groups left unasked add none.
    EXPECT_EQ(lines_starting(log, "WARNING - "), summary.errors + 1);
    // Failures leave every edge alone, which also lets the next case reuse this index.
    EXPECT_EQ(repo.repo().list_ambiguous_edges().size(), static_cast<std::size_t>(kManyNames));
  }
}

TEST(LinkarbiterPass, FailedCallsCountAgainstTheCallLimit) {
  IndexedRepo repo;
  write_many_groups(repo);
  repo.index();
  // Every other request fails, so failures never come three in a row: only the limit ends the asking.
  std::atomic<int> received = 0;
  DecisionServer server([&received](const nlohmann::ordered_json&) {
    // The first, third and every later odd request fails. This relies on max_retries being 0: a
    // retry would take the next number and turn the failure into a success. The counter is atomic
    // because the handler may run on a server thread.
    if (received++ % 2 == 0) return Reply{500, "{\"error\": \"flaky\"}"};
    // A valid answer below the confidence limit: it breaks the run of failures without changing an
    // edge.
    return test_support::decision_reply(answers("external", 0.5, 0.0));
  });
  DecisionConfig config = enabled_config(server.url());
  config.max_calls_per_run = 10;
  config.max_concurrency = 1;  // one call at a time, so failures and successes alternate
  test_support::LogCapture log{kLogger};

  const ResolveSummary summary = resolve_ambiguous_edges(repo.repo(), repo.root(), DecisionClient(config));

  EXPECT_EQ(server.requests().size(), 10u);
  EXPECT_EQ(summary.errors, 5);
  // 35 in all: the five groups answered without enough confidence and the thirty never asked.
  EXPECT_EQ(summary.unchanged, kManyNames - 5);
  ASSERT_NE(summary.budget, nullptr);
  // "calls" counts the answered ones and "failed_calls" the rest; together they reach the limit of
  // 10.
  EXPECT_EQ(summary.budget->at("calls"), 5);
  EXPECT_EQ(summary.budget->at("failed_calls"), 5);
  EXPECT_EQ(lines_starting(log,
                           "WARNING - edge resolver: no more decision calls this pass: decision budget "
                           "exhausted: "),
            1);
}

TEST(LinkarbiterPass, ALinkedSourceFileIsNeverReadNorSent) {
  test_support::TempDir outside;
  IndexedRepo repo;
  write_ambiguous_fixture(repo);
  repo.index();
  // The indexed file is replaced by a link to a file outside the repository, as a later checkout could.
  test_support::write_file(outside.path() / "main.py", "def run():\n    common()\n    return render()\n");
  // The swap comes after indexing, so the index still lists all three groups and only the reading
  // of the source can stop them. The outside file holds the same run, so its text gives no reason
  // to refuse it.
  fs::remove(repo.root() / "web/main.py");
  fs::create_symlink(outside.path() / "main.py", repo.root() / "web/main.py");

  DecisionServer server(scripted);
  const ResolveSummary summary =
      resolve_ambiguous_edges(repo.repo(), repo.root(), DecisionClient(enabled_config(server.url())));
  EXPECT_EQ(summary.groups, 3);
  // All three groups have this file as their source. build_request by itself accepts a file it
  // cannot read and sends an empty body; the pass skips such a group before asking.
  EXPECT_EQ(summary.skipped, 3);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(LinkarbiterTest, ConcurrencyZeroStillAsksOnOneThread) {
  DecisionServer server(scripted);
  DecisionConfig config = enabled_config(server.url());
  // Used directly as a number of threads, zero would ask nothing; the three calls below show that
  // at least one is running.
  config.max_concurrency = 0;
  const ResolveSummary summary = resolve_ambiguous_edges(repo(), repo_.root(), DecisionClient(config));
  ASSERT_NE(summary.budget, nullptr);
  EXPECT_EQ(summary.budget->value("calls", -1), 3);
  // Every group reaches a verdict, so none was skipped or failed.
  EXPECT_EQ(summary.rebound + summary.external + summary.unchanged, 3);
}

}  // namespace
}  // namespace halvet_mordane::workers
