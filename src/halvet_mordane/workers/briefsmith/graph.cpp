// graph.json: the production dependency graph at file level, with the evidence behind every edge.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/briefsmith/snapshot.h"

namespace halvet_mordane::workers {

namespace {

using nlohmann::ordered_json;

// Explains the file inside the file, for readers that have only the JSON. The ordered type keeps
// the keys in the sequence in which they are assigned here. The resolution names must match those
// stored on the edges, or a reader cannot look them up.
ordered_json graph_legend() {
  ordered_json resolution = ordered_json::object();
  resolution["local"] = "evidence: the target is defined in the source file";
  resolution["import"] = "evidence: the target was reached through an import";
  resolution["unique"] = "evidence: the only definition of that name in production code";
  resolution["ambiguous"] = "GUESS: several same-named definitions; one was picked";
  resolution["model"] =
      "JUDGEMENT: an ambiguous reference re-bound by the decision model at or above its confidence "
      "threshold (see edges.confidence); not counted as evidence in rankings";
  resolution["legacy"] =
      "NO EVIDENCE: indexed before provenance tracking; an unverified name match. Run `halvet-mordane "
      "rebuild` to resolve these properly.";

  ordered_json legend = ordered_json::object();
  legend["nodes"] = "path, language, symbols, component";
  legend["edges"] =
      "source -> target file, weight = reference count, resolution = how the indexer resolved the "
      "reference. A file pair may appear once PER RESOLUTION, so sum the rows for a single weight.";
  legend["resolution"] = std::move(resolution);
  return legend;
}

// The rows refer to file records by pointer, so the values are copied into the JSON while the
// index is at hand.
ordered_json graph_nodes(const IndexSnapshot& index) {
  ordered_json nodes = ordered_json::array();
  for (const GraphNode& row : graph_node_rows(index)) {
    ordered_json node = ordered_json::object();
    node["path"] = row.file->path;
    node["language"] = row.file->language;
    node["symbols"] = row.file->symbols;
    // A file without a component gets an explicit null, so every node has the same four keys.
    node["component"] = row.component ? ordered_json(*row.component) : ordered_json(nullptr);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

ordered_json graph_edges(const IndexSnapshot& index) {
  ordered_json edges = ordered_json::array();
  // No path restriction, no limit and no test files: the whole production graph. Rows stay
  // separate per resolution, so 3 import references and 2 ambiguous ones from one file to another
  // make two edges with weights 3 and 2.
  for (const FileDependencyRow& row : file_dependency_edges(index, std::nullopt, std::nullopt, false)) {
    ordered_json edge = ordered_json::object();
    edge["source"] = row.source;
    edge["target"] = row.target;
    edge["weight"] = row.weight;
    edge["resolution"] = row.resolution;
    edges.push_back(std::move(edge));
  }
  return edges;
}

std::string commit_or_unknown(const std::optional<std::string>& commit) {
  return commit && !commit->empty() ? *commit : "unknown";
}

// The template accepts both a one-time future and a shared one, as get() is all it needs. The
// caller moves a one-time future in, and a shared one is copied, which leaves the report free to
// read the same result.
template <class Commit>
ordered_json graph_document(const IndexSnapshot& index, Commit commit,
                            const std::filesystem::path& repo_root) {
  ordered_json nodes = graph_nodes(index);
  ordered_json edges = graph_edges(index);

  utils::timefmt::DateTime now = utils::timefmt::now_local();
  // Cuts the timestamp to whole seconds.
  now.microsecond = 0;

  ordered_json provenance = ordered_json::object();
  for (const auto& [resolution, count] : _edge_provenance(index)) provenance[resolution] = count;

  ordered_json graph = ordered_json::object();
  graph["repo"] = std::string(utils::last_component(repo_root.native()));
  graph["generated_at"] = utils::timefmt::isoformat(now);
  // The wait for git comes after nodes and edges are built, so the lookup has had that time to
  // finish.
  graph["commit"] = commit_or_unknown(commit.get());
  graph["scope"] = std::string(kGraphScope);
  graph["schema"] = graph_legend();
  graph["provenance"] = std::move(provenance);
  graph["nodes"] = std::move(nodes);
  graph["edges"] = std::move(edges);
  return graph;
}

}  // namespace

ordered_json generate_graph(storage::Repository& repository, const std::filesystem::path& repo_root) {
  const std::filesystem::path root = repo_root;
  // Started before the index is loaded so that the two overlap. The thread captures its own copy
  // of the path and does not depend on the caller's argument.
  auto commit = in_background([root] { return utils::get_head_commit(root); });
  const IndexSnapshot index =
      IndexSnapshot::load(repository, IndexSnapshot::EDGES | IndexSnapshot::COMPONENTS);
  return graph_document(index, std::move(commit), repo_root);
}

// Reads neither the index nor git anew, so the graph agrees with a report made from the same
// reads.
ordered_json generate_graph(const ReportReads& reads, const std::filesystem::path& repo_root) {
  return graph_document(reads.index, reads.head, repo_root);
}

std::string serialize_graph(const ordered_json& graph) {
  utils::pyjson::DumpOptions options;
  options.ensure_ascii = false;
  return utils::pyjson::dumps(graph, options);
}

}  // namespace halvet_mordane::workers
