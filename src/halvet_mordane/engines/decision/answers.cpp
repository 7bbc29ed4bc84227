// The vocabulary of the decision endpoint: question builders, the reading of a response body, the
// lenient answer accessors, and the content hash under which answers are cached.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "halvet_mordane/engines/decision.h"
#include "halvet_mordane/engines/decision/internal.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

using json = nlohmann::ordered_json;

namespace decision_internal {

// Lookups chain without checks: a missing key, or a mapping that is not an object, yields one
// shared null, and asking that null for a member yields null again. An explicit null in the data
// therefore reads the same as an absent key. The result is a reference into the mapping, so the
// mapping must outlive it.
const json& member(const json& mapping, std::string_view key) {
  static const json kAbsent;
  if (!mapping.is_object()) return kAbsent;
  const auto it = mapping.find(key);
  return it == mapping.end() ? kAbsent : *it;
}

// A string comes back bare, without quotes; any other value, null included, goes through repr, so
// callers get text whatever the endpoint sent.
std::string text_form(const json& value) {
  return value.is_string() ? value.get<std::string>() : utils::pyjson::repr(value);
}

// Text that is not valid UTF-8 is decoded with replacement before the cut, so cp_cut works on
// valid text in both branches.
std::string first_chars(std::string_view text, std::size_t count) {
  if (utils::text::is_valid_utf8(text)) return utils::text::cp_cut(text, count);
  return utils::text::cp_cut(utils::text::decode_utf8_replace(text), count);
}

}  // namespace decision_internal

namespace {

using decision_internal::first_chars;
using decision_internal::member;
using decision_internal::text_form;
using utils::pyjson::truthy;

json question(std::string_view type, std::string_view instructions) {
  json built = json::object();
  built["type"] = std::string(type);
  built["instructions"] = std::string(instructions);
  return built;
}

}  // namespace

// --- builders -------------------------------------------------------------------------------------

json choice(std::string_view instructions,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& criteria) {
  if (criteria.empty()) throw utils::ValueError("choice() needs at least one option");
  json options = json::object();
  // Options without a description are kept with a null value, so they still count as options. A
  // repeated id leaves one entry holding the last description.
  for (const auto& [id, description] : criteria)
    options[id] = description ? json(*description) : json(nullptr);
  json built = question("choice", instructions);
  built["criteria"] = std::move(options);
  return built;
}

json score(std::string_view instructions, const std::vector<std::string>& levels) {
  if (levels.size() < 2) throw utils::ValueError("score() needs at least two levels");
  json built = question("score", instructions);
  // Levels go out as a JSON array because their order carries meaning; choice() and noul() send
  // objects keyed by name instead.
  built["criteria"] = levels;
  return built;
}

json noul(std::string_view instructions, const std::vector<std::pair<std::string, std::string>>& criteria) {
  json built = question("noul", instructions);
  // With no criteria the key is left out rather than sent as an empty object, and the cache key,
  // which hashes the question, sees that difference too.
  if (criteria.empty()) return built;
  json named = json::object();
  for (const auto& [name, description] : criteria) named[name] = description;
  built["criteria"] = std::move(named);
  return built;
}

// --- number coercion ----------------------------------------------------------------------------------

// A non-finite reading becomes the default: NaN in a probability would break every ordering a
// feature sorts its candidates by.
double _as_float(const json& value, double default_value) {
  double number = 0.0;
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      number = value.get<double>();
      break;
    case json::value_t::string:
      // Numbers sent as strings are accepted, so "0.8" reads as 0.8; text that does not parse
      // gives the default.
      try {
        number = utils::text::parse_float(value.get_ref<const std::string&>());
      } catch (const std::invalid_argument&) {
        return default_value;
      }
      break;
    default:
      return default_value;
  }
  // One check covers both JSON numbers and parsed strings, which is why those cases break out of
  // the switch instead of returning.
  return std::isfinite(number) ? number : default_value;
}

std::int64_t _as_int(const json& value, std::int64_t default_value) {
  // The bound is a power of two, so a double holds it exactly. The largest int64 would round up to
  // this same value, hence the strict upper comparison below.
  constexpr double kBound = 9223372036854775808.0;  // 2^63
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    // The JSON parser stores non-negative integers as unsigned, so ordinary counts arrive here.
    // 9223372036854775807 still fits; one more gives the default instead of wrapping to a negative
    // count.
    case json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      return number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? static_cast<std::int64_t>(number)
                 : default_value;
    }
    case json::value_t::number_float: {
      // Truncation goes towards zero: 2.9 gives 2 and -2.9 gives -2. NaN fails both comparisons
      // below and infinity fails one, so neither reaches the cast, which would be undefined for
      // them.
      const double number = std::trunc(value.get<double>());
      return number >= -kBound && number < kBound ? static_cast<std::int64_t>(number) : default_value;
    }
    case json::value_t::string:
      try {
        return utils::text::parse_int(value.get_ref<const std::string&>());
      } catch (const std::invalid_argument&) {
        return default_value;
      }
    default:
      return default_value;
  }
}

// --- results ----------------------------------------------------------------------------------------

double ChoiceAnswer::probability(std::string_view option) const {
  // The first match wins. An option the endpoint did not list gets 0.0, the same as one listed
  // with zero.
  for (const auto& [id, value] : probabilities) {
    if (id == option) return value;
  }
  return 0.0;
}

// The answers sit behind a shared pointer to const JSON, so copies of a result share one document
// and none can change it under another.
DecisionResult::DecisionResult(json answers, std::string model, std::int64_t input_tokens,
                               std::int64_t output_tokens, double cost, bool cached)
    : answers_(std::make_shared<const json>(std::move(answers))),
      model_(std::move(model)),
      input_tokens_(input_tokens),
      output_tokens_(output_tokens),
      cost_(cost),
      cached_(cached) {}

const json& DecisionResult::answers() const {
  // Only a moved-from result holds none.
  static const json kNone = nullptr;
  return answers_ ? *answers_ : kNone;
}

// An answer that is missing or not an object becomes an empty object, so the typed accessors below
// fall back to their defaults instead of throwing.
const json& DecisionResult::answer(std::string_view name) const {
  static const json kEmpty = json::object();
  const json& found = member(answers(), name);
  return found.is_object() ? found : kEmpty;
}

ChoiceAnswer DecisionResult::choice(std::string_view name) const {
  const json& found = answer(name);
  ChoiceAnswer result;
  // A missing or null choice leaves the field at its initial value; passing null to text_form
  // would turn it into text that looks like an option.
  if (const json& chosen = member(found, "choice"); !chosen.is_null()) result.choice = text_form(chosen);
  result.confidence = _as_float(member(found, "confidence"), 0.0);
  const json& probabilities = member(found, "probabilities");
  if (probabilities.is_object()) {
    // Entries keep the order of the response. An unreadable value counts as 0.0 but its option
    // stays listed, and nothing is rescaled to sum to one.
    for (auto it = probabilities.begin(); it != probabilities.end(); ++it) {
      result.probabilities.emplace_back(it.key(), _as_float(it.value(), 0.0));
    }
  }
  return result;
}

ScoreAnswer DecisionResult::score(std::string_view name) const {
  const json& found = answer(name);
  return {_as_float(member(found, "score"), 0.0), _as_float(member(found, "confidence"), 0.0)};
}

// The fallback is the midpoint 0.5, not 0.0, so a missing or unreadable value leans neither way.
double DecisionResult::noul(std::string_view name) const {
  return _as_float(member(answer(name), "noul"), 0.5);
}

DecisionResult parse_decision_response(const json& payload, std::string_view fallback_model) {
  if (!payload.is_object()) throw DecisionError("decision response is not a JSON object");
  // An error is raised only when there are no answers; if both are present, the answers are read
  // and the error is ignored.
  if (payload.contains("error") && !payload.contains("answers")) {
    const json& error = payload.at("error");
    // The error may be an object with a message or a bare value, and either ends up as text cut to
    // a fixed length.
    const json& message = error.is_object() ? member(error, "message") : error;
    throw DecisionError("decision API error: " + first_chars(text_form(message), kDecisionErrorDetailChars));
  }
  const json& answers = member(payload, "answers");
  if (!answers.is_object()) throw DecisionError("decision response has no answers");

  const json& usage = member(payload, "usage");
  const std::int64_t input_tokens = _as_int(member(usage, "input_tokens"));
  const std::int64_t output_tokens = _as_int(member(usage, "output_tokens"));
  // Only input tokens are priced: output is a handful of probabilities.
  const json& reported_cost = member(usage, "cost");
  // A reported cost wins, even a zero. Only an absent or null one is estimated: 250000 input
  // tokens cost 0.25 times the price per million. A reported value that cannot be read becomes
  // 0.0, not the estimate.
  const double cost =
      reported_cost.is_null()
          ? _as_float(static_cast<double>(input_tokens) / 1000000.0 * PRICE_PER_MTOK_INPUT, 0.0)
          : _as_float(reported_cost, 0.0);
  const json& model = member(payload, "model");
  return DecisionResult(answers, truthy(model) ? text_form(model) : std::string(fallback_model), input_tokens,
                        output_tokens, cost);
}

// --- cache key ---------------------------------------------------------------------------------------

std::string cache_key(std::string_view model, const json& state, const json& questions,
                      std::string_view question_version) {
  // Everything that can change an answer goes into the hash. Changing the schema or question
  // version gives new keys, so entries stored under the old ones are no longer found.
  json document = json::object();
  document["v"] = std::string(_CACHE_SCHEMA_VERSION);
  document["qv"] = std::string(question_version);
  document["model"] = std::string(model);
  document["state"] = state;
  document["questions"] = questions;
  // These options fix the hashed bytes. Sorted keys make {"a":1,"b":2} and {"b":2,"a":1} hash
  // alike, while array order still counts. Changing any option changes the keys and leaves stored
  // entries unmatched.
  utils::pyjson::DumpOptions canonical;
  canonical.item_separator = ",";
  canonical.key_separator = ":";
  canonical.ensure_ascii = false;
  canonical.sort_keys = true;
  return utils::digest::sha256_hex(utils::pyjson::dumps(document, canonical));
}

// Exceptions from the repository pass through here and in put_decision; DecisionClient catches
// them, logs a warning and carries on without the cache.
std::optional<json> RepositoryDecisionCache::get_decision(std::string_view key) {
  return repository_.get_decision(key);
}

void RepositoryDecisionCache::put_decision(std::string_view key, std::string_view model, const json& answers,
                                           std::int64_t input_tokens, std::int64_t output_tokens,
                                           double cost) {
  repository_.put_decision(key, model, answers, input_tokens, output_tokens, cost);
}

}  // namespace halvet_mordane::engines
