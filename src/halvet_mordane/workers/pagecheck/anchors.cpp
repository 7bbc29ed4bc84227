// Citation anchors: what a page's citations pointed at when it was stored, judged against the index
// and the working tree now, and the lint check of citations whose symbol moved.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagecheck/internal.h"

namespace halvet_mordane::workers::pagecheck {

namespace fs = std::filesystem;
using pagecheck_detail::Json;
using pagecheck_detail::member;
using pagecheck_detail::text_form;

namespace {

// Source files beyond this are not read for their lines: their citations are judged by the symbols
// alone, and their cited lines count as changed once the file changes.
constexpr std::uint64_t kMaxCitedFileBytes = std::uint64_t{8} << 20;

std::int64_t line_of(const Json& citation, const char* key) {
  const Json& value = member(citation, key);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

std::string lines_text(std::int64_t first, std::int64_t last) {
  return "L" + std::to_string(first) + "-L" + std::to_string(last);
}

}  // namespace

std::string cited_lines_digest(std::string_view text, std::int64_t first, std::int64_t last) {
  if (first < 1 || last < first) return "";
  // The offset where line `number` starts; a line exists when it starts before the end of the text,
  // so a final line feed opens no further line.
  const auto line_start = [&](std::size_t from, std::int64_t from_line, std::int64_t number) {
    for (; from_line < number; ++from_line) {
      const std::size_t feed = text.find('\n', from);
      if (feed == std::string_view::npos) return std::string_view::npos;
      from = feed + 1;
    }
    return from < text.size() ? from : std::string_view::npos;
  };
  const std::size_t begin = line_start(0, 1, first);
  if (begin == std::string_view::npos) return "";
  const std::size_t last_begin = line_start(begin, first, last);
  if (last_begin == std::string_view::npos) return "";
  const std::size_t feed = text.find('\n', last_begin);
  const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
  return utils::digest::sha256_hex(text.substr(begin, end - begin));
}

const models::Symbol* symbol_at_lines(const std::vector<models::Symbol>& symbols, std::int64_t first,
                                      std::int64_t last) {
  const models::Symbol* best = nullptr;
  // Compared as fractions overlap / spanned without dividing: a / b > c / d as a * d > c * b.
  std::int64_t best_overlap = 0;
  std::int64_t best_spanned = 1;
  for (const models::Symbol& symbol : symbols) {
    if (symbol.start_line() < first || symbol.start_line() > last) continue;
    const std::int64_t overlap = std::min(last, symbol.end_line()) - symbol.start_line() + 1;
    const std::int64_t spanned = std::max(last, symbol.end_line()) - first + 1;
    const std::int64_t ahead = overlap * best_spanned - best_overlap * spanned;
    const bool longer =
        best != nullptr && symbol.end_line() - symbol.start_line() > best->end_line() - best->start_line();
    if (ahead > 0 || (ahead == 0 && longer)) {
      best = &symbol;
      best_overlap = overlap;
      best_spanned = spanned;
    }
  }
  if (best == nullptr || 2 * best_overlap < best_spanned) return nullptr;
  return best;
}

// --- the judge ----------------------------------------------------------------------------------------

struct CitationJudge::Memo {
  const std::vector<models::Symbol>& symbols_of(storage::Repository& repository, const std::string& path) {
    const auto found = symbols.find(path);
    if (found != symbols.end()) return found->second;
    std::vector<models::Symbol> held;
    if (const std::optional<models::File> file = repository.get_file_by_path(path); file && file->id()) {
      held = repository.get_symbols_by_file(*file->id());
    }
    return symbols.emplace(path, std::move(held)).first->second;
  }

  // The working-tree text of `path`, or nothing for a file that cannot be read beneath the root: a
  // cited path is stored data, so it is never opened outside the repository or through a link.
  const std::optional<std::string>& text_of(const fs::path& repo_root, const std::string& path) {
    const auto found = texts.find(path);
    if (found != texts.end()) return found->second;
    if (!root_tried) {
      root_tried = true;
      try {
        root.emplace(repo_root);
      } catch (const std::exception&) {
        // No readable root: every cited file holds no lines.
      }
    }
    std::optional<std::string> text;
    if (root) {
      try {
        text = root->read(path, kMaxCitedFileBytes);
      } catch (const std::exception&) {
        // A link, a FIFO, a path out of the root, an oversized or vanished file: no lines to compare.
      }
    }
    return texts.emplace(path, std::move(text)).first->second;
  }

  std::map<std::string, std::vector<models::Symbol>> symbols;
  std::map<std::string, std::optional<std::string>> texts;
  std::optional<utils::safe_open::ConfinedRoot> root;
  bool root_tried = false;
};

CitationJudge::CitationJudge(storage::Repository& repository, fs::path repo_root,
                             const std::unordered_map<std::string, std::string>& file_hashes)
    : repository_(repository),
      repo_root_(std::move(repo_root)),
      file_hashes_(file_hashes),
      memo_(std::make_unique<Memo>()) {}

CitationJudge::~CitationJudge() = default;

std::vector<storage::CitationAnchor> CitationJudge::anchors_of(const std::vector<LintJson>& citations) {
  std::vector<storage::CitationAnchor> anchors;
  std::set<std::tuple<std::string, std::int64_t, std::int64_t>> seen;
  for (const Json& citation : citations) {
    const Json& raw_path = member(citation, "path");
    if (!raw_path.is_string()) continue;
    storage::CitationAnchor anchor;
    anchor.path = _norm(raw_path.get_ref<const std::string&>());
    anchor.line_start = line_of(citation, "line_start");
    anchor.line_end = line_of(citation, "line_end");
    const auto hash = file_hashes_.find(anchor.path);
    if (hash == file_hashes_.end()) continue;
    if (!seen.emplace(anchor.path, anchor.line_start, anchor.line_end).second) continue;
    anchor.file_hash = hash->second;
    if (anchor.line_start > 0) {
      if (const std::optional<std::string>& text = memo_->text_of(repo_root_, anchor.path)) {
        anchor.lines_digest = cited_lines_digest(*text, anchor.line_start, anchor.line_end);
      }
      const std::vector<models::Symbol>& symbols = memo_->symbols_of(repository_, anchor.path);
      if (const models::Symbol* symbol = symbol_at_lines(symbols, anchor.line_start, anchor.line_end)) {
        anchor.symbol = symbol->fqn();
        anchor.symbol_start = symbol->start_line();
        anchor.symbol_end = symbol->end_line();
      }
    }
    anchors.push_back(std::move(anchor));
  }
  return anchors;
}

std::optional<CitationDrift> CitationJudge::symbol_drift(const storage::CitationAnchor& anchor) {
  if (!anchor.symbol) return std::nullopt;
  const auto hash = file_hashes_.find(anchor.path);
  if (hash == file_hashes_.end() || hash->second == anchor.file_hash) return std::nullopt;
  const std::vector<models::Symbol>& symbols = memo_->symbols_of(repository_, anchor.path);
  const auto now = std::find_if(symbols.begin(), symbols.end(),
                                [&](const models::Symbol& symbol) { return symbol.fqn() == *anchor.symbol; });
  if (now == symbols.end()) return CitationDrift{CitationDriftKind::symbol_gone};
  if (now->start_line() == anchor.symbol_start && now->end_line() == anchor.symbol_end) return std::nullopt;
  return CitationDrift{CitationDriftKind::symbol_moved, now->start_line(), now->end_line()};
}

std::optional<CitationDrift> CitationJudge::drift(const storage::CitationAnchor& anchor) {
  const auto hash = file_hashes_.find(anchor.path);
  if (hash == file_hashes_.end()) return CitationDrift{CitationDriftKind::file_gone};
  if (hash->second == anchor.file_hash) return std::nullopt;
  if (anchor.line_start <= 0) return CitationDrift{CitationDriftKind::file_changed};
  if (std::optional<CitationDrift> moved = symbol_drift(anchor)) return moved;
  // Without a digest taken when the page was stored nothing proves the lines unchanged.
  if (anchor.lines_digest.empty()) return CitationDrift{CitationDriftKind::lines_changed};
  const std::optional<std::string>& text = memo_->text_of(repo_root_, anchor.path);
  if (!text || cited_lines_digest(*text, anchor.line_start, anchor.line_end) != anchor.lines_digest) {
    return CitationDrift{CitationDriftKind::lines_changed};
  }
  return std::nullopt;
}

// --- the lint check -------------------------------------------------------------------------------------

std::vector<LintJson> check_moved_citations(_LintContext& ctx, const std::vector<LintJson>& pages) {
  std::vector<LintJson> out;
  if (pages.empty()) return out;
  const std::string branch = text_form(member(pages.front(), "branch"));
  const std::map<std::string, std::vector<storage::CitationAnchor>> anchors =
      ctx.repository.get_wiki_citation_anchors(branch);
  CitationJudge judge(ctx.repository, ctx.repo_root, ctx.indexed_hashes);
  for (const Json& page : pages) {
    const std::string page_id = text_form(member(page, "page_id"));
    const auto found = anchors.find(page_id);
    if (found == anchors.end()) continue;
    for (const storage::CitationAnchor& anchor : found->second) {
      const std::optional<CitationDrift> drift = judge.symbol_drift(anchor);
      if (!drift) continue;
      const std::string cited = anchor.path + ":" + lines_text(anchor.line_start, anchor.line_end);
      std::string detail = "cites " + cited + " for `" + *anchor.symbol + "`, ";
      if (drift->kind == CitationDriftKind::symbol_moved) {
        detail += "which now lies at " + lines_text(drift->now_start, drift->now_end) + "; cite [" +
                  anchor.path + ":" + lines_text(drift->now_start, drift->now_end) + "] instead.";
      } else {
        detail += "which is no longer in that file; cite where it lives now or drop the citation.";
      }
      out.push_back(_finding("medium", "moved-citation", Json::array({page_id}), std::move(detail)));
    }
  }
  return _cap(std::move(out), "moved-citation");
}

}  // namespace halvet_mordane::workers::pagecheck
