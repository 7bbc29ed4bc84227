// Version-control history joined with the index (recent changes, hotspots, branch diff), and the
// files related to one file by name and imports.

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/file_store.h"
#include "halvet_mordane/storage/repository/history_store.h"
#include "halvet_mordane/storage/repository/query_support.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::storage {

namespace {

using nlohmann::ordered_json;

// Handed to get_recent_commits. get_recent_changes builds commit_count, the per-file counts and
// the totals from the returned commits alone, before any paging.
constexpr std::int64_t kRecentCommitLimit = 500;
constexpr std::int64_t kMaxSymbolsTotal = 200;
// Keep this no larger than kMaxSymbolsTotal: the per-file share is an integer division, so 250
// files against 200 symbols would give each a share of 0 and no symbols would be listed.
constexpr std::int64_t kMaxFilesForSymbols = 100;
constexpr std::int64_t kBranchDiffSymbolsPerFile = 5;
// The commit count at which a file's risk_score reaches its ceiling: 5 commits give 5 / 20 = 0.25,
// and 20 or more give 1.0.
constexpr double kFileRiskScale = 20.0;
constexpr double kComponentRiskScale = 50.0;
constexpr std::size_t kMaxRelatedFiles = 20;

// The keys come out in the order written here, because ordered_json keeps insertion order. Recent
// changes and branch diff share this shape.
ordered_json symbol_summary(const models::Symbol& symbol) {
  return {{"name", symbol.name()}, {"kind", symbol.kind()}, {"fqn", symbol.fqn()}};
}

bool kind_in(const models::Symbol& symbol, std::initializer_list<std::string_view> kinds) {
  return std::find(kinds.begin(), kinds.end(), symbol.kind()) != kinds.end();
}

// The definitions whose lines a diff touches: for each touched range, the innermost definitions it
// reaches, so that a changed method is named rather than its class (a class is named where a touched
// line of it lies in none of its touched members). In the file's order.
std::vector<models::Symbol> changed_symbols(const std::vector<models::Symbol>& symbols,
                                            const std::vector<utils::TouchedLines>& touched) {
  // Symbols of other kinds are never reported, and they cannot hide an enclosing definition
  // either, since the member search below applies the same test.
  const auto definition = [](const models::Symbol& symbol) {
    return kind_in(symbol, {"function", "method", "class", "interface", "struct", "enum", "trait", "type"});
  };
  // Both ends are inclusive, so a range that touches just the first or last line of a symbol
  // counts as reaching it.
  const auto reaches = [](const models::Symbol& symbol, std::int64_t first, std::int64_t last) {
    return symbol.start_line() <= last && symbol.end_line() >= first;
  };
  // The address test keeps a symbol from counting as its own member. It works only while both
  // arguments refer to elements of the same vector, so the loops below must bind references and
  // not copies.
  const auto inside = [](const models::Symbol& inner, const models::Symbol& outer) {
    return &inner != &outer && outer.start_line() <= inner.start_line() &&
           inner.end_line() <= outer.end_line();
  };
  std::vector<bool> changed(symbols.size(), false);
  for (const utils::TouchedLines& range : touched) {
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      const models::Symbol& symbol = symbols[i];
      if (!definition(symbol) || !reaches(symbol, range.first, range.last)) continue;
      // The part of the range inside this definition, and whether its touched members hold all of it.
      const std::int64_t first = std::max(range.first, symbol.start_line());
      const std::int64_t last = std::min(range.last, symbol.end_line());
      bool held = false;
      for (const models::Symbol& member : symbols) {
        if (definition(member) && inside(member, symbol) && member.start_line() <= first &&
            member.end_line() >= last) {
          held = true;
          break;
        }
      }
      // Marks are only ever set, so a definition held by a member for one range can still be
      // reported because of another.
      if (!held) changed[i] = true;
    }
  }
  // Collecting by index keeps the input order and lists a definition once, however many ranges
  // reach it.
  std::vector<models::Symbol> found;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (changed[i]) found.push_back(symbols[i]);
  }
  return found;
}

// The paths of `entries` ("path" as text, empty when missing), looked up in one batch.
std::unordered_map<std::string, models::File> indexed_files_of(FileStore& files,
                                                               const std::vector<ordered_json>& entries) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const ordered_json& entry : entries) {
    const auto found = entry.find("path");
    // The type check comes before get, which throws when the value is not a string.
    paths.push_back(found != entry.end() && found->is_string() ? found->get<std::string>() : std::string());
  }
  return files.get_files_by_paths(paths);
}

// The page keys every history result ends with; has_more once more entries follow. The readable hint
// for an agent is the tool layer's to add.
void add_paging(ordered_json& result, std::int64_t total, std::int64_t offset, std::int64_t limit,
                std::int64_t page_size) {
  // With 45 entries and a limit of 20, the page at offset 20 gives 40 < 45, so both flags are
  // true. The page at offset 40 holds 5 entries, and 60 < 45 and 45 < 45 are both false.
  result["total_count"] = total;
  result["truncated"] = query_support::saturating_add(offset, limit) < total;
  result["has_more"] = query_support::saturating_add(offset, page_size) < total;
  result["offset"] = offset;
}

// Empty both when the path is not in the index and when its file has no component, so callers
// cannot tell the two apart. Component grouping turns the empty result into "unknown", file
// grouping into null.
std::optional<std::string> component_name_of(FileStore& files, const std::string& path) {
  const std::optional<models::File> file = files.get_file_by_path(path);
  if (!file) return std::nullopt;
  const std::optional<models::Component> component = files.get_component_for_file(*file);
  if (!component) return std::nullopt;
  return component->name();
}

// --- path parts, as PurePosixPath reads them ---------------------------------------------------------------

struct PathParts {
  std::string stem;
  std::string suffix;
  std::string parent;
};

// Splits a path without touching the disk. "src/./a//b.tar.gz" gives parent "src/a", stem "b.tar"
// and suffix ".gz": empty and "." components are dropped, and only the last extension is the
// suffix. ".." is kept as a component and not resolved.
PathParts parts_of(std::string_view path) {
  std::vector<std::string_view> components;
  bool absolute = !path.empty() && path.front() == '/';
  std::size_t begin = 0;
  // The bound is inclusive because substr accepts a start equal to the size. For "a/" the last
  // round reads an empty component, which is dropped, and begin then passes the size and ends the
  // loop.
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(begin, end - begin);
    if (!component.empty() && component != ".") components.push_back(component);
    begin = end + 1;
  }
  PathParts parts;
  std::string_view name = components.empty() ? std::string_view() : components.back();
  if (!components.empty()) components.pop_back();
  const std::size_t dot = name.rfind('.');
  // A dot counts only with text on both sides: ".gitignore" and "name." are all stem and have an
  // empty suffix.
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) {
    parts.stem = std::string(name.substr(0, dot));
    parts.suffix = std::string(name.substr(dot));
  } else {
    parts.stem = std::string(name);
  }
  // The root slash is written here and the loop adds separators only between components, so
  // "/a/b.py" gives "/a" and not "//a".
  parts.parent = absolute ? "/" : "";
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) parts.parent += '/';
    parts.parent += components[i];
  }
  // A bare file name has the parent ".", so two files at the top level compare as being in the
  // same directory.
  if (parts.parent.empty()) parts.parent = ".";
  return parts;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// --- recent changes
// -----------------------------------------------------------------------------------------

ordered_json HistoryStore::get_recent_changes(const std::filesystem::path& repo_root, std::string_view since,
                                              const std::optional<std::string>& branch, bool include_symbols,
                                              std::int64_t limit, std::int64_t offset, bool source_only) {
  // The resolved name serves only as the label in the result. The history call below receives the
  // caller's branch unchanged, empty if none was given.
  const std::optional<std::string> display_branch =
      branch ? branch : utils::resolve_display_branch(repo_root);
  const std::vector<utils::CommitRecord> commits =
      utils::get_recent_commits(repo_root, since, branch, static_cast<int>(kRecentCommitLimit));

  struct Entry {
    std::string path;
    std::int64_t commits = 0;
    std::vector<std::string> change_types;  // distinct, in first-met order
    std::optional<std::vector<ordered_json>> symbols;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> by_path;
  for (const utils::CommitRecord& commit : commits) {
    for (const utils::FileChange& change : commit.files) {
      // The map holds positions and not pointers, since entries may reallocate as it grows.
      // entries.size() is read before the push_back, so it is the index the new entry will get.
      auto [found, added] = by_path.emplace(change.path, entries.size());
      if (added) {
        entries.push_back({change.path, 0, {}, std::nullopt});
        if (include_symbols) entries.back().symbols.emplace();
      }
      // The reference must be taken after the push_back above, which could otherwise leave it
      // dangling.
      Entry& entry = entries[found->second];
      ++entry.commits;
      if (std::find(entry.change_types.begin(), entry.change_types.end(), change.change_type) ==
          entry.change_types.end()) {
        entry.change_types.push_back(change.change_type);
      }
    }
  }
  // The sort is stable, so files with equal counts stay in the order in which the commits first
  // named them. It must run before the symbols are handed out, as those go to the first entries.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.commits > b.commits; });

  if (include_symbols) {
    const auto candidates = std::min<std::size_t>(entries.size(), kMaxFilesForSymbols);
    // The total is split evenly: 3 files get 200 / 3 = 66 symbols each, 100 files get 2 each. What
    // one file leaves unused is not passed on to the next. The max avoids a division by zero when
    // nothing changed.
    const std::int64_t base_per_file = kMaxSymbolsTotal / std::max<std::int64_t>(candidates, 1);
    std::int64_t symbols_remaining = kMaxSymbolsTotal;
    for (std::size_t i = 0; i < candidates && symbols_remaining > 0; ++i) {
      const std::optional<models::File> file = files_.get_file_by_path(entries[i].path);
      // An id of 0 is treated like a missing one. Such a file keeps its empty list and takes
      // nothing from the remaining total.
      if (!file || !file->id() || *file->id() == 0) continue;
      const std::int64_t share = std::min(base_per_file, symbols_remaining);
      std::vector<ordered_json>& shown = *entries[i].symbols;
      for (const models::Symbol& symbol : symbols_.get_symbols_by_file(*file->id())) {
        if (static_cast<std::int64_t>(shown.size()) >= share) break;
        if (kind_in(symbol, {"class", "function", "method", "interface"}))
          shown.push_back(symbol_summary(symbol));
      }
      symbols_remaining -= static_cast<std::int64_t>(shown.size());
    }
  }

  std::vector<ordered_json> listing;
  listing.reserve(entries.size());
  for (Entry& entry : entries) {
    // "symbols" is null when symbols were not asked for, and an empty array when they were but
    // none were collected, as for a file that is not indexed or lies past the first
    // kMaxFilesForSymbols.
    listing.push_back({{"path", entry.path},
                       {"commits", entry.commits},
                       {"change_types", entry.change_types},
                       {"symbols", entry.symbols ? ordered_json(*entry.symbols) : ordered_json()}});
  }
  // Filtering comes before paging, so offsets and total_count refer to the filtered list.
  if (source_only) listing = filter_source_files(listing, indexed_files_of(files_, listing));

  const std::vector<ordered_json> page = query_support::page_of(listing, offset, limit);
  // files_changed counts the files on this page, while total_count covers the whole listing.
  // commit_count is taken from the commits read and is not affected by source_only.
  ordered_json result = {{"since", std::string(since)},
                         {"branch", display_branch ? ordered_json(*display_branch) : ordered_json()},
                         {"commit_count", static_cast<std::int64_t>(commits.size())},
                         {"files_changed", static_cast<std::int64_t>(page.size())},
                         {"files", page}};
  add_paging(result, static_cast<std::int64_t>(listing.size()), offset, limit,
             static_cast<std::int64_t>(page.size()));
  return result;
}

// --- hotspots
// ------------------------------------------------------------------------------------------------

ordered_json HistoryStore::get_hotspots(const std::filesystem::path& repo_root, std::string_view since,
                                        const std::optional<std::string>& branch, std::string_view group_by,
                                        std::int64_t limit, std::int64_t offset, bool source_only) {
  const std::optional<std::string> display_branch =
      branch ? branch : utils::resolve_display_branch(repo_root);
  std::vector<utils::FileChangeCount> files = utils::get_file_change_counts(repo_root, since, branch);

  if (source_only) {
    // Each entry carries its position in files as "stats", so the filter can work on JSON entries
    // while the full counts are fetched back by index afterwards. files must therefore stay
    // unchanged until kept has been filled.
    std::vector<ordered_json> stat_entries;
    stat_entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
      stat_entries.push_back({{"path", files[i].path}, {"stats", i}});
    std::vector<utils::FileChangeCount> kept;
    for (const ordered_json& entry :
         filter_source_files(stat_entries, indexed_files_of(files_, stat_entries))) {
      kept.push_back(files[entry["stats"].get<std::size_t>()]);
    }
    files = std::move(kept);
  }
  // Also sets the order in which components are first met below, so components with equal totals
  // are ranked by their busiest file.
  std::stable_sort(
      files.begin(), files.end(),
      [](const utils::FileChangeCount& a, const utils::FileChangeCount& b) { return a.commits > b.commits; });

  std::vector<ordered_json> hotspots;
  std::int64_t total = 0;
  // Any other value of group_by falls through to the listing by file, and the result repeats the
  // value as given.
  if (group_by == "component") {
    struct ComponentStats {
      std::string name;
      std::int64_t commits = 0;
      std::int64_t additions = 0;
      std::int64_t deletions = 0;
      std::int64_t files = 0;
    };
    std::vector<ComponentStats> components;
    std::unordered_map<std::string, std::size_t> by_name;
    // Every file has to be looked up before paging, because a component's total, and so its rank,
    // is known only once all its files are added. The listing by file looks up components for its
    // own page alone.
    for (const utils::FileChangeCount& file : files) {
      const std::string name = component_name_of(files_, file.path).value_or("unknown");
      auto [found, added] = by_name.emplace(name, components.size());
      if (added) components.push_back({name, 0, 0, 0, 0});
      ComponentStats& stats = components[found->second];
      // A sum of per-file counts and not of distinct commits: files with 12 and 8 commits give 20,
      // even if they share some of those commits. The score below is then 20 / 50 = 0.4.
      stats.commits += file.commits;
      stats.additions += file.additions;
      stats.deletions += file.deletions;
      ++stats.files;
    }
    std::stable_sort(components.begin(), components.end(),
                     [](const ComponentStats& a, const ComponentStats& b) { return a.commits > b.commits; });
    total = static_cast<std::int64_t>(components.size());
    for (const ComponentStats& stats : query_support::page_of(components, offset, limit)) {
      hotspots.push_back(
          {{"name", stats.name},
           {"type", "component"},
           {"commits", stats.commits},
           {"additions", stats.additions},
           {"deletions", stats.deletions},
           {"files", stats.files},
           {"risk_score", std::min(1.0, static_cast<double>(stats.commits) / kComponentRiskScale)}});
    }
  } else {
    total = static_cast<std::int64_t>(files.size());
    for (const utils::FileChangeCount& file : query_support::page_of(files, offset, limit)) {
      const std::optional<std::string> component = component_name_of(files_, file.path);
      hotspots.push_back({{"name", file.path},
                          {"type", "file"},
                          {"commits", file.commits},
                          {"additions", file.additions},
                          {"deletions", file.deletions},
                          {"component", component ? ordered_json(*component) : ordered_json()},
                          {"risk_score", std::min(1.0, static_cast<double>(file.commits) / kFileRiskScale)}});
    }
  }

  // Must be read before hotspots is moved into the result, after which its size can no longer be
  // relied on.
  const auto page_size = static_cast<std::int64_t>(hotspots.size());
  ordered_json result = {{"since", std::string(since)},
                         {"branch", display_branch ? ordered_json(*display_branch) : ordered_json()},
                         {"group_by", std::string(group_by)},
                         {"hotspots", std::move(hotspots)}};
  add_paging(result, total, offset, limit, page_size);
  return result;
}

// --- branch diff
// ----------------------------------------------------------------------------------------------

ordered_json HistoryStore::get_branch_diff(const std::filesystem::path& repo_root,
                                           const std::optional<std::string>& base_branch,
                                           const std::optional<std::string>& head_branch,
                                           bool include_symbols, std::int64_t limit, std::int64_t offset,
                                           bool source_only, std::string_view head_argument) {
  ordered_json diff = utils::get_branch_diff(repo_root, base_branch, head_branch, head_argument);
  // An error object goes back as it is, without paging keys, so callers must check for "error"
  // first.
  if (diff.contains("error")) return diff;
  std::vector<ordered_json> files;
  // A missing or non-array "files" leaves the list empty, and the result then has an empty page
  // and a total of 0.
  if (auto found = diff.find("files"); found != diff.end() && found->is_array()) {
    files = found->get<std::vector<ordered_json>>();
  }
  if (source_only) files = filter_source_files(files, indexed_files_of(files_, files));

  // Paging comes before the symbol work, so the index lookups and the line diffs are done only for
  // the entries that will be returned.
  std::vector<ordered_json> page = query_support::page_of(files, offset, limit);
  if (include_symbols) {
    // The index holds the working tree: its lines are those of the head only while the head is
    // checked out, and the diff since the fork point is then read against the tree itself.
    std::optional<std::string> fork;
    // With no display branch the optional is empty and never equals a string, so fork stays empty
    // and the fallback below is used.
    if (utils::resolve_display_branch(repo_root) == diff.value("head_branch", "")) {
      fork = utils::get_fork_point(repo_root, diff.value("base_branch", ""), diff.value("head_branch", ""));
    }
    for (ordered_json& entry : page) {
      std::vector<ordered_json> shown;
      const auto path = entry.find("path");
      const std::optional<models::File> file = path != entry.end() && path->is_string()
                                                   ? files_.get_file_by_path(path->get<std::string>())
                                                   : std::nullopt;
      if (file && file->id() && *file->id() != 0) {
        const std::vector<models::Symbol> symbols = symbols_.get_symbols_by_file(*file->id());
        // Empty when there is no fork point or when get_touched_lines gives no result for the
        // path.
        const std::optional<std::vector<utils::TouchedLines>> touched =
            fork ? utils::get_touched_lines(repo_root, *fork, path->get<std::string>()) : std::nullopt;
        // An empty list of touched lines still takes this branch and shows no symbols. Only the
        // absence of a list leads to the fallback.
        if (touched) {
          for (const models::Symbol& symbol : changed_symbols(symbols, *touched)) {
            // The cap applies to the reported definitions in file order, so later ones are dropped
            // in a file with more than five.
            if (static_cast<std::int64_t>(shown.size()) >= kBranchDiffSymbolsPerFile) break;
            shown.push_back(symbol_summary(symbol));
          }
        } else {
          // Without the head's own lines the file's leading definitions are all there is to show.
          for (const models::Symbol& symbol : symbols) {
            if (static_cast<std::int64_t>(shown.size()) >= kBranchDiffSymbolsPerFile) break;
            if (kind_in(symbol, {"function", "class"})) shown.push_back(symbol_summary(symbol));
          }
        }
      }
      // Set for every entry on the page, as an empty array when the file is not indexed, so with
      // include_symbols callers can count on the key.
      entry["symbols"] = std::move(shown);
    }
  }
  diff["files"] = std::move(page);
  // The total comes from files, the filtered list, which page_of left in place. The page itself
  // has just been moved away.
  const auto total = static_cast<std::int64_t>(files.size());
  diff["total_count"] = total;
  diff["truncated"] = query_support::saturating_add(offset, limit) < total;
  diff["has_more"] = diff["truncated"];
  diff["offset"] = offset;
  return diff;
}

// --- related files
// ---------------------------------------------------------------------------------------------

ordered_json HistoryStore::get_related_files(
    std::string_view path, const std::optional<std::vector<std::string>>& relationship_types) {
  // The requested file must be indexed. Otherwise the result holds an error and an empty "related"
  // array, without the "path" key of a normal answer.
  const std::optional<models::File> file = files_.get_file_by_path(path);
  if (!file) return {{"error", "File not found: " + std::string(path)}, {"related", ordered_json::array()}};

  // No list means every check runs, while an empty list turns all of them off. The names are those
  // of the checks and not of the results: "test" also yields "source", and "import" yields
  // "imports".
  const auto wanted = [&](std::string_view check) {
    return !relationship_types || std::find(relationship_types->begin(), relationship_types->end(), check) !=
                                      relationship_types->end();
  };
  const bool check_test = wanted("test");
  const bool check_config = wanted("config");
  const bool check_import = wanted("import");
  const bool check_companion = wanted("companion");

  const PathParts source = parts_of(path);
  const std::string& stem = source.stem;
  const std::string stem_lower = utils::text::lower(stem);
  // For the stem "Parser" these are "test_parser", "parser_test", "parser.test" and so on, in
  // lower case to match the lowered candidate stems. The dotted forms can match because parts_of
  // removes only the last extension: "parser.test.ts" has the stem "parser.test".
  std::vector<std::string> test_patterns;
  for (std::string_view form :
       {"test_{}", "{}_test", "{}.test", "{}.spec", "{}Tests", "{}Test", "{}_tests"}) {
    test_patterns.push_back(utils::text::lower(utils::text::replace(form, "{}", stem)));
  }
  // The opposite direction, from a test to what it tests: "test_parser" gives "parser" and
  // "ParserTests" gives "Parser". It stays empty when the requested file's name has none of these
  // forms.
  std::optional<std::string> tested_stem;
  if (utils::text::startswith(stem, "test_")) {
    tested_stem = stem.substr(5);
  } else if (utils::text::endswith(stem, "Tests")) {
    tested_stem = stem.substr(0, stem.size() - 5);
  } else if (utils::text::endswith(stem, "Test")) {
    tested_stem = stem.substr(0, stem.size() - 4);
  }
  static constexpr std::string_view kConfigSuffixes[] = {".json", ".yaml", ".yml",
                                                         ".toml", ".ini",  ".config"};

  // The files that the requested file imports from, by id: one grouped statement instead of one count
  // per candidate.
  std::unordered_map<std::int64_t, std::int64_t> imports;
  if (check_import && file->id()) {
    // Follows edges outward from this file's symbols, so it finds the files it imports and not
    // those that import it. Grouping by file_id returns one row per target file, hence emplace
    // never meets a duplicate key.
    for (const Row& row :
         db->fetchall("SELECT t.file_id, COUNT(*) FROM edges e JOIN symbols s ON e.source_id = s.id "
                      "JOIN symbols t ON e.target_id = t.id WHERE s.file_id = ? AND e.kind = 'import' GROUP "
                      "BY t.file_id",
                      {*file->id()})) {
      imports.emplace(as_int(row[0]), as_int(row[1]));
    }
  }

  std::vector<ordered_json> related;
  for (const Row& row : db->fetchall("SELECT id, path FROM files")) {
    const std::string& candidate_path = as_text(row[1]);
    // A file is not related to itself. This also drops an import edge that stays within the file.
    if (candidate_path == path) continue;
    const PathParts candidate = parts_of(candidate_path);
    const std::string candidate_stem_lower = utils::text::lower(candidate.stem);
    std::optional<std::string> relationship;
    double confidence = 0.0;
    if (check_test) {
      for (const std::string& pattern : test_patterns) {
        // For the stem "parser", the candidate "test_parser" matches exactly and gets 0.9, while
        // "test_parser_errors" merely contains the pattern and gets 0.7.
        if (candidate_stem_lower == pattern) {
          relationship = "test";
          confidence = 0.9;
          break;
        }
        if (contains(candidate_stem_lower, pattern)) {
          relationship = "test";
          confidence = 0.7;
          break;
        }
      }
      // Checked after the patterns and replaces their result. Unlike them it compares with case:
      // for "ParserTest" the candidate "Parser" matches and "parser" does not.
      if (tested_stem && candidate.stem == *tested_stem) {
        relationship = "source";
        confidence = 0.9;
      }
    }
    // Applies only when the names gave no relationship, so a test file that is also imported stays
    // a "test".
    if (check_import && !relationship) {
      const auto found = imports.find(as_int(row[0]));
      if (found != imports.end() && found->second > 0) {
        relationship = "imports";
        confidence = 0.8;
      }
    }
    // Does not look at an earlier result and replaces it: for "parser.py", "parser_test.json"
    // first becomes a "test" and ends as "config" with 0.7. The stem is compared without case, the
    // suffix with it.
    if (check_config &&
        std::find(std::begin(kConfigSuffixes), std::end(kConfigSuffixes), candidate.suffix) !=
            std::end(kConfigSuffixes) &&
        contains(candidate_stem_lower, stem_lower)) {
      relationship = "config";
      confidence = 0.7;
    }
    // The last resort, for files in one directory that differ only in extension, such as
    // "src/parser.h" for "src/parser.cpp". The stem must match with case.
    if (!relationship && check_companion && candidate.parent == source.parent && candidate.stem == stem &&
        candidate.suffix != source.suffix) {
      relationship = "companion";
      confidence = 0.6;
    }
    if (relationship) {
      related.push_back(
          {{"path", candidate_path}, {"relationship", *relationship}, {"confidence", confidence}});
    }
  }
  // Equal confidences keep the order in which the database returned the rows, and that query sets
  // no order of its own.
  std::stable_sort(related.begin(), related.end(), [](const ordered_json& a, const ordered_json& b) {
    return a["confidence"].get<double>() > b["confidence"].get<double>();
  });
  // Cutting after the sort drops the weakest matches. The result does not say that anything was
  // left out.
  if (related.size() > kMaxRelatedFiles) related.resize(kMaxRelatedFiles);
  return {{"path", std::string(path)}, {"related", std::move(related)}};
}

}  // namespace halvet_mordane::storage
