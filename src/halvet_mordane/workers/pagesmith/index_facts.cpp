// The facts of the index one build reads once. The file analytics come from one bulk query of the
// edge graph per build, which feeds all three.

#include "halvet_mordane/workers/pagesmith/index_facts.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/endpoints.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/workers/briefsmith.h"

namespace halvet_mordane::workers {

namespace {

// The share of a file's rank that follows its links; the remaining 0.15 is spread evenly over all
// files in every round.
constexpr double kDamping = 0.85;
// A fixed count, part of the result: the scores are those after exactly this many rounds.
constexpr int kPageRankIterations = 20;

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.pagesmith");
  return log;
}

}  // namespace

// Changes backslashes and nothing else: "a\b//c" becomes "a/b//c". Doubled slashes and "./" stay,
// so two such spellings of one path remain different map keys.
std::string forward_slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Splits on "/" only, so a path with backslashes must go through forward_slashed first.
// "src/app/ui/view.cpp" gives "ui", "src/view.cpp" and "src/app/view.cpp" give "core", "view.cpp"
// gives "root".
std::string subsystem_of(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    // After the last slash find returns npos; the cap at path.size() takes the rest as the final
    // segment and puts the next start past the end, which stops the loop.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (!segment.empty() && segment != ".") segments.push_back(segment);
    start = slash + 1;
  }
  if (segments.size() < 2) return "root";
  const std::size_t last = segments.size() - 1;
  // With only two segments last - 2 would wrap round as an unsigned value, hence the size test
  // before the index.
  if (segments[last - 1] == "src" || (segments.size() >= 3 && segments[last - 2] == "src")) return "core";
  return std::string(segments[last - 1]);
}

IndexFacts::IndexFacts(storage::Repository& repository, bool include_tests, Exclusion excluded)
    : _repository(repository), _include_tests(include_tests), _excluded(std::move(excluded)) {}

// A fact added to the class has to be cleared here too, or the next build would start from the old
// value.
void IndexFacts::reset() {
  const std::lock_guard guard(_lock);
  _source_files.reset();
  _production_paths.reset();
  _file_dependents.reset();
  _module_edges.reset();
  _file_pagerank.reset();
  _prod_component_deps.reset();
  _file_couplings.reset();
  _endpoint_symbols.reset();
}

void IndexFacts::forget_surface() {
  const std::lock_guard guard(_lock);
  _source_files.reset();
  _production_paths.reset();
  _module_edges.reset();
}

IndexFacts::Held IndexFacts::held() const {
  const std::lock_guard guard(_lock);
  return {
      .source_files = _source_files.has_value(),
      .production_paths = _production_paths.has_value(),
      .file_dependents = _file_dependents.has_value(),
      .module_edges = _module_edges.has_value(),
      .file_pagerank = _file_pagerank.has_value(),
  };
}

void IndexFacts::assume_source_files(std::vector<PageJson> files) {
  const std::lock_guard guard(_lock);
  // Stored as given: the exclusion is not asked, and production paths drawn earlier stay as they
  // were, so this belongs before the first ask for them.
  _source_files = std::move(files);
}

void IndexFacts::assume_module_edges(std::set<std::pair<std::string, std::string>> edges) {
  const std::lock_guard guard(_lock);
  _module_edges = std::move(edges);
}

const std::vector<PageJson>& IndexFacts::source_files() {
  const std::lock_guard guard(_lock);
  if (_source_files) return *_source_files;
  storage::FileListing listing = _repository.list_indexed_files({}, {}, {}, false, 1'000'000, 0, true);
  std::vector<PageJson> files = std::move(listing.files);
  // An entry without a string path is kept. An empty exclusion function removes nothing; the test
  // for it comes first because calling one throws.
  std::erase_if(files, [&](const PageJson& entry) {
    const auto path = entry.find("path");
    return path != entry.end() && path->is_string() && _excluded &&
           _excluded(forward_slashed(path->get_ref<const std::string&>()));
  });
  _source_files = std::move(files);
  return *_source_files;
}

const std::vector<std::string>& IndexFacts::production_paths() {
  const std::lock_guard guard(_lock);
  if (_production_paths) return *_production_paths;
  std::vector<std::string> paths;
  for (const PageJson& entry : source_files()) paths.push_back(forward_slashed(entry.value("path", "")));
  // std::all_of is true of an empty range, so without the emptiness test an index with no files
  // would be reported as all test code.
  if (!_include_tests && !paths.empty() &&
      std::all_of(paths.begin(), paths.end(),
                  [](const std::string& path) { return utils::is_test_path(path); })) {
    logger().warning(
        "wiki: every indexed source file is test code — documenting tests as modules. Set "
        "wiki.include_tests=true to make that explicit.");
  }
  _production_paths = utils::production_paths(paths, _include_tests);
  return *_production_paths;
}

const std::map<std::string, std::vector<std::string>>& IndexFacts::file_dependents() {
  const std::lock_guard guard(_lock);
  if (_file_dependents) return *_file_dependents;
  std::map<std::string, std::vector<std::string>> dependents;
  // Each production path gets its entry up front: a file nobody depends on has an empty list, and
  // the keys serve as the membership test for the edges below.
  for (const std::string& path : production_paths()) dependents.try_emplace(path);
  for (const auto& [dependent, target] : _repository.get_file_dependency_edges()) {
    const std::string to = forward_slashed(target);
    const std::string from = forward_slashed(dependent);
    const auto entry = dependents.find(to);
    // Both ends must belong to the production surface. A pair that comes back twice lists its user
    // twice, and a file that depends on itself is listed under itself.
    if (entry == dependents.end() || !dependents.contains(from)) continue;
    entry->second.push_back(from);
  }
  _file_dependents = std::move(dependents);
  return *_file_dependents;
}

const std::set<std::pair<std::string, std::string>>& IndexFacts::module_edges() {
  const std::lock_guard guard(_lock);
  if (_module_edges) return *_module_edges;
  const auto& dependents = file_dependents();
  std::map<std::string, std::string> labels;
  for (const auto& entry : dependents) labels.emplace(entry.first, subsystem_of(entry.first));
  std::set<std::pair<std::string, std::string>> edges;
  for (const auto& [path, users] : dependents) {
    const std::string& target_label = labels.at(path);
    for (const std::string& user : users) {
      const std::string& user_label = labels.at(user);
      // Dependencies inside one subsystem leave no edge, and the set folds repeats: two "ui" files
      // that use "db" files give the single pair ("ui", "db").
      if (user_label != target_label) edges.emplace(user_label, target_label);
    }
  }
  _module_edges = std::move(edges);
  return *_module_edges;
}

const std::map<std::string, double>& IndexFacts::file_pagerank() {
  const std::lock_guard guard(_lock);
  if (_file_pagerank) return *_file_pagerank;
  const auto& dependents = file_dependents();
  // Nodes in the order of the production surface, each once, so that equal inputs sum their floating
  // shares in the same order and give the same last digits on every run.
  std::vector<std::string> nodes;
  std::map<std::string, std::size_t> index;
  for (const std::string& path : production_paths()) {
    // The size is read before the push, so the index stored for a path is the slot it then takes
    // in `nodes`.
    if (index.try_emplace(path, nodes.size()).second) nodes.push_back(path);
  }
  const std::size_t n = nodes.size();
  std::map<std::string, double> ranks;
  // An empty surface is kept as an empty result, and the divisions by the file count below never
  // see zero.
  if (n == 0) {
    _file_pagerank = std::move(ranks);
    return *_file_pagerank;
  }
  // A link from a file to each file it depends on: rank flows towards definitions.
  std::vector<std::vector<std::size_t>> out_links(n);
  for (std::size_t target = 0; target < n; ++target) {
    for (const std::string& user : dependents.at(nodes[target])) {
      const std::size_t from = index.at(user);
      // A file that depends only on itself ends up without links and counts as dangling.
      if (from != target) out_links[from].push_back(target);
    }
  }
  const double count = static_cast<double>(n);
  std::vector<double> scores(n, 1.0 / count);
  for (int round = 0; round < kPageRankIterations; ++round) {
    // Rank held by files without links would otherwise drain away each round; sharing it among all
    // files keeps the sum at 1, up to rounding.
    double dangling = 0.0;
    for (std::size_t node = 0; node < n; ++node) {
      if (out_links[node].empty()) dangling += scores[node];
    }
    dangling /= count;
    std::vector<double> next(n, (1.0 - kDamping) / count + kDamping * dangling);
    for (std::size_t node = 0; node < n; ++node) {
      if (out_links[node].empty()) continue;
      const double share = kDamping * scores[node] / static_cast<double>(out_links[node].size());
      for (std::size_t target : out_links[node]) next[target] += share;
    }
    // Replaced only once the round is complete: updating scores in place would make the result
    // depend on node order.
    scores = std::move(next);
  }
  for (std::size_t node = 0; node < n; ++node) ranks.emplace(nodes[node], scores[node]);
  _file_pagerank = std::move(ranks);
  return *_file_pagerank;
}

// Keeps no fact and takes no lock, so a caller that needs the list repeatedly should hold on to
// its copy.
std::vector<storage::ComponentInfo> IndexFacts::prod_components() {
  if (_include_tests) return _repository.get_all_components();
  std::vector<storage::ComponentInfo> kept;
  for (storage::ComponentInfo& component : _repository.get_all_components(true)) {
    if (component.layer != "test" && component.file_count > 0) kept.push_back(std::move(component));
  }
  // A project that is nothing but a test suite still gets its components described.
  if (kept.empty()) return _repository.get_all_components();
  return kept;
}

const std::vector<storage::ComponentDependency>& IndexFacts::prod_component_deps() {
  const std::lock_guard guard(_lock);
  // Without the test suite the counts come from a join over every edge, which nothing keeps: the
  // planner, the component graph and the summary of each page that shows one ask for the same rows.
  if (!_prod_component_deps) {
    // The pointer lets the header hold rows of a type it only declares. Null means unread, so an
    // empty result is kept too and not queried again.
    _prod_component_deps = std::make_shared<const std::vector<storage::ComponentDependency>>(
        _include_tests ? _repository.get_component_dependencies()
                       : _repository.get_component_dependencies(std::nullopt, {"test"}, true));
  }
  return *_prod_component_deps;
}

// The rows are kept as file_dependency_edges returns them; it is handed only the repository, so
// the exclusion and the test setting held here are not applied.
const std::vector<FileDependencyRow>& IndexFacts::file_couplings() {
  const std::lock_guard guard(_lock);
  if (!_file_couplings)
    _file_couplings =
        std::make_shared<const std::vector<FileDependencyRow>>(file_dependency_edges(_repository));
  return *_file_couplings;
}

const std::vector<storage::EndpointSymbol>& IndexFacts::endpoint_symbols() {
  const std::lock_guard guard(_lock);
  if (!_endpoint_symbols) {
    _endpoint_symbols = std::make_shared<const std::vector<storage::EndpointSymbol>>(
        storage::find_endpoint_symbols(_repository));
  }
  return *_endpoint_symbols;
}

}  // namespace halvet_mordane::workers
