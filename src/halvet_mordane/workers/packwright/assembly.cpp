// Pack assembly: the ranked symbols that fit the budget, with their entries, enrichments and snippets.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Only the first few accepted symbols carry the enrichments that cost queries.
constexpr std::size_t kEnrichedSymbols = 5;
constexpr std::size_t kSymbolsWithUsage = 3;

// Most snippet lines of one pack: one fifth of the budget, within the rule and the hard ceiling.
std::int64_t total_snippet_cap(std::int64_t max_tokens) {
  return std::min(ABS_MAX_TOTAL_SNIPPET_LINES, std::max(MAX_TOTAL_SNIPPET_LINES, max_tokens / 5));
}

// The lines of `content` with their ends, each end (LF, CRLF or a lone CR) read as a line feed.
std::vector<std::string> lines_with_ends(std::string_view content) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (c != '\n' && c != '\r') {
      current.push_back(c);
      continue;
    }
    if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
    current.push_back('\n');
    lines.push_back(std::move(current));
    current.clear();
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return lines;
}

// The eight keys every symbol entry has.
Json symbol_entry(const RankedSymbol& item) {
  const models::Symbol& symbol = item.symbol;
  return Json{{"fqn", symbol.fqn()},
              {"name", symbol.name()},
              {"kind", symbol.kind()},
              {"file", item.file_path.value_or("")},
              {"line", symbol.start_line()},
              {"signature", symbol.signature() ? Json(*symbol.signature()) : Json(nullptr)},
              {"docstring", symbol.docstring() ? Json(*symbol.docstring()) : Json(nullptr)},
              {"docstring_truncated", symbol.docstring_truncated()}};
}

}  // namespace

ContextPack Packwright::_build_pack(const std::vector<RankedSymbol>& ranked, std::int64_t max_tokens,
                                    bool include_snippets, const std::optional<fs::path>& repo_root,
                                    const std::set<std::string>& deep_fqns, std::int64_t deep_max_lines) {
  ContextPack pack;
  std::unordered_set<std::string> seen_files;
  std::int64_t total_snippet_lines = 0;
  const std::int64_t total_cap = total_snippet_cap(max_tokens);
  const std::size_t looked_at = std::min(ranked.size(), MAX_SYMBOLS);

  for (std::size_t i = 0; i < looked_at; ++i) {
    const RankedSymbol& item = ranked[i];
    const models::Symbol& symbol = item.symbol;
    const bool has_path = item.file_path && !item.file_path->empty();

    std::optional<std::string> snippet;
    std::int64_t snippet_lines = 0;
    if (include_snippets && has_path && repo_root) {
      const std::int64_t per_symbol_max =
          deep_fqns.contains(symbol.fqn()) ? deep_max_lines : MAX_SNIPPET_LINES_PER_SYMBOL;
      std::tie(snippet, snippet_lines) =
          _extract_snippet(*repo_root, *item.file_path, symbol.start_line(), symbol.end_line(),
                           total_snippet_lines, per_symbol_max, total_cap);
    }
    // A snippet of blank lines only is no snippet: neither shown, counted nor priced.
    const bool has_snippet = snippet && !snippet->empty();

    std::int64_t token_cost = symbol.token_count();
    if (symbol.docstring() && !symbol.docstring()->empty())
      token_cost += estimate_tokens(*symbol.docstring());
    if (has_snippet) token_cost += estimate_tokens(*snippet);
    // A symbol that does not fit is skipped, not the end of the walk: a cheaper one may still fit.
    if (pack.tokens_used + token_cost > max_tokens) continue;

    Json entry = symbol_entry(item);
    const std::size_t accepted = pack.symbols.size();
    if (auto parameters = _extract_parameters(symbol.docstring())) entry["parameters"] = *parameters;
    if (accepted < kEnrichedSymbols) {
      if (auto related = _get_related_symbols(symbol, item.file_path)) entry["related"] = *related;
    }
    if (accepted < kSymbolsWithUsage) {
      if (auto usage = _get_usage_example(symbol); usage && !usage->empty()) entry["usage_example"] = *usage;
    }
    if (accepted < kEnrichedSymbols && _has_tests(item.file_path)) entry["has_tests"] = true;
    if (has_snippet) {
      entry["snippet"] = *snippet;
      total_snippet_lines += snippet_lines;
    }

    pack.symbols.push_back(std::move(entry));
    pack.tokens_used += token_cost;
    if (has_path && seen_files.insert(*item.file_path).second) pack.files.push_back(*item.file_path);
  }
  return pack;
}

std::pair<std::optional<std::string>, std::int64_t> Packwright::_extract_snippet(
    const fs::path& repo_root, std::string_view file_path, std::int64_t start_line, std::int64_t end_line,
    std::int64_t total_lines_so_far, std::int64_t max_lines, std::int64_t total_cap) {
  const std::int64_t remaining_lines = total_cap - total_lines_so_far;
  if (remaining_lines <= 0) return {std::nullopt, 0};

  std::string content;
  try {
    // Confined: a committed link to a secret outside the tree or to a device, a FIFO, or a huge file
    // is never read.
    content =
        utils::safe_open::read_beneath(repo_root, repo_root / fs::path(file_path), kMaxSnippetFileBytes);
  } catch (const utils::OSError&) {
    return {std::nullopt, 0};
  } catch (const std::invalid_argument&) {
    return {std::nullopt, 0};
  }
  const std::vector<std::string> lines = lines_with_ends(utils::text::decode_utf8_replace(content));

  const std::int64_t snippet_start = std::max<std::int64_t>(0, start_line - 1);
  std::int64_t snippet_end = std::min(static_cast<std::int64_t>(lines.size()), end_line);
  std::int64_t count = snippet_end - snippet_start;
  if (count > max_lines) {
    snippet_end = snippet_start + max_lines;
    count = max_lines;
  }
  if (count > remaining_lines) {
    snippet_end = snippet_start + remaining_lines;
    count = remaining_lines;
  }
  if (count <= 0) return {std::nullopt, 0};

  std::string snippet;
  for (std::int64_t i = snippet_start; i < snippet_end; ++i) snippet += lines[static_cast<std::size_t>(i)];
  return {utils::text::rstrip(snippet), count};
}

}  // namespace halvet_mordane::workers
