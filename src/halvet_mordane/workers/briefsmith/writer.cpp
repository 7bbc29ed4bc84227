// Publishing REPORT.md and graph.json: atomic replacement, one run per repository at a time,
// requests folded into a running run, and a rate limit for the unforced refreshes of index passes.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/briefsmith/snapshot.h"
#include "halvet_mordane/workers/indexdir.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.briefsmith");
  return log;
}

fs::path index_dir(const fs::path& repo_root) {
  return repo_root / "memory" / "codebase-index";
}

class SteadyWriterClock final : public WriterClock {
 public:
  double monotonic() override { return utils::monotonic_seconds(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
                  double deadline) override {
    const double remaining = deadline - monotonic();
    if (remaining > 0) changed.wait_for(lock, utils::to_duration(remaining));
  }
};

// The default generators of one writer read the index once per pass: the graph generator makes the
// reads (and starts the git reads the report needs, so that they run meanwhile) and leaves them here
// for the report generator of the same pass, which comes next: the writer runs one pass per repository
// at a time, the graph first. Reads left by a pass whose graph could not be written are replaced by
// the next pass's; they hold no reference to the repository.
class ReadsHandoff {
 public:
  void put(const std::string& key, std::shared_ptr<ReportReads> reads) {
    std::unique_lock guard(lock_);
    std::swap(parked_[key], reads);
    guard.unlock();
    // Whatever was replaced is let go outside the lock: its git threads may still be finishing.
    reads.reset();
  }

  std::shared_ptr<ReportReads> take(const std::string& key) {
    std::lock_guard guard(lock_);
    auto found = parked_.find(key);
    if (found == parked_.end()) return nullptr;
    std::shared_ptr<ReportReads> reads = std::move(found->second);
    parked_.erase(found);
    return reads;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<ReportReads>> parked_;
};

// The report quotes source text: owner-only whatever the umask, synced, and the temporaries of a writer
// that crashed cleaned up on the next write.
const utils::AtomicWriteOptions kReportWrite{.mode = 0600, .create_parents = true, .remove_abandoned = true};

std::optional<fs::path> existing_report(const fs::path& path) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) return path;
  return std::nullopt;
}

}  // namespace

fs::path report_path(const fs::path& repo_root) {
  return index_dir(repo_root) / REPORT_FILENAME;
}
fs::path graph_path(const fs::path& repo_root) {
  return index_dir(repo_root) / GRAPH_FILENAME;
}
fs::path index_db_path(const fs::path& repo_root) {
  return index_dir(repo_root) / "index.db";
}

StagedReport::StagedReport(const fs::path& repo_root, std::string_view graph_text,
                           std::string_view report_text)
    : graph_(graph_path(repo_root)), report_(report_path(repo_root)) {
  prepare_index_directory(repo_root);
  graph_written_ = utils::write_temporary_beside(graph_, graph_text, kReportWrite);
  try {
    report_written_ = utils::write_temporary_beside(report_, report_text, kReportWrite);
  } catch (...) {
    ::unlink(graph_written_.c_str());
    throw;
  }
}

StagedReport::~StagedReport() {
  for (const fs::path* left : {&graph_written_, &report_written_}) {
    if (!left->empty()) ::unlink(left->c_str());
  }
}

fs::path StagedReport::publish() {
  if (graph_written_.empty() || report_written_.empty())
    throw std::logic_error("the staged report was published already");
  // The graph goes first: the report points at it.
  utils::move_into_place(graph_written_, graph_);
  utils::move_into_place(report_written_, report_);
  logger().info("Repo report written to %s (graph: %s)", report_.string(), graph_.string());
  return report_;
}

std::shared_ptr<WriterClock> steady_writer_clock() {
  static const std::shared_ptr<WriterClock> kClock = std::make_shared<SteadyWriterClock>();
  return kClock;
}

ReportGenerators default_report_generators() {
  auto handoff = std::make_shared<ReadsHandoff>();
  return {
      [handoff](storage::Repository& repository, const fs::path& repo_root) {
        std::shared_ptr<ReportReads> reads = start_report_reads(repository, repo_root);
        std::string text = serialize_graph(generate_graph(*reads, repo_root));
        handoff->put(repo_root.native(), std::move(reads));
        return text;
      },
      [handoff](storage::Repository& repository, const fs::path& repo_root) {
        std::shared_ptr<ReportReads> reads = handoff->take(repo_root.native());
        if (!reads) reads = start_report_reads(repository, repo_root);
        return generate_report(repository, repo_root, *reads);
      },
  };
}

std::future<std::pair<std::string, std::string>> start_report_texts(storage::Repository& repository,
                                                                    const fs::path& repo_root) {
  return start_report_texts(repository, repo_root, nullptr);
}

std::future<std::pair<std::string, std::string>> start_report_texts(storage::Repository& repository,
                                                                    const fs::path& repo_root,
                                                                    std::shared_ptr<ReportRowsAhead> ahead) {
  std::shared_ptr<ReportReads> reads = start_report_reads(repository, repo_root, std::move(ahead));
  return in_background([reads, &repository, repo_root] {
    // The graph needs nothing but the reads: it is worked out beside the report, which also asks the
    // repository and git.
    std::future<std::string> graph =
        in_background([reads, repo_root] { return serialize_graph(generate_graph(*reads, repo_root)); });
    std::string report = generate_report(repository, repo_root, *reads);
    return std::make_pair(graph.get(), std::move(report));
  });
}

ReportWriter::ReportWriter(std::shared_ptr<WriterClock> clock, ReportGenerators generators)
    : clock_(std::move(clock)), generators_(std::move(generators)) {}

std::optional<fs::path> ReportWriter::write_report(storage::Repository& repository, const fs::path& repo_root,
                                                   WriteReportOptions options) {
  const std::string key = repo_root.native();
  const fs::path path = report_path(repo_root);

  std::unique_lock lock(_report_lock);
  WriterState& state = _report_state[key];  // records are never erased, so the reference stays valid
  if (state.running) {
    state.dirty = true;
    if (!options.force) return existing_report(path);
    bool claimed = false;
    std::optional<fs::path> answer = wait_for_running(lock, state, path, options.swallow_errors, claimed);
    if (!claimed) return answer;
  } else if (!options.force && state.last_write &&
             clock_->monotonic() - *state.last_write < kMinRegenIntervalS) {
    state.pending = true;
    return existing_report(path);
  } else {
    state.running = true;
    state.pending = false;
  }
  lock.unlock();
  return run_writer(repository, repo_root, key, options.swallow_errors);
}

// A forced call that found a run in progress (its `dirty` already set): it waits until a pass that
// started after it has written both files. The run it waited on failing, or the wait running out,
// is a failure of this call too: answering with the previous report would tell the caller that its
// refresh happened. A run that ended at its pass limit before reaching the request leaves the
// request to this call, which then claims a run of its own (`claimed`).
std::optional<fs::path> ReportWriter::wait_for_running(std::unique_lock<std::mutex>& lock, WriterState& state,
                                                       const fs::path& path, bool swallow_errors,
                                                       bool& claimed) {
  const double deadline = clock_->monotonic() + kForcedWaitS;
  const std::uint64_t needed = state.passes_started + 1;
  const std::uint64_t failures_before = state.failed_runs;
  while (state.running && state.passes_written < needed && clock_->monotonic() < deadline) {
    clock_->wait_until(lock, _state_changed, deadline);
  }
  if (state.passes_written >= needed) return existing_report(path);

  std::exception_ptr error;
  if (state.failed_runs != failures_before) {
    error = state.last_error;
  } else if (state.running) {
    error = std::make_exception_ptr(ReportWaitTimeout(
        fmt::format("Waited {:.1f} s for the running report writer of {} without a refreshed report",
                    kForcedWaitS, path.parent_path().string())));
  } else {
    state.running = true;
    state.pending = false;
    claimed = true;
    return std::nullopt;
  }
  lock.unlock();
  if (!swallow_errors) std::rethrow_exception(error);
  logger().log_message(journalkit::Level::warning, "Repo report generation failed", error);
  return std::nullopt;
}

std::optional<fs::path> ReportWriter::run_writer(storage::Repository& repository, const fs::path& repo_root,
                                                 const std::string& key, bool swallow_errors) {
  std::optional<fs::path> result;
  try {
    std::uint64_t pass_number;
    {
      std::lock_guard guard(_report_lock);
      pass_number = ++_report_state.at(key).passes_started;
    }
    for (int pass = 1;; ++pass) {
      result = _write_report_once(repository, repo_root);

      std::lock_guard guard(_report_lock);
      WriterState& state = _report_state.at(key);
      state.last_write = clock_->monotonic();
      state.passes_written = pass_number;
      _state_changed.notify_all();
      if (!state.dirty) {
        state.running = false;
        return result;
      }
      state.dirty = false;
      if (pass == kMaxWriterPasses) {
        // Requests keep coming: stop here and leave the last one for the next index pass to flush.
        state.pending = true;
        state.running = false;
        return result;
      }
      pass_number = ++state.passes_started;
    }
  } catch (...) {
    {
      std::lock_guard guard(_report_lock);
      WriterState& state = _report_state.at(key);
      state.running = false;
      state.dirty = false;
      state.pending = true;
      state.failed_runs += 1;
      state.last_error = std::current_exception();
      _state_changed.notify_all();
    }
    if (!swallow_errors) throw;
    logger().log_message(journalkit::Level::warning, "Repo report generation failed",
                         std::current_exception());
    return std::nullopt;
  }
}

fs::path ReportWriter::_write_report_once(storage::Repository& repository, const fs::path& repo_root) {
  const fs::path report = report_path(repo_root);
  const fs::path graph = graph_path(repo_root);
  prepare_index_directory(repo_root);
  // The graph goes first: the report points at it.
  utils::write_file_atomically(graph, generators_.graph_text(repository, repo_root), kReportWrite);
  utils::write_file_atomically(report, generators_.report_text(repository, repo_root), kReportWrite);
  logger().info("Repo report written to %s (graph: %s)", report.string(), graph.string());
  return report;
}

bool ReportWriter::refresh_pending(const fs::path& repo_root) {
  std::lock_guard guard(_report_lock);
  auto found = _report_state.find(repo_root.native());
  return found != _report_state.end() && found->second.pending;
}

nlohmann::ordered_json ReportWriter::report_result(storage::Repository& repository,
                                                   const fs::path& repo_root) {
  std::optional<fs::path> path = write_report(repository, repo_root, {.force = true});
  if (!path) return nlohmann::ordered_json{{"error", "report generation failed (see log)"}};
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["generated"] = true;
  answer["report_path"] = path->string();
  answer["graph_path"] = graph_path(repo_root).string();
  return answer;
}

ReportWriter& process_report_writer() {
  static ReportWriter writer;
  return writer;
}

std::optional<fs::path> write_report(storage::Repository& repository, const fs::path& repo_root,
                                     WriteReportOptions options) {
  return process_report_writer().write_report(repository, repo_root, options);
}

bool refresh_pending(const fs::path& repo_root) {
  return process_report_writer().refresh_pending(repo_root);
}

nlohmann::ordered_json report_result(storage::Repository& repository, const fs::path& repo_root) {
  return process_report_writer().report_result(repository, repo_root);
}

}  // namespace halvet_mordane::workers
