// Groups of likely copies among the largest functions and methods, compared only within buckets of
// equal kind and parameter count.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/storage/repository/similarity.h"
#include "halvet_mordane/storage/repository/symbol_store.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

using namespace repository_sql;
using json = nlohmann::ordered_json;

namespace {

// Reads symbols up to this cap, largest line span first, prepares each one's name profile,
// parameters and edge targets, and scores pairs inside each bucket. A greedy pass takes the first
// ungrouped candidate as a seed and gathers the later ones that reach the threshold with it; the
// seen slots, shared by all buckets, keep an fqn out of a second group. The groups are then sorted
// and paged in memory. A separate method blends the same kinds of score for one pair from its raw
// fields.
constexpr std::int64_t kMaxSymbols = 10000;

// A candidate with everything the pair score needs, prepared once.
struct Candidate {
  std::int64_t id;
  std::string name;
  std::string kind;
  std::string fqn;
  std::string signature;
  std::int64_t lines;
  std::string path;
  similarity::NameProfile name_profile;
  std::vector<std::string> params;
  // Candidates that share an fqn share a slot, so the seen set is checked without hashing text.
  std::size_t fqn_slot;
  // Outgoing-edge targets, set once the edges are read.
  const std::vector<std::int64_t>* targets = nullptr;
};

bool opens(char c) {
  return c == '(' || c == '[' || c == '{';
}
bool closes(char c) {
  return c == ')' || c == ']' || c == '}';
}

// The number of top-level parameters of the first bracketed parameter list; 0 when it cannot be read.
std::int64_t get_param_count(std::string_view sig) {
  // Two scans: the first finds the bracket that closes the list, the second counts commas outside
  // nested brackets. For "f(a, b: Dict[str, int])" the inside is "a, b: Dict[str, int]"; the comma
  // within the square brackets sits at depth 1, so the result is 2.
  std::size_t open = sig.find('(');
  if (sig.empty() || open == std::string_view::npos) return 0;
  int depth = 0;
  std::size_t end = std::string_view::npos;
  for (std::size_t at = open; at < sig.size(); ++at) {
    if (opens(sig[at])) ++depth;
    // The decrement runs only on a closing bracket, thanks to the short circuit. The scan starts
    // on the opening parenthesis, so depth returns to 0 first at its partner.
    if (closes(sig[at]) && --depth == 0) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return 0;
  std::string inside = utils::text::strip(sig.substr(open + 1, end - open - 1));
  // Without this check an empty list would count as one parameter, since the count below starts at
  // 1.
  if (inside.empty()) return 0;
  std::int64_t count = 1;
  depth = 0;
  for (char c : inside) {
    // Angle brackets nest in this scan but not in the first one, so "Map<String, Integer> m, int
    // n" counts as 2 parameters.
    if (opens(c) || c == '<')
      ++depth;
    else if (closes(c) || c == '>')
      --depth;
    else if (c == ',' && depth == 0)
      ++count;
  }
  return count;
}

json member_record(const Candidate& c) {
  return json{{"fqn", c.fqn}, {"name", c.name}, {"kind", c.kind}, {"file", c.path}, {"lines", c.lines}};
}

}  // namespace

// Works from raw text and looks the edges up by id, which suits a single pair; find_duplicates
// feeds the same blend from data prepared once per candidate.
double SymbolStore::_calculate_duplicate_similarity(std::int64_t id1, std::int64_t id2,
                                                    std::string_view name1, std::string_view name2,
                                                    std::string_view sig1, std::string_view sig2,
                                                    std::int64_t lines1, std::int64_t lines2) {
  // With a signature missing on either side, the 0.0 passed below is a placeholder, and the flag
  // tells blended_score that there was nothing to compare.
  bool both_signatures = !sig1.empty() && !sig2.empty();
  return similarity::blended_score(_name_similarity(name1, name2), both_signatures,
                                   both_signatures ? _signature_similarity(sig1, sig2) : 0.0, lines1, lines2,
                                   _edge_pattern_similarity(id1, id2));
}

json SymbolStore::find_duplicates(double similarity_threshold, std::int64_t min_lines,
                                  const std::optional<std::vector<std::string>>& kinds,
                                  std::optional<std::string_view> component, bool source_only,
                                  std::int64_t limit, std::int64_t offset) {
  const std::vector<std::string> chosen_kinds =
      kinds.value_or(std::vector<std::string>{"function", "method"});
  // An empty component name means no component filter, the same as an absent one.
  const bool by_component = component && !component->empty();

  // Parameters are bound by position, so each one must be appended in the order its placeholder
  // enters the SQL: kinds, then what the language filter binds, then component, min_lines and the
  // limit.
  Params params(chosen_kinds.begin(), chosen_kinds.end());
  std::string sql =
      "SELECT s.id, s.name, s.kind, s.fqn, s.signature, s.start_line, s.end_line, f.path "
      "FROM symbols s JOIN files f ON s.file_id = f.id";
  if (by_component) sql += " JOIN components c ON f.component_id = c.id";
  sql +=
      " WHERE s.kind IN (" + placeholders(chosen_kinds.size()) + ")" + source_language_filter(true, params);
  if (by_component) {
    sql += " AND c.name = ?";
    params.emplace_back(std::string(*component));
  }
  sql += " AND s.end_line - s.start_line >= ?";
  params.emplace_back(min_lines);
  if (source_only) sql += " AND " + utils::sql_test_scopegate(true, "f").first;
  sql += " ORDER BY (s.end_line - s.start_line) DESC LIMIT ?";
  // One row beyond the cap is requested, so that 10001 rows prove that more symbols exist than are
  // analysed; the extra row is dropped below.
  params.emplace_back(kMaxSymbols + 1);
  // An empty kind list would be "IN ()", which SQLite accepts and which matches nothing.
  std::vector<Row> rows = db->fetchall(sql, params);

  const bool symbols_truncated = static_cast<std::int64_t>(rows.size()) > kMaxSymbols;
  if (symbols_truncated) rows.erase(rows.begin() + kMaxSymbols, rows.end());
  if (rows.empty()) {
    return json{{"duplicate_groups", json::array()},
                {"total_count", 0},
                {"truncated", false},
                {"has_more", false},
                {"offset", offset}};
  }

  // Buckets of equal kind and parameter count, in the order their key was first met.
  std::vector<std::vector<Candidate>> buckets;
  std::map<std::pair<std::string, std::int64_t>, std::size_t> bucket_of;
  std::vector<std::int64_t> ids;
  // A new fqn gets the number of distinct fqns before it as its slot, and a repeated one keeps its
  // first slot, so slots run from 0 without gaps and can index seen_fqns.
  std::unordered_map<std::string, std::size_t> fqn_slots;
  for (const Row& row : rows) {
    std::string signature = is_null(row[4]) ? std::string() : as_text(row[4]);
    std::int64_t params_count = get_param_count(signature);
    Candidate candidate{as_int(row[0]),
                        as_text(row[1]),
                        as_text(row[2]),
                        as_text(row[3]),
                        signature,
                        similarity::line_span(as_int(row[5]), as_int(row[6])),
                        as_text(row[7]),
                        similarity::profile_name(as_text(row[1])),
                        similarity::extract_params(signature),
                        fqn_slots.try_emplace(as_text(row[3]), fqn_slots.size()).first->second};
    // The size of buckets is the index a new key's bucket will get; the bucket must therefore be
    // appended at once when the key was added. The kind and id are read before the candidate is
    // moved away.
    auto [at, added] = bucket_of.try_emplace({candidate.kind, params_count}, buckets.size());
    if (added) buckets.emplace_back();
    ids.push_back(candidate.id);
    buckets[at->second].push_back(std::move(candidate));
  }
  // Every candidate's outgoing edges are read once, in slices, rather than twice per compared pair.
  const similarity::EdgeTargets targets = similarity::load_edge_targets(*db, ids);
  // These pointers aim into the loaded edge targets, which have to stay alive and unchanged until
  // the scoring below is done.
  for (std::vector<Candidate>& bucket : buckets) {
    for (Candidate& candidate : bucket) candidate.targets = &similarity::targets_of(targets, candidate.id);
  }

  struct Group {
    json members;
    double avg_similarity;
    std::size_t member_count;
  };
  std::vector<Group> groups;
  // The fqns already placed in a group, across all buckets.
  std::vector<char> seen_fqns(fqn_slots.size(), 0);
  for (const std::vector<Candidate>& bucket : buckets) {
    if (bucket.size() < 2) continue;
    for (std::size_t i = 0; i < bucket.size(); ++i) {
      const Candidate& a = bucket[i];
      if (seen_fqns[a.fqn_slot]) continue;
      json members = json::array();
      std::vector<double> scores;
      for (std::size_t j = i + 1; j < bucket.size(); ++j) {
        const Candidate& b = bucket[j];
        if (seen_fqns[b.fqn_slot]) continue;
        bool both_signatures = !a.signature.empty() && !b.signature.empty();
        double score = similarity::blended_score(
            similarity::name_similarity(a.name_profile, b.name_profile), both_signatures,
            both_signatures ? similarity::params_similarity(a.params, b.params) : 0.0, a.lines, b.lines,
            similarity::edge_similarity(*a.targets, *b.targets));
        // Candidates are measured against the seed alone. With a threshold of 0.8, b at 0.9 and c
        // at 0.8 both join a, although b and c are never compared with each other.
        if (score < similarity_threshold) continue;
        // The seed enters with its first match, so a group that is not empty has at least two
        // members.
        if (members.empty()) members.push_back(member_record(a));
        members.push_back(member_record(b));
        scores.push_back(score);
        seen_fqns[b.fqn_slot] = 1;
      }
      if (members.empty()) continue;
      // The seed's slot is marked after the inner loop, so a later candidate with the seed's own
      // fqn can still join this group.
      seen_fqns[a.fqn_slot] = 1;
      double sum = 0.0;
      for (double score : scores) sum += score;
      // The mean covers the scores against the seed, one fewer than the members: 0.9 and 0.8 give
      // 0.85 for a group of three.
      double average = scores.empty() ? 0.0 : sum / static_cast<double>(scores.size());
      // The count is taken before the members are moved into the group.
      std::size_t count = members.size();
      groups.push_back({std::move(members), utils::text::round_half_even(average, 2), count});
    }
  }

  // The averages compared are already rounded to two places, so 0.901 and 0.904 tie and the larger
  // group goes first. Groups equal in both keep the order they were found in.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.avg_similarity != b.avg_similarity) return a.avg_similarity > b.avg_similarity;
    return a.member_count > b.member_count;
  });

  const auto total = static_cast<std::int64_t>(groups.size());
  // An agent's offset and limit may be anything an int64 holds; their sum must not wrap.
  const std::int64_t page_end = query_support::saturating_add(offset, limit);
  json page = json::array();
  // With offset 20, limit 20 and 45 groups this takes indexes 20 to 39, and both flags below are
  // true; an offset past the end gives an empty page.
  for (std::int64_t at = std::max<std::int64_t>(offset, 0); at < std::min(total, page_end); ++at) {
    Group& group = groups[static_cast<std::size_t>(at)];
    page.push_back(json{{"members", std::move(group.members)},
                        {"avg_similarity", group.avg_similarity},
                        {"member_count", group.member_count}});
  }
  // Read before the page is moved into the result.
  const auto on_page = static_cast<std::int64_t>(page.size());
  json result{{"duplicate_groups", std::move(page)},
              {"total_count", total},
              {"truncated", total > page_end},
              {"has_more", query_support::saturating_add(offset, on_page) < total},
              {"offset", offset}};
  // The hint tells the caller that the groups and total_count cover just the symbols within the
  // cap.
  if (symbols_truncated) {
    result["hint"] = fmt::format(
        "Analysis limited to {} largest symbols. Use component filter or increase min_lines to narrow scope.",
        kMaxSymbols);
  }
  return result;
}

}  // namespace halvet_mordane::storage
