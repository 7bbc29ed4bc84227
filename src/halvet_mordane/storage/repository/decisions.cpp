// The decision model's answer cache, keyed by the content digest the decision client makes.

#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/agent_data_store.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

using json = nlohmann::ordered_json;

// Looks up, stores and totals rows of the decision_cache table. A lookup returns the model, parsed
// answers, token counts and cost as one JSON object, or nothing when the row is absent or its
// answers cannot be read. A store replaces the row under the same key, so the totals, which SQL
// sums over the rows present, count a repeated key once, with its latest figures.
std::optional<json> AgentDataStore::get_decision(std::string_view key) {
  std::optional<Row> row = db->fetchone(
      "SELECT model, answers, input_tokens, output_tokens, cost FROM decision_cache WHERE key = ?",
      {std::string(key)});
  if (!row) return std::nullopt;
  const Row& r = *row;
  json answers;
  // An entry that does not decode is a miss: the next completed request overwrites it.
  const auto* text = std::get_if<std::string>(&r[1]);
  // get_if gives null for a value that is not held as a string, a SQL NULL among them.
  if (!text) return std::nullopt;
  try {
    answers = utils::pyjson::loads(*text);
  } catch (const std::invalid_argument&) {
    // Just std::invalid_argument becomes a miss; an exception of another type leaves the method.
    return std::nullopt;
  }
  return json{{"model", as_text(r[0])},
              {"answers", std::move(answers)},
              {"input_tokens", as_int(r[2])},
              {"output_tokens", as_int(r[3])},
              {"cost", as_real(r[4])}};
}

void AgentDataStore::put_decision(std::string_view key, std::string_view model, const json& answers,
                                  std::int64_t input_tokens, std::int64_t output_tokens, double cost) {
  utils::pyjson::DumpOptions options;
  options.ensure_ascii = false;
  db->write_beside_index([&] {
    db->execute(
        "INSERT OR REPLACE INTO decision_cache (key, model, answers, input_tokens, output_tokens, cost) "
        "VALUES (?, ?, ?, ?, ?, ?)",
        {std::string(key), std::string(model), utils::pyjson::dumps(answers, options), input_tokens,
         output_tokens, cost});
  });
}

json AgentDataStore::decision_spend() {
  std::optional<Row> row = db->fetchone(
      "SELECT COUNT(*), COALESCE(SUM(input_tokens), 0), COALESCE(SUM(cost), 0) FROM decision_cache");
  // An aggregate without GROUP BY yields one row even over an empty table, where COALESCE turns
  // the NULL sums into 0, so this branch is a fallback for no row at all.
  if (!row) return json{{"decisions", 0}, {"input_tokens", 0}, {"cost_usd", 0.0}};
  const Row& r = *row;
  return json{{"decisions", as_int(r[0])},
              {"input_tokens", as_int(r[1])},
              {"cost_usd", utils::text::round_half_even(as_real(r[2]), 6)}};
}

}  // namespace halvet_mordane::storage
