#pragma once

// The facts of the index that one build reads once and every page of it shares
// (pagesmith/index_facts.cpp): the documented source files and of those the production code, the file
// dependency analytics (who depends on each file, which subsystems depend on which, a PageRank of
// files), the product's component dependencies, the couplings between production files and the symbols
// judged API endpoints. Each is read on first use and kept until `reset`, which every build starts
// from; a read that fails keeps nothing, so the next ask reads again.
//
// Threading: every operation takes the facts' own lock, so page threads ask side by side. A reference
// handed out stays valid and unchanged until the next `reset` (or `assume_*`), which only the build's
// own thread calls, before or after its page threads run. Everything blocks on SQL.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/workers/pagesmith/records.h"

namespace halvet_mordane::storage {
class Repository;
struct ComponentDependency;
struct ComponentInfo;
struct EndpointSymbol;
}  // namespace halvet_mordane::storage

namespace halvet_mordane::workers {

struct FileDependencyRow;

// `path` with backslashes as "/": the form every path of the page set takes.
std::string forward_slashed(std::string_view path);
// The coarse subsystem label of a path: its parent directory's name, "core" for code right under or
// one below a "src" directory, "root" for a file at the top.
std::string subsystem_of(std::string_view path);

class IndexFacts {
 public:
  // Whether the steering in force leaves a path (in "/" form) out of the page set; asked when the
  // source files are read.
  using Exclusion = std::function<bool(std::string_view path)>;

  // Reads nothing. `repository` must outlive the facts. `include_tests`: test code counts as
  // production code (the wiki's include_tests setting).
  IndexFacts(storage::Repository& repository, bool include_tests, Exclusion excluded);

  IndexFacts(const IndexFacts&) = delete;
  IndexFacts& operator=(const IndexFacts&) = delete;

  // Forgets every fact: the next ask reads the index again.
  void reset();
  // Forgets the source files, the production paths and the module edges, which the steering in force
  // decides, and keeps the rest: what an agent operation does after it loaded the steering.
  void forget_surface();

  // The indexed source files (entries of list_indexed_files) minus steering exclusions.
  const std::vector<PageJson>& source_files();
  // Paths of the source files that are not test code: the surface the pages document. Warns once per
  // read when every source file is test code.
  const std::vector<std::string>& production_paths();
  // Production path to the production files that depend on it.
  const std::map<std::string, std::vector<std::string>>& file_dependents();
  // Pairs (a, b) of subsystem labels: some file labelled a depends on some file labelled b.
  const std::set<std::pair<std::string, std::string>>& module_edges();
  // PageRank of every production file over the file dependency graph (20 iterations, damping 0.85).
  const std::map<std::string, double>& file_pagerank();
  // The product's components without the test suite (every component when nothing else is left);
  // read afresh at every ask.
  std::vector<storage::ComponentInfo> prod_components();
  // Component dependency rows without test components and test edges (all of them with tests
  // included), largest count first.
  const std::vector<storage::ComponentDependency>& prod_component_deps();
  // Every file-to-file coupling between production files, heaviest first.
  const std::vector<FileDependencyRow>& file_couplings();
  // The symbols of the index judged API endpoints (storage::find_endpoint_symbols).
  const std::vector<storage::EndpointSymbol>& endpoint_symbols();

  // Which facts have been read since the last reset.
  struct Held {
    bool source_files = false;
    bool production_paths = false;
    bool file_dependents = false;
    bool module_edges = false;
    bool file_pagerank = false;
  };
  Held held() const;

  // Takes `files` (or `edges`) as read, for the rest of the build: for a caller that knows them
  // already, such as a test that draws from given facts.
  void assume_source_files(std::vector<PageJson> files);
  void assume_module_edges(std::set<std::pair<std::string, std::string>> edges);

 private:
  storage::Repository& _repository;
  const bool _include_tests;
  const Exclusion _excluded;

  // Guards every fact below. Recursive: the analytics ask for the facts they are drawn from.
  mutable std::recursive_mutex _lock;
  std::optional<std::vector<PageJson>> _source_files;
  std::optional<std::vector<std::string>> _production_paths;
  std::optional<std::map<std::string, std::vector<std::string>>> _file_dependents;
  std::optional<std::set<std::pair<std::string, std::string>>> _module_edges;
  std::optional<std::map<std::string, double>> _file_pagerank;
  std::shared_ptr<const std::vector<storage::ComponentDependency>> _prod_component_deps;
  std::shared_ptr<const std::vector<FileDependencyRow>> _file_couplings;
  std::shared_ptr<const std::vector<storage::EndpointSymbol>> _endpoint_symbols;
};

}  // namespace halvet_mordane::workers
