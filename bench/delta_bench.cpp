// The delta half of bench/rebuild_bench.sh: on a repository that `halvet-mordane rebuild` has indexed,
// the time of one delta pass after one file was changed (a line appended) and after one file was only
// touched (new modification time, same content), each repeated and summarised by its median and its
// 90th percentile. Where the time goes is read from the pass's own closing log line: discovery (the
// listing of the repository), selection (the stored files read and every listed file's modification
// time compared with its row), indexing (the changed file parsed and stored, its edges and pending
// references) and deletions (files gone, index errors cleared), each a median over the passes. A third
// figure adds a function named like the repository's most-defined function to the changed file and then
// takes it away again: every file calling that name may bind differently, which the pass must settle. That
// line has a resolution of 10 ms, so the first two phases are also timed alone, as the pass runs them
// (the selection's path lookup is simplified: every listed path here is plain).
//
// The file changed is the first Python file of over 2,000 bytes, or the one named (relative to the
// repository); the edges into its symbols are counted, since a changed file's incoming edges are saved
// as pending references and bound again by the pass.
//
// Usage: delta_bench <repository> [repetitions] [file] [name of the added definition]
//        delta_bench --once <repository>   (one delta pass over whatever changed: bench/checkout_delta.sh;
//                                          DELTA_BENCH_LOG=1 prints the pass's log of its phases)

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexer.h"

namespace fs = std::filesystem;
using namespace halvet_mordane;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile90(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 9 / 10)];
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The phases of one pass in milliseconds: discovery, selection, indexing, deletions.
using Phases = std::array<double, 4>;

// Keeps the phase times of the last "Delta index complete" line the indexer logged.
class PhaseCapture : public journalkit::Handler {
 public:
  std::optional<Phases> take() {
    std::lock_guard guard(lock_);
    return std::exchange(last_, std::nullopt);
  }

 protected:
  void emit(const journalkit::Record& record) override {
    const std::string& text = record.message;
    if (!text.starts_with("Delta index complete")) return;
    double total = 0, discovery = 0, indexing = 0, deletions = 0;
    const std::size_t in = text.rfind(" in ");
    if (in == std::string::npos ||
        std::sscanf(text.c_str() + in, " in %lfs (discovery: %lfs, indexing: %lfs, deletions: %lfs)", &total,
                    &discovery, &indexing, &deletions) != 4)
      return;
    std::lock_guard guard(lock_);
    last_ = Phases{discovery * 1000, (total - discovery - indexing - deletions) * 1000, indexing * 1000,
                   deletions * 1000};
  }

 private:
  std::mutex lock_;
  std::optional<Phases> last_;
};

std::string phase_medians(const std::vector<Phases>& passes) {
  if (passes.empty()) return "phases not logged";
  static constexpr std::array<const char*, 4> kNames = {"discovery", "selection", "indexing", "deletions"};
  std::string text;
  for (std::size_t phase = 0; phase < kNames.size(); ++phase) {
    std::vector<double> values;
    for (const Phases& pass : passes) values.push_back(pass[phase]);
    char part[64];
    std::snprintf(part, sizeof part, "%s%s %.1f", phase == 0 ? "" : ", ", kNames[phase], median(values));
    text += part;
  }
  return text + " ms";
}

// Sets the modification time one second past the later of the file's own and the last one set, so
// that no pass can take the file for one it has already seen: an earlier run on the same repository
// may have left its times ahead of the clock.
void bump_mtime(const fs::path& path) {
  static std::time_t last = std::time(nullptr);
  struct stat status {};
  ::stat(path.c_str(), &status);
  last = std::max(last, status.st_mtime) + 1;
  struct utimbuf times {};
  times.actime = status.st_atime;
  times.modtime = last;
  ::utime(path.c_str(), &times);
}

}  // namespace

namespace {

// Keeps the number of referring files the last pending pass planned again.
class ReplanCapture : public journalkit::Handler {
 public:
  long long files() {
    std::lock_guard guard(lock_);
    return files_;
  }

 protected:
  void emit(const journalkit::Record& record) override {
    long long files = 0;
    if (std::sscanf(record.message.c_str(), "Planned %lld referring files again", &files) != 1) return;
    std::lock_guard guard(lock_);
    files_ += files;
  }

 private:
  std::mutex lock_;
  long long files_ = 0;
};

// One delta pass over what changed since the index was written, timed as a whole, on an index opened
// as the worker and the server open theirs (their page cache).
int run_once(const fs::path& root) {
  storage::Repository repository = storage::create_repository(workers::index_db_path(root), root);
  testing_database(repository).execute("PRAGMA cache_size=-65536");
  journalkit::Logger& indexer_log = journalkit::get_logger("halvet_mordane.workers.indexer");
  indexer_log.set_level(journalkit::Level::info);
  auto replans = std::make_shared<ReplanCapture>();
  indexer_log.add_handler(replans);
  // DELTA_BENCH_LOG=1 shows the pass's own log of its phases, to see where a slow pass spends it.
  if (const char* log = std::getenv("DELTA_BENCH_LOG"); log != nullptr && std::string_view(log) == "1")
    indexer_log.add_handler(std::make_shared<journalkit::StreamHandler>());
  workers::Indexer indexer(repository, root, std::nullopt, std::nullopt, false);
  utils::aio::Loop loop;
  const auto start = std::chrono::steady_clock::now();
  loop.run_until_complete(indexer.delta_index());
  const double elapsed = milliseconds_since(start);
  const workers::IndexStats& stats = indexer.stats;
  std::printf(
      "delta pass: %.1f ms, files added %lld, updated %lld, deleted %lld, errors %lld, referring files "
      "planned again %lld\n",
      elapsed, static_cast<long long>(stats.files_added), static_cast<long long>(stats.files_updated),
      static_cast<long long>(stats.files_deleted), static_cast<long long>(stats.errors), replans->files());
  repository.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--once") return run_once(fs::absolute(argv[2]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <repository> [repetitions] [file] [name]\n", argv[0]);
    return 2;
  }
  const fs::path root = fs::absolute(argv[1]);
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  storage::Repository repository = storage::create_repository(workers::index_db_path(root), root);
  // The report refresh is best effort and rate limited; the pass itself is what is measured.
  workers::Indexer indexer(repository, root, std::nullopt, std::nullopt, false);
  const std::vector<fs::path> files = workers::discover_files(root);
  fs::path target;
  if (argc > 3) {
    target = root / argv[3];
    if (!fs::is_regular_file(target)) {
      std::fprintf(stderr, "no file %s to change\n", target.c_str());
      return 1;
    }
  }
  for (const fs::path& file : files) {
    if (!target.empty()) break;
    if (file.extension() == ".py" && fs::file_size(file) > 2000) target = file;
  }
  if (target.empty()) {
    std::fprintf(stderr, "no Python file to change\n");
    return 1;
  }
  const std::string relative_target = target.lexically_relative(root).generic_string();
  const std::optional<storage::Row> incoming = testing_database(repository)
                                                   .fetchone(
                                                       "SELECT COUNT(*) FROM edges e JOIN symbols s ON s.id "
                                                       "= e.target_id JOIN files f ON f.id = s.file_id "
                                                       "WHERE f.path = ?",
                                                       {relative_target});
  const std::int64_t incoming_edges = incoming ? storage::as_int((*incoming)[0]) : 0;

  // The pass's closing line says how long its phases took; nothing else of the log is wanted.
  auto capture = std::make_shared<PhaseCapture>();
  journalkit::Logger& indexer_log = journalkit::get_logger("halvet_mordane.workers.indexer");
  indexer_log.set_level(journalkit::Level::info);
  indexer_log.add_handler(capture);

  utils::aio::Loop loop;
  auto timed_pass = [&] {
    const auto start = std::chrono::steady_clock::now();
    loop.run_until_complete(indexer.delta_index());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  timed_pass();  // settles anything the rebuild left for a first delta
  capture->take();

  std::vector<double> changed;
  std::vector<double> touched;
  std::vector<Phases> changed_phases;
  std::vector<Phases> touched_phases;
  std::int64_t updated = 0;
  for (int i = 0; i < repetitions; ++i) {
    std::ofstream(target, std::ios::app) << "# delta bench " << i << "\n";
    bump_mtime(target);
    changed.push_back(timed_pass());
    if (std::optional<Phases> phases = capture->take()) changed_phases.push_back(*phases);
    updated += indexer.stats.files_updated;
    bump_mtime(target);
    touched.push_back(timed_pass());
    if (std::optional<Phases> phases = capture->take()) touched_phases.push_back(*phases);
  }
  // The name most files define: a new definition of it is the costliest ordinary edit to settle.
  std::string common = argc > 4 ? argv[4] : "get";
  if (argc <= 4)
    if (const std::optional<storage::Row> row =
            testing_database(repository)
                .fetchone("SELECT name FROM symbols WHERE kind = 'function' GROUP BY name ORDER BY "
                          "COUNT(DISTINCT file_id) "
                          "DESC, name LIMIT 1",
                          {}))
      common = storage::as_text((*row)[0]);
  std::string original;
  {
    std::ifstream in(target, std::ios::binary);
    original.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<double> added;
  std::vector<double> removed;
  for (int i = 0; i < std::max(1, repetitions / 3); ++i) {
    std::ofstream(target, std::ios::app) << "\n\ndef " << common << "(*args, **kwargs):\n    return None\n";
    bump_mtime(target);
    added.push_back(timed_pass());
    std::ofstream(target, std::ios::binary | std::ios::trunc) << original;
    bump_mtime(target);
    removed.push_back(timed_pass());
  }
  capture->take();
  indexer_log.remove_handler(capture);

  std::vector<double> discovery;
  std::vector<double> selection;
  for (int i = 0; i < 5; ++i) {
    auto start = std::chrono::steady_clock::now();
    const std::vector<workers::DiscoveredFile> listed = indexer._discover_files_with_mtimes(nullptr);
    discovery.push_back(milliseconds_since(start));
    // As the pass selects: one read of the stored times, each compared with the one discovery saw.
    start = std::chrono::steady_clock::now();
    std::unordered_map<std::string, std::optional<double>> stored;
    testing_database(repository)
        .for_each_row("SELECT path, file_mtime FROM files", {}, [&](const storage::RowView& row) {
          const storage::Value mtime = row[1];
          stored.emplace(row.as_text(0),
                         storage::is_null(mtime) ? std::nullopt : std::optional(storage::as_real(mtime)));
        });
    std::size_t stale = 0;
    for (const workers::DiscoveredFile& file : listed) {
      auto found = stored.find(file.path.substr(root.native().size() + 1));
      stale += found == stored.end() || found->second != file.mtime ? 1 : 0;
    }
    selection.push_back(milliseconds_since(start));
    if (stale != 0 || stored.size() != listed.size()) std::fprintf(stderr, "%zu files out of date\n", stale);
  }
  repository.close();
  std::printf(
      "changed file: median %.1f ms, p90 %.1f ms (%lld of %d passes re-indexed it; %s); touched only: "
      "median %.1f ms, p90 %.1f ms (%s); %zu files listed, changed file %s (%lld edges into its symbols)\n",
      median(changed), percentile90(changed), static_cast<long long>(updated), repetitions,
      phase_medians(changed_phases).c_str(), median(touched), percentile90(touched),
      phase_medians(touched_phases).c_str(), files.size(), relative_target.c_str(),
      static_cast<long long>(incoming_edges));
  std::printf("definition of %s added: median %.1f ms; taken away: median %.1f ms (%zu passes each)\n",
              common.c_str(), median(added), median(removed), added.size());
  std::printf("timed alone: discovery median %.2f ms, selection median %.2f ms\n", median(discovery),
              median(selection));
  return 0;
}
