// Scored symbol search, the exported surface of the code, and the symbols of one file.

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/storage/repository/symbol_store.h"
#include "halvet_mordane/utils/sourcegate.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::storage {

using namespace repository_sql;

namespace {

// A name narrowing pays off only while it leaves few rows: the lookups of a long id list cost more
// than the scan they replace.
constexpr std::size_t kNarrowingShare = 4;  // at most one name in this many

// The longest run of a LIKE pattern that every name it matches holds as it stands, letters folded:
// ASCII characters between wildcards. Only ASCII letters fold in SQLite's LIKE, and an ASCII byte of
// a name is always that character, whatever the bytes around it; other characters are left out rather
// than compared byte by byte. The pattern ends at a NUL, as it does for LIKE.
std::string literal_run(std::string_view pattern) {
  pattern = pattern.substr(0, pattern.find('\0'));
  std::string longest;
  std::string run;
  for (char c : pattern) {
    if (c == '%' || c == '_' || static_cast<unsigned char>(c) >= 0x80) {
      if (run.size() > longest.size()) longest = run;
      run.clear();
    } else {
      run += fold_ascii(c);
    }
  }
  return run.size() > longest.size() ? run : longest;
}

// The literal runs of `patterns`, one each, or nothing when a pattern has none.
std::optional<std::vector<std::string>> literal_runs(const std::vector<std::string>& patterns) {
  std::vector<std::string> runs;
  for (const std::string& pattern : patterns) {
    runs.push_back(literal_run(pattern));
    if (runs.back().empty()) return std::nullopt;
  }
  return runs;
}

// Where `run` next begins in [from, end), or nullptr. The runs of a search are short and common ("is",
// "get"): the C library's memmem reads such a needle a byte at a time, while this reads the text sixteen
// bytes at a time for the run's first two bytes and compares the rest only there.
const char* find_run(const char* from, const char* end, std::string_view run) {
  if (run.size() < 2 || end - from < static_cast<std::ptrdiff_t>(run.size()))
    return static_cast<const char*>(
        ::memmem(from, static_cast<std::size_t>(end - from), run.data(), run.size()));
  using Block = unsigned char __attribute__((vector_size(16)));
  const Block firsts = Block{} + static_cast<unsigned char>(run[0]);
  const Block seconds = Block{} + static_cast<unsigned char>(run[1]);
  const char* const last = end - run.size();  // the last place a run can begin
  auto begins_here = [&](const char* at) { return std::memcmp(at, run.data(), run.size()) == 0; };
  const char* at = from;
  for (; at + 17 <= end; at += 16) {
    Block here;
    Block next;
    std::memcpy(&here, at, sizeof here);
    std::memcpy(&next, at + 1, sizeof next);
    const auto both = (here == firsts) & (next == seconds);
    std::uint64_t lanes[2];
    std::memcpy(lanes, &both, sizeof lanes);
    if ((lanes[0] | lanes[1]) == 0) continue;
    for (const char* place = at; place < at + 16 && place <= last; ++place) {
      if (begins_here(place)) return place;
    }
  }
  for (; at <= last; ++at) {
    if (begins_here(at)) return at;
  }
  return nullptr;
}

// The positions in the table, ascending, of the names that hold one of `runs`: a set that holds every
// symbol whose name is LIKE one of the patterns the runs come from, and may hold others. Past `most`
// hits the search stops and gives nothing.
std::optional<std::vector<std::size_t>> run_hits(const SymbolTable& table,
                                                 const std::vector<std::string>& runs, std::size_t most) {
  std::vector<std::size_t> hits;
  const char* const begin = table.folded.data();
  const char* const end = begin + table.folded.size();
  for (const std::string& run : runs) {
    const char* from = begin;
    // The hits of one run come in ascending order: each name is looked for past the last one.
    auto past = table.starts.begin();
    while (const char* hit = find_run(from, end, run)) {
      const auto offset = static_cast<std::size_t>(hit - begin);
      past = std::upper_bound(past, table.starts.end(), offset);
      const auto name = static_cast<std::size_t>(past - table.starts.begin() - 1);
      hits.push_back(name);
      if (hits.size() > most) return std::nullopt;
      // The rest of this name adds nothing.
      from = name + 1 < table.starts.size() ? begin + table.starts[name + 1] : end;
    }
  }
  // One run's hits are ascending and distinct already.
  if (runs.size() > 1) {
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  }
  return hits;
}

// The ids, ascending, of a set of symbols that holds every symbol whose name is LIKE one of `patterns`
// (and may hold others), or nothing when the patterns cannot narrow the search enough to pay off.
std::optional<std::vector<std::int64_t>> name_candidates(const SymbolTable& table,
                                                         const std::vector<std::string>& patterns) {
  const std::optional<std::vector<std::string>> runs = literal_runs(patterns);
  if (!runs || !table.regular) return std::nullopt;
  const std::optional<std::vector<std::size_t>> hits =
      run_hits(table, *runs, table.ids.size() / kNarrowingShare);
  if (!hits) return std::nullopt;
  std::vector<std::int64_t> ids;
  ids.reserve(hits->size());
  for (std::size_t at : *hits) ids.push_back(table.ids[at]);
  return ids;
}

std::string json_ids(const std::vector<std::int64_t>& ids) {
  std::string text = "[";
  for (std::int64_t id : ids) {
    if (text.size() > 1) text += ',';
    text += std::to_string(id);
  }
  return text + "]";
}

// Exported symbols first, then those whose qualified name does not look like test code.
constexpr std::string_view kExportScore = "CASE WHEN s.is_export = 1 THEN 20 ELSE 0 END";
constexpr std::string_view kTestScore =
    "CASE WHEN s.fqn NOT LIKE '%test%' AND s.fqn NOT LIKE '%Test%' THEN 10 ELSE 0 END";
// How well the name meets the term: equal, starts with it, contains it, or matched some other way.
constexpr std::string_view kNameScore =
    "CASE WHEN LOWER(s.name) = LOWER(?) THEN 100 "
    "WHEN LOWER(s.name) LIKE LOWER(? || '%') THEN 80 "
    "WHEN LOWER(s.name) LIKE LOWER('%' || ? || '%') THEN 60 ELSE 40 END";

std::string strip_percent(std::string_view pattern) {
  std::size_t first = pattern.find_first_not_of('%');
  if (first == std::string_view::npos) return {};
  std::size_t last = pattern.find_last_not_of('%');
  return std::string(pattern.substr(first, last - first + 1));
}

// Keeps the first `limit` rows as symbols; a row beyond them only says that more follow.
Page<models::Symbol> symbol_page(const std::vector<Row>& rows, std::int64_t limit, std::int64_t total_count) {
  Page<models::Symbol> page;
  page.total_count = total_count;
  page.truncated = static_cast<std::int64_t>(rows.size()) > limit;
  std::size_t keep = page_length(rows.size(), limit);
  for (std::size_t i = 0; i < keep; ++i) page.items.push_back(symbol_from(rows[i]));
  return page;
}

// The patterns the ranking in memory matches as SQLite's LIKE does: few enough to bind one each (a
// longer list travels as JSON, which replaces invalid UTF-8), none near LIKE's length limit. Deeper
// pages are left to SQLite.
constexpr std::size_t kMostRankedPatternBytes = 1000;
constexpr std::int64_t kMostRankedRows = 10'000;

std::string folded(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = fold_ascii(c);
  return folded;
}

bool ascii_only(const char* text) {
  for (; *text != '\0'; ++text) {
    if (static_cast<unsigned char>(*text) >= 0x80) return false;
  }
  return true;
}

// LIKE over ASCII text, where every character is one byte: "%" matches any run, "_" any one
// character, and letters are compared folded. Both texts are folded and end at a NUL. A search may
// match every name of the index, and over ASCII names this loop takes a third of the time of
// utils::sql_like, which decodes UTF-8 and backtracks by recursion.
bool ascii_like(const char* pattern, const char* text) {
  const char* after_percent = nullptr;  // the pattern past its last "%" met so far
  const char* resumed = nullptr;        // where the text was when that "%" was met
  while (*text != '\0') {
    if (*pattern == '%') {
      while (*pattern == '%') ++pattern;
      // A pattern that ends in "%" matches whatever text is left.
      if (*pattern == '\0') return true;
      after_percent = pattern;
      resumed = text;
    } else if (*pattern != '\0' && (*pattern == '_' || *pattern == *text)) {
      ++pattern;
      ++text;
    } else if (after_percent != nullptr) {
      pattern = after_percent;
      text = ++resumed;
    } else {
      return false;
    }
  }
  while (*pattern == '%') ++pattern;
  return *pattern == '\0';
}

// A LIKE pattern as it is matched against the folded names: by SQLite's own matcher, or where the
// pattern and the name are both ASCII, by the plain one above, which gives the same answers.
struct LikePattern {
  std::string text;
  std::string folded_text;
  bool ascii;
  // For a pattern of wildcards alone ("%__%", "_"), which asks only how many characters a name has:
  // its "_" count, and whether it holds a "%" (then that count is the least a name needs).
  std::optional<std::pair<std::size_t, bool>> length_only;

  explicit LikePattern(std::string pattern)
      : text(std::move(pattern)),
        folded_text(folded(text)),
        ascii(ascii_only(text.c_str())),
        length_only(wildcards_only(text.c_str())) {}

  // `name` is folded and ends at a NUL, `length` bytes on; `ascii_name` when all of them are ASCII.
  bool matches(const char* name, std::size_t length, bool ascii_name) const {
    if (ascii && ascii_name) {
      if (!length_only) return ascii_like(folded_text.c_str(), name);
      return length_only->second ? length >= length_only->first : length == length_only->first;
    }
    return sqlite3_strlike(text.c_str(), name, 0) == 0;
  }

 private:
  static std::optional<std::pair<std::size_t, bool>> wildcards_only(const char* pattern) {
    std::pair<std::size_t, bool> length{0, false};
    for (; *pattern != '\0'; ++pattern) {
      if (*pattern == '_')
        ++length.first;
      else if (*pattern == '%')
        length.second = true;
      else
        return std::nullopt;
    }
    return length;
  }
};

// The stored name at `at`, without the bounds checks of a substring: the ranking reads it per candidate.
std::string_view name_of(const SymbolTable& table, std::size_t at) {
  return std::string_view(table.names.data() + table.name_starts[at],
                          table.name_starts[at + 1] - table.name_starts[at]);
}

// The name score of kNameScore. SQLite's LOWER folds ASCII letters only, and LIKE ignores their case
// anyway, so the folded names stand for LOWER(s.name).
struct NameScore {
  std::string term;         // LOWER(?)
  std::string term_to_nul;  // as far as LIKE would read it
  LikePattern starts;       // LOWER(? || '%')
  LikePattern contains;     // LOWER('%' || ? || '%')

  explicit NameScore(const std::string& query)
      : term(folded(strip_percent(query))),
        term_to_nul(term.substr(0, term.find('\0'))),
        starts(term + "%"),
        contains("%" + term + "%") {}

  static constexpr std::array<int, 4> kTiers = {100, 80, 60, 40};

  // Whether the name scores `tier` or more. `contained` when the name is known to match `contains`.
  bool reaches(int tier, const SymbolTable& table, const NameIndex& index, std::uint32_t name,
               bool contained) const {
    const std::string_view text = index.folded_text(name);
    switch (tier) {
      case 100: {
        // The whole name, NULs and all, equals the term only where the text LIKE reads equals the
        // term as far: a look at the table's copy is needed for those alone.
        if (text != term_to_nul) return false;
        const std::size_t at = index.holder[name];
        return std::string_view(table.folded_name(at), table.name_starts[at + 1] - table.name_starts[at]) ==
               term;
      }
      case 80:
        return starts.matches(text.data(), text.size(), index.ascii[name] != 0);
      case 60:
        return contained || contains.matches(text.data(), text.size(), index.ascii[name] != 0);
      default:
        return true;
    }
  }
};

// The longest leading run of a LIKE pattern that every name it matches begins with, letters folded:
// the ASCII characters before its first wildcard (see literal_run).
std::string leading_run(std::string_view pattern) {
  pattern = pattern.substr(0, pattern.find('\0'));
  std::string run;
  for (char c : pattern) {
    if (c == '%' || c == '_' || static_cast<unsigned char>(c) >= 0x80) break;
    run += fold_ascii(c);
  }
  return run;
}

// The names that may match `pattern`, ascending, or all of them (nothing): those that hold the rarest
// trigram of its literal run, or those that begin with its leading run, whichever are fewer; for a
// shorter run, the names that hold it.
std::optional<std::vector<std::uint32_t>> possible_names(const NameIndex& index, const std::string& pattern) {
  std::optional<std::uint32_t> rarest;
  std::size_t fewest = index.size() + 1;
  const std::string run = literal_run(pattern);
  for (std::size_t i = 0; i + 3 <= run.size(); ++i) {
    const std::uint32_t key =
        NameIndex::trigram(static_cast<unsigned char>(run[i]), static_cast<unsigned char>(run[i + 1]),
                           static_cast<unsigned char>(run[i + 2]));
    if (const std::size_t count = index.with_trigram_count(key); count < fewest) {
      fewest = count;
      rarest = key;
    }
  }
  if (const std::string start = leading_run(pattern); !start.empty()) {
    const std::span<const std::uint32_t> names = index.starting_with(start);
    if (names.size() < fewest) {
      std::vector<std::uint32_t> sorted(names.begin(), names.end());
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    }
  }
  if (rarest) return index.with_trigram(*rarest);
  if (run.empty()) return std::nullopt;
  std::vector<std::uint32_t> names;
  const char* const begin = index.folded.data();
  const char* const end = begin + index.folded.size();
  auto next = index.folded_starts.begin();
  for (const char* from = begin; const char* hit = find_run(from, end, run);) {
    next = std::upper_bound(next, index.folded_starts.end(), static_cast<std::uint32_t>(hit - begin));
    const auto name = static_cast<std::uint32_t>(next - index.folded_starts.begin() - 1);
    names.push_back(name);
    from = begin + *next;  // the rest of this name adds nothing
  }
  return names;
}

// A name that one of the patterns matched; `by_first` when the first did.
struct MatchedName {
  std::uint32_t name;
  bool by_first;
};

// The names that match one of the patterns, ascending, each matched once.
std::vector<MatchedName> matched_names(const NameIndex& index, const std::vector<LikePattern>& likes,
                                       const std::vector<std::string>& patterns) {
  std::vector<MatchedName> found;
  for (std::size_t i = 0; i < likes.size(); ++i) {
    auto test = [&](std::uint32_t name) {
      const std::string_view text = index.folded_text(name);
      if (likes[i].matches(text.data(), text.size(), index.ascii[name] != 0)) found.push_back({name, i == 0});
    };
    if (const std::optional<std::vector<std::uint32_t>> names = possible_names(index, patterns[i])) {
      for (std::uint32_t name : *names) test(name);
    } else {
      for (std::uint32_t name = 0; name < index.size(); ++name) test(name);
    }
  }
  if (likes.size() > 1) {
    // By name; of equal names the first pattern's first.
    std::stable_sort(found.begin(), found.end(),
                     [](const MatchedName& a, const MatchedName& b) { return a.name < b.name; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const MatchedName& a, const MatchedName& b) { return a.name == b.name; }),
                found.end());
  }
  return found;
}

struct Ranked {
  int score;
  std::size_t at;
};

// The symbols whose name is LIKE one of the patterns and whose kind is the one asked for (any, when
// none is): how many, and the first of them in the page's order.
struct Ranking {
  std::int64_t total = 0;
  std::vector<Ranked> first;
};

// The symbols whose name is LIKE one of the patterns and whose kind and file pass the filters: how many,
// and the first `keep` of them in the page's order: score, then name in byte order, then the order a
// scan of the table meets them in (ascending id).
//
// Each name is matched once and its symbols counted from the index. The first `keep` are kept in a
// heap whose top is the worst kept; the names come in their order, so a later one beats the worst
// only with a higher score. A name's symbols come by flags, the highest first: the tiers of its name
// score are tried from the highest, and a name is dropped as soon as the tier in question with its
// best flags, and so every lower one, cannot beat the worst, so that most names of a search that
// matches thousands cost one comparison and never run a tier's own LIKE.
Ranking rank(const SymbolTable& table, const std::vector<std::string>& patterns, std::string_view kind,
             bool source_only, std::size_t keep) {
  std::uint32_t wanted_kind = 0;
  if (!kind.empty()) {
    const auto wanted = std::find(table.kind_names.begin(), table.kind_names.end(), kind);
    if (wanted == table.kind_names.end()) return {};
    wanted_kind = static_cast<std::uint32_t>(wanted - table.kind_names.begin());
  }
  const NameIndex& index = table.name_index();
  const std::vector<LikePattern> likes(patterns.begin(), patterns.end());
  const NameScore name_score(patterns.front());
  // A plain word's pattern is "%word%": a name it matched needs no second look.
  const bool first_is_contains = likes.front().folded_text == name_score.contains.folded_text;

  struct Kept {
    int score;
    std::uint32_t name;
    std::uint32_t at;
  };
  // Whether `a` comes before `b`.
  const auto before = [](const Kept& a, const Kept& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name != b.name ? a.name < b.name : a.at < b.at;
  };
  auto passes = [&](std::size_t at) {
    return (kind.empty() || table.kinds[at] == wanted_kind) && (!source_only || table.in_source[at]);
  };
  std::vector<Kept> kept;
  kept.reserve(keep);
  Ranking ranking;
  for (const MatchedName& matched : matched_names(index, likes, patterns)) {
    const std::uint32_t name = matched.name;
    std::int64_t symbols = 0;
    if (kind.empty() && !source_only) {
      symbols = static_cast<std::int64_t>(index.members_of(name).size());
    } else {
      for (const NameIndex::KindCount& count : index.kinds_of(name)) {
        if (kind.empty() || count.kind == wanted_kind) symbols += source_only ? count.in_source : count.all;
      }
    }
    ranking.total += symbols;
    if (symbols == 0 || keep == 0) continue;
    const int best_flags = index.best_flags[name];
    if (kept.size() == keep && NameScore::kTiers.front() + best_flags <= kept.front().score) continue;
    const bool contained = matched.by_first && first_is_contains;
    for (int tier : NameScore::kTiers) {
      if (kept.size() == keep && tier + best_flags <= kept.front().score) break;
      if (!name_score.reaches(tier, table, index, name, contained)) continue;
      for (std::uint32_t at : index.members_of(name)) {
        if (!passes(at)) continue;
        const Kept entry{tier + table.flag_scores[at], name, at};
        if (kept.size() < keep) {
          kept.push_back(entry);
          std::push_heap(kept.begin(), kept.end(), before);
        } else if (entry.score > kept.front().score) {
          std::pop_heap(kept.begin(), kept.end(), before);
          kept.back() = entry;
          std::push_heap(kept.begin(), kept.end(), before);
        } else {
          break;  // the rest of the name's symbols have no higher flags
        }
      }
      break;
    }
  }
  std::sort_heap(kept.begin(), kept.end(), before);
  ranking.first.reserve(kept.size());
  for (const Kept& entry : kept) ranking.first.push_back({entry.score, entry.at});
  return ranking;
}

// The rows of `ids` in their order, or nothing when one is gone (a write landed since the table was
// read).
std::optional<std::vector<models::Symbol>> symbols_in_order(Database& db,
                                                            const std::vector<std::int64_t>& ids) {
  std::unordered_map<std::int64_t, models::Symbol> by_id;
  for_each_chunk(ids, kMaxInListValues, [&](std::span<const std::int64_t> chunk) {
    Params params;
    const std::string sql =
        fmt::format("SELECT {} FROM symbols WHERE id IN ({})", kSymbolColumns, in_chunk(chunk, params));
    for (const Row& row : db.fetchall(sql, params)) by_id.emplace(as_int(row[0]), symbol_from(row));
  });
  std::vector<models::Symbol> symbols;
  symbols.reserve(ids.size());
  for (std::int64_t id : ids) {
    const auto found = by_id.find(id);
    if (found == by_id.end()) return std::nullopt;
    symbols.push_back(found->second);
  }
  return symbols;
}

// The page the scan and sort of search_symbols gives, ranked in memory from the symbol table, or
// nothing where SQLite has to answer.
//
// Equal scores and names keep the order of a scan of the symbols, ascending id. With a language filter
// that is the plan SQLite takes only while it has no statistics of the file: with them it may start
// from the files and meet equal rows in another order, so such a file leaves source-only pages to it.
std::optional<Page<models::Symbol>> ranked_search(Database& db, SymbolNameCache& cache,
                                                  const std::vector<std::string>& patterns,
                                                  std::string_view kind, std::int64_t limit,
                                                  std::int64_t offset, bool source_only) {
  if (patterns.size() > kMaxInListValues || limit < 0 || offset < 0 || limit > kMostRankedRows ||
      offset > kMostRankedRows - limit)
    return std::nullopt;
  for (const std::string& pattern : patterns) {
    if (pattern.size() > kMostRankedPatternBytes) return std::nullopt;
  }
  const std::shared_ptr<const SymbolTable> table = symbol_table(db, cache);
  if (!table->regular || (source_only && table->planner_statistics) ||
      table->ids.size() > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  const Ranking ranking =
      rank(*table, patterns, kind, source_only, static_cast<std::size_t>(offset + limit + 1));
  const std::vector<Ranked>& ranked = ranking.first;

  Page<models::Symbol> page;
  page.total_count = ranking.total;
  const std::size_t first = std::min(ranked.size(), static_cast<std::size_t>(offset));
  page.truncated = static_cast<std::int64_t>(ranked.size() - first) > limit;
  const std::size_t keep = std::min(ranked.size() - first, static_cast<std::size_t>(limit));
  std::vector<std::int64_t> ids;
  for (std::size_t i = first; i < first + keep; ++i) ids.push_back(table->ids[ranked[i].at]);
  std::optional<std::vector<models::Symbol>> symbols = symbols_in_order(db, ids);
  if (!symbols) return std::nullopt;
  page.items = std::move(*symbols);
  return page;
}

// What the exported-surface page counts and orders by: exported symbols of source-language files,
// by name in byte order (SQLite's BINARY), equal names in ascending id, the order in which its plan
// (the partial index of exported symbols) meets them. A file with planner statistics, a kind or
// excluded extensions is left to SQLite.
std::optional<Page<models::Symbol>> exported_page(Database& db, SymbolNameCache& cache, std::int64_t limit,
                                                  std::int64_t offset) {
  if (limit < 0 || offset < 0 || limit > kMostRankedRows || offset > kMostRankedRows - limit)
    return std::nullopt;
  const std::shared_ptr<const SymbolTable> table = symbol_table(db, cache);
  if (!table->regular || table->planner_statistics) return std::nullopt;
  constexpr std::uint8_t kExportScore = 20;
  std::vector<std::size_t> exported;
  for (std::size_t at = 0; at < table->ids.size(); ++at) {
    if (table->flag_scores[at] >= kExportScore && table->in_source[at]) exported.push_back(at);
  }
  auto before = [&](std::size_t a, std::size_t b) {
    const std::uint64_t key_a = table->name_keys[a];
    const std::uint64_t key_b = table->name_keys[b];
    if (key_a != key_b) return key_a < key_b;
    const int order = name_of(*table, a).compare(name_of(*table, b));
    return order != 0 ? order < 0 : a < b;
  };
  const std::size_t wanted = std::min(exported.size(), static_cast<std::size_t>(offset + limit + 1));
  std::partial_sort(exported.begin(), exported.begin() + static_cast<std::ptrdiff_t>(wanted), exported.end(),
                    before);

  Page<models::Symbol> page;
  page.total_count = static_cast<std::int64_t>(exported.size());
  const std::size_t first = std::min(wanted, static_cast<std::size_t>(offset));
  page.truncated = static_cast<std::int64_t>(wanted - first) > limit;
  const std::size_t keep = std::min(wanted - first, static_cast<std::size_t>(limit));
  std::vector<std::int64_t> ids;
  for (std::size_t i = first; i < first + keep; ++i) ids.push_back(table->ids[exported[i]]);
  std::optional<std::vector<models::Symbol>> symbols = symbols_in_order(db, ids);
  if (!symbols) return std::nullopt;
  page.items = std::move(*symbols);
  return page;
}

}  // namespace

Page<models::Symbol> SymbolStore::search_symbols(std::string_view query, std::string_view kind,
                                                 std::int64_t limit, std::int64_t offset, bool source_only,
                                                 bool exact_match) {
  return search_symbols(std::vector<std::string>{std::string(query)}, kind, limit, offset, source_only,
                        exact_match);
}

Page<models::Symbol> SymbolStore::search_symbols(const std::vector<std::string>& query, std::string_view kind,
                                                 std::int64_t limit, std::int64_t offset, bool source_only,
                                                 bool exact_match) {
  if (query.empty()) return {};

  // A LIKE with a leading wildcard cannot use the name index, so SQLite tests it on every row of the
  // table. The names in memory narrow that to the rows that can match; their ids come back in ascending
  // order, the order a scan of the table meets its rows in, so that equal scores keep their order.
  // Where the plan would start from the files instead (a language filter on a file with planner
  // statistics), the page keeps that plan and its order, and only the count, which no order changes,
  // is narrowed.
  if (!exact_match) {
    if (std::optional<Page<models::Symbol>> page =
            ranked_search(*db, *context_.symbol_names, query, kind, limit, offset, source_only))
      return std::move(*page);
  }
  const std::optional<std::vector<std::int64_t>> candidates =
      exact_match ? std::nullopt : name_candidates(*symbol_table(*db, *context_.symbol_names), query);
  auto conditions = [&](bool narrowed, Params& params) {
    std::string where;
    if (narrowed) {
      where = "s.id IN (SELECT value FROM json_each(?)) AND ";
      params.emplace_back(json_ids(*candidates));
    }
    where += exact_match ? in_texts("s.name", query, params) : like_any("s.name", query, params);
    where += source_language_filter(source_only, params);
    if (!kind.empty()) {
      where += " AND s.kind = ?";
      params.emplace_back(std::string(kind));
    }
    return where;
  };

  Params count_params;
  const std::string count_where = conditions(candidates.has_value(), count_params);
  std::int64_t total_count = count_of(db->fetchone(
      "SELECT COUNT(*) FROM symbols s JOIN files f ON s.file_id = f.id WHERE " + count_where, count_params));

  Params conditions_params;
  const std::string where = conditions(candidates.has_value() && !source_only, conditions_params);

  Params page_params;
  std::string score = fmt::format("{} + {}", kExportScore, kTestScore);
  if (!exact_match) {
    std::string term = strip_percent(query.front());
    page_params.assign(3, term);
    score = fmt::format("{} + {}", kNameScore, score);
  }
  page_params.insert(page_params.end(), conditions_params.begin(), conditions_params.end());
  page_params.emplace_back(query_support::saturating_add(limit, 1));
  page_params.emplace_back(offset);
  std::string sql = fmt::format(
      "SELECT {}, {} AS score FROM symbols s JOIN files f ON s.file_id = f.id WHERE {} "
      "ORDER BY score DESC, s.name ASC LIMIT ? OFFSET ?",
      kSymbolColumnsS, score, where);
  return symbol_page(db->fetchall(sql, page_params), limit, total_count);
}

namespace {

// The last name of a qualified name, whatever the language joins its parts with.
std::string_view last_name(std::string_view fqn) {
  const std::size_t cut = fqn.find_last_of(".:/#\\");
  return cut == std::string_view::npos ? fqn : fqn.substr(cut + 1);
}

std::string fold_ascii(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// The edit distance of `a` and `b`, or `bound + 1` once it is sure to pass `bound`.
std::size_t bounded_edit_distance(std::string_view a, std::string_view b, std::size_t bound) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > bound) return bound + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t smallest = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      smallest = std::min(smallest, row[j]);
    }
    if (smallest > bound) return bound + 1;
  }
  return row[b.size()];
}

// How many of the last parts of two qualified names are equal, read from the end.
std::size_t shared_tail(std::string_view a, std::string_view b) {
  std::size_t shared = 0;
  while (!a.empty() && !b.empty()) {
    const std::string_view part_a = last_name(a);
    const std::string_view part_b = last_name(b);
    if (part_a != part_b) break;
    ++shared;
    a.remove_suffix(std::min(a.size(), part_a.size() + 1));
    b.remove_suffix(std::min(b.size(), part_b.size() + 1));
  }
  return shared;
}

}  // namespace

std::vector<models::Symbol> SymbolStore::nearest_symbols(std::string_view fqn, std::size_t limit) {
  const std::string_view wanted = last_name(fqn);
  if (wanted.empty() || limit == 0) return {};
  const std::string folded_wanted = fold_ascii(wanted);
  // A typo costs about one edit in four letters; names much shorter than that are matched whole.
  const std::size_t bound = std::max<std::size_t>(1, wanted.size() / 4);
  struct Near {
    int tier;  // 0 the same name, 1 in another case, 2 one starts the other, 3 holds it, 4 a typo away
    std::size_t distance;
    int flags;
    std::size_t at;
  };
  const std::shared_ptr<const SymbolTable> table = symbol_table(*db, *context_.symbol_names);
  const NameIndex& index = table->name_index();
  std::vector<Near> near;
  // Each distinct name is judged once; its symbols differ only in their flags.
  for (std::uint32_t named = 0; named < index.size(); ++named) {
    const std::size_t holder = index.holder[named];
    const std::string_view name = name_of(*table, holder);
    if (name.empty()) continue;
    const std::string_view folded(table->folded_name(holder));
    int tier = -1;
    std::size_t distance = 0;
    if (name == wanted) {
      tier = 0;
    } else if (folded == folded_wanted) {
      tier = 1;
    } else if (folded.size() >= 3 &&
               (folded.starts_with(folded_wanted) || folded_wanted.starts_with(folded))) {
      tier = 2;
      distance = folded.size() > folded_wanted.size() ? folded.size() - folded_wanted.size()
                                                      : folded_wanted.size() - folded.size();
    } else if (folded_wanted.size() >= 3 && folded.find(folded_wanted) != std::string_view::npos) {
      tier = 3;
      distance = folded.size() - folded_wanted.size();
    } else if (!folded.empty() && folded.front() == folded_wanted.front() &&
               (distance = bounded_edit_distance(folded, folded_wanted, bound)) <= bound) {
      tier = 4;
    }
    if (tier < 0) continue;
    for (std::uint32_t at : index.members_of(named))
      near.push_back({tier, distance, table->flag_scores[at] + (table->in_source[at] ? 5 : 0), at});
  }
  // A few more than asked for are read, so that those nearest the asked-for qualified name lead.
  const std::size_t read = std::min(near.size(), limit * 4);
  const auto closer = [](const Near& a, const Near& b) {
    if (a.tier != b.tier) return a.tier < b.tier;
    if (a.distance != b.distance) return a.distance < b.distance;
    if (a.flags != b.flags) return a.flags > b.flags;
    return a.at < b.at;
  };
  std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(read), near.end(), closer);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < read; ++i) ids.push_back(table->ids[near[i].at]);
  std::optional<std::vector<models::Symbol>> symbols = symbols_in_order(*db, ids);
  if (!symbols) return {};
  std::vector<std::pair<Near, models::Symbol>> ranked;
  for (std::size_t i = 0; i < read; ++i) ranked.emplace_back(near[i], std::move((*symbols)[i]));
  std::stable_sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
    if (a.first.tier != b.first.tier) return a.first.tier < b.first.tier;
    const std::size_t tail_a = shared_tail(a.second.fqn(), fqn);
    const std::size_t tail_b = shared_tail(b.second.fqn(), fqn);
    if (tail_a != tail_b) return tail_a > tail_b;
    return closer(a.first, b.first);
  });
  std::vector<models::Symbol> found;
  for (std::size_t i = 0; i < ranked.size() && found.size() < limit; ++i)
    found.push_back(std::move(ranked[i].second));
  return found;
}

Page<models::Symbol> SymbolStore::get_exported_symbols(std::string_view kind, std::int64_t limit,
                                                       std::int64_t offset,
                                                       const std::vector<std::string>& exclude_extensions) {
  if (kind.empty() && exclude_extensions.empty()) {
    if (std::optional<Page<models::Symbol>> page = exported_page(*db, *context_.symbol_names, limit, offset))
      return std::move(*page);
  }
  Params params;
  std::string where = "s.is_export = 1";
  if (!kind.empty()) {
    where += " AND s.kind = ?";
    params.emplace_back(std::string(kind));
  }
  std::vector<std::string> languages(utils::SOURCE_LANGUAGES.begin(), utils::SOURCE_LANGUAGES.end());
  where += " AND " + in_texts("f.language", languages, params, ", ");
  if (!exclude_extensions.empty()) {
    std::vector<std::string> endings;
    for (const std::string& extension : exclude_extensions)
      endings.push_back("%" + utils::text::lower(extension));
    where += " AND " + like_none("LOWER(f.path)", endings, params);
  }

  constexpr std::string_view kFrom = "FROM symbols s JOIN files f ON s.file_id = f.id WHERE ";
  std::int64_t total_count =
      count_of(db->fetchone(fmt::format("SELECT COUNT(*) {}{}", kFrom, where), params));
  params.emplace_back(query_support::saturating_add(limit, 1));
  params.emplace_back(offset);
  std::string sql =
      fmt::format("SELECT {} {}{} ORDER BY s.name ASC LIMIT ? OFFSET ?", kSymbolColumnsS, kFrom, where);
  return symbol_page(db->fetchall(sql, params), limit, total_count);
}

std::vector<ApiEndpoint> SymbolStore::get_api_endpoints() {
  std::vector<ApiEndpoint> endpoints;
  for (const Row& row : db->fetchall(
           "SELECT s.name, f.path, s.start_line, s.signature FROM symbols s JOIN files f ON s.file_id = f.id "
           "WHERE s.is_export = 1 AND s.kind IN ('function', 'method') ORDER BY f.path, s.start_line")) {
    const std::string& name = as_text(row[0]);
    endpoints.push_back({"GET", name, name, as_text(row[1]), as_int(row[2])});
  }
  return endpoints;
}

std::vector<models::Symbol> SymbolStore::get_symbols_by_path(std::string_view path, bool include_private,
                                                             const std::vector<std::string>& kinds) {
  std::optional<models::File> file = files_.get_file_by_path(path);
  if (!file || !file->id()) return {};
  Params params{*file->id()};
  std::string sql = fmt::format("SELECT {}, body_digest FROM symbols WHERE file_id = ?", kSymbolColumns);
  if (!kinds.empty()) sql += " AND " + in_texts("kind", kinds, params, ", ");
  if (!include_private) sql += " AND is_export = 1 AND name NOT LIKE '\\_%' ESCAPE '\\'";
  sql += " ORDER BY start_line ASC";
  std::vector<models::Symbol> symbols;
  for (const Row& row : db->fetchall(sql, params)) symbols.push_back(symbol_from(row, 0, 11));
  return symbols;
}

}  // namespace halvet_mordane::storage
