// The structural checks that read links, citations and titles: broken page links, dead links back
// into the repository, dead citations, orphan pages and duplicate titles.

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/citecheck.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagecheck/internal.h"

namespace halvet_mordane::workers::pagecheck {

namespace fs = std::filesystem;
using pagecheck_detail::array_items;
using pagecheck_detail::Json;
using pagecheck_detail::member;
using pagecheck_detail::text_form;
using pagecheck_detail::text_or_empty;

namespace {

// posixpath.join of two or three parts: an absolute part restarts the path.
std::string posix_join(const std::vector<std::string_view>& parts) {
  // At least one part is required, since the first is read unconditionally. The parts guide and
  // a.md give guide/a.md, while guide and /a.md give /a.md.
  std::string path(parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.starts_with('/')) {
      path = part;
    } else if (path.empty() || path.ends_with('/')) {
      // An empty path takes no separator; otherwise a link from a top-level page would turn into
      // an absolute path.
      path += part;
    } else {
      path += '/';
      path += part;
    }
  }
  return path;
}

// posixpath.normpath: purely textual, no file-system access.
std::string posix_normpath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial_slashes = path.starts_with('/') ? 1 : 0;
  // Exactly two leading slashes are kept as two, as POSIX gives them a meaning of their own; three
  // or more shrink to one.
  if (path.starts_with("//") && !path.starts_with("///")) initial_slashes = 2;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The bound is inclusive so that start can reach size() after a trailing slash. That yields one
  // empty component, which is skipped, and then start passes the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // A ".." stays only where nothing can cancel it, at the front of a relative path. So a/../../b
    // becomes ../b, while /../a becomes /a because the root has no parent. _check_links relies on
    // that leading ".." to see that a link leaves the page set.
    if (part != ".." || (initial_slashes == 0 && kept.empty()) || (!kept.empty() && kept.back() == "..")) {
      kept.push_back(part);
    } else if (!kept.empty()) {
      kept.pop_back();
    }
  }
  std::string out(initial_slashes, '/');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // Components may cancel out completely, as in a/.., and the result is then "." rather than an
  // empty string.
  return out.empty() ? "." : out;
}

// posixpath.dirname.
std::string posix_dirname(std::string_view path) {
  const std::size_t cut = path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1;
  std::string head(path.substr(0, cut));
  // A head made of slashes alone is the root and is kept: /a.md gives /, guide/a.md gives guide,
  // and a.md gives an empty string.
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (head.ends_with('/')) head.pop_back();
  }
  return head;
}

// The components of a path as they stand; "." and empty components carry no meaning in a path.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    // A trailing slash shows up as an empty component when a path is iterated, so /repo/wiki/ and
    // /repo/./wiki both give /, repo, wiki. A ".." is kept as it is, not resolved.
    const std::string text = part.string();
    if (!text.empty() && text != ".") parts.push_back(text);
  }
  return parts;
}

// `path` relative to `root` when it lies at or below it, compared component by component.
std::optional<std::string> relative_below(const fs::path& path, const fs::path& root) {
  const std::vector<std::string> inner = components(path);
  const std::vector<std::string> outer = components(root);
  // The size test has to come first, because std::equal reads as many components from inner as
  // outer has. Comparing whole components keeps /repo-old/wiki from counting as below /repo, which
  // a string prefix would allow.
  if (inner.size() < outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin()))
    return std::nullopt;
  std::vector<std::string> rest(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()), inner.end());
  return rest.empty() ? std::string(".") : utils::text::join(rest, "/");
}

std::optional<std::string> wiki_dir_in_repo(const fs::path& wiki_dir, const fs::path& repo_root) {
  // The paths are compared as given first, so a page-set directory that is a link inside the
  // repository keeps its name there. Only when that fails are links and relative parts resolved on
  // both sides; an error then counts as not being in the repository.
  if (auto rel = relative_below(wiki_dir, repo_root)) return rel;
  std::error_code error;
  const fs::path wiki_real = fs::weakly_canonical(fs::absolute(wiki_dir), error);
  if (error) return std::nullopt;
  const fs::path root_real = fs::weakly_canonical(fs::absolute(repo_root), error);
  if (error) return std::nullopt;
  return relative_below(wiki_real, root_real);
}

// Both _check_links and _check_orphans take their targets from here, so a change to the pattern
// affects the two checks alike.
std::vector<std::string> link_targets(const std::string& text) {
  return _MD_LINK_RE().findall(text);
}

}  // namespace

std::vector<LintJson> _check_links(_LintContext& ctx, const std::vector<LintJson>& pages,
                                   const PageTexts& page_texts, const std::set<std::string>& rel_paths,
                                   const fs::path& wiki_dir) {
  // Links are relative to the page's own file, so its path is needed by id. A repeated id keeps
  // the path of its last row.
  std::unordered_map<std::string, std::string> rel_by_id;
  for (const Json& page : pages)
    rel_by_id[text_form(member(page, "page_id"))] = _norm(text_or_empty(page, "rel_path"));

  const std::optional<std::string> wiki_rel = wiki_dir_in_repo(wiki_dir, ctx.repo_root);
  // Only links that leave the page set need this path. Links between pages are still checked
  // without it.
  if (!wiki_rel)
    pagecheck_detail::logger().warning(
        "Wiki lint: wiki dir not under repo root; dead-repo-link check skipped");

  std::vector<LintJson> page_links;
  std::vector<LintJson> repo_links;
  for (const auto& [page_id, text] : page_texts) {
    const auto rel = rel_by_id.find(page_id);
    const std::string base_dir = rel == rel_by_id.end() ? std::string() : posix_dirname(rel->second);
    for (const std::string& target : link_targets(text)) {
      if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("mailto:"))
        continue;
      // A target is resolved against the linking page's directory. From guide/a.md, ../b.md
      // becomes b.md and stays in the page set, while ../../src/x.py becomes ../src/x.py and
      // leaves it.
      const std::string resolved = posix_normpath(posix_join({base_dir, target}));
      if (resolved.starts_with("..")) {
        if (!wiki_rel) continue;
        // Resolved again from the repository root with the original target. With the page set at
        // docs/wiki and a page in guide, ../../../src/x.py becomes src/x.py.
        const std::string repo_rel = posix_normpath(posix_join({*wiki_rel, base_dir, target}));
        // Tested before the existence check, so that repo_file_exists is not asked about a path
        // that climbs above the repository.
        if (repo_rel.starts_with("..")) {
          repo_links.push_back(_finding("medium", "dead-repo-link", Json::array({page_id}),
                                        "links to '" + target + "', which points outside the repository."));
        } else if (!ctx.repo_file_exists(repo_rel)) {
          repo_links.push_back(_finding("medium", "dead-repo-link", Json::array({page_id}),
                                        "links to repo file '" + repo_rel + "' which no longer exists."));
        }
      } else if (resolved.ends_with(".md") && !rel_paths.contains(resolved) && resolved != "README.md") {
        // Only the top-level README.md is accepted without a page row; guide/README.md still needs
        // one.
        page_links.push_back(_finding("medium", "broken-page-link", Json::array({page_id}),
                                      "links to wiki page '" + resolved + "' which does not exist."));
      }
    }
  }
  std::vector<LintJson> out = _cap(std::move(page_links), "broken-page-link");
  for (LintJson& finding : _cap(std::move(repo_links), "dead-repo-link")) out.push_back(std::move(finding));
  return out;
}

std::vector<LintJson> _check_citations(const _LintContext& ctx, const std::vector<LintJson>& pages) {
  std::vector<LintJson> out;
  for (const Json& page : pages) {
    // A set, so a file cited many times by one page counts once, and the names come out sorted.
    std::set<std::string> cited;
    for (const Json& citation : array_items(page, "citations")) {
      const Json& path = member(citation, "path");
      // A citation without a path becomes an empty string, which the loop below ignores.
      cited.insert(path.is_null() ? std::string() : _norm(text_form(path)));
    }
    std::vector<std::string> dead;
    for (const std::string& path : cited) {
      if (!path.empty() && !ctx.indexed_hashes.contains(path)) dead.push_back(path);
    }
    if (dead.empty()) continue;
    // The message names at most five files but gives the full count: seven dead files read as 7,
    // five names and "...".
    const std::vector<std::string> shown(dead.begin(),
                                         dead.begin() + std::min<std::ptrdiff_t>(5, dead.size()));
    out.push_back(_finding("medium", "dead-citation", Json::array({text_form(member(page, "page_id"))}),
                           "cites " + std::to_string(dead.size()) + " file(s) no longer in the index: " +
                               utils::text::join(shown, ", ") + (dead.size() > 5 ? "..." : "")));
  }
  return _cap(std::move(out), "dead-citation");
}

std::vector<LintJson> check_citation_lines(const _LintContext& ctx, const std::vector<LintJson>& pages,
                                           const PageTexts& page_texts) {
  constexpr std::size_t kShown = 5;
  CitationChecker checker(ctx.repository, ctx.repo_root);
  // Problems found in the page texts are gathered by page id first, then joined below with those
  // of the row's own citation records, so that a page gets one finding for both.
  std::map<std::string, std::vector<std::string>> failed;
  for (const auto& [page_id, text] : page_texts) {
    for (const CitationProblem& problem : checker.problems(text)) {
      std::string line = problem.citation + " (" + std::string(citation_fault_text(problem.fault));
      if (!problem.detail.empty()) line += ": " + problem.detail;
      failed[page_id].push_back(line + ")");
    }
  }
  std::vector<LintJson> out;
  for (const Json& page : pages) {
    const std::string page_id = text_form(member(page, "page_id"));
    std::vector<std::string> listed = failed[page_id];
    for (const Json& citation : array_items(page, "citations")) {
      const Json& path = member(citation, "path");
      const Json& first = member(citation, "line_start");
      const Json& last = member(citation, "line_end");
      // The range check needs a text path and two integer line numbers. A record lacking one of
      // them is passed over here, though _check_citations still looks at its path.
      if (!path.is_string() || !first.is_number_integer() || !last.is_number_integer()) continue;
      const std::optional<CitationFault> fault = checker.range_fault(
          _norm(path.get<std::string>()), first.get<std::int64_t>(), last.get<std::int64_t>());
      // A missing file is left out because _check_citations already reports cited files that the
      // index lacks; what remains are faults in the line range or the like.
      if (!fault || *fault == CitationFault::missing_file) continue;
      // The word "record" tells these entries apart from the citations found in the page's text.
      listed.push_back(
          "record " + path.get<std::string>() + ":L" + std::to_string(first.get<std::int64_t>()) + "-L" +
          std::to_string(last.get<std::int64_t>()) + " (" + std::string(citation_fault_text(*fault)) + ")");
    }
    if (listed.empty()) continue;
    const std::vector<std::string> shown(listed.begin(),
                                         listed.begin() + std::min<std::ptrdiff_t>(kShown, listed.size()));
    out.push_back(_finding("medium", "bad-citation", Json::array({page_id}),
                           "has " + std::to_string(listed.size()) +
                               " citation(s) that do not match the index: " + utils::text::join(shown, "; ") +
                               (listed.size() > kShown ? "; ..." : "")));
    // Dropped once reported, so a second row with the same page id does not repeat the problems of
    // the text.
    failed.erase(page_id);
  }
  return _cap(std::move(out), "bad-citation");
}

std::vector<LintJson> _check_orphans(const std::vector<LintJson>& pages, const PageTexts& page_texts) {
  std::set<std::string> inbound;
  for (const Json& page : pages) {
    const std::string page_id = text_form(member(page, "page_id"));
    for (const Json& related : array_items(page, "related_pages")) {
      std::string id = text_form(related);
      // A page that names itself as related gains no inbound link, and the same holds for links in
      // its text below.
      if (id != page_id) inbound.insert(std::move(id));
    }
  }
  for (const auto& [page_id, text] : page_texts) {
    for (const std::string& target : link_targets(text)) {
      const std::size_t slash = target.rfind('/');
      // Only the file name counts, without resolving the directory: ../guide/setup.md marks the id
      // setup as linked. This relies on a page's file being named after its id.
      const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
      if (!name.ends_with(".md")) continue;
      std::string linked = name.substr(0, name.size() - 3);
      if (linked != page_id) inbound.insert(std::move(linked));
    }
  }
  std::vector<LintJson> out;
  for (const Json& page : pages) {
    const std::string page_id = text_form(member(page, "page_id"));
    // Exempt pages and notes are not reported themselves, but their links and related pages were
    // counted above and can save other pages.
    if (_ORPHAN_EXEMPT_IDS.contains(page_id) || text_or_empty(page, "level") == "note") continue;
    if (inbound.contains(page_id)) continue;
    out.push_back(_finding("low", "orphan-page", Json::array({page_id}),
                           "no other page links here; add it to a synthesis page's related pages."));
  }
  return _cap(std::move(out), "orphan-page");
}

std::vector<LintJson> _check_duplicate_titles(const std::vector<LintJson>& pages) {
  // The vector keeps titles in the order they first appear, and the map only finds their place in
  // it. Iterating the unordered map instead would leave the order of the findings unspecified.
  std::vector<std::pair<std::string, Json>> by_title;
  std::unordered_map<std::string, std::size_t> position;
  for (const Json& page : pages) {
    const std::string title = utils::text::lower(utils::text::strip(text_or_empty(page, "title")));
    // The size before insertion is the index that a new title will get. Case and surrounding
    // blanks are ignored, so " Setup" and "setup" share one entry.
    auto [slot, fresh] = position.emplace(title, by_title.size());
    if (fresh) by_title.emplace_back(title, Json::array());
    by_title[slot->second].second.push_back(text_form(member(page, "page_id")));
  }
  std::vector<LintJson> out;
  for (auto& [title, ids] : by_title) {
    // Untitled pages all fall under the empty title and are not duplicates of each other.
    if (title.empty() || ids.size() < 2) continue;
    // The count is taken before ids is moved into the finding. One finding covers the whole group,
    // and it shows the title in its lowercased form.
    const std::string detail = std::to_string(ids.size()) + " pages share the title '" + title + "'.";
    out.push_back(_finding("low", "duplicate-title", std::move(ids), detail));
  }
  return out;
}

}  // namespace halvet_mordane::workers::pagecheck
