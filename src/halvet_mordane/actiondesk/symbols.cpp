// Questions about symbols: search by name, one symbol's details and references, where a bare name is
// defined, its callers, its type hierarchy and symbols that look like it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/replyforms/members.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;

// A committed source file larger than this is not one whose lines an agent wants quoted, and a link
// or a huge file must not cost the memory of reading it whole.
constexpr std::uint64_t kSnippetFileCap = 10ULL * 1024 * 1024;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The LIKE patterns of a search: a query that holds "%" is the caller's own pattern; otherwise each
// "|"-separated word is looked for as a substring. Words are not escaped, so "_" stays a wildcard.
std::vector<std::string> like_terms(std::string_view query) {
  if (query.find('%') != std::string_view::npos) return {std::string(query)};
  std::vector<std::string> words;
  for (const std::string& piece : text::split(query, "|")) {
    std::string word = text::strip(piece);
    if (!word.empty()) words.push_back(std::move(word));
  }
  if (words.empty()) words.emplace_back(query);
  for (std::string& word : words) word = "%" + word + "%";
  return words;
}

// The lines of `content` with their endings, as a text-mode read gives them: "\r\n" and a lone "\r"
// end a line as "\n" does, and every ending reads as "\n".
std::vector<std::string> text_mode_lines(std::string_view content) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin < content.size()) {
    const std::size_t end = content.find_first_of("\r\n", begin);
    if (end == std::string_view::npos) {
      lines.emplace_back(content.substr(begin));
      break;
    }
    lines.push_back(std::string(content.substr(begin, end - begin)) + "\n");
    begin = end + (content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

// The file's bytes, or nothing when it is not a regular file beneath the root that can be read whole
// within the cap: links, FIFOs, devices and paths that leave the root are never opened as files.
std::optional<std::string> read_repository_file(const std::filesystem::path& repo_root,
                                                std::string_view file_path) {
  try {
    return utils::safe_open::ConfinedRoot(repo_root).read(file_path, kSnippetFileCap);
  } catch (const utils::OSError&) {
    return std::nullopt;
  } catch (const utils::ValueError&) {
    return std::nullopt;
  }
}

Json caller_entry(const Json& row) {
  replyforms::Members entry(6);
  entry.add("fqn", row.at("fqn"));
  entry.add("file", row.at("file"));
  entry.add("line", row.at("line"));
  entry.add("depth", row.value("depth", Json(1)));
  entry.add("resolution", row.value("resolution", Json(models::EdgeResolution::kLegacy)));
  entry.add("confidence", row.value("confidence", Json(nullptr)));
  return entry.take();
}

Json with_error(Json response, std::string message) {
  response["error"] = std::move(message);
  return response;
}

// --- fitting a type hierarchy to the answer budget ----------------------------------------------------

// The two sides of a hierarchy, each entry nesting the next level under the side's own key.
constexpr std::array<std::string_view, 2> kHierarchySides = {"ancestors", "descendants"};

// The bytes of each level of one side, an entry counted without the levels below it. An entry at
// depth d sits 2d containers deep: a list and an object per level.
void level_bytes(const Json& entries, std::string_view side, std::size_t depth,
                 std::vector<std::size_t>& bytes) {
  if (!entries.is_array()) return;
  for (const Json& entry : entries) {
    if (bytes.size() < depth) bytes.resize(depth, 0);
    Json alone = entry;
    if (alone.contains(side)) alone[std::string(side)] = Json::array();
    bytes[depth - 1] += replyforms::answer_bytes(alone, static_cast<int>(2 * depth)) + 4 * depth + 2;
    if (const auto below = entry.find(side); below != entry.end())
      level_bytes(*below, side, depth + 1, bytes);
  }
}

// Empties the lists below `keep` levels; an entry whose next level is dropped says so with
// "<side>_has_more", its "<side>_total_count" kept. Returns whether anything was dropped.
bool cut_below(Json& entries, std::string_view side, std::size_t depth, std::size_t keep) {
  if (!entries.is_array()) return false;
  const std::string more = std::string(side) + "_has_more";
  bool cut = false;
  for (Json& entry : entries) {
    const auto below = entry.find(side);
    if (below == entry.end() || !below->is_array() || below->empty()) continue;
    if (depth < keep) {
      cut = cut_below(*below, side, depth + 1, keep) || cut;
      continue;
    }
    *below = Json::array();
    entry[more] = true;
    cut = true;
  }
  return cut;
}

// Keeps the leading first-level entries of one side that fit in `room` bytes; returns the bytes used.
std::size_t cut_first_level(Json& hierarchy, std::string_view side, std::size_t room) {
  Json& entries = hierarchy[std::string(side)];
  std::size_t used = 0;
  std::size_t kept = 0;
  for (; kept < entries.size(); ++kept) {
    const std::size_t cost = replyforms::answer_bytes(entries[kept], 2) + 6;
    if (used + cost > room) break;
    used += cost;
  }
  if (kept < entries.size()) {
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    hierarchy[std::string(side) + "_has_more"] = true;
    hierarchy[std::string(side) + "_truncated"] = true;
  }
  return used;
}

// A deep walk over a wide type graph repeats whole subtrees (megabytes at depth ten, within the walk's
// own cap on entries). The answer keeps as many whole levels as fit; below that an entry says
// "<side>_has_more", a cut side "<side>_truncated", and the hint says how to go on from there.
void fit_hierarchy(Json& hierarchy, std::size_t budget) {
  if (!hierarchy.is_object() || hierarchy.contains("error")) return;
  if (replyforms::answer_bytes(hierarchy) <= budget) return;

  std::vector<std::size_t> bytes;
  Json frame = hierarchy;
  for (std::string_view side : kHierarchySides) {
    std::vector<std::size_t> side_bytes;
    if (const auto found = hierarchy.find(side); found != hierarchy.end())
      level_bytes(*found, side, 1, side_bytes);
    if (bytes.size() < side_bytes.size()) bytes.resize(side_bytes.size(), 0);
    for (std::size_t i = 0; i < side_bytes.size(); ++i) bytes[i] += side_bytes[i];
    if (frame.contains(side)) frame[std::string(side)] = Json::array();
  }
  // Room for the hint and the flags this adds.
  constexpr std::size_t kNoteRoom = 400;
  std::size_t used = replyforms::answer_bytes(frame) + kNoteRoom;
  std::size_t levels = 0;
  while (levels < bytes.size() && used + bytes[levels] <= budget) used += bytes[levels++];

  std::string hint;
  if (levels > 0) {
    for (std::string_view side : kHierarchySides) {
      const auto found = hierarchy.find(side);
      if (found != hierarchy.end() && cut_below(*found, side, 1, levels))
        hierarchy[std::string(side) + "_truncated"] = true;
    }
    hint = "Showing " + std::to_string(levels) +
           " level(s) to fit the answer size. Entries with ancestors_has_more or descendants_has_more have "
           "more: ask again with that entry's fqn, or with a smaller depth or limit.";
  } else {
    std::size_t room = budget > used ? budget - used : 0;
    for (std::string_view side : kHierarchySides) {
      if (!hierarchy.contains(side)) continue;
      if (cut_below(hierarchy[std::string(side)], side, 1, 1))
        hierarchy[std::string(side) + "_truncated"] = true;
      room -= std::min(room, cut_first_level(hierarchy, side, room));
    }
    hint = "Showing the first level only, cut to fit the answer size. Use offset/limit to paginate.";
  }
  hierarchy["hint"] = std::move(hint);
}

}  // namespace

// --- search ------------------------------------------------------------------------------------------

Json handle_search_symbols(storage::Repository& repository, std::string_view query, OptionalText kind,
                           std::int64_t limit, std::int64_t offset, bool include_snippets,
                           std::optional<std::filesystem::path> repo_root, std::optional<bool> source_only) {
  if (query.empty()) return {{"symbols", Json::array()}, {"error", "Query is required"}, {"total_count", 0}};
  // Asking for a kind means asking about code, so documentation and configuration stay out by default.
  const bool sources = source_only.value_or(kind.has_value());
  const storage::Page<models::Symbol> page =
      repository.search_symbols(like_terms(query), kind.value_or(""), limit, offset, sources);
  const std::unordered_map<std::int64_t, std::string> paths = repository.get_file_paths_batch(page.items);

  Json entries = Json::array();
  for (const models::Symbol& symbol : page.items) {
    OptionalText file_path;
    if (symbol.id() && *symbol.id() != 0) {
      if (auto found = paths.find(*symbol.id()); found != paths.end()) file_path = found->second;
    }
    Json entry = replyforms::build_symbol_search_result(symbol, file_path);
    if (include_snippets && file_path && !file_path->empty() && repo_root) {
      const OptionalText snippet =
          _extract_snippet(*repo_root, *file_path, symbol.start_line(), symbol.end_line());
      entry["snippet"] = snippet ? Json(*snippet) : Json(nullptr);
    }
    entries.push_back(std::move(entry));
  }
  return replyforms::build_paginated_response(std::move(entries), page.total_count, offset, "symbols");
}

std::optional<std::string> _extract_snippet(const std::filesystem::path& repo_root,
                                            std::string_view file_path, std::int64_t start_line,
                                            std::int64_t end_line, std::int64_t max_lines) {
  const std::optional<std::string> content = read_repository_file(repo_root, file_path);
  if (!content) return std::nullopt;
  const std::vector<std::string> lines = text_mode_lines(text::decode_utf8_replace(*content));

  const auto line_count = static_cast<std::int64_t>(lines.size());
  const std::int64_t first = std::clamp<std::int64_t>(saturating_add(start_line, -1), 0, line_count);
  std::int64_t stop = std::clamp<std::int64_t>(end_line, 0, line_count);
  // A long symbol keeps its head (the signature and the start of the body), not its tail.
  stop = std::min(stop, saturating_add(first, std::max<std::int64_t>(max_lines, 0)));

  std::string joined;
  for (std::int64_t i = first; i < stop; ++i) joined += lines[static_cast<std::size_t>(i)];
  return text::rstrip(joined);
}

// --- one symbol ----------------------------------------------------------------------------------------

Json handle_get_symbol(storage::Repository& repository, std::string_view fqn) {
  if (fqn.empty()) return {{"found", false}, {"message", "FQN is required"}};
  const std::optional<models::Symbol> symbol = repository.get_symbol_by_fqn(fqn);
  if (!symbol) return {{"found", false}, {"message", "Symbol not found: " + std::string(fqn)}};
  return replyforms::build_symbol_full_details(*symbol, repository.get_file_path_for_symbol(*symbol));
}

Json handle_get_references(storage::Repository& repository, std::string_view fqn, std::int64_t limit,
                           std::int64_t offset) {
  if (fqn.empty()) {
    Json empty = replyforms::build_empty_paginated_response("references");
    empty["usage_counts"] = Json::object();
    return empty;
  }
  auto [references, total_count] = repository.get_references(fqn, limit, offset);
  Json usage_counts = repository.get_reference_usage_counts(fqn);

  Json entries = Json::array();
  for (const storage::Reference& reference : references)
    entries.push_back(replyforms::build_reference(reference));
  const std::int64_t page_end = saturating_add(offset, static_cast<std::int64_t>(entries.size()));
  return {{"references", std::move(entries)},
          {"total_count", total_count},
          {"truncated", total_count > page_end},
          {"has_more", page_end < total_count},
          {"offset", offset},
          {"usage_counts", std::move(usage_counts)}};
}

// --- definitions ---------------------------------------------------------------------------------------

Json handle_get_definition(storage::Repository& repository, std::string_view name, OptionalText context_file,
                           std::int64_t offset) {
  if (name.empty()) return {{"definitions", Json::array()}, {"error", "Name is required"}};
  std::vector<std::pair<models::Symbol, double>> candidates = repository.find_definition(
      name, context_file ? std::optional<std::string_view>(*context_file) : std::nullopt);
  // A name such as __init__ is defined in hundreds of places; the list is paged by the answer size.
  offset = std::max<std::int64_t>(offset, 0);
  const auto skipped = static_cast<std::ptrdiff_t>(
      std::min<std::int64_t>(offset, static_cast<std::int64_t>(candidates.size())));
  candidates.erase(candidates.begin(), candidates.begin() + skipped);

  // One batched read of the candidates' files: a name defined in many places costs no more statements.
  std::vector<std::int64_t> file_ids;
  std::unordered_set<std::int64_t> seen;
  for (const auto& candidate : candidates) {
    if (seen.insert(candidate.first.file_id()).second) file_ids.push_back(candidate.first.file_id());
  }
  const std::unordered_map<std::int64_t, models::File> files =
      file_ids.empty() ? std::unordered_map<std::int64_t, models::File>{}
                       : repository.get_files_by_ids(file_ids);

  Json definitions = Json::array();
  definitions.get_ref<Json::array_t&>().reserve(candidates.size());
  for (const auto& [symbol, confidence] : candidates) {
    const auto file = files.find(symbol.file_id());
    replyforms::Members entry(4);
    entry.add("fqn", symbol.fqn());
    entry.add("file", file != files.end() ? Json(file->second.path()) : Json(nullptr));
    entry.add("line", symbol.start_line());
    entry.add("confidence", confidence);
    definitions.push_back(entry.take());
  }
  Json result = {{"definitions", std::move(definitions)}};
  // The serving layer appends its next steps after this, so they get room of their own.
  constexpr std::size_t kNextStepsRoom = 1024;
  replyforms::fit_items(result, "definitions", offset, replyforms::kAnswerBudgetBytes - kNextStepsRoom);
  return result;
}

// --- callers, type hierarchy, similar symbols ------------------------------------------------------------

Json handle_get_callers(storage::Repository& repository, std::string_view fqn, std::int64_t depth,
                        std::int64_t limit, std::int64_t offset, bool source_only) {
  if (fqn.empty())
    return with_error(replyforms::build_empty_paginated_response("callers"), "FQN is required");
  const std::optional<models::Symbol> symbol = repository.get_symbol_by_fqn(fqn);
  if (!symbol || !symbol->id() || *symbol->id() == 0) {
    return with_error(replyforms::build_empty_paginated_response("callers"),
                      "Symbol not found: " + std::string(fqn));
  }
  const storage::Repository::CallerPage page =
      repository.get_callers(*symbol->id(), depth, limit, offset, source_only);
  Json entries = Json::array();
  for (const Json& row : page.items) entries.push_back(caller_entry(row));
  return replyforms::build_paginated_response(std::move(entries), page.total_count, offset, "callers");
}

Json handle_get_type_hierarchy(storage::Repository& repository, std::string_view fqn,
                               std::string_view direction, std::int64_t depth, std::int64_t limit,
                               std::int64_t offset) {
  if (fqn.empty()) {
    return {{"error", "FQN is required"}, {"ancestors", Json::array()}, {"descendants", Json::array()}};
  }
  Json hierarchy = repository.get_type_hierarchy(fqn, direction, depth, limit, offset);
  fit_hierarchy(hierarchy, replyforms::kAnswerBudgetBytes);
  return hierarchy;
}

Json handle_find_similar(storage::Repository& repository, std::string_view fqn, double similarity_threshold,
                         std::int64_t limit) {
  if (fqn.empty()) return {{"error", "FQN is required"}, {"similar", Json::array()}};
  return repository.find_similar(fqn, similarity_threshold, limit);
}

}  // namespace halvet_mordane::actiondesk
