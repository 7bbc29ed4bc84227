// The paging convention of list-shaped results, and the answers of a repository without an index.

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::replyforms {
namespace {

using Json = nlohmann::ordered_json;

// A count read from a response: absent, or anything but a number, counts as 0.
std::int64_t count_of(const Json& response, const char* key) {
  auto found = response.find(key);
  if (found == response.end() || !found->is_number()) return 0;
  if (found->is_number_float()) {
    const double value = found->get<double>();
    return std::isfinite(value) && std::fabs(value) < 9.2e18 ? static_cast<std::int64_t>(value) : 0;
  }
  return found->get<std::int64_t>();
}

// An object with its keys in the order written (no reading of nested braces as objects or arrays).
Json object(std::initializer_list<std::pair<const char*, Json>> members) {
  Json result = Json::object();
  for (const auto& [key, value] : members) result[key] = value;
  return result;
}

const char* const kNotInitialized = "Repository not initialized";

Json empty_paged(const char* items_key) {
  return build_empty_paginated_response(items_key);
}

Json failed() {
  return object({{"message", kNotInitialized}, {"status", "failed"}});
}

Json not_initialized_status() {
  return object({{"status", "not_initialized"},
                 {"health", "unknown"},
                 {"branch", nullptr},
                 {"progress", 0},
                 {"files_indexed", 0},
                 {"symbols_indexed", 0},
                 {"errors_count", 0}});
}

Json error_with(std::initializer_list<std::pair<const char*, Json>> members) {
  Json result = object({{"error", kNotInitialized}});
  for (const auto& [key, value] : members) result[key] = value;
  return result;
}

Json paged_error(const char* items_key) {
  Json result = object({{"error", kNotInitialized}});
  const Json page = empty_paged(items_key);
  for (const auto& [key, value] : page.items()) result[key] = value;
  return result;
}

Json build_empty_tool_responses() {
  const Json none = Json::array();
  Json table = Json::object();
  // The fourteen consolidated tools but "config", whose answer needs no index.
  table["status"] = not_initialized_status();
  table["search"] = empty_paged("symbols");
  table["symbol"] = object({{"found", false}, {"message", kNotInitialized}});
  table["file"] = error_with({{"symbols", none}});
  table["files"] = empty_paged("files");
  table["architecture"] = object({{"components", none}});
  table["git"] = paged_error("files");
  table["quality"] = object(
      {{"dead_symbols", none}, {"total_count", 0}, {"truncated", false}, {"has_more", false}, {"offset", 0}});
  table["context"] = failed();
  table["tests"] = object({{"tests", none}, {"total_count", 0}});
  table["explore"] = error_with({{"results", none}});
  table["remember"] = error_with({});
  table["wiki"] = object({{"built", false}, {"message", kNotInitialized}, {"pages", none}});
  // The fine-grained tool names of older clients.
  table["index_status"] = not_initialized_status();
  table["build_context_pack"] = failed();
  table["search_symbols"] = empty_paged("symbols");
  table["get_symbol"] = object({{"found", false}, {"message", kNotInitialized}});
  table["get_references"] = object({{"references", none},
                                    {"total_count", 0},
                                    {"truncated", false},
                                    {"has_more", false},
                                    {"offset", 0},
                                    {"usage_counts", Json::object()}});
  table["get_components"] = object({{"components", none}});
  table["get_api_endpoints"] = empty_paged("endpoints");
  table["get_dependencies"] = object({{"dependencies", none}});
  table["get_file_symbols"] = error_with({{"symbols", none}});
  table["get_definition"] = object({{"found", false}, {"message", kNotInitialized}, {"definitions", none}});
  table["get_callers"] = object({{"target", ""},
                                 {"callers", none},
                                 {"total_count", 0},
                                 {"truncated", false},
                                 {"has_more", false},
                                 {"offset", 0}});
  table["list_files"] = empty_paged("files");
  table["get_file_imports"] = error_with({{"imports", none}, {"external_dependencies", none}});
  table["search_code"] = paged_error("matches");
  table["get_recent_changes"] = error_with({{"files", none},
                                            {"commit_count", 0},
                                            {"total_count", 0},
                                            {"truncated", false},
                                            {"has_more", false},
                                            {"offset", 0}});
  table["get_hotspots"] = paged_error("hotspots");
  table["get_branch_diff"] = error_with({{"files", none}});
  table["get_type_hierarchy"] = error_with({{"ancestors", none}, {"descendants", none}});
  table["get_related_files"] = error_with({{"related", none}});
  table["find_similar"] = error_with({{"similar", none}});
  table["force_reindex"] = failed();
  table["get_dead_code"] = object(
      {{"dead_symbols", none}, {"total_count", 0}, {"truncated", false}, {"has_more", false}, {"offset", 0}});
  table["find_circular_dependencies"] =
      object({{"cycles", none}, {"level", "component"}, {"total_count", 0}});
  table["analyze_impact"] = object({{"fqn", ""},
                                    {"direct_callers", 0},
                                    {"transitive_callers", 0},
                                    {"affected_files", none},
                                    {"affected_components", none},
                                    {"affected_tests", none},
                                    {"impact_score", 0.0},
                                    {"depth", 0}});
  table["get_duplicate_code"] = object({{"duplicate_groups", none},
                                        {"total_count", 0},
                                        {"truncated", false},
                                        {"has_more", false},
                                        {"offset", 0}});
  table["get_tests_for"] = object({{"tests", none}, {"total_count", 0}});
  table["get_code_for_test"] = object({{"source_files", none}, {"total_count", 0}});
  table["get_tool_performance_stats"] = object({{"tools", none}});
  table["build_delta_context_pack"] = failed();
  table["map_trace_to_symbols"] = error_with({{"symbols", none}});
  table["build_doc_pack"] = failed();
  table["get_recommended_tests"] = object({{"tests", none}, {"total_count", 0}});
  return table;
}

}  // namespace

Json& add_pagination_hint(Json& response, std::int64_t items_count) {
  if (!response.is_object()) return response;
  auto has_more = response.find("has_more");
  if (has_more == response.end() || !utils::pyjson::truthy(*has_more)) return response;

  const std::int64_t total_count = count_of(response, "total_count");
  const std::int64_t offset = count_of(response, "offset");
  const std::string range = offset > 0
                                ? std::to_string(offset + 1) + "-" + std::to_string(offset + items_count)
                                : std::to_string(items_count);
  response["hint"] =
      "Showing " + range + " of " + std::to_string(total_count) + ". Use offset/limit to paginate.";
  return response;
}

std::size_t answer_bytes(const Json& value, int level) {
  // Counted, not written: every answer is measured before it is written, and its entries one by one
  // when it is paged.
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  const utils::pyjson::DumpedSize size = utils::pyjson::dumped_size(value, options);
  return size.bytes + size.line_ends * static_cast<std::size_t>(level) * 2;
}

namespace {

// Fills the empty list `response[key]` with the leading entries of `given` that `make(i)` gives, as many
// as fit, and marks the cut as fit_items describes. The one after the last kept is made, to be
// measured, and dropped; none after it is made.
std::size_t fit_made(Json& response, const std::string& key, std::int64_t offset, std::size_t given,
                     const std::function<Json(std::size_t)>& make, std::size_t budget) {
  // An entry of a list in a top-level member sits two levels deep: its own indent, its separator.
  constexpr int kEntryLevel = 2;
  constexpr std::size_t kEntryFrame = 2 * kEntryLevel + 2;
  // Room for the paging keys and the hint a cut adds.
  constexpr std::size_t kPagingRoom = 200;
  std::size_t used = answer_bytes(response) + kPagingRoom;
  Json kept_items = Json::array();
  std::size_t kept = 0;
  for (; kept < given; ++kept) {
    Json item = make(kept);
    used += answer_bytes(item, kEntryLevel) + kEntryFrame;
    if (kept > 0 && used > budget) break;
    kept_items.push_back(std::move(item));
  }
  response[key] = std::move(kept_items);
  if (kept == given) return kept;

  if (!response.contains("total_count")) response["total_count"] = offset + static_cast<std::int64_t>(given);
  response["truncated"] = true;
  response["has_more"] = true;
  response["offset"] = offset;
  add_pagination_hint(response, static_cast<std::int64_t>(kept));
  return kept;
}

}  // namespace

std::size_t fit_items(Json& response, std::string_view items_key, std::int64_t offset, std::size_t budget) {
  const std::string key(items_key);
  if (!response.is_object() || !response.contains(key) || !response[key].is_array()) return 0;
  Json items = std::move(response[key]);
  response[key] = Json::array();
  return fit_made(
      response, key, offset, items.size(), [&](std::size_t i) { return std::move(items[i]); }, budget);
}

std::size_t fit_made_items(Json& response, std::string_view items_key, std::int64_t offset, std::size_t count,
                           const std::function<Json(std::size_t)>& make, std::size_t budget) {
  const std::string key(items_key);
  if (!response.is_object()) return 0;
  response[key] = Json::array();
  return fit_made(response, key, offset, count, make, budget);
}

namespace {

// Where a list sits in an answer: the keys and indexes that lead to it, and how deep it is.
struct ListPlace {
  Json::json_pointer pointer;
  int level = 0;
  std::size_t bytes = 0;
};

// The largest list of more than one entry inside `value`, which sits `level` containers deep.
void find_largest_list(const Json& value, const Json::json_pointer& pointer, int level,
                       std::optional<ListPlace>& largest) {
  if (value.is_array()) {
    if (value.size() > 1) {
      const std::size_t bytes = answer_bytes(value, level);
      if (!largest || bytes > largest->bytes) largest = ListPlace{pointer, level, bytes};
    }
    for (std::size_t index = 0; index < value.size(); ++index) {
      find_largest_list(value[index], pointer / index, level + 1, largest);
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      find_largest_list(member, pointer / key, level + 1, largest);
  }
}

// The largest text inside `value` that is long enough to be worth cutting: one long text (a bundle of
// pages, the grounding of a page) can outweigh every list of an answer.
void find_largest_text(const Json& value, const Json::json_pointer& pointer, int level,
                       std::optional<ListPlace>& largest) {
  constexpr std::size_t kShortestCut = 200;
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().size() < kShortestCut) return;
    const std::size_t bytes = answer_bytes(value, level);
    if (!largest || bytes > largest->bytes) largest = ListPlace{pointer, level, bytes};
  } else if (value.is_array()) {
    for (std::size_t index = 0; index < value.size(); ++index)
      find_largest_text(value[index], pointer / index, level + 1, largest);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items())
      find_largest_text(member, pointer / key, level + 1, largest);
  }
}

// The characters (not bytes) of UTF-8 text, as an agent counts them in a hint.
std::size_t characters_of(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Cuts the tail of the text at `place` so that `response` comes nearer to `budget`, at a character
// boundary and, where one is close, after a line end. The text keeps at least `floor` bytes (the size
// of the next largest part, which is cut next) while that still shortens it, so that one cut does not
// empty it for the sake of the others. The text's escaped form may be longer than the text itself, so
// the cut is in proportion and the caller measures again. Returns whether it got shorter.
bool cut_text(Json& response, const ListPlace& place, std::size_t budget, std::size_t floor) {
  std::string& text = response[place.pointer].get_ref<std::string&>();
  const std::size_t used = answer_bytes(response);
  if (used <= budget || place.bytes == 0) return false;
  const std::size_t excess = used - budget;
  std::size_t target = place.bytes > excess ? place.bytes - excess : 0;
  if (floor < place.bytes - place.bytes / 16) target = std::max(target, floor);
  auto keep = static_cast<std::size_t>(static_cast<double>(text.size()) * static_cast<double>(target) /
                                       static_cast<double>(place.bytes));
  keep = std::min(keep, text.size() - text.size() / 16);
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  if (const std::size_t line_end = keep > 0 ? text.rfind('\n', keep - 1) : std::string::npos;
      line_end != std::string::npos && line_end + 1 >= keep - keep / 8) {
    keep = line_end + 1;
  }
  if (keep >= text.size()) return false;
  text.resize(keep);
  return true;
}

// The text a cut list goes by in the hint: its keys joined by dots, an entry's index in brackets.
std::string list_name(const Json::json_pointer& pointer) {
  std::string name;
  std::string rest = pointer.to_string();
  std::size_t start = 1;
  while (start <= rest.size()) {
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    std::string token = rest.substr(start, end - start);
    const bool index = !token.empty() && std::all_of(token.begin(), token.end(),
                                                     [](unsigned char c) { return std::isdigit(c) != 0; });
    if (index) {
      name += "[" + token + "]";
    } else {
      for (std::size_t at = 0; (at = token.find("~1", at)) != std::string::npos; ++at)
        token.replace(at, 2, "/");
      for (std::size_t at = 0; (at = token.find("~0", at)) != std::string::npos; ++at)
        token.replace(at, 2, "~");
      name += (name.empty() ? "" : ".") + token;
    }
    start = end + 1;
  }
  return name;
}

// Cuts the tail of the list at `place` so that `response` fits `budget`, keeping at least one entry.
// Returns the entries the list had.
std::size_t cut_list(Json& response, const ListPlace& place, std::size_t budget) {
  Json& list = response[place.pointer];
  Json entries = std::move(list);
  list = Json::array();
  const int entry_level = place.level + 1;
  const std::size_t entry_frame = 2 * static_cast<std::size_t>(entry_level) + 2;
  std::size_t used = answer_bytes(response);
  std::size_t kept = 0;
  for (; kept < entries.size(); ++kept) {
    used += answer_bytes(entries[kept], entry_level) + entry_frame;
    if (kept > 0 && used > budget) break;
  }
  const std::size_t given = entries.size();
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  response[place.pointer] = std::move(entries);
  return given;
}

}  // namespace

namespace {

// The keys that tell an agent an answer was cut and how to get the rest. Some clients show only the
// head of a long result, so a cut answer begins with them.
constexpr std::array<std::string_view, 5> kCutKeys = {"truncated", "hint", "total_count", "has_more",
                                                      "offset"};

void lead_with_the_cut(Json& response) {
  Json led = Json::object();
  for (std::string_view key : kCutKeys) {
    if (const auto found = response.find(key); found != response.end()) led[std::string(key)] = *found;
  }
  for (auto& [key, value] : response.items()) {
    if (!led.contains(key)) led[key] = std::move(value);
  }
  response = std::move(led);
}

}  // namespace

bool fit_answer(Json& response, std::int64_t offset, std::size_t budget) {
  if (!response.is_object() || answer_bytes(response) <= budget) return false;
  if (response.contains("has_more")) {
    std::optional<std::string> paged;
    std::size_t paged_bytes = 0;
    for (const auto& [key, member] : response.items()) {
      if (!member.is_array() || member.size() < 2) continue;
      const std::size_t bytes = answer_bytes(member, 1);
      if (!paged || bytes > paged_bytes) paged = key, paged_bytes = bytes;
    }
    if (paged) fit_items(response, *paged, offset, budget);
  }
  // Room for the hint that names the lists cut below.
  constexpr std::size_t kCutNoteRoom = 400;
  // Each cut list or text, by name, with what it shows of what it had, in the order of the cuts.
  struct Cut {
    std::string name;
    std::size_t shown = 0;
    std::size_t given = 0;
    bool text = false;
  };
  std::vector<Cut> cuts;
  const std::size_t room = budget > kCutNoteRoom ? budget - kCutNoteRoom : 0;
  while (answer_bytes(response) > budget) {
    std::optional<ListPlace> largest_list;
    find_largest_list(response, Json::json_pointer(), 0, largest_list);
    std::optional<ListPlace> largest_text;
    find_largest_text(response, Json::json_pointer(), 0, largest_text);
    if (largest_text && (!largest_list || largest_text->bytes > largest_list->bytes)) {
      const std::string name = list_name(largest_text->pointer);
      const std::size_t given = characters_of(response[largest_text->pointer].get_ref<const std::string&>());
      if (!cut_text(response, *largest_text, room, largest_list ? largest_list->bytes : 0)) break;
      const std::size_t shown = characters_of(response[largest_text->pointer].get_ref<const std::string&>());
      const auto earlier =
          std::find_if(cuts.begin(), cuts.end(), [&](const Cut& cut) { return cut.name == name; });
      if (earlier != cuts.end()) {
        earlier->shown = shown;
      } else {
        cuts.push_back({name, shown, given, true});
      }
      continue;
    }
    if (!largest_list) break;
    const std::size_t given = cut_list(response, *largest_list, room);
    const std::size_t kept = response[largest_list->pointer].size();
    if (kept == given) break;
    cuts.push_back({list_name(largest_list->pointer), kept, given, false});
  }
  if (!cuts.empty()) {
    std::string note = "Answer cut to fit an agent's context: ";
    for (std::size_t index = 0; index < cuts.size(); ++index) {
      const Cut& cut = cuts[index];
      note += (index ? "; " : "") + cut.name + " shows " + (cut.text ? "the first " : "") +
              std::to_string(cut.shown) + " of " + std::to_string(cut.given) +
              (cut.text ? " characters" : "");
    }
    note += ". Narrow the request (a smaller limit or depth, a filter) to see the rest.";
    response["truncated"] = true;
    if (response.contains("hint") && response["hint"].is_string()) {
      response["hint"] = response["hint"].get<std::string>() + " " + note;
    } else {
      response["hint"] = std::move(note);
    }
  }
  lead_with_the_cut(response);
  return true;
}

std::string answer_text(const Json& response) {
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  options.allow_nan = false;
  return utils::pyjson::dumps(response, options);
}

bool fit_answer_text(std::string& text, std::size_t budget) {
  if (text.size() <= budget) return false;
  Json response;
  try {
    response = utils::pyjson::loads(text);
  } catch (const std::exception&) {
    return false;
  }
  if (!response.is_object() || !fit_answer(response, 0, budget)) return false;
  text = answer_text(response);
  return true;
}

std::vector<ListShown> fit_lists_in_order(Json& response, const std::vector<std::string_view>& keys,
                                          std::size_t budget) {
  std::vector<ListShown> shown;
  if (!response.is_object()) return shown;
  std::vector<Json> held;
  for (std::string_view key : keys) {
    const auto found = response.find(key);
    if (found == response.end() || !found->is_array()) continue;
    shown.push_back({std::string(key), 0, found->size()});
    held.push_back(std::move(*found));
    *found = Json::array();
  }
  if (answer_bytes(response) > budget / 2) fit_answer(response, 0, budget / 2);
  // An entry of a top-level list sits two levels deep; room is left for the hint a cut adds.
  constexpr int kEntryLevel = 2;
  constexpr std::size_t kEntryFrame = 2 * kEntryLevel + 2;
  constexpr std::size_t kHintRoom = 400;
  std::size_t used = answer_bytes(response) + kHintRoom;
  bool full = false;
  for (std::size_t index = 0; index < held.size(); ++index) {
    Json& entries = held[index];
    std::size_t kept = 0;
    for (; !full && kept < entries.size(); ++kept) {
      const std::size_t cost = answer_bytes(entries[kept], kEntryLevel) + kEntryFrame;
      if (used + cost > budget && !(index == 0 && kept == 0)) {
        full = true;
        break;
      }
      used += cost;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
    shown[index].shown = kept;
    response[shown[index].key] = std::move(entries);
  }
  return shown;
}

Json build_paginated_response(Json items, std::int64_t total_count, std::int64_t offset,
                              std::string_view items_key) {
  const auto items_count = static_cast<std::int64_t>(items.size());
  const bool has_more = offset + items_count < total_count;
  Json result = Json::object();
  result[std::string(items_key)] = std::move(items);
  result["total_count"] = total_count;
  result["truncated"] = has_more;
  result["has_more"] = has_more;
  result["offset"] = offset;
  return add_pagination_hint(result, items_count);
}

Json build_empty_paginated_response(std::string_view items_key) {
  Json result = Json::object();
  result[std::string(items_key)] = Json::array();
  result["total_count"] = 0;
  result["truncated"] = false;
  result["has_more"] = false;
  result["offset"] = 0;
  return result;
}

const Json EMPTY_TOOL_RESPONSES = build_empty_tool_responses();

Json get_empty_response(std::string_view tool_name) {
  auto entry = EMPTY_TOOL_RESPONSES.find(tool_name);
  if (entry != EMPTY_TOOL_RESPONSES.end()) return *entry;
  return object({{"error", kNotInitialized}});
}

}  // namespace halvet_mordane::replyforms
