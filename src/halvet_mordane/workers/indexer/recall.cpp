// What a stored file passed on through its imports, read again from the text it was indexed from.
//
// A file about to be replaced is compared with what its imports passed on before, so that only the
// importers of names that now come from elsewhere are planned again. A parse made by this process
// keeps that table; after a start nothing does, and without it every name the file's imports named
// (`os`, `sys`, `Optional`, ...) would count as moved, which plans again nearly every file of the
// repository. The text the index was built from is usually in git: staged, committed at HEAD, or at
// the commit checked out before a branch switch. A blob whose hash is the stored content hash is that
// text, byte for byte, and its parse gives the very table a parse of the file then gave.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

// A git that takes longer than this leaves the files to the wider plan.
constexpr std::chrono::seconds kGitTimeout{10};

bool is_object_id(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Runs git in the repository with `input` on its standard input; nothing when it fails.
std::optional<std::string> git_output(const std::filesystem::path& root, const std::vector<std::string>& args,
                                      std::string input = {}) {
  try {
    utils::process::RunResult ran = utils::run_git_process(root, args, kGitTimeout, std::move(input));
    if (ran.timed_out || ran.exit_code != 0) return std::nullopt;
    return std::move(ran.out);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The commits whose trees may hold the indexed text besides the staged one: HEAD and the one HEAD
// named before it moved (the branch left by a checkout, the parent of a new commit). Read from the
// reflog, which lists only what exists: naming HEAD@{1} where there is none ends a whole batch.
std::vector<std::string> recent_commits(const std::filesystem::path& root) {
  std::vector<std::string> commits;
  const std::optional<std::string> listed =
      git_output(root, {"reflog", "show", "--no-abbrev-commit", "--format=%H", "-n", "2", "HEAD", "--"});
  if (listed) {
    for (std::string_view line : lines_of(*listed)) {
      if (is_object_id(line) && std::find(commits.begin(), commits.end(), line) == commits.end())
        commits.emplace_back(line);
    }
  }
  if (commits.empty()) commits.emplace_back("HEAD");
  return commits;
}

// The object each "<rev>:<path>" names, when it is a blob of at most `max_bytes`.
std::vector<std::optional<std::string>> blob_ids(const std::filesystem::path& root,
                                                 const std::vector<std::string>& specs,
                                                 std::uint64_t max_bytes) {
  std::vector<std::optional<std::string>> ids(specs.size());
  std::string input;
  for (const std::string& spec : specs) input += spec + "\n";
  const std::optional<std::string> out = git_output(
      root, {"cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"}, std::move(input));
  if (!out) return ids;
  const std::vector<std::string_view> lines = lines_of(*out);
  // One line per name asked, in order; a missing one says so in a line of its own.
  if (lines.size() != specs.size()) return ids;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view type = line.substr(first + 1, second - first - 1);
    const std::string_view size_text = line.substr(second + 1);
    std::uint64_t size = 0;
    const auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (!is_object_id(id) || type != "blob" || parsed.ec != std::errc() || size > max_bytes) continue;
    ids[i] = std::string(id);
  }
  return ids;
}

// The bytes of each blob, by id.
std::unordered_map<std::string, std::string> blob_contents(const std::filesystem::path& root,
                                                           const std::vector<std::string>& ids) {
  std::unordered_map<std::string, std::string> contents;
  if (ids.empty()) return contents;
  std::string input;
  for (const std::string& id : ids) input += id + "\n";
  const std::optional<std::string> out = git_output(root, {"cat-file", "--batch"}, std::move(input));
  if (!out) return contents;
  // "<id> blob <size>\n<bytes>\n" for each.
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t header_end = rest.find('\n');
    if (header_end == std::string_view::npos) break;
    const std::string_view header = rest.substr(0, header_end);
    rest.remove_prefix(header_end + 1);
    const std::size_t first = header.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : header.find(' ', first + 1);
    if (second == std::string_view::npos) break;  // "<name> missing": nothing follows it
    std::uint64_t size = 0;
    const std::string_view size_text = header.substr(second + 1);
    const auto parsed = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (parsed.ec != std::errc() || size + 1 > rest.size()) break;
    contents.emplace(std::string(header.substr(0, first)), std::string(rest.substr(0, size)));
    rest.remove_prefix(size + 1);
  }
  return contents;
}

}  // namespace

std::size_t Indexer::_recall_stored_reexports(const std::vector<models::File>& files) {
  std::vector<const models::File*> wanted;
  {
    for (const models::File& file : files) {
      if (!file.id() || !indexer_detail::is_code_language(file.language())) continue;
      // A newline cannot be asked for on git's input, one name a line.
      if (file.path().find('\n') != std::string::npos) continue;
      if (_reexports.known(file, true)) continue;
      wanted.push_back(&file);
    }
  }
  if (wanted.empty()) return 0;

  // Relative to the index's root, which may lie below the top of the work tree: "./" makes git read
  // each path from the directory it runs in.
  std::vector<std::string> revisions{""};
  for (std::string& commit : recent_commits(repo_root)) revisions.push_back(std::move(commit));
  std::vector<std::string> specs;
  specs.reserve(wanted.size() * revisions.size());
  for (const models::File* file : wanted) {
    const std::string path = "./" + indexer_detail::forward_slashes(file->path());
    for (const std::string& revision : revisions) specs.push_back(revision + ":" + path);
  }
  const std::vector<std::optional<std::string>> ids = blob_ids(repo_root, specs, kMaxReadBytes);
  std::vector<std::string> unique;
  std::unordered_set<std::string_view> seen;
  for (const std::optional<std::string>& id : ids) {
    if (id && seen.insert(*id).second) unique.push_back(*id);
  }
  const std::unordered_map<std::string, std::string> contents = blob_contents(repo_root, unique);
  if (contents.empty()) return 0;

  // The first blob of each file that is its stored text.
  std::vector<const std::string*> texts(wanted.size(), nullptr);
  std::unordered_map<std::string, std::string> hashes;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    for (std::size_t r = 0; r < revisions.size(); ++r) {
      const std::optional<std::string>& id = ids[i * revisions.size() + r];
      if (!id) continue;
      auto content = contents.find(*id);
      if (content == contents.end()) continue;
      auto [hash, added] = hashes.try_emplace(*id);
      if (added) hash->second = compute_hash(content->second);
      if (hash->second != wanted[i]->content_hash()) continue;
      texts[i] = &content->second;
      break;
    }
  }

  static const auto kNothing = std::make_shared<const ReexportTable>();
  const auto threads = static_cast<std::size_t>(std::max(1, parse_workers()));
  const std::vector<std::shared_ptr<const ReexportTable>> tables =
      utils::parallel_map(wanted.size(), threads, [&](std::size_t i) -> std::shared_ptr<const ReexportTable> {
        if (texts[i] == nullptr) return nullptr;
        try {
          const std::string text = utils::text::decode_utf8_replace(*texts[i]);
          const engines::ParseResult parsed =
              engine.parse_content(text, wanted[i]->language(), wanted[i]->path());
          ReexportTable table = indexer_detail::reexport_table(parsed.references);
          if (table.named.empty() && table.wildcards.empty()) return kNothing;
          return std::make_shared<const ReexportTable>(std::move(table));
        } catch (const std::exception&) {
          return nullptr;
        }
      });
  std::size_t recalled = 0;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!tables[i]) continue;
    ++recalled;
    _reexports.recall(*wanted[i]->id(), wanted[i]->content_hash(), tables[i]);
  }
  return recalled;
}

std::pair<std::size_t, std::size_t> Indexer::recall_replaced_reexports(
    const std::vector<std::int64_t>& file_ids) {
  std::vector<models::File> rows;
  {
    FilesById found = repository.get_files_by_ids(file_ids);
    for (auto& [file_id, file] : found) {
      if (!indexer_detail::is_code_language(file.language())) continue;
      if (_reexports.known(file, false)) continue;
      rows.push_back(std::move(file));
    }
  }
  if (rows.empty()) return {0, 0};
  // A file only touched keeps its row: its old text would be parsed for nothing.
  const auto threads = static_cast<std::size_t>(std::max(1, parse_workers()));
  const std::vector<char> changed = utils::parallel_map(rows.size(), threads, [&](std::size_t i) -> char {
    try {
      return compute_hash(_read_file_no_follow(repo_root / rows[i].path())) != rows[i].content_hash() ? 1 : 0;
    } catch (const std::exception&) {
      return 0;  // unreadable now: the pass records why, and replaces nothing
    }
  });
  std::vector<models::File> replaced;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (changed[i] != 0) replaced.push_back(std::move(rows[i]));
  }
  return {_recall_stored_reexports(replaced), replaced.size()};
}

}  // namespace halvet_mordane::workers
