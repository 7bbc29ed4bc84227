// The pass: ambiguous edges grouped by referencing symbol and referenced name, every group asked on a
// pool that only reads, then every change written on the calling thread in one transaction, in group
// order, so that the same answers always make the same writes and other threads see all of a pass's
// changes or none. The indexer's edge writes belong to its own writer thread, so the pass runs after
// an index pass, never inside one.

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/security/scanner.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/workers/linkarbiter.h"

namespace halvet_mordane::workers {

namespace {

journalkit::Logger& log() {
  return journalkit::get_logger("halvet_mordane.workers.linkarbiter");
}

struct EdgeGroup {
  std::vector<Json> rows;  // listing order; the first one speaks for the group
};

// Groups keep the order of their first row, rows the listing order.
std::vector<EdgeGroup> group_edges(std::vector<Json> rows) {
  std::vector<EdgeGroup> groups;
  std::map<std::pair<std::int64_t, std::string>, std::size_t> index_of;
  for (Json& row : rows) {
    std::pair<std::int64_t, std::string> key{row.at("source_id").get<std::int64_t>(),
                                             row.at("target_name").get<std::string>()};
    auto [found, added] = index_of.try_emplace(std::move(key), groups.size());
    if (added) groups.emplace_back();
    groups[found->second].rows.push_back(std::move(row));
  }
  return groups;
}

// The repository's text in the state redacted: the body and each import line.
void redact_state(Json& state) {
  state["source_body"] = redact_for_model(state["source_body"].get<std::string>());
  for (Json& line : state["source_imports"]) line = redact_for_model(line.get<std::string>());
}

// What one pool thread needs to ask about a group.
struct AskContext {
  storage::Repository& repository;
  const utils::safe_open::ConfinedRoot& root;
  const engines::DecisionClient& client;
  engines::RunBudget& budget;
  std::int64_t max_candidates;
  // Set by the first question the budget refuses; every later refusal has the same cause.
  std::atomic<bool>& budget_refused;
};

// The outcome of asking about one group.
struct GroupOutcome {
  std::string status;  // "ok", "skipped", "budget" or "error"
  std::optional<engines::DecisionResult> result;
  std::vector<Json> rows;
  Json option_map = Json::object();
};

GroupOutcome outcome_of(std::string status, const EdgeGroup& group) {
  GroupOutcome outcome;
  outcome.status = std::move(status);
  outcome.rows = group.rows;
  return outcome;
}

GroupOutcome _ask(const AskContext& context, const EdgeGroup& group) {
  const Json& first = group.rows.front();
  const std::string& name = first.at("target_name").get_ref<const std::string&>();
  const std::vector<Json> candidates = context.repository.find_definitions(name, context.max_candidates);
  if (candidates.size() < 2) return outcome_of("skipped", group);
  EdgeRequest request = build_request(first, candidates, context.root);
  if (request.state()["source_body"].get_ref<const std::string&>().empty())
    return outcome_of("skipped", group);
  try {
    redact_state(request.state());
  } catch (const std::exception& error) {
    log().warning("edge resolver: %s -> %s not sent: redaction failed: %s",
                  first.at("source_path").get<std::string>(), name, error.what());
    return outcome_of("skipped", group);
  }
  GroupOutcome outcome = outcome_of("ok", group);
  try {
    outcome.result =
        context.client.decide(request.state(), request.questions(),
                              {.question_version = std::string(QUESTION_VERSION), .budget = &context.budget});
  } catch (const engines::DecisionBudgetExceeded& error) {
    // The remaining groups are still put to the client, which answers those it has cached for free
    // and refuses the rest without a request; one line says why they go unasked.
    if (!context.budget_refused.exchange(true)) {
      log().warning("edge resolver: no more decision calls this pass: %s", error.what());
    }
    return outcome_of("budget", group);
  } catch (const engines::DecisionError& error) {
    log().warning("edge resolver: %s -> %s failed: %s", first.at("source_path").get<std::string>(), name,
                  error.what());
    return outcome_of("error", group);
  }
  outcome.option_map = std::move(request.option_map());
  return outcome;
}

// Applies one answered group; returns the count it lands in.
std::int64_t ResolveSummary::*apply_answer(storage::Repository& repository, const GroupOutcome& outcome) {
  const engines::ChoiceAnswer target = outcome.result->choice("target");
  const double injection = outcome.result->noul("injection");
  if (!target.choice || target.confidence < CONFIDENCE_MIN || injection > INJECTION_MAX) {
    return &ResolveSummary::unchanged;
  }
  if (*target.choice == EXTERNAL) {
    for (const Json& row : outcome.rows) repository.delete_edge(row.at("edge_id").get<std::int64_t>());
    return &ResolveSummary::external;
  }
  if (!outcome.option_map.contains(*target.choice)) return &ResolveSummary::unchanged;
  const std::int64_t target_id = outcome.option_map.at(*target.choice).at("id").get<std::int64_t>();
  for (const Json& row : outcome.rows) {
    repository.rebind_edge(row.at("edge_id").get<std::int64_t>(), target_id, models::EdgeResolution::kModel,
                           target.confidence);
  }
  return &ResolveSummary::rebound;
}

}  // namespace

std::string redact_for_model(std::string_view text) {
  // One scanner for the process: it holds only its compiled patterns and may serve every pool thread.
  static const security::SecretScanner scanner;
  return scanner.redact(text);
}

Json ResolveSummary::as_dict() const {
  Json values = Json::object();
  values["groups"] = groups;
  values["rebound"] = rebound;
  values["external"] = external;
  values["unchanged"] = unchanged;
  values["skipped"] = skipped;
  values["errors"] = errors;
  if (budget) {
    for (const auto& [key, value] : budget->items()) values[key] = value;
  }
  return values;
}

ResolveSummary resolve_ambiguous_edges(storage::Repository& repository,
                                       const std::filesystem::path& repo_root,
                                       const engines::DecisionClient& client, std::int64_t max_candidates) {
  ResolveSummary summary;
  if (!client.feature_enabled("resolve_edges")) return summary;
  if (!client.config().send_source) return summary;

  const std::vector<EdgeGroup> groups = group_edges(repository.list_ambiguous_edges());
  summary.groups = static_cast<std::int64_t>(groups.size());
  if (groups.empty()) return summary;

  engines::RunBudget budget = client.new_budget();
  const std::int64_t threads =
      std::clamp<std::int64_t>(client.config().max_concurrency, 1, kMaxEdgeResolveThreads);
  const utils::safe_open::ConfinedRoot root(repo_root);
  std::atomic<bool> budget_refused{false};
  const AskContext context{repository, root, client, budget, max_candidates, budget_refused};
  // Outcomes in group order; the first failure stops the handing out of groups, the running ones
  // finish, then it is raised.
  const std::vector<GroupOutcome> outcomes = utils::parallel_map(
      groups.size(), static_cast<std::size_t>(threads),
      [&](std::size_t i) { return _ask(context, groups[i]); }, utils::named_thread_starter("edge-resolve-"));

  repository.transaction([&] {
    for (const GroupOutcome& outcome : outcomes) {
      if (outcome.status == "skipped") {
        ++summary.skipped;
      } else if (outcome.status == "budget") {
        ++summary.unchanged;
      } else if (outcome.status == "error") {
        ++summary.errors;
      } else {
        ++(summary.*apply_answer(repository, outcome));
      }
    }
  });

  summary.budget = std::make_shared<const Json>(budget.summary());
  log().info("edge resolver: %s", utils::pyjson::dumps(summary.as_dict()));
  return summary;
}

}  // namespace halvet_mordane::workers
