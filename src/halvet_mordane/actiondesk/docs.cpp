// The documentation pack: the repository's key documents, one per type, and a few further Markdown
// files, packed within a token budget for an agent that starts work on the repository, with a short
// summary from the README. Every file is read through the confined reader, so a committed link (to
// ~/.ssh, to /dev/zero) or a FIFO is never opened, and a huge file never read whole.

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <vector>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/replyforms/members.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace fs = std::filesystem;
namespace text = utils::text;

struct DocType {
  std::string_view name;
  std::vector<std::string_view> candidates;
};

const std::vector<DocType> kDocTypes{
    {"readme", {"README.md", "README.rst", "README.txt", "README"}},
    {"config",
     {"config.yaml", "config.yml", "config.json", ".env.example", "pyproject.toml", "package.json",
      "Cargo.toml", "go.mod", "settings.py", "config.py"}},
    {"architecture",
     {"ARCHITECTURE.md", "docs/architecture.md", "docs/design.md", "DESIGN.md", "docs/overview.md",
      "wiki/architecture.md"}},
    {"contributing",
     {"CONTRIBUTING.md", "CONTRIBUTING.rst", ".github/CONTRIBUTING.md", "docs/contributing.md"}},
    {"changelog", {"CHANGELOG.md", "CHANGELOG.rst", "CHANGES.md", "HISTORY.md", "RELEASES.md"}},
    {"api", {"docs/api.md", "docs/API.md", "API.md", "docs/reference.md", "wiki/api.md"}},
};

// Not a type of its own: it switches the scan of the documentation directories on.
constexpr std::string_view kAdditional = "additional";
constexpr std::array<std::string_view, 3> kDocDirectories{"docs", "wiki", "documentation"};

constexpr std::int64_t kTypedDocChars = 8000;
constexpr std::int64_t kScannedDocChars = 2000;
constexpr std::int64_t kMinCutChars = 200;
constexpr double kScanBudgetShare = 0.8;
constexpr std::size_t kScannedPerDirectory = 5;
constexpr std::size_t kSummaryLines = 3;
constexpr std::size_t kSummaryChars = 500;
constexpr double kCharsPerToken = 4.0;

std::vector<std::string> default_types() {
  std::vector<std::string> names;
  for (const DocType& type : kDocTypes) names.emplace_back(type.name);
  return names;
}

const DocType* doc_type(std::string_view name) {
  const auto found = std::find_if(kDocTypes.begin(), kDocTypes.end(),
                                  [&](const DocType& type) { return type.name == name; });
  return found == kDocTypes.end() ? nullptr : &*found;
}

// The text of the repository-relative file, cut to `max_chars` characters with a note of its whole
// length; nothing when it is not a regular file beneath the root, is a link or lies on one, is larger
// than the byte cap, or cannot be read.
std::optional<std::string> read_file_content(const std::optional<utils::safe_open::ConfinedRoot>& root,
                                             std::string_view relative, std::int64_t max_chars) {
  if (!root) return std::nullopt;
  std::string content;
  try {
    content = text::universal_newlines(text::decode_utf8_replace(root->read(relative, kMaxDocFileBytes)));
  } catch (const utils::OSError&) {
    return std::nullopt;
  } catch (const utils::ValueError&) {
    return std::nullopt;
  }
  const std::size_t length = text::cp_len(content);
  if (length <= static_cast<std::size_t>(max_chars)) return content;
  return text::cp_cut(content, static_cast<std::size_t>(max_chars)) + "\n\n... (truncated, " +
         std::to_string(length) + " total chars)";
}

struct Pack {
  std::vector<Json> docs;
  std::int64_t tokens_used = 0;

  void add(std::string_view type, std::string path, std::string content, std::int64_t tokens) {
    replyforms::Members entry(4);
    entry.add("type", type);
    entry.add("path", std::move(path));
    entry.add("content", std::move(content));
    entry.add("tokens", tokens);
    docs.push_back(entry.take());
    tokens_used += tokens;
  }
  bool holds(std::string_view path) const {
    return std::any_of(docs.begin(), docs.end(), [&](const Json& doc) { return doc["path"] == path; });
  }
};

// The first candidate of the type that has text and fits, cut to the budget when more than a few lines
// of it still fit.
void pack_type(Pack& pack, const std::optional<utils::safe_open::ConfinedRoot>& root, const DocType& type,
               std::int64_t token_budget) {
  for (const std::string_view candidate : type.candidates) {
    std::optional<std::string> content = read_file_content(root, candidate, kTypedDocChars);
    if (!content || content->empty()) continue;
    std::int64_t file_tokens = estimate_tokens(*content);
    if (pack.tokens_used + file_tokens > token_budget) {
      // Only reached with less budget left than the file costs (at most a few thousand tokens).
      const auto remaining_chars =
          static_cast<std::int64_t>(static_cast<double>(token_budget - pack.tokens_used) * kCharsPerToken);
      if (remaining_chars <= kMinCutChars) continue;
      *content = text::cp_cut(*content, static_cast<std::size_t>(remaining_chars)) +
                 "\n\n... (truncated to fit budget)";
      file_tokens = estimate_tokens(*content);
    }
    pack.add(type.name, std::string(candidate), std::move(*content), file_tokens);
    return;
  }
}

// The Markdown names directly in the directory, in name order so that the same checkout always gives
// the same pack; a linked directory is not listed.
std::vector<std::string> markdown_names(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(directory, error))) return names;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    std::string name = entry->path().filename().string();
    if (name.ends_with(".md")) names.push_back(std::move(name));
  }
  if (error) return {};
  std::sort(names.begin(), names.end());
  if (names.size() > kScannedPerDirectory) names.resize(kScannedPerDirectory);
  return names;
}

void scan_directories(Pack& pack, const fs::path& repo_root,
                      const std::optional<utils::safe_open::ConfinedRoot>& root, std::int64_t token_budget) {
  for (const std::string_view directory : kDocDirectories) {
    for (const std::string& name : markdown_names(repo_root / directory)) {
      std::string path = std::string(directory) + "/" + name;
      if (pack.holds(path)) continue;
      std::optional<std::string> content = read_file_content(root, path, kScannedDocChars);
      if (!content || content->empty()) continue;
      const std::int64_t file_tokens = estimate_tokens(*content);
      if (pack.tokens_used + file_tokens <= token_budget) {
        pack.add(kAdditional, std::move(path), std::move(*content), file_tokens);
      }
    }
  }
}

bool opens_section(std::string_view line) {
  return line.starts_with("#") || line.starts_with("[![");
}

// The first lines of prose after the README's first heading or badge, up to the paragraph's end.
Json readme_summary(const std::vector<Json>& docs) {
  const auto readme =
      std::find_if(docs.begin(), docs.end(), [](const Json& doc) { return doc["type"] == "readme"; });
  if (readme == docs.end()) return nullptr;
  std::vector<std::string> collected;
  bool in_content = false;
  for (const std::string& line : text::split((*readme)["content"].get<std::string>(), "\n")) {
    if (opens_section(line)) {
      in_content = true;
      continue;
    }
    if (!in_content) continue;
    std::string trimmed = text::strip(line);
    if (trimmed.empty()) {
      if (!collected.empty()) break;
      continue;
    }
    collected.push_back(std::move(trimmed));
    if (collected.size() == kSummaryLines) break;
  }
  if (collected.empty()) return nullptr;
  return text::cp_cut(text::join(collected, " "), kSummaryChars);
}

std::optional<std::string> include_refusal(const std::vector<std::string>& include) {
  if (include.size() > kMaxDocTypes) {
    return "include may name at most " + std::to_string(kMaxDocTypes) + " document types";
  }
  for (const std::string& name : include) {
    if (text::cp_len(name) > kMaxDocTypeChars) {
      return "include entries may be at most " + std::to_string(kMaxDocTypeChars) + " characters long";
    }
  }
  return std::nullopt;
}

std::optional<utils::safe_open::ConfinedRoot> open_root(const fs::path& repo_root) {
  try {
    return std::optional<utils::safe_open::ConfinedRoot>(std::in_place, repo_root);
  } catch (const utils::OSError&) {
    return std::nullopt;
  }
}

}  // namespace

Json handle_build_doc_pack(storage::Repository& /*_repository*/, const fs::path& repo_root,
                           const OptionalTexts& include, std::int64_t token_budget) {
  if (include) {
    if (std::optional<std::string> refused = include_refusal(*include))
      return {{"error", std::move(*refused)}};
  }
  const std::vector<std::string> types = include.value_or(default_types());
  const bool scan = !include || std::find(include->begin(), include->end(), kAdditional) != include->end();
  const std::optional<utils::safe_open::ConfinedRoot> root = open_root(repo_root);

  Pack pack;
  for (const std::string& name : types) {
    if (const DocType* type = doc_type(name)) pack_type(pack, root, *type, token_budget);
    if (pack.tokens_used >= token_budget) break;
  }
  if (scan && static_cast<double>(pack.tokens_used) < kScanBudgetShare * static_cast<double>(token_budget)) {
    scan_directories(pack, repo_root, root, token_budget);
  }

  Json types_found = Json::array();
  for (const Json& doc : pack.docs) {
    if (std::find(types_found.begin(), types_found.end(), doc["type"]) == types_found.end()) {
      types_found.push_back(doc["type"]);
    }
  }
  Json summary = readme_summary(pack.docs);
  const std::size_t total_files = pack.docs.size();
  replyforms::Members result(5);
  result.add("docs", std::move(pack.docs));
  result.add("summary", std::move(summary));
  result.add("tokens_used", pack.tokens_used);
  result.add("types_found", std::move(types_found));
  result.add("total_files", total_files);
  return result.take();
}

}  // namespace halvet_mordane::actiondesk
