#pragma once

// The structural similarity measures shared by similar-symbol search and duplicate detection, in a
// form that is prepared once per symbol and compared many times without touching the database.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/storage/database.h"

namespace halvet_mordane::storage::similarity {

// The distinct characters of a lower-cased name: ASCII as a bit set, anything else sorted.
struct NameProfile {
  std::string name;
  std::array<std::uint64_t, 2> ascii{};
  std::vector<char32_t> other;
  std::size_t size = 0;
};
NameProfile profile_name(std::string_view name);
// 1.0 for equal names, else the Jaccard ratio of the lower-cased character sets.
double name_similarity(const NameProfile& a, const NameProfile& b);

// The parameter type names of the first parenthesised section of a signature that closes on its line.
std::vector<std::string> extract_params(std::string_view sig);
// Positional agreement of two parameter lists: 1.0 when both are empty, 0.5 when one is.
double params_similarity(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Sorted, distinct outgoing-edge targets per symbol.
using EdgeTargets = std::unordered_map<std::int64_t, std::vector<std::int64_t>>;
// The targets of every given symbol, read in slices of ids; symbols without edges get no entry.
EdgeTargets load_edge_targets(Database& db, const std::vector<std::int64_t>& symbol_ids);
// 0.5 when both sets are empty, else their Jaccard ratio.
double edge_similarity(const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& b);
const std::vector<std::int64_t>& targets_of(const EdgeTargets& targets, std::int64_t symbol_id);

// Line span as the analyses measure it: end - start when both are non-zero, else 0.
inline std::int64_t line_span(std::int64_t start_line, std::int64_t end_line) {
  return start_line != 0 && end_line != 0 ? end_line - start_line : 0;
}

// The weighted blend both analyses use: 0.3 name, then 0.3 signature when both signatures are
// non-empty or else 0.2 size ratio when both spans are positive, then 0.4 edges.
double blended_score(double name, bool both_signatures, double signature, std::int64_t span1,
                     std::int64_t span2, double edges);

}  // namespace halvet_mordane::storage::similarity
