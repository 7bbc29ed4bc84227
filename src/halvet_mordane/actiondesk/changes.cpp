// What a branch changes: the changed files of a diff, paged out of the index store, and the
// change-aware context pack built from them for reviewing a branch before it is merged.

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;
namespace fs = std::filesystem;

// Shares of the token budget.
constexpr double kSymbolsShare = 0.55;
constexpr double kFilesShare = 0.05;
constexpr double kCallersShare = 0.30;
// This share applies to what the earlier parts left over, not to the whole budget. It is also the
// level of use at which the pack goes without snippets.
constexpr double kSnippetShare = 0.80;

constexpr std::size_t kCallGraphSymbols = 20;
constexpr std::int64_t kCallersPerSymbol = 10;
constexpr std::size_t kSnippetFiles = 10;
// The floor also guarantees a minimum head: 100 tokens at ten per line gives 10 lines.
constexpr std::int64_t kMinSnippetFileBudget = 100;
constexpr std::int64_t kMaxSnippetLines = 50;
// A changed file larger than the index would take is no file whose head an agent needs quoted, and a
// committed link or device must never cost the memory of reading it.
constexpr std::uint64_t kSnippetFileCap = 10ULL * 1024 * 1024;

constexpr std::string_view kTargetWarning =
    "Call graph is based on current branch index, not target branch. Callers may be inaccurate if target "
    "branch differs significantly.";

// A share of the budget in whole tokens, as a reader of the percentages would compute it.
std::int64_t share(std::int64_t budget, double fraction) {
  // The cast drops the fraction, so a budget of 999 gives 549 tokens for symbols and 49 for paths.
  return static_cast<std::int64_t>(static_cast<double>(budget) * fraction);
}

std::string text_member(const Json& record, std::string_view key) {
  const auto found = record.find(key);
  // A missing member and one that is not a string both read as empty text, so callers need no type
  // check of their own.
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The first of the members that is present and neither null nor zero.
Json line_of(const Json& symbol) {
  for (std::string_view key : {"start_line", "line"}) {
    const auto found = symbol.find(key);
    if (found != symbol.end() && !found->is_null() && *found != Json(0)) return *found;
  }
  return 0;
}

Json changed_symbol_record(const Json& symbol, const std::string& file, const Json& changed_file) {
  Json record = Json::object();
  // at() throws when the member is absent, so a symbol must have passed has_fqn before it comes
  // here. The other members fall back to defaults.
  record["fqn"] = symbol.at("fqn");
  record["name"] = symbol.value("name", Json(""));
  record["kind"] = symbol.value("kind", Json(""));
  record["file"] = file;
  record["line"] = line_of(symbol);
  record["signature"] = symbol.value("signature", Json(nullptr));
  record["change_type"] = changed_file.value("status", Json("modified"));
  return record;
}

Json caller_record(const Json& caller, const std::string& called_fqn) {
  Json record = Json::object();
  record["fqn"] = caller.at("fqn");
  record["name"] = caller.value("name", Json(""));
  record["kind"] = caller.value("kind", Json(""));
  record["file"] = caller.value("file", Json(""));
  record["calls"] = called_fqn;
  record["relationship"] = "caller";
  return record;
}

// Records are costed over the mapping form a reader of the pack would see.
std::int64_t record_tokens(const Json& record) {
  return estimate_tokens(utils::pyjson::repr(record));
}

bool has_fqn(const Json& entry) {
  const auto fqn = entry.find("fqn");
  return fqn != entry.end() && fqn->is_string() && !fqn->get_ref<const std::string&>().empty();
}

std::vector<Json> symbols_of(const Json& record) {
  const auto found = record.find("symbols");
  if (found == record.end() || !found->is_array()) return {};
  return found->get<std::vector<Json>>();
}

std::vector<Json> source_files_only(storage::Repository& repository, const std::vector<Json>& files) {
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const Json& record : files) paths.push_back(text_member(record, "path"));
  return storage::filter_source_files(files, repository.get_files_by_paths(paths));
}

// Replies that end early still carry empty lists and a zero token count, so a reader can use those
// keys without testing for them. Trailing members are written last and would replace an earlier
// value under the same key.
Json short_result(std::initializer_list<std::pair<std::string_view, Json>> leading,
                  std::initializer_list<std::pair<std::string_view, Json>> trailing) {
  Json result = Json::object();
  for (const auto& [key, value] : leading) result[std::string(key)] = value;
  for (std::string_view key : {"symbols", "affected_files", "callers"})
    result[std::string(key)] = Json::array();
  result["tokens_used"] = 0;
  for (const auto& [key, value] : trailing) result[std::string(key)] = value;
  return result;
}

// The lines of a text as the snippet counts them: every "\r\n" and lone "\r" read as "\n", split at each
// "\n" with empty pieces kept (a final "\n" leaves an empty last line).
std::vector<std::string> snippet_lines(std::string_view content) {
  // Starting with one line means empty content counts as one empty line. "a\r\nb\rc\n" gives "a",
  // "b", "c" and "".
  std::vector<std::string> lines(1);
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

// The repository file's text, or nothing when it is not a regular file beneath the root that can be
// read within the cap: a committed link (to a key, a device, anything) is never followed.
OptionalText read_confined(const utils::safe_open::ConfinedRoot& root, const std::string& path) {
  // Both kinds of error become an empty optional, which makes add_snippets skip this one file and
  // go on with the rest. Other exceptions still reach the caller.
  try {
    return text::decode_utf8_replace(root.read(path, kSnippetFileCap));
  } catch (const utils::OSError&) {
    return std::nullopt;
  } catch (const utils::ValueError&) {
    return std::nullopt;
  }
}

// The pack is filled in a fixed order: walk_files, then add_callers, then add_snippets. Each adds
// its cost to tokens_used, and add_snippets sizes its share from that running sum, so it has to
// come last. The truncated flag records paths or symbols left out by walk_files.
struct Pack {
  std::vector<Json> symbols;
  std::vector<std::string> affected_files;
  std::vector<Json> callers;
  std::vector<Json> snippets;
  std::int64_t tokens_used = 0;
  bool truncated = false;
  OptionalText warning;
};

// Paths within the files budget (a later, shorter path may still fit), and symbols in diff order within
// the symbols budget; once a symbol does not fit, later files are neither listed nor searched.
void walk_files(const std::vector<Json>& files, std::int64_t token_budget, Pack& pack) {
  const std::int64_t symbols_budget = share(token_budget, kSymbolsShare);
  const std::int64_t files_budget = share(token_budget, kFilesShare);
  std::int64_t path_tokens = 0;
  std::unordered_set<std::string> taken;
  bool symbols_cut = false;
  for (const Json& record : files) {
    const std::string path = text_member(record, "path");
    const std::int64_t path_cost = estimate_tokens(path);
    // Path costs are summed apart from tokens_used, so that listing paths takes nothing from the
    // symbols budget. With a budget of 1000, paths may use 50 and symbols 550.
    if (path_tokens + path_cost <= files_budget) {
      pack.affected_files.push_back(path);
      path_tokens += path_cost;
    } else {
      pack.truncated = true;
    }
    // The symbols are gathered even when the file's own path did not fit above, since the two
    // budgets are independent.
    for (const Json& symbol : symbols_of(record)) {
      if (!symbol.is_object() || !has_fqn(symbol)) continue;
      const std::string fqn = symbol.at("fqn").get<std::string>();
      // The first file to name a symbol supplies its record. A repeat is skipped before it is
      // costed.
      if (taken.contains(fqn)) continue;
      Json entry = changed_symbol_record(symbol, path, record);
      const std::int64_t cost = record_tokens(entry);
      // The test comes before the record is added, so the symbols budget is never exceeded: at 540
      // of 550, a cost of 10 still fits and a cost of 11 ends the walk.
      if (pack.tokens_used + cost > symbols_budget) {
        symbols_cut = true;
        break;
      }
      taken.insert(fqn);
      pack.symbols.push_back(std::move(entry));
      pack.tokens_used += cost;
    }
    if (symbols_cut) break;
  }
  pack.truncated = pack.truncated || symbols_cut;
  // Added only after the loop, because the check inside it compares tokens_used with the symbols
  // budget alone.
  pack.tokens_used += path_tokens;
}

// Direct callers of the first changed symbols, code before documentation and functions before classes;
// the record that crosses the caller budget is the last one kept.
void add_callers(storage::Repository& repository, std::int64_t token_budget, Pack& pack) {
  const std::int64_t callers_budget = share(token_budget, kCallersShare);
  // Sorting works on a copy, so pack.symbols keeps its diff order for the reply. The stable sort
  // keeps that order among symbols with equal keys too.
  std::vector<Json> ordered = pack.symbols;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Json& a, const Json& b) { return symbol_sort_key(a) < symbol_sort_key(b); });
  // The cut must follow the sort, so that the symbols dropped are the ones ranked last.
  if (ordered.size() > kCallGraphSymbols) ordered.resize(kCallGraphSymbols);

  std::set<std::pair<std::string, std::string>> seen;
  std::int64_t caller_tokens = 0;
  for (const Json& changed : ordered) {
    const std::string fqn = text_member(changed, "fqn");
    if (fqn.empty()) continue;
    const std::optional<models::Symbol> symbol = repository.get_symbol_by_fqn(fqn);
    // A symbol named by the diff may have no stored row, and without an id there is nothing to
    // look callers up by.
    if (!symbol || !symbol->id()) continue;
    bool over_budget = false;
    for (const Json& caller : repository.get_callers(*symbol->id(), 1, kCallersPerSymbol).items) {
      if (!has_fqn(caller)) continue;
      // The key is the pair of caller and called symbol, so a function that calls two changed
      // symbols appears once for each, while a repeat under the same symbol is dropped.
      auto pair = std::make_pair(caller.at("fqn").get<std::string>(), fqn);
      if (!seen.insert(std::move(pair)).second) continue;
      Json entry = caller_record(caller, fqn);
      caller_tokens += record_tokens(entry);
      pack.callers.push_back(std::move(entry));
      // Here the test follows the push: with a budget of 300 and 290 used, a record of 25 is kept
      // at 315 and the search ends. The flag carries the stop out to the outer loop.
      if (caller_tokens > callers_budget) {
        over_budget = true;
        break;
      }
    }
    if (over_budget) break;
  }
  pack.tokens_used += caller_tokens;
}

// The heads of the first listed files, as much of the remaining budget as they fit in.
void add_snippets(const fs::path& repo_root, std::int64_t token_budget, Pack& pack) {
  // With a budget of 1000 and 600 used, 400 remain and snippets get 320. Four files would have 80
  // each, which the floor raises to 100. The division needs at least one listed file, which the
  // caller checks before calling.
  const std::int64_t snippet_budget = share(token_budget - pack.tokens_used, kSnippetShare);
  const std::size_t file_count = std::min(pack.affected_files.size(), kSnippetFiles);
  const std::int64_t per_file =
      std::max(kMinSnippetFileBudget, snippet_budget / static_cast<std::int64_t>(file_count));
  // One line is allowed for each ten tokens, up to 50: 320 tokens per file give 32 lines, and 500
  // or more give 50.
  const std::int64_t line_limit = std::min(kMaxSnippetLines, per_file / 10);

  std::optional<utils::safe_open::ConfinedRoot> root;
  try {
    root.emplace(repo_root);
  } catch (const utils::OSError&) {
    // A root that cannot be opened costs the pack its snippets, not the whole reply.
    return;
  }
  for (std::size_t i = 0; i < file_count; ++i) {
    const std::string& path = pack.affected_files[i];
    const OptionalText content = read_confined(*root, path);
    if (!content) continue;
    const std::vector<std::string> lines = snippet_lines(*content);
    const auto total_lines = static_cast<std::int64_t>(lines.size());
    std::string snippet;
    for (std::int64_t n = 0; n < std::min(line_limit, total_lines); ++n) {
      if (n > 0) snippet += '\n';
      snippet += lines[static_cast<std::size_t>(n)];
    }
    // The count includes the empty piece after a final newline. A file of 60 lines ending in "\n"
    // counts 61, so with a limit of 50 the note says 11 more lines.
    if (total_lines > line_limit) {
      snippet += "\n... (" + std::to_string(total_lines - line_limit) + " more lines)";
    }
    const std::int64_t cost = estimate_tokens(snippet);
    // The line limit only estimates the cost, so the real cost is checked against the full budget
    // here. A head that does not fit is passed over rather than ending the loop, as a later,
    // shorter one may still fit.
    if (pack.tokens_used + cost > token_budget) continue;
    Json entry = Json::object();
    entry["file"] = path;
    entry["content"] = std::move(snippet);
    entry["total_lines"] = total_lines;
    pack.snippets.push_back(std::move(entry));
    pack.tokens_used += cost;
  }
}

}  // namespace

ChangedFiles _collect_changed_files(storage::Repository& repository, const fs::path& repo_root,
                                    const std::string& base_branch, const OptionalText& head_branch,
                                    const ChangeCollection& how) {
  ChangedFiles collected;
  std::int64_t offset = 0;
  // A max_files of zero or less asks for no page at all and returns an empty collection.
  while (static_cast<std::int64_t>(collected.files.size()) < how.max_files) {
    const Json page = repository.get_branch_diff(repo_root, base_branch, head_branch, how.include_symbols,
                                                 how.page_size, offset);
    // An error on a later page keeps the files gathered so far beside the error text, so callers
    // must test error before they use files.
    if (const auto error = page.find("error"); error != page.end()) {
      collected.error = error->is_string() ? error->get<std::string>() : error->dump();
      collected.truncated = false;
      return collected;
    }
    std::vector<Json> files;
    if (const auto found = page.find("files"); found != page.end() && found->is_array())
      files = found->get<std::vector<Json>>();
    const bool has_more = page.value("has_more", false);
    collected.files.insert(collected.files.end(), files.begin(), files.end());

    const auto max_files = static_cast<std::size_t>(how.max_files);
    // The cap is tested before the resize, while the surplus can still be seen. With a cap of 100,
    // exactly 100 files and no further page is complete, while 101 files, or 100 with more to
    // come, is truncated. Without enforce_cap the last page is kept whole and may run past
    // max_files.
    if (how.enforce_cap && collected.files.size() >= max_files) {
      collected.truncated = collected.files.size() > max_files || has_more;
      collected.files.resize(max_files);
      break;
    }
    // The test for an empty page stops the loop even if more is announced, because the offset
    // would not move and the same page would be asked for again.
    if (!has_more || files.empty()) break;
    // Advancing by the number received, not by page_size, keeps a short page from skipping
    // records.
    offset += static_cast<std::int64_t>(files.size());
  }
  return collected;
}

std::pair<int, int> symbol_sort_key(const Json& symbol) {
  static const std::set<std::string, std::less<>> kDocumentation = {".adoc", ".rst", ".md", ".txt"};
  const std::string file = text_member(symbol, "file");
  // For a path without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole
  // path is taken as the name.
  const std::string name = file.substr(file.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  // A leading or a final dot starts no extension, so ".md" and "notes." are not ranked as
  // documentation by their names.
  const bool has_extension = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
  const int documentation = has_extension && kDocumentation.contains(text::lower(name.substr(dot))) ? 1 : 0;

  const std::string kind = text_member(symbol, "kind");
  const int rank = kind == "function" || kind == "method" ? 1 : kind == "class" ? 2 : 3;
  // Pairs compare from the left, so where the symbol lives outweighs its kind: a class in a .cpp
  // file (0, 2) sorts before a function in a .md file (1, 1).
  return {documentation, rank};
}

Json handle_build_delta_context_pack(storage::Repository& repository, workers::Packwright* /*packwright*/,
                                     const fs::path& repo_root, OptionalText base_branch,
                                     OptionalText target_branch, std::int64_t token_budget,
                                     bool include_call_graph, bool include_snippets, bool source_only) {
  // The default branch is looked up only when no base was given. An empty string counts as given
  // and is passed on as it is.
  const std::string base = base_branch ? *base_branch : utils::get_default_branch(repo_root);
  ChangedFiles changed = _collect_changed_files(repository, repo_root, base, target_branch,
                                                {.include_symbols = true, .enforce_cap = true});
  if (changed.error) return short_result({{"error", *changed.error}}, {});

  // The filter runs before the emptiness test, so with source_only a branch whose files are all
  // filtered out gets the same message as one without changes. The file total in the reply also
  // counts what is left here.
  const std::vector<Json> files = source_only ? source_files_only(repository, changed.files) : changed.files;
  if (files.empty()) return short_result({}, {{"message", "No changes detected between branches"}});

  Pack pack;
  walk_files(files, token_budget, pack);
  // An empty target name is treated as no target: the reply says "(current)" and carries no
  // warning.
  const bool named_target = target_branch && !target_branch->empty();
  if (include_call_graph && !pack.symbols.empty()) {
    if (named_target) pack.warning = std::string(kTargetWarning);
    add_callers(repository, token_budget, pack);
  }
  // The listed-files test protects the division in add_snippets. The second test skips snippets
  // once 80% is spent, so with a budget of 1000 they are tried at 799 used but not at 800.
  if (include_snippets && !pack.affected_files.empty() &&
      static_cast<double>(pack.tokens_used) < static_cast<double>(token_budget) * kSnippetShare) {
    add_snippets(repo_root, token_budget, pack);
  }

  Json result = Json::object();
  // Read before the vector is moved into the reply, after which its size can no longer be relied
  // on.
  const auto total_symbols = static_cast<std::int64_t>(pack.symbols.size());
  result["symbols"] = std::move(pack.symbols);
  result["affected_files"] = std::move(pack.affected_files);
  result["callers"] = std::move(pack.callers);
  result["snippets"] = std::move(pack.snippets);
  result["tokens_used"] = pack.tokens_used;
  // Either cut counts: paths or symbols over budget, or files beyond the collection cap.
  result["truncated"] = pack.truncated || changed.truncated;
  result["base_branch"] = base;
  result["target_branch"] = named_target ? *target_branch : std::string("(current)");
  result["total_changed_files"] = static_cast<std::int64_t>(files.size());
  result["total_changed_symbols"] = total_symbols;
  if (pack.warning) result["warning"] = *pack.warning;
  return result;
}

}  // namespace halvet_mordane::actiondesk
