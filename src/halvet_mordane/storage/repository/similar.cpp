// Structurally similar symbols of one kind, and the three similarity measures that duplicate
// detection shares.

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/similarity.h"
#include "halvet_mordane/storage/repository/symbol_store.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

using namespace repository_sql;
using json = nlohmann::ordered_json;

namespace similarity {

// Reduces a name to its set of distinct lower-cased characters, so order and repetition are lost:
// "load" and "LoadAll" both give {a, d, l, o}. The original spelling is kept beside the set for
// the exact-match test in name_similarity.
NameProfile profile_name(std::string_view name) {
  NameProfile profile;
  profile.name = std::string(name);
  for (char32_t c : utils::text::to_u32(utils::text::lower(name))) {
    if (c < 128) {
      // The quotient picks one of the two 64-bit words and the remainder the bit, so 'a' (97) sets
      // bit 33 of word 1. The c < 128 test keeps the index within the array.
      profile.ascii[c / 64] |= std::uint64_t{1} << (c % 64);
    } else {
      profile.other.push_back(c);
    }
  }
  // Sorting must come before unique, which drops only adjacent repeats, and sorted_intersection
  // needs the ascending order as well.
  std::sort(profile.other.begin(), profile.other.end());
  profile.other.erase(std::unique(profile.other.begin(), profile.other.end()), profile.other.end());
  profile.size = std::popcount(profile.ascii[0]) + std::popcount(profile.ascii[1]) + profile.other.size();
  return profile;
}

namespace {

// Merge walk over two ascending lists without duplicates, linear in their combined length. On
// unsorted input it would step past matches and undercount.
template <class T>
std::size_t sorted_intersection(const std::vector<T>& a, const std::vector<T>& b) {
  std::size_t common = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++common, ++i, ++j;
    }
  }
  return common;
}

}  // namespace

// Character order plays no part, so anagrams also score 1.0.
double name_similarity(const NameProfile& a, const NameProfile& b) {
  if (a.name == b.name) return 1.0;
  std::size_t common = std::popcount(a.ascii[0] & b.ascii[0]) + std::popcount(a.ascii[1] & b.ascii[1]) +
                       sorted_intersection(a.other, b.other);
  // Shared characters are in both sizes, so they are subtracted once to get the union. "load"
  // against "loader" gives 4 common, 4 + 6 - 4 = 6 in all, and a score of 0.67.
  std::size_t all = a.size + b.size - common;
  return all == 0 ? 1.0 : static_cast<double>(common) / static_cast<double>(all);
}

// For "f(self, x: int)" the result is {"self", "int"}: a piece without a colon is kept whole,
// while one with colons keeps only the text after the last.
std::vector<std::string> extract_params(std::string_view sig) {
  // The leftmost "(" whose lazy match reaches a ")" before a line break.
  std::string_view inside;
  bool found = false;
  for (std::size_t open = sig.find('('); open != std::string_view::npos && !found;
       open = sig.find('(', open + 1)) {
    // A line break ends the attempt for this "(" only; the outer loop then retries from the next
    // one.
    for (std::size_t at = open + 1; at < sig.size() && sig[at] != '\n'; ++at) {
      if (sig[at] == ')') {
        inside = sig.substr(open + 1, at - open - 1);
        found = true;
        break;
      }
    }
  }
  // An empty or blank section gives no parameters, the same result as a signature without a closed
  // section.
  if (!found || utils::text::strip(inside).empty()) return {};
  std::vector<std::string> params;
  for (const std::string& piece : utils::text::split(inside, ",")) {
    std::vector<std::string> parts = utils::text::split(utils::text::strip(piece), ":");
    params.push_back(utils::text::strip(parts.back()));
  }
  return params;
}

double params_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.5;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) matches += a[i] == b[i];
  // Dividing by the longer list makes surplus parameters count as mismatches: {"int", "str"}
  // against {"int"} gives 1 / 2 = 0.5.
  return static_cast<double>(matches) / static_cast<double>(std::max(a.size(), b.size()));
}

EdgeTargets load_edge_targets(Database& db, const std::vector<std::int64_t>& symbol_ids) {
  EdgeTargets targets;
  // Ids are bound in slices so that one statement's IN list stays within kMaxInListValues.
  for_each_chunk(symbol_ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params(chunk.begin(), chunk.end());
    std::string sql = fmt::format("SELECT DISTINCT source_id, target_id FROM edges WHERE source_id IN ({})",
                                  placeholders(chunk.size()));
    for (const Row& row : db.fetchall(sql, params)) targets[as_int(row[0])].push_back(as_int(row[1]));
  });
  // DISTINCT covers one statement only, so an id repeated in two slices would append its targets
  // twice. This pass removes such repeats and sets the order edge_similarity relies on.
  for (auto& [id, list] : targets) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }
  return targets;
}

double edge_similarity(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b) {
  if (a.empty() && b.empty()) return 0.5;
  std::size_t common = sorted_intersection(a, b);
  // The early return leaves at least one list non-empty, so the divisor is never zero.
  return static_cast<double>(common) / static_cast<double>(a.size() + b.size() - common);
}

const std::vector<std::int64_t>& targets_of(const EdgeTargets& targets, std::int64_t symbol_id) {
  // Static storage keeps the returned reference valid after the call. A lookup through find also
  // leaves the map unchanged, where operator[] would insert.
  static const std::vector<std::int64_t> kNone;
  auto found = targets.find(symbol_id);
  return found == targets.end() ? kNone : found->second;
}

double blended_score(double name, bool both_signatures, double signature, std::int64_t span1,
                     std::int64_t span2, double edges) {
  double score = 0.3 * name;
  if (both_signatures) {
    score += 0.3 * signature;
  } else if (span1 > 0 && span2 > 0) {
    // Spans of 10 and 40 lines add 0.2 * 0.25 = 0.05.
    score +=
        0.2 * (static_cast<double>(std::min(span1, span2)) / static_cast<double>(std::max(span1, span2)));
  }
  score += 0.4 * edges;
  return score;
}

}  // namespace similarity

double SymbolStore::_name_similarity(std::string_view name1, std::string_view name2) {
  return similarity::name_similarity(similarity::profile_name(name1), similarity::profile_name(name2));
}

double SymbolStore::_signature_similarity(std::string_view sig1, std::string_view sig2) {
  return similarity::params_similarity(similarity::extract_params(sig1), similarity::extract_params(sig2));
}

// Compares a single pair with one query per symbol; find_similar loads its targets in bulk
// instead.
double SymbolStore::_edge_pattern_similarity(std::int64_t id1, std::int64_t id2) {
  auto targets = [&](std::int64_t id) {
    std::vector<std::int64_t> list;
    for (const Row& row : db->fetchall("SELECT target_id FROM edges WHERE source_id = ?", {id}))
      list.push_back(as_int(row[0]));
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  };
  return similarity::edge_similarity(targets(id1), targets(id2));
}

json SymbolStore::find_similar(std::string_view fqn, double similarity_threshold, std::int64_t limit) {
  std::optional<models::Symbol> symbol = get_symbol_by_fqn(fqn);
  // A symbol without an id is reported as not found too, because the id is needed to exclude it
  // from its own candidates and to look up its edges.
  if (!symbol || !symbol->id()) {
    return json{{"error", "Symbol not found: " + std::string(fqn)}, {"similar", json::array()}};
  }
  const std::int64_t id = *symbol->id();

  // Kind and id must be bound first, since their placeholders precede the filter text in the
  // statement.
  Params params{symbol->kind(), id};
  std::string sql =
      "SELECT s.id, s.name, s.kind, s.fqn, s.signature, s.start_line, s.end_line, f.path "
      "FROM symbols s JOIN files f ON s.file_id = f.id WHERE s.kind = ? AND s.id != ?" +
      source_language_filter(true, params) + " LIMIT 500";
  std::vector<Row> rows = db->fetchall(sql, params);

  // The outgoing edges of the symbol and of every candidate are read at once, not two statements per
  // candidate.
  std::vector<std::int64_t> ids{id};
  for (const Row& row : rows) ids.push_back(as_int(row[0]));
  similarity::EdgeTargets targets = similarity::load_edge_targets(*db, ids);

  const similarity::NameProfile name = similarity::profile_name(symbol->name());
  const std::string signature = symbol->signature().value_or("");
  const std::vector<std::string> params_of_symbol = similarity::extract_params(signature);
  const std::int64_t span = similarity::line_span(symbol->start_line(), symbol->end_line());
  // This reference points into targets, or to the shared empty list, so targets must outlive the
  // loop and stay unmodified during it.
  const std::vector<std::int64_t>& own_targets = similarity::targets_of(targets, id);

  std::vector<std::pair<double, json>> entries;
  for (const Row& row : rows) {
    std::int64_t candidate = as_int(row[0]);
    std::string candidate_signature = is_null(row[4]) ? std::string() : as_text(row[4]);
    // Two non-empty signatures without parameters, such as "f()" and "g()", still take the
    // signature branch and score 1.0 there.
    bool both_signatures = !signature.empty() && !candidate_signature.empty();
    double score = similarity::blended_score(
        similarity::name_similarity(name, similarity::profile_name(as_text(row[1]))), both_signatures,
        both_signatures
            ? similarity::params_similarity(params_of_symbol, similarity::extract_params(candidate_signature))
            : 0.0,
        span, similarity::line_span(as_int(row[5]), as_int(row[6])),
        similarity::edge_similarity(own_targets, similarity::targets_of(targets, candidate)));
    // The unrounded score is tested, so with a threshold of 0.7 a score of 0.698 is dropped
    // although it would round to 0.7.
    if (score < similarity_threshold) continue;
    double rounded = utils::text::round_half_even(score, 2);
    entries.emplace_back(rounded, json{{"fqn", as_text(row[3])},
                                       {"name", as_text(row[1])},
                                       {"kind", symbol->kind()},
                                       {"file", as_text(row[7])},
                                       {"line", as_int(row[5])},
                                       {"score", rounded}});
  }
  // Ordering uses the rounded score, and the stable sort leaves ties in the order the query
  // returned them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  json similar = json::array();
  std::size_t keep = page_length(entries.size(), limit);
  for (std::size_t i = 0; i < keep; ++i) similar.push_back(std::move(entries[i].second));
  return json{{"fqn", std::string(fqn)}, {"similar", std::move(similar)}};
}

}  // namespace halvet_mordane::storage
