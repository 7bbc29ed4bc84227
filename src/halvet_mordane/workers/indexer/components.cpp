// Components: architectural groups of files named after well-known directory names (controllers,
// services, models, ...), detected from the paths a pass is about to index, and the component that
// covers one path most specifically.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/fnmatch.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

using indexer_detail::forward_slashes;
using indexer_detail::logger;

namespace {

// Lower-cased directory name -> layer.
const std::unordered_map<std::string_view, std::string_view>& component_patterns() {
  static const std::unordered_map<std::string_view, std::string_view> kTable{
      {"controllers", "presentation"},
      {"api", "presentation"},
      {"handlers", "presentation"},
      {"pages", "presentation"},
      {"views", "presentation"},
      {"components", "presentation"},
      {"services", "application"},
      {"usecases", "application"},
      {"application", "application"},
      {"domain", "domain"},
      {"entities", "domain"},
      {"models", "domain"},
      {"infrastructure", "infrastructure"},
      {"repositories", "infrastructure"},
      {"persistence", "infrastructure"},
      {"database", "infrastructure"},
      {"tests", "test"},
      {"test", "test"},
      {"specs", "test"},
      {"utils", "shared"},
      {"helpers", "shared"},
      {"lib", "shared"},
      {"shared", "shared"},
      {"common", "shared"},
      {"config", "infrastructure"},
      {"middleware", "infrastructure"}};
  return kTable;
}

// A matched directory directly below one of these is named by itself alone.
bool is_container_word(std::string_view lowered) {
  return lowered == "src" || lowered == "lib" || lowered == "app";
}

struct Candidate {
  std::string name;
  std::string layer;
  std::string pattern;
};

std::string component_name(const std::vector<std::string>& parts, std::size_t i) {
  if (i == 0) return parts[0];
  const std::string& parent = parts[i - 1];
  if (parent.find('.') != std::string::npos) return parent + "." + parts[i];
  if (is_container_word(utils::text::lower(parent))) return parts[i];
  return parent + "/" + parts[i];
}

// The pattern's length without its "/**" wildcards: the longer, the more specific.
std::size_t pattern_weight(std::string_view pattern) {
  return utils::text::cp_len(utils::text::replace(pattern, "/**", ""));
}

// "<root>/" for the root normalized, for paths of a plain absolute root; empty for any other root.
std::string plain_root_prefix(const std::filesystem::path& root) {
  const std::filesystem::path normal = root.lexically_normal();
  if (!normal.is_absolute()) return {};
  std::string prefix = normal.native();
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

// The parts of `path` below `root` as `lexically_below` gives them. Nearly every path of a pass is
// plain already ("<root>/a/b.py", with no empty, "." or ".." part) and is split as it is written; any
// other is normalized. Normalizing the root again for each path held the loop some milliseconds at the
// start of a large pass, before any file was parsed.
std::optional<std::vector<std::string>> parts_below(const std::filesystem::path& path,
                                                    std::string_view root_prefix,
                                                    const std::filesystem::path& root) {
  const std::string_view text = path.native();
  if (!root_prefix.empty() && text.size() > root_prefix.size() && text.starts_with(root_prefix)) {
    std::vector<std::string> parts;
    bool plain = true;
    for (std::size_t at = root_prefix.size();;) {
      const std::size_t slash = text.find('/', at);
      const std::string_view part = text.substr(at, slash == std::string_view::npos ? slash : slash - at);
      if (part.empty() || part == "." || part == "..") {
        plain = false;
        break;
      }
      parts.emplace_back(part);
      if (slash == std::string_view::npos) break;
      at = slash + 1;
    }
    if (plain) return parts;
  }
  std::optional<std::filesystem::path> relative = indexer_detail::lexically_below(path, root);
  if (!relative) return std::nullopt;
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : *relative) parts.push_back(part.string());
  return parts;
}

}  // namespace

void Indexer::_detect_components(const std::vector<std::filesystem::path>& paths) {
  std::vector<Candidate> candidates;
  std::unordered_set<std::string> seen;
  const std::string root_prefix = plain_root_prefix(repo_root);
  for (const std::filesystem::path& path : paths) {
    std::optional<std::vector<std::string>> below = parts_below(path, root_prefix, repo_root);
    if (!below) continue;
    const std::vector<std::string>& parts = *below;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto layer = component_patterns().find(utils::text::lower(parts[i]));
      if (layer == component_patterns().end()) continue;
      std::string name = component_name(parts, i);
      if (!seen.insert(name).second) continue;  // the first place a name is met wins
      std::string pattern;
      for (std::size_t k = 0; k <= i; ++k) pattern += (k == 0 ? "" : "/") + parts[k];
      candidates.push_back({std::move(name), std::string(layer->second), pattern + "/**"});
    }
  }
  for (const Candidate& candidate : candidates) {
    if (repository.get_component_by_name(candidate.name)) continue;
    repository.insert_component(
        models::Component(std::nullopt, candidate.name, candidate.layer, candidate.pattern));
    logger().debug("Detected component: %s (layer=%s)", candidate.name, candidate.layer);
  }
}

std::optional<std::int64_t> Indexer::_find_component_for_path(std::string_view relative_path) {
  const std::string path = forward_slashes(relative_path);
  // Only ids and patterns are needed; read afresh so that a component stored a moment ago is seen.
  // Ascending ids give equally specific patterns a fixed order.
  std::optional<std::int64_t> best;
  std::size_t best_weight = 0;
  for (const storage::ComponentPattern& component : repository.component_pattern_rows()) {
    const std::string pattern = forward_slashes(component.path_pattern);
    if (pattern.empty() || !utils::fnmatch::fnmatchcase(path, pattern)) continue;
    const std::size_t weight = pattern_weight(pattern);
    if (!best || weight > best_weight) {
      best = component.id;
      best_weight = weight;
    }
  }
  return best;
}

}  // namespace halvet_mordane::workers
