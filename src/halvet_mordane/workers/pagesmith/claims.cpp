// Claim checks of written pages: which backticked code identifiers of a page name symbols the index
// holds. The score flags pages that may describe code that does not exist; the unresolved names tell a
// rewrite what to avoid.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"
#include "halvet_mordane/workers/pagesmith/writing.h"

namespace halvet_mordane::workers {

namespace {

namespace fs = std::filesystem;

// How deep a page file is scored, in characters.
constexpr std::size_t kVerifyMaxChars = 200000;

bool names_a_file(const std::string& token) {
  const std::string lowered = utils::text::lower(token);
  return std::any_of(_SKIP_IDENT_EXTS.begin(), _SKIP_IDENT_EXTS.end(),
                     [&](std::string_view ending) { return lowered.ends_with(ending); });
}

// At most `max_bytes` of the regular file `relative` below `root`. The page set is committed with the
// repository, so a page file may be a link or a FIFO planted there: neither is followed nor opened
// for reading, and no path may climb out of the root.
std::string read_page_prefix(const fs::path& root, const std::string& relative, std::uint64_t max_bytes) {
  const utils::safe_open::ConfinedRoot confined(root);
  utils::safe_open::OpenedFile opened = confined.open_regular(relative);
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, opened.size + 1)), '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(opened.fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw utils::OSError::from_errno("Cannot read", relative);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

const utils::regex::Regex& _IDENT_RE() {
  static const utils::regex::Regex pattern(R"(`([A-Za-z_][A-Za-z0-9_.]{2,})`)");
  return pattern;
}

std::set<std::string> PageWriter::_candidate_identifiers(std::string_view markdown) const {
  std::set<std::string> tokens;
  _IDENT_RE().for_each(markdown, [&](const utils::regex::Match& match) {
    tokens.emplace(match.group(1));
    return true;
  });
  std::set<std::string> names;
  for (const std::string& token : tokens) {
    if (names_a_file(token)) continue;
    const std::size_t dot = token.rfind('.');
    names.insert(dot == std::string::npos ? token : token.substr(dot + 1));
  }
  return names;
}

bool PageWriter::_symbol_resolves(const std::string& name) {
  if (const auto cached = _run._symbol_resolve_cache.find(name); cached != _run._symbol_resolve_cache.end()) {
    return cached->second;
  }
  bool resolves = false;
  try {
    resolves = _repository.search_symbols(name, {}, 1, 0, true, true).total_count > 0;
  } catch (const std::exception&) {
    // A lookup that fails counts as an unresolved name for the rest of the build, not as a failed page.
    resolves = false;
  }
  _run._symbol_resolve_cache.emplace(name, resolves);
  return resolves;
}

double PageWriter::_verify_page_claims(std::string_view markdown) {
  const std::set<std::string> names = _candidate_identifiers(markdown);
  if (names.empty()) return 1.0;
  const auto resolved = std::count_if(names.begin(), names.end(),
                                      [this](const std::string& name) { return _symbol_resolves(name); });
  return utils::text::round_half_even(static_cast<double>(resolved) / static_cast<double>(names.size()), 3);
}

std::set<std::string> PageWriter::_unresolved_identifiers(std::string_view markdown) {
  std::set<std::string> unresolved;
  for (const std::string& name : _candidate_identifiers(markdown)) {
    if (!_symbol_resolves(name)) unresolved.insert(name);
  }
  return unresolved;
}

// The text of a row's page file, at most `kVerifyMaxChars` characters; "" for a row without one.
std::string PageWriter::_page_file_text(const PageJson& row) {
  const std::string rel_path = pagesmith_detail::string_member(row, "rel_path");
  if (rel_path.empty()) return {};
  // The page set lies below the repository root; each page file is opened beneath the root so that
  // no link, from the lorebook directory down to the file itself, is followed.
  const fs::path wiki_rel = _paths.wiki_dir.lexically_relative(_paths.repo_root);
  try {
    // A code point takes at most four bytes and a line end at least one.
    const std::string bytes =
        read_page_prefix(_paths.repo_root, (wiki_rel / rel_path).generic_string(), kVerifyMaxChars * 4 + 4);
    return utils::text::cp_cut(utils::text::universal_newlines(utils::text::decode_utf8_replace(bytes)),
                               kVerifyMaxChars);
  } catch (const std::exception&) {
    // A missing, linked, special or unreadable page file reads as no text.
    return {};
  }
}

std::map<std::string, double> PageWriter::_verify_all_pages(const std::vector<PageJson>& pages) {
  std::map<std::string, double> scores;
  for (const PageJson& row : pages) {
    const std::string text = _page_file_text(row);
    if (text.empty()) continue;
    const PageJson& page_id = pagesmith_detail::member(row, "page_id");
    if (!row.is_object() || !row.contains("page_id")) throw std::out_of_range("page row without 'page_id'");
    scores[pagesmith_detail::text_of(page_id)] = _verify_page_claims(text);
  }
  return scores;
}

std::int64_t PageWriter::_failed_citations(const std::vector<PageJson>& pages) {
  CitationChecker& checker = _checker();
  std::int64_t failed = 0;
  for (const PageJson& row : pages) {
    failed += static_cast<std::int64_t>(checker.problems(_page_file_text(row)).size());
    for (const PageJson& record : pagesmith_detail::list_member(row, "citations")) {
      const std::string path = pagesmith_detail::string_member(record, "path");
      const PageJson& first = pagesmith_detail::member(record, "line_start");
      const PageJson& last = pagesmith_detail::member(record, "line_end");
      if (path.empty() || !first.is_number_integer() || !last.is_number_integer()) continue;
      if (checker.range_fault(path, first.get<std::int64_t>(), last.get<std::int64_t>())) ++failed;
    }
    const auto cut = _run._page_citations_removed.find(pagesmith_detail::string_member(row, "page_id"));
    if (cut != _run._page_citations_removed.end()) failed += cut->second;
  }
  return failed;
}

}  // namespace halvet_mordane::workers
