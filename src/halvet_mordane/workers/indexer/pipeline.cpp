// The parse-and-write pipeline of the full pass and of the streaming delta pass: a pool of parser
// threads reads and parses files without touching the database, one writer thread stores them in
// batches (one transaction per file), and the coordinator on the event loop takes the parse results in
// the order they finish, counts, logs and broadcasts progress. Edges are created only after every file
// of the pass has its symbols, and one pending-reference resolution over the names written ends it.

#include "halvet_mordane/workers/indexer/pipeline.h"

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/background.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/batching.h"
#include "halvet_mordane/workers/indexer/internal.h"
#include "halvet_mordane/workers/indexer/passes.h"

namespace halvet_mordane::workers {

namespace indexer_passes {

void name_this_thread(const char* prefix) {
  thread_local bool named = false;
  if (named) return;
  named = true;
  static std::atomic<int> counter{0};
  // Linux keeps 15 characters of a thread name.
  const std::string name = fmt::format("{}_{}", prefix, counter.fetch_add(1)).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace indexer_passes

using indexer_detail::logger;
using indexer_passes::NamedPool;
using indexer_passes::now_seconds;
using indexer_passes::yield_to_loop;

namespace {

// Every parser and planner thread allocates from an arena of its own, and what it made is freed on
// another thread once stored: the holes left in the arenas go back to the system only by a trim. Once
// at the end of each phase, before the next one builds its own holders, and on a thread of its own
// beside that phase: the trim walks every arena, and on the loop the writer waited for it. A trim per
// batch or chunk held a little less, but each one unmaps pages of arenas in use by every thread, and
// the shootdowns and the faults back in cost the pass more time than the memory was worth.
void release_freed_memory(NamedPool& trimmer) {
  asio::post(trimmer.executor(), trimmer.named([] { ::malloc_trim(0); }));
}

// Blocks from this size on get pages of their own, given back as soon as they are freed. The
// allocator would otherwise raise the size after each such block is freed, up to the largest one the
// pass has read (the archives of a tree, read only for their hash, run to megabytes), and from then on
// carve blocks that large out of the parsers' arenas, where the holes they leave stay resident: every
// parser that met one such file held it for the rest of the pass.
constexpr int kOwnPagesFromBytes = 128 * 1024;

void give_large_blocks_their_own_pages() {
  ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFromBytes);
}

// Each arena grows and shrinks its heap by this much beyond what it needs while passes run. With the
// allocator's own 128 KiB, the parsers' arenas, which fill and empty as each file is parsed and stored,
// change their heaps' extent thousands of times a pass, and each change takes the process's memory-map
// lock for writing: every other thread's page faults wait on it, the one writer's among them, which
// spent a third of a rebuild's parse phase so. Once the last pass running has ended the allocator's
// own pad is put back, and the tops the pass's threads grew are given back (`give_back_arena_tops`).
constexpr int kPassTopPadBytes = 16 * 1024 * 1024;
constexpr int kAllocatorTopPadBytes = 128 * 1024;

// How many passes of this process run, under its lock.
std::mutex padded_passes_lock;
int padded_passes = 0;

// Freeing a block this large, carved out of an arena, makes the allocator shrink that arena's top down
// to the pad.
constexpr std::size_t kArenaTopTrimBytes = 96 * 1024;
constexpr std::chrono::milliseconds kArenaTrimWait{200};

// The tops of the arenas of threads that have ended, given back to the system. `malloc_trim` gives
// back only the main arena's top, and a thread's arena shrinks its own only when a large block of it is
// freed: the arenas a pass's parsers and planners used kept the most each had held, resident for as
// long as the process ran (150 MB after rebuilding three copies of Python's library, 2 MB of it in
// use). Up to `threads` threads each take one of the arenas nobody uses, free a large block in it, and
// stay until all have, so that none hands its arena to the next; a thread that cannot be had, or a wait
// that runs out, leaves some arenas as they were.
// Runs where a pass ends: nothing it meets escapes.
void give_back_arena_tops(std::size_t threads) noexcept {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    std::size_t trimmed = 0;  // guarded by `lock`
    bool open = false;        // guarded by `lock`
  };
  std::shared_ptr<Gate> gate;
  std::vector<std::thread> started;
  try {
    gate = std::make_shared<Gate>();
    started.reserve(threads);
  } catch (const std::exception&) {
    return;
  }
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      started.push_back(utils::start_thread([gate] {
        void* volatile block = std::malloc(kArenaTopTrimBytes);
        std::free(block);
        std::unique_lock lock(gate->lock);
        ++gate->trimmed;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, kArenaTrimWait, [&] { return gate->open; });
      }));
    } catch (const std::exception&) {
      break;
    }
  }
  // Should the gate not open, each thread leaves at the end of its own wait.
  try {
    std::unique_lock lock(gate->lock);
    gate->changed.wait_for(lock, kArenaTrimWait, [&] { return gate->trimmed >= started.size(); });
    gate->open = true;
  } catch (const std::exception&) {
  }
  gate->changed.notify_all();
  for (std::thread& thread : started) thread.join();
}

// Frees `held` on a thread of its own, beside what its caller does next: the holders a large pass
// leaves behind (tens of thousands of names) took milliseconds to free, which the end of the pass
// waited for. Where no thread can be had, it is freed here.
template <class T>
void let_go_beside(T held) noexcept {
  try {
    utils::start_thread([held = std::make_shared<T>(std::move(held))]() mutable { held.reset(); }).detach();
  } catch (const std::exception&) {
  }
}

// `give_back_arena_tops` beside whatever comes after the pass: starting and joining its threads took
// the end of a large rebuild some 7 ms, which its caller waited for. Nothing it holds belongs to the
// pass; where no thread can be had for it, it runs here.
void give_back_arena_tops_beside(std::size_t threads) noexcept {
  try {
    utils::start_thread([threads] { give_back_arena_tops(threads); }).detach();
  } catch (const std::exception&) {
    give_back_arena_tops(threads);
  }
}

// The threads of a pass beside its parsers or planners: the writer, the snapshot's, the trim's and the
// releases'.
constexpr std::size_t kThreadsBesideTheParsers = 4;

class PaddedArenas {
 public:
  // `threads`: about as many as the pass runs at once, each with an arena of its own.
  explicit PaddedArenas(std::size_t threads) : threads_(threads) {
    std::lock_guard guard(padded_passes_lock);
    if (padded_passes++ == 0) ::mallopt(M_TOP_PAD, kPassTopPadBytes);
  }
  ~PaddedArenas() {
    {
      std::lock_guard guard(padded_passes_lock);
      if (--padded_passes != 0) return;
      ::mallopt(M_TOP_PAD, kAllocatorTopPadBytes);
    }
    give_back_arena_tops_beside(threads_);
  }
  PaddedArenas(const PaddedArenas&) = delete;
  PaddedArenas& operator=(const PaddedArenas&) = delete;

 private:
  std::size_t threads_;
};

// The time the one writer spent on a stage's jobs, wall and its own processor time, for the log: a
// pass whose parsers wait on the writer shows it here. Added to on the writer thread, read on the loop
// once the pass has awaited every job.
struct WriterTime {
  double wall = 0.0;
  double cpu = 0.0;
};

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs `fn` now and adds its run, however it ends, to `into`.
template <class F>
decltype(auto) run_timed(WriterTime* into, F&& fn) {
  struct Add {
    WriterTime* into;
    double wall = now_seconds();
    double cpu = thread_cpu_seconds();
    ~Add() {
      into->wall += now_seconds() - wall;
      into->cpu += thread_cpu_seconds() - cpu;
    }
  } add{into};
  return std::forward<F>(fn)();
}

// `fn` wrapped so that each of its runs is added to `into`.
template <class F>
auto timed(WriterTime* into, F fn) {
  return [into, fn = std::move(fn)]() mutable { return run_timed(into, fn); };
}

// What one parse job produced: its result, or the failure it raised.
struct ParseCompletion {
  std::filesystem::path path;  // names the file in the log when its parse raised
  std::optional<ParsedFileResult> result;
  std::exception_ptr failure;
};

// Parse jobs hand their completions to the loop in the order they finish. Touched on the loop only.
// The results the writer holds count against what may be parsed ahead, and the end of each batch
// also wakes the loop, which may then hand the parsers more.
struct CompletionQueue {
  std::deque<ParseCompletion> done;
  utils::aio::Event ready;
  std::size_t held_by_writer = 0;
};

// A file of the pass that failed before it reached the writer, whose index error the writer records.
struct FileFailure {
  std::string relative_path;
  std::string error_type;
  std::string message;
};

// What one writer job committed: the merged results of the files it stored and how many of the
// results it was handed it went through. Read by the loop only once the job has ended.
struct FlushProgress {
  BatchInsertResult merged;
  std::size_t written = 0;
};

// A batch handed to the writer: its results and the failures it records, owned by the job until it
// has ended, and what the job did. `done`, `ready` and the rest are the loop's once the job has ended.
struct WriterBatch {
  std::vector<ParsedFileResult> results;
  std::vector<FileFailure> failures;
  FlushProgress progress;
  // What the write raised. A batch behind a failed one is not written at all, and what it holds is
  // handed to the writer again with the failed one's.
  std::exception_ptr failure;
  bool done = false;
  utils::aio::Event ready;
  // The file whose result filled the batch, named in the log when the batch fails.
  std::string label;
  // When the loop took the batch's first result, for the batch size controller.
  double started = 0.0;
  bool mid_stage = true;
};

// The savepoint each file of a written batch gets within the batch's transaction, and the one the
// batch's files are first stored under together.
constexpr std::string_view kFileSavepoint = "pipeline_file";
constexpr std::string_view kBatchSavepoint = "pipeline_batch";
// Edge-creation records per writer job when their edges are made as they are stored, and edges and
// pending references per job when they were planned beforehand.
constexpr std::size_t kEdgeRecordsPerJob = 100;
constexpr std::size_t kEdgeRowsPerJob = 20'000;
// Parse results each parser may have ready beyond a full batch.
constexpr std::size_t kParseJobsPerParser = 2;
// Batches a full pass hands the writer before it waits for the first of them: the writer starts the
// next one as soon as it has committed one, while the loop takes the results of the parsers and
// merges what the writer committed. A delta pass waits for each batch, whose pass may need its rows.
constexpr std::size_t kBatchesAheadOfTheWriter = 2;
// References planned together: enough to keep every core busy, few enough that the plans of two
// chunks (one planned while the other is stored) stay small beside the rest of a pass.
constexpr std::size_t kReferencesPerPlanChunk = 100'000;
// A pass of fewer references is planned in this many chunks, of no fewer references than the least:
// planned in one chunk, it stored nothing until every file was planned, and the writer then stored
// all of it while the planners had nothing left to do.
constexpr std::size_t kPlanChunksPerPass = 4;
constexpr std::size_t kLeastReferencesPerPlanChunk = 20'000;
// The expanded references a planning thread keeps between the records it plans: those of most files,
// and not the memory of the largest one on every thread.
constexpr std::size_t kReferencesKeptPerPlanner = 4'096;
// How far below the writer's priority the parser threads run: as far as it goes, since two parsers
// share each core and even a few steps below, the writer sharing a core with them lost a fifth of it.
// The loop that answers requests keeps its priority too.
constexpr int kParserNiceSteps = 19;

// Reference names and kinds repeat across the files of a pass, most of all in a large one: each text
// is held once, and the records of the pass carry its number.
class TextPool {
 public:
  std::uint32_t intern(const std::string& text) {
    auto found = numbers_.find(text);
    if (found != numbers_.end()) return found->second;
    const auto number = static_cast<std::uint32_t>(texts_.size());
    // A deque never moves what it holds, so the keys may view its strings.
    const std::string& kept = texts_.emplace_back(text);
    numbers_.emplace(kept, number);
    return number;
  }
  const std::string& text(std::uint32_t number) const { return texts_[number]; }

 private:
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, std::uint32_t> numbers_;
};

struct CompactReference {
  std::int64_t line;
  std::uint32_t name;
  std::uint32_t kind;
  std::uint32_t source;         // the pool's number of the reference's source name, empty for most
  std::uint32_t qualifier;      // the pool's number of the path the callee is reached through
  std::uint32_t receiver_type;  // the pool's number of the type the callee is reached through
  bool bare;                    // a callee written as a name alone, which reaches no method
  bool through_receiver;        // a member reached through a value or a module
  std::int64_t owner_line;      // the line of the definition that makes the reference, where not its own
};

// What edge planning reads of one stored file, held from its store until its edges are planned: its
// references, and of its symbols only the first, which carries its imports.
struct EdgeRecord {
  std::int64_t file_id = 0;
  std::optional<std::pair<std::uint32_t, std::int64_t>> first_symbol;
  std::vector<CompactReference> references;
};

EdgeRecord compact_record(EdgeCreationInfo&& info, TextPool& texts) {
  EdgeRecord record;
  record.file_id = info.file_id;
  if (!info.inserted_symbols.empty()) {
    const auto& [name, id] = *info.inserted_symbols.begin();
    record.first_symbol.emplace(texts.intern(name), id);
  }
  const std::vector<engines::ReferenceInfo>& references =
      info.parsed_references != nullptr ? *info.parsed_references : info.references;
  record.references.reserve(references.size());
  for (const engines::ReferenceInfo& reference : references) {
    record.references.push_back({reference.line, texts.intern(reference.name), texts.intern(reference.kind),
                                 texts.intern(reference.source), texts.intern(reference.qualifier),
                                 texts.intern(reference.receiver_type), reference.bare,
                                 reference.through_receiver, reference.owner_line});
  }
  return record;
}

// The record as the edge creation reads it, into `info`, whose references keep their memory from one
// record to the next: a planner that made every file's list anew asked for fresh pages for each large
// one, and the planners waited on one another for them.
void expand_record_into(const EdgeRecord& record, const TextPool& texts, EdgeCreationInfo& info) {
  info.file_id = record.file_id;
  info.inserted_symbols = SymbolIdMap();
  if (record.first_symbol)
    info.inserted_symbols.set(texts.text(record.first_symbol->first), record.first_symbol->second);
  info.references.resize(record.references.size());
  for (std::size_t i = 0; i < record.references.size(); ++i) {
    const CompactReference& reference = record.references[i];
    engines::ReferenceInfo& expanded = info.references[i];
    expanded.name = texts.text(reference.name);
    expanded.line = reference.line;
    expanded.kind = texts.text(reference.kind);
    expanded.qualifier = texts.text(reference.qualifier);
    expanded.source = texts.text(reference.source);
    expanded.receiver_type = texts.text(reference.receiver_type);
    expanded.bare = reference.bare;
    expanded.through_receiver = reference.through_receiver;
    expanded.owner_line = reference.owner_line;
  }
}

EdgeCreationInfo expand_record(const EdgeRecord& record, const TextPool& texts) {
  EdgeCreationInfo info;
  expand_record_into(record, texts, info);
  return info;
}

// The edge records of a pass, in the order they were stored, kept in a temporary file until their
// edges are planned: planning needs every file's symbols first, and the references of a whole large
// pass held until then grew the memory of the parse with the size of the repository. The file is made
// once a buffer's worth is written, in the system's temporary directory, and has no name: it goes
// with its descriptor, however the process ends. Where none can be made the records stay in memory,
// in the same form. What is kept per record here is what choosing the chunks needs.
class EdgeRecordStore {
 public:
  EdgeRecordStore() = default;
  ~EdgeRecordStore() {
    if (file_ != nullptr) std::fclose(file_);
  }
  EdgeRecordStore(const EdgeRecordStore&) = delete;
  EdgeRecordStore& operator=(const EdgeRecordStore&) = delete;

  void add(const EdgeRecord& record) {
    put(record.file_id);
    put(static_cast<std::uint8_t>(record.first_symbol.has_value()));
    if (record.first_symbol) {
      put(record.first_symbol->first);
      put(record.first_symbol->second);
    }
    put(static_cast<std::uint64_t>(record.references.size()));
    for (const CompactReference& reference : record.references) {
      put(reference.line);
      put(reference.name);
      put(reference.kind);
      put(reference.source);
      put(reference.qualifier);
      put(reference.receiver_type);
      put(static_cast<std::uint8_t>((reference.bare ? 1 : 0) | (reference.through_receiver ? 2 : 0)));
      put(reference.owner_line);
    }
    entries_.push_back({record.file_id, record.references.size()});
    ends_.push_back(written_ + buffer_.size());
    if (buffer_.size() >= kBufferBytes) write_out();
  }

  // Writes out what is still buffered, once some of it was; the records are read only after it.
  void finish() {
    if (file_ != nullptr && !buffer_.empty()) write_out();
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::int64_t file_id(std::size_t i) const { return entries_[i].file_id; }
  std::size_t references(std::size_t i) const { return entries_[i].references; }

  // Records [begin, end). Reads only: threads may load records of distinct ranges at once.
  std::vector<EdgeRecord> load(std::size_t begin, std::size_t end) const {
    const std::uint64_t from = begin == 0 ? 0 : ends_[begin - 1];
    const std::uint64_t to = end == 0 ? 0 : ends_[end - 1];
    std::string bytes;
    std::string_view view;
    if (file_ != nullptr) {
      bytes = read_at(from, to - from);
      view = bytes;
    } else {
      view = std::string_view(buffer_).substr(from, to - from);
    }
    std::vector<EdgeRecord> records(end - begin);
    for (EdgeRecord& record : records) read_record(view, record);
    return records;
  }

 private:
  struct Entry {
    std::int64_t file_id;
    std::size_t references;
  };
  // What is buffered before it is written out: few writes, and little held.
  static constexpr std::size_t kBufferBytes = 1 << 20;

  template <typename T>
  void put(T value) {
    buffer_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }

  template <typename T>
  static T take(std::string_view& view) {
    if (view.size() < sizeof(T)) throw std::runtime_error("The edge records were cut short.");
    T value;
    std::memcpy(&value, view.data(), sizeof value);
    view.remove_prefix(sizeof value);
    return value;
  }

  static void read_record(std::string_view& view, EdgeRecord& record) {
    record.file_id = take<std::int64_t>(view);
    if (take<std::uint8_t>(view) != 0) {
      const auto name = take<std::uint32_t>(view);
      record.first_symbol.emplace(name, take<std::int64_t>(view));
    }
    record.references.resize(take<std::uint64_t>(view));
    for (CompactReference& reference : record.references) {
      reference.line = take<std::int64_t>(view);
      reference.name = take<std::uint32_t>(view);
      reference.kind = take<std::uint32_t>(view);
      reference.source = take<std::uint32_t>(view);
      reference.qualifier = take<std::uint32_t>(view);
      reference.receiver_type = take<std::uint32_t>(view);
      const auto flags = take<std::uint8_t>(view);
      reference.bare = (flags & 1) != 0;
      reference.through_receiver = (flags & 2) != 0;
      reference.owner_line = take<std::int64_t>(view);
    }
  }

  void write_out() {
    if (file_ == nullptr && !in_memory_) file_ = std::tmpfile();
    if (file_ == nullptr) {
      in_memory_ = true;
      return;
    }
    const int fd = ::fileno(file_);
    for (std::string_view left = buffer_; !left.empty();) {
      const ssize_t count = ::write(fd, left.data(), left.size());
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw utils::OSError::from_errno("write", "edge records");
      left.remove_prefix(static_cast<std::size_t>(count));
    }
    written_ += buffer_.size();
    buffer_.clear();
  }

  std::string read_at(std::uint64_t offset, std::uint64_t size) const {
    std::string bytes(size, '\0');
    const int fd = ::fileno(file_);
    for (std::uint64_t filled = 0; filled < size;) {
      const ssize_t count =
          ::pread(fd, bytes.data() + filled, size - filled, static_cast<off_t>(offset + filled));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) throw utils::OSError::from_errno("read", "edge records");
      if (count == 0) throw std::runtime_error("The edge records were cut short.");
      filled += static_cast<std::uint64_t>(count);
    }
    return bytes;
  }

  std::FILE* file_ = nullptr;
  bool in_memory_ = false;
  std::string buffer_;
  std::uint64_t written_ = 0;
  std::vector<Entry> entries_;
  // Where each record ends, counted from the first record's start.
  std::vector<std::uint64_t> ends_;
};

// Plans the edges of records [begin, end) from the snapshot on `threads` threads, each taking the
// next record not yet taken, and lets go of each record's references once planned. A failure is
// raised once every thread has stopped.
void plan_in_parallel(PassSteps& steps, const EdgeRecordStore& store, std::size_t begin, std::size_t end,
                      const TextPool& texts, std::vector<EdgePlan>& plans, const TargetSnapshot& snapshot,
                      std::size_t threads) {
  std::vector<EdgeRecord> records = store.load(begin, end);
  utils::parallel_map(end - begin, threads, [&](std::size_t i) {
    // The writer stores the chunk before meanwhile: it keeps its core, as it does beside the parsers.
    utils::lower_this_thread_priority(kParserNiceSteps);
    // Each planning thread's expanded references, kept up to a bound between its records.
    thread_local EdgeCreationInfo info;
    expand_record_into(records[i], texts, info);
    plans[i] = steps.plan_edges(info.references, info.inserted_symbols, info.file_id, true, &snapshot);
    if (info.references.capacity() > kReferencesKeptPerPlanner)
      std::vector<engines::ReferenceInfo>().swap(info.references);
    std::vector<CompactReference>().swap(records[i].references);
  });
}

// The store keeps the first edge of a source, target and kind and ignores the rest; dropping the
// repeats in file order beforehand keeps the same edges without the writer looking each one up. An
// edge's source is a symbol of the file whose references made it, and symbol ids are never used
// twice, so repeats lie within one file's edges: the keys are kept across files only when a file
// comes twice in the pass.
class RepeatedEdges {
 public:
  explicit RepeatedEdges(bool across_files) : across_files_(across_files) {}

  void drop(EdgePlan& plan) {
    if (!across_files_) seen_.clear();
    std::erase_if(plan.edges, [&](const models::Edge& edge) {
      return !seen_.emplace(edge.source_id(), edge.target_id(), edge.kind()).second;
    });
  }

 private:
  // Keys own their kind: dropping an edge moves the ones after it, and a view into a short kind
  // would then read another edge's text.
  using Key = std::tuple<std::int64_t, std::int64_t, std::string>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      const auto& [source, target, kind] = key;
      std::size_t hash = std::hash<std::int64_t>{}(source);
      hash = hash * 1'000'003 ^ std::hash<std::int64_t>{}(target);
      return hash * 1'000'003 ^ std::hash<std::string>{}(kind);
    }
  };
  const bool across_files_;
  std::unordered_set<Key, KeyHash> seen_;
};

bool some_file_comes_twice(const EdgeRecordStore& records) {
  std::unordered_set<std::int64_t> files;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!files.insert(records.file_id(i)).second) return true;
  }
  return false;
}

// The plans of records [begin, end), made off the loop; `done`, `failure` and `ready` belong to the
// loop.
struct PlannedChunk {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<EdgePlan> plans;
  std::exception_ptr failure;
  bool done = false;
  utils::aio::Event ready;
};

bool is_unchanged(const InsertResult& result) {
  return result.files_processed == 1 && result.files_added == 0 && result.files_updated == 0 &&
         !result.error && !result.edge_info;
}

// Stores the files of `results` one after another into `done`, without a savepoint of their own: a
// file's savepoint costs two statements and a copy of every page it changes that the files before it
// in the batch changed too, and a failing write is rare. Stops at the first file whose write raises
// and returns false; the caller then rolls back what was stored and stores the batch file by file,
// which gives the failing file its own savepoint and index error. The file ids come out the same the
// second time, since the rollback takes the ids given out with it: whatever the indexer noted of the
// files in memory is noted again of the same files. `hooked` counts the results the write hook saw;
// what the hook raises escapes, as it does from the writes file by file.
bool store_without_savepoints(const PassParts& parts, const std::vector<ParsedFileResult>& results,
                              FlushProgress& done, std::size_t& hooked) {
  for (; done.written < results.size(); ++done.written) {
    const ParsedFileResult& result = results[done.written];
    if (!result.success) {
      done.merged.files_processed += 1;
      continue;
    }
    if (parts.hooks._before_pipeline_write) parts.hooks._before_pipeline_write(result);
    hooked = done.written + 1;
    InsertResult outcome;
    try {
      outcome = parts.steps.store_file(result, false);
    } catch (const std::exception&) {
      return false;
    }
    parts.failures.settle_write_retry(result.relative_path);
    if (is_unchanged(outcome)) record_unchanged_mtime(parts.repository, result);
    done.merged.merge(std::move(outcome));
  }
  return true;
}

}  // namespace

void record_unchanged_mtime(storage::Repository& repository, const ParsedFileResult& result) {
  // Best effort: without it the file is only selected and re-hashed again by the next delta pass.
  try {
    repository.record_unchanged_mtime(result.relative_path, result.content_hash, result.file_mtime);
  } catch (const std::exception& error) {
    logger().warning("Failed to record modification time of %s: %s", result.relative_path, error.what());
  }
}

namespace {

// One run of the pipeline. Members that writer or parser jobs read are declared before the pools, so
// that leaving the run, by any way, waits for those jobs before the members go.
class PipelineRun {
 public:
  PipelineRun(const PassParts& parts, PipelineKind kind) : parts_(parts), kind_(kind) {}

  // The names the pass wrote, for a delta, whose pending references its caller resolves.
  asio::awaitable<std::set<std::string>> run(std::vector<std::filesystem::path> paths);

 private:
  asio::awaitable<void> parse_and_write(const std::vector<std::filesystem::path>& paths, NamedPool& writer);
  std::size_t parse_jobs_ahead() const;
  void handle_result(const ParsedFileResult& result);
  void note_failure(const std::filesystem::path& path, std::string error_type, std::string message);
  void flush(NamedPool& writer, bool mid_stage, std::string label);
  asio::awaitable<void> settle_batches(std::size_t left_writing);
  void complete_batch(WriterBatch& batch);
  void log_failed_batch(const std::string& label, const std::exception_ptr& failure);
  void apply(BatchInsertResult& batch);
  void release_off_loop(std::vector<ParsedFileResult>& results);
  asio::awaitable<std::int64_t> create_edges(NamedPool& writer);
  std::size_t chunk_end(std::size_t begin) const;
  void size_plan_chunks();
  std::shared_ptr<PlannedChunk> start_planning(NamedPool& planner, std::size_t begin,
                                               std::function<void()> after);
  std::shared_ptr<std::promise<void>> start_hook_while_planning(NamedPool& writer,
                                                                std::shared_future<void> after);
  asio::awaitable<std::int64_t> plan_and_store_edges(NamedPool& writer);
  asio::awaitable<std::int64_t> store_planned(NamedPool& writer, const PlannedChunk& chunk);
  asio::awaitable<std::int64_t> store_edges(NamedPool& writer);
  asio::awaitable<void> note_edges_progress(std::size_t stored);
  asio::awaitable<std::int64_t> resolve_pending(NamedPool& writer);

  const PassParts parts_;
  const PipelineKind kind_;
  IndexStats& stats() { return parts_.stats; }

  BatchSizeController* controller_ = nullptr;
  int progress_interval_ = 1;
  std::vector<ParsedFileResult> pending_;
  // Parse failures waiting for the next flush: the writer is the one thread that writes the database.
  std::vector<FileFailure> failures_;
  // The batches handed to the writer and not yet merged, oldest first; the writer stores them in
  // this order. A batch that fails stops the writer from storing those behind it, until the loop has
  // handed their files to it again.
  std::deque<std::shared_ptr<WriterBatch>> writing_;
  std::shared_ptr<std::atomic<bool>> writer_stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::size_t batches_ahead_ = 1;
  std::shared_ptr<CompletionQueue> completions_;
  TextPool texts_;
  EdgeRecordStore edge_records_;
  // The references each chunk of the edge records is planned with.
  std::size_t references_per_plan_chunk_ = kReferencesPerPlanChunk;
  std::set<std::string> inserted_names_;
  std::optional<TargetSnapshot> snapshot_;
  // The writer's job for the planning's hook, when it was started before the planning (by the
  // snapshot built beside the pass); ended once it is set.
  std::shared_ptr<std::promise<void>> planning_hook_;
  // The snapshot built from what the writer stored, file after file on a thread of its own
  // (`snapshot_pool_`) while the parsers and the writer work. Abandoned after a failure, and the
  // snapshot then read once the files are stored.
  std::unique_ptr<TargetSnapshotBuilder> snapshot_builder_;
  std::atomic<bool> snapshot_builder_failed_{false};
  NamedPool* snapshot_pool_ = nullptr;
  // Frees the results the writer has stored. Their memory comes from the parsers' threads, so freeing
  // it waits on their allocator's locks; on the loop, that wait kept the next batch from the writer.
  NamedPool* release_pool_ = nullptr;
  // The writer, while the files are parsed and stored.
  NamedPool* writer_pool_ = nullptr;
  // Read by the edge planner's thread only, one chunk after the other.
  std::optional<RepeatedEdges> repeated_edges_;
  utils::aio::Executor loop_executor_;
  std::int64_t processed_ = 0;
  double batch_start_ = 0.0;
  // The writer's time per stage; the indexes are those a staging build makes while it writes.
  WriterTime files_time_;
  WriterTime edges_time_;
  WriterTime indexes_time_;
  WriterTime pending_time_;
};

asio::awaitable<std::set<std::string>> PipelineRun::run(std::vector<std::filesystem::path> paths) {
  const bool full = kind_ == PipelineKind::full;
  const int workers = parts_.steps.parse_workers();
  progress_interval_ = parts_.steps.progress_interval();
  controller_ = &parts_.steps.batch_controller(static_cast<std::int64_t>(paths.size()));
  logger().info(full ? "Starting streaming index: %d files, %d parse workers, initial batch size %d"
                     : "Starting streaming delta index: %d files, %d parse workers, batch size %d",
                paths.size(), workers, controller_->current_batch_size);

  give_large_blocks_their_own_pages();
  const PaddedArenas padded(static_cast<std::size_t>(std::max(1, parts_.steps.parse_workers())) +
                            kThreadsBesideTheParsers);
  const double start = now_seconds();
  // Declared before the pools: it outlives every job of the writer, which reads it.
  struct KeepStoredSymbols {
    PipelineHooks& hooks;
    ~KeepStoredSymbols() {
      hooks._keep_stored_symbols = false;
      hooks._edge_infos_read_parses = false;
      let_go_beside(std::exchange(hooks._fqns_stored, {}));
    }
  } keep_stored{parts_.hooks};
  // Every batch's edge records are made before its results go (`complete_batch`).
  parts_.hooks._edge_infos_read_parses = true;
  NamedPool trimmer("memory_trim", 1);
  NamedPool writer("db_writer", 1);
  std::optional<NamedPool> snapshot_pool;
  if (full) {
    // Over a store that holds no symbol yet, nothing a symbol of the snapshot holds changes once it is
    // stored: the snapshot is built from what the writer stores, beside the parsers and the writer,
    // instead of read from the store after them.
    const PassParts* parts = &parts_;
    const bool empty = co_await writer.run([parts] { return !parts->repository.has_symbols(); });
    if (empty) {
      snapshot_builder_ = parts_.steps.make_snapshot_builder();
      snapshot_pool_ = &snapshot_pool.emplace("edge_snapshot", 1);
      parts_.hooks._fqns_stored.clear();
      parts_.hooks._keep_stored_symbols = true;
    }
  }

  co_await parse_and_write(paths, writer);
  release_freed_memory(trimmer);
  const double parse_time = now_seconds() - start;
  if (full) {
    logger().info("Parse/insert complete: %d files, %d errors in %.2fs. Creating edges...", processed_,
                  stats().errors, parse_time);
  }

  const double edge_start = now_seconds();
  std::int64_t edges = co_await create_edges(writer);
  release_freed_memory(trimmer);
  const double edge_time = now_seconds() - edge_start;

  // A delta resolves them once its removals are done too: each resolution plans again the files
  // that the changes reach, and most files a checkout reaches, both reach.
  const double pending_start = now_seconds();
  if (full) {
    edges += co_await resolve_pending(writer);
    release_freed_memory(trimmer);
  }
  const double pending_time = now_seconds() - pending_start;

  stats().edges_added += edges;
  stats().finalizing = false;
  stats().finalize_phase.clear();
  stats().finalize_total = 0;
  stats().finalize_processed = 0;
  if (!full) {
    logger().info("Streaming delta phases: parse/insert %.2fs, edges %.2fs", parse_time, edge_time);
    co_return std::move(inserted_names_);
  }
  logger().info("Parallel index phases: parse/insert %.2fs, edges %.2fs, pending refs %.2fs", parse_time,
                edge_time, pending_time);
  logger().debug(
      "Writer busy (processor): files %.2fs (%.2fs), edges %.2fs (%.2fs), indexes %.2fs (%.2fs), pending "
      "refs "
      "%.2fs (%.2fs)",
      files_time_.wall, files_time_.cpu, edges_time_.wall, edges_time_.cpu, indexes_time_.wall,
      indexes_time_.cpu, pending_time_.wall, pending_time_.cpu);
  stats().last_updated = utils::timefmt::isoformat(utils::timefmt::now_local());
  let_go_beside(std::move(texts_));
  let_go_beside(std::exchange(inserted_names_, {}));
  co_return std::set<std::string>();
}

asio::awaitable<void> PipelineRun::parse_and_write(const std::vector<std::filesystem::path>& paths,
                                                   NamedPool& writer) {
  auto queue = std::make_shared<CompletionQueue>();
  completions_ = queue;
  const auto executor = co_await asio::this_coro::executor;
  loop_executor_ = executor;
  batches_ahead_ = kind_ == PipelineKind::full ? kBatchesAheadOfTheWriter : 1;
  // Counted as work of the loop while parse jobs are out, so that their results always find it running.
  auto loop = asio::prefer(executor, asio::execution::outstanding_work.tracked);
  NamedPool parsers("parser", static_cast<std::size_t>(parts_.steps.parse_workers()));
  NamedPool release_pool("result_release", 1);
  release_pool_ = &release_pool;
  writer_pool_ = &writer;
  struct ForgetPool {
    NamedPool*& pool;
    ~ForgetPool() { pool = nullptr; }
  } forget_pool{release_pool_}, forget_writer{writer_pool_};
  const PassParts* parts = &parts_;
  auto post_parse = [&parsers, parts, queue, loop](const std::filesystem::path& path) {
    asio::post(parsers.executor(), parsers.named([parts, queue, loop, path] {
      // There are more parsers than cores: at the writer's own priority the one writer thread gets
      // no more of a core than each parser does, and the pass ends up waiting on it. Below it,
      // parsers still take every core the writer and the loop leave idle.
      utils::lower_this_thread_priority(kParserNiceSteps);
      ParseCompletion completion;
      completion.path = path;
      try {
        completion.result = parts->steps.parse_file(path);
      } catch (...) {
        completion.failure = std::current_exception();
      }
      asio::post(loop, [queue, completion = std::move(completion)]() mutable {
        queue->done.push_back(std::move(completion));
        queue->ready.set();
      });
    }));
  };
  // Results waiting for the writer hold their files' content and parse: the paths go to the parsers
  // only as far ahead of the writer as keeps it fed. Every result not yet stored counts, those being
  // parsed, those taken and those the writer holds, so that handing the writer the next batch early
  // holds no more of them than waiting for it did.
  const std::size_t held_at_most = parse_jobs_ahead() + static_cast<std::size_t>(std::max<std::int64_t>(
                                                            1, controller_->config.max_batch_size));
  std::size_t posted = 0;
  std::size_t taken = 0;
  auto hand_out = [&] {
    while (posted < paths.size() && posted - taken + pending_.size() + queue->held_by_writer < held_at_most)
      post_parse(paths[posted++]);
  };
  pending_.clear();
  processed_ = 0;
  batch_start_ = now_seconds();
  hand_out();

  for (; taken < paths.size(); ++taken) {
    while (queue->done.empty()) {
      queue->ready.clear();
      hand_out();
      co_await queue->ready.wait();
    }
    ParseCompletion completion = std::move(queue->done.front());
    queue->done.pop_front();
    hand_out();

    const std::string label = completion.path.string();
    const bool parse_raised = static_cast<bool>(completion.failure);
    std::exception_ptr failure;
    std::string message;
    std::optional<SkipReason> skipped;
    try {
      // What the writer has committed meanwhile is merged as it comes, without waiting for the rest.
      co_await settle_batches(std::numeric_limits<std::size_t>::max());
      if (completion.failure) std::rethrow_exception(completion.failure);
      const ParsedFileResult& result = *completion.result;
      handle_result(result);
      if (result.success) pending_.push_back(std::move(*completion.result));
      // Near the end of the parse a full batch would reach the writer only after the last file, and
      // the pass would wait for all of it: what is pending goes as soon as it is as many as the files
      // still to come, so that the batches shrink toward the end.
      const std::size_t to_come = paths.size() - taken - 1;
      if (static_cast<std::int64_t>(pending_.size()) >= controller_->current_batch_size ||
          (to_come > 0 && pending_.size() >= to_come)) {
        co_await settle_batches(batches_ahead_ - 1);
        flush(writer, true, label);
        if (batches_ahead_ == 1) co_await settle_batches(0);
      }
    } catch (const std::exception& error) {
      failure = std::current_exception();
      message = error.what();
      if (parse_raised) skipped = skip_reason_of(error);
    } catch (...) {
      failure = std::current_exception();
      message = "unknown error";
    }
    if (failure) {
      if (utils::aio::is_cancellation(failure)) std::rethrow_exception(failure);
      logger().log_message(
          journalkit::Level::error,
          journalkit::format_printf("Error processing file %s: %s", {journalkit::make_printf_arg(label),
                                                                     journalkit::make_printf_arg(message)}),
          failure);
      stats().errors += 1;
      // Raised by the read itself: not a regular file, or larger than the read cap.
      if (parse_raised) note_failure(completion.path, "read_error", message);
      if (skipped) parts_.steps.note_skipped_file(*skipped, completion.path, message);
    }

    processed_ += 1;
    if (processed_ % progress_interval_ == 0) {
      co_await parts_.steps.report_progress();
      co_await yield_to_loop();
    }
  }
  // A batch that failed is handed to the writer again with the last one.
  co_await settle_batches(0);
  if (!pending_.empty() || !failures_.empty()) {
    flush(writer, false, std::string());
    co_await settle_batches(0);
  }
}

std::size_t PipelineRun::parse_jobs_ahead() const {
  // While the writer stores one batch the next fills up: the largest batch and a few results per
  // parser beyond it, so that a full batch is ready whenever the writer is.
  const auto batch = static_cast<std::size_t>(std::max<std::int64_t>(1, controller_->config.max_batch_size));
  const auto parsers = static_cast<std::size_t>(std::max(1, parts_.steps.parse_workers()));
  return batch + kParseJobsPerParser * parsers;
}

void PipelineRun::handle_result(const ParsedFileResult& result) {
  const std::string path = result.file_path.string();
  if (result.error && !result.error->empty()) {
    stats().files_processed += 1;
    if (*result.error == "symlink" || *result.error == "unsupported_language") return;
    stats().errors += 1;
    if (result.skip_reason)
      parts_.steps.note_skipped_file(*result.skip_reason, result.file_path, *result.error);
    ErrorDetails details;
    if (!result.language.empty()) details.emplace_back("language", result.language);
    parts_.errors.log_error(path, *result.error, "Failed to process file: " + *result.error, details);
    auto [type, message] = indexer_detail::split_error(*result.error);
    note_failure(result.file_path, std::move(type), std::move(message));
    return;
  }
  for (const std::string& warning : result.parse_errors) {
    parts_.errors.log_error(path, "parse_warning", warning, {{"language", result.language}});
  }
}

void PipelineRun::note_failure(const std::filesystem::path& path, std::string error_type,
                               std::string message) {
  // A path outside the repository is no file of the index.
  if (std::optional<std::string> relative = parts_.steps.relative_inside_repo(path)) {
    failures_.push_back({std::move(*relative), std::move(error_type), std::move(message)});
  }
}

void PipelineRun::flush(NamedPool& writer, bool mid_stage, std::string label) {
  auto batch = std::make_shared<WriterBatch>();
  batch->results.swap(pending_);
  batch->failures.swap(failures_);
  batch->label = std::move(label);
  batch->started = batch_start_;
  batch->mid_stage = mid_stage;
  const PassParts* parts = &parts_;
  // The batch is one transaction with a savepoint per file: a file whose write fails is rolled back to
  // its savepoint and costs only itself, while the batch pays for one commit instead of one per file.
  // A full pass first stores the batch without them (see `store_without_savepoints`), and only a batch
  // in which a file's write failed is stored again file by file.
  // What the job did is published only once the batch has committed; when anything escapes, the whole
  // batch has rolled back and every result is handed to the writer again, edge work included.
  const bool optimistic = kind_ == PipelineKind::full;
  auto write = [parts, optimistic](WriterBatch& batch) {
    FlushProgress done;
    const std::vector<ParsedFileResult>* results = &batch.results;
    storage::Repository& repository = parts->repository;
    repository.transaction([&] {
      for (const FileFailure& failed : batch.failures) {
        parts->steps.record_index_error(failed.relative_path, failed.error_type, failed.message);
      }
      // The write hook sees each file once, however many times the file is stored.
      std::size_t hooked = 0;
      if (optimistic) {
        repository.open_savepoint(kBatchSavepoint);
        const bool stored = store_without_savepoints(*parts, *results, done, hooked);
        if (!stored) repository.roll_back_to_savepoint(kBatchSavepoint);
        repository.release_savepoint(kBatchSavepoint);
        if (stored) return;
        done = FlushProgress();
      }
      for (; done.written < results->size(); ++done.written) {
        const ParsedFileResult& result = (*results)[done.written];
        if (!result.success) {
          done.merged.files_processed += 1;
          continue;
        }
        if (parts->hooks._before_pipeline_write && done.written >= hooked)
          parts->hooks._before_pipeline_write(result);
        repository.open_savepoint(kFileSavepoint);
        InsertResult outcome = parts->steps.store_file_safely(result, false);
        if (outcome.error) repository.roll_back_to_savepoint(kFileSavepoint);
        repository.release_savepoint(kFileSavepoint);
        if (outcome.error)
          parts->steps.record_index_error(result.relative_path, *outcome.error_type, *outcome.error);
        if (is_unchanged(outcome)) record_unchanged_mtime(parts->repository, result);
        done.merged.merge(std::move(outcome));
      }
    });
    batch.progress = std::move(done);
  };
  auto loop = asio::prefer(loop_executor_, asio::execution::outstanding_work.tracked);
  const std::size_t held = batch->results.size();
  completions_->held_by_writer += held;
  // The writer's one thread takes the batches in the order they were handed to it.
  asio::post(writer.executor(), writer.named([batch, write, loop, held, queue = completions_,
                                              stopped = writer_stopped_, time = &files_time_] {
    if (!stopped->load()) {
      try {
        run_timed(time, [&] { write(*batch); });
      } catch (...) {
        batch->failure = std::current_exception();
        stopped->store(true);
      }
    }
    asio::post(loop, [batch, held, queue] {
      batch->done = true;
      batch->ready.set();
      queue->held_by_writer -= held;
      queue->ready.set();
    });
  }));
  writing_.push_back(std::move(batch));
  batch_start_ = now_seconds();
}

asio::awaitable<void> PipelineRun::settle_batches(std::size_t left_writing) {
  while (!writing_.empty()) {
    std::shared_ptr<WriterBatch> front = writing_.front();
    if (!front->done && writing_.size() <= left_writing) co_return;
    while (!front->done) {
      front->ready.clear();
      co_await front->ready.wait();
    }
    writing_.pop_front();
    if (!front->failure) {
      complete_batch(*front);
      continue;
    }
    // Every batch behind the failed one was skipped: once they have all ended, nothing is written, and
    // their files go to the writer again, in the order they came, before those taken since.
    std::vector<std::shared_ptr<WriterBatch>> returned{front};
    while (!writing_.empty()) {
      std::shared_ptr<WriterBatch> next = writing_.front();
      while (!next->done) {
        next->ready.clear();
        co_await next->ready.wait();
      }
      writing_.pop_front();
      returned.push_back(std::move(next));
    }
    writer_stopped_->store(false);
    std::vector<ParsedFileResult> results;
    std::vector<FileFailure> failures;
    for (const std::shared_ptr<WriterBatch>& batch : returned) {
      std::move(batch->results.begin(), batch->results.end(), std::back_inserter(results));
      std::move(batch->failures.begin(), batch->failures.end(), std::back_inserter(failures));
    }
    std::move(pending_.begin(), pending_.end(), std::back_inserter(results));
    std::move(failures_.begin(), failures_.end(), std::back_inserter(failures));
    pending_ = std::move(results);
    failures_ = std::move(failures);
    // The last batch has no later one to go with: the pass fails with it.
    if (!front->mid_stage) std::rethrow_exception(front->failure);
    log_failed_batch(front->label, front->failure);
  }
}

void PipelineRun::complete_batch(WriterBatch& batch) {
  // Only what the writer committed is counted.
  apply(batch.progress.merged);
  // The writer made the records, and frees them before its next batch: freed here while it stores
  // that batch, each free waited for the allocator the writer was allocating from.
  std::vector<EdgeCreationInfo> spent;
  spent.swap(batch.progress.merged.edge_infos);
  if (writer_pool_ != nullptr && !spent.empty()) {
    asio::post(writer_pool_->executor(), [spent = std::move(spent), time = &files_time_]() mutable {
      run_timed(time, [&] { std::vector<EdgeCreationInfo>().swap(spent); });
    });
  }
  // The last batch gives the controller no sample: it was cut short by the end of the files.
  if (batch.mid_stage) {
    controller_->record_batch(static_cast<std::int64_t>(batch.results.size()), now_seconds() - batch.started,
                              batch.progress.merged.files_failed > 0);
  }
  for (const auto& [path, error] : batch.progress.merged.failed_files) {
    logger().warning("Failed to insert %s: %s", path, error);
  }
  release_off_loop(batch.results);
}

void PipelineRun::log_failed_batch(const std::string& label, const std::exception_ptr& failure) {
  std::string message = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    message = error.what();
  } catch (...) {
  }
  logger().log_message(
      journalkit::Level::error,
      journalkit::format_printf("Error processing file %s: %s",
                                {journalkit::make_printf_arg(label), journalkit::make_printf_arg(message)}),
      failure);
  stats().errors += 1;
}

void PipelineRun::release_off_loop(std::vector<ParsedFileResult>& results) {
  if (release_pool_ == nullptr) {
    results.clear();
    return;
  }
  std::vector<ParsedFileResult> spent;
  spent.swap(results);
  asio::post(release_pool_->executor(), [spent = std::move(spent)]() mutable { spent.clear(); });
}

void PipelineRun::apply(BatchInsertResult& batch) {
  if (snapshot_pool_ != nullptr && !batch.stored.empty()) {
    asio::post(snapshot_pool_->executor(),
               snapshot_pool_->named([builder = snapshot_builder_.get(), failed = &snapshot_builder_failed_,
                                      files = std::move(batch.stored)] {
                 if (*failed) return;
                 try {
                   for (const StoredSymbols& file : files) builder->add(file);
                 } catch (...) {
                   *failed = true;
                 }
               }));
  }
  stats().files_processed += batch.files_processed;
  stats().files_added += batch.files_added;
  stats().files_updated += batch.files_updated;
  stats().symbols_added += batch.symbols_added;
  stats().errors += batch.files_failed;
  for (EdgeCreationInfo& info : batch.edge_infos) edge_records_.add(compact_record(std::move(info), texts_));
  inserted_names_.merge(batch.inserted_names);
}

asio::awaitable<std::int64_t> PipelineRun::create_edges(NamedPool& writer) {
  stats().finalizing = true;
  stats().finalize_phase = "edges";
  edge_records_.finish();
  stats().finalize_total = static_cast<std::int64_t>(edge_records_.size());
  stats().finalize_processed = 0;
  const PassParts* parts = &parts_;
  // Many files read the same names and files: one snapshot answers them all, where a lookup per file
  // cost more than the rest of a full pass together. A few files of a delta read less than a snapshot
  // of a large index would load.
  bool snapshot_pays = kind_ == PipelineKind::full;
  if (!snapshot_pays && !edge_records_.empty()) {
    const std::size_t files = edge_records_.size();
    snapshot_pays = co_await writer.run([parts, files] { return parts->steps.snapshot_pays_for(files); });
  }
  if (!edge_records_.empty() && snapshot_pays) {
    if (snapshot_builder_) {
      // The writer makes the indexes of the planning's hook as soon as the snapshot has read the
      // store, while the snapshot sorts what it holds: the writer had waited for all of it.
      auto read = std::make_shared<std::promise<void>>();
      planning_hook_ = start_hook_while_planning(writer, read->get_future().share());
      // After every file's symbols: the pool runs its jobs in the order they came.
      TargetSnapshotBuilder* builder = snapshot_builder_.get();
      std::atomic<bool>* failed = &snapshot_builder_failed_;
      auto finish = [builder, failed, read]() -> std::optional<TargetSnapshot> {
        // Told once the store is read, and however the job ends before that.
        struct Release {
          std::promise<void>& read;
          bool told = false;
          void tell() noexcept {
            if (told) return;
            told = true;
            read.set_value();
          }
          ~Release() { tell(); }
        } release{*read};
        if (*failed) return std::nullopt;
        return builder->finish([&release] { release.tell(); });
      };
      // Named first: a temporary that owns memory, inside the awaited expression, is freed twice by
      // this compiler.
      snapshot_ = co_await snapshot_pool_->run(std::move(finish));
      if (!snapshot_)
        logger().warning("Building the edge snapshot during the pass failed; reading it instead");
    }
    if (!snapshot_) snapshot_ = co_await writer.run([parts] { return parts->steps.load_target_snapshot(); });
  }
  std::int64_t edges = 0;
  if (snapshot_) {
    edges = co_await plan_and_store_edges(writer);
  } else {
    edges = co_await store_edges(writer);
  }
  snapshot_.reset();
  snapshot_builder_.reset();
  co_return edges;
}

void PipelineRun::size_plan_chunks() {
  std::size_t references = 0;
  for (std::size_t i = 0; i < edge_records_.size(); ++i) references += edge_records_.references(i);
  references_per_plan_chunk_ =
      std::clamp(references / kPlanChunksPerPass, kLeastReferencesPerPlanChunk, kReferencesPerPlanChunk);
}

std::size_t PipelineRun::chunk_end(std::size_t begin) const {
  std::size_t references = 0;
  std::size_t end = begin;
  while (end < edge_records_.size() && (end == begin || references < references_per_plan_chunk_)) {
    references += edge_records_.references(end++);
  }
  return end;
}

std::shared_ptr<PlannedChunk> PipelineRun::start_planning(NamedPool& planner, std::size_t begin,
                                                          std::function<void()> after) {
  auto chunk = std::make_shared<PlannedChunk>();
  chunk->begin = begin;
  chunk->end = chunk_end(begin);
  chunk->plans.resize(chunk->end - begin);
  const PassParts* parts = &parts_;
  const EdgeRecordStore* records = &edge_records_;
  const TextPool* texts = &texts_;
  const TargetSnapshot* snapshot = &*snapshot_;
  RepeatedEdges* repeats = &*repeated_edges_;
  const auto threads = static_cast<std::size_t>(std::max(1, parts_.steps.parse_workers()));
  auto loop = asio::prefer(loop_executor_, asio::execution::outstanding_work.tracked);
  // The planner runs one chunk at a time, in file order, which is the order repeats are dropped in.
  asio::post(planner.executor(), planner.named([=, after = std::move(after)] {
    std::exception_ptr failure;
    try {
      plan_in_parallel(parts->steps, *records, chunk->begin, chunk->end, *texts, chunk->plans, *snapshot,
                       threads);
      for (EdgePlan& plan : chunk->plans) repeats->drop(plan);
    } catch (...) {
      failure = std::current_exception();
    }
    try {
      if (after) after();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    asio::post(loop, [chunk, failure] {
      chunk->failure = failure;
      chunk->done = true;
      chunk->ready.set();
    });
  }));
  return chunk;
}

// The writer would idle while the first records are planned; the hook has it to itself once `after` is
// ready, and the first chunk is stored only once it has ended, whichever failed. Nothing without a hook.
std::shared_ptr<std::promise<void>> PipelineRun::start_hook_while_planning(NamedPool& writer,
                                                                           std::shared_future<void> after) {
  if (!parts_.hooks._while_edges_are_planned) return nullptr;
  const PassParts* parts = &parts_;
  auto hooked = std::make_shared<std::promise<void>>();
  asio::post(writer.executor(), writer.named([parts, hooked, after, time = &indexes_time_] {
    try {
      if (after.valid()) after.wait();
      run_timed(time, parts->hooks._while_edges_are_planned);
      hooked->set_value();
    } catch (...) {
      hooked->set_exception(std::current_exception());
    }
  }));
  return hooked;
}

asio::awaitable<std::int64_t> PipelineRun::plan_and_store_edges(NamedPool& writer) {
  loop_executor_ = co_await asio::this_coro::executor;
  repeated_edges_.emplace(some_file_comes_twice(edge_records_));
  size_plan_chunks();
  // Started already when the snapshot was built beside the pass.
  std::shared_ptr<std::promise<void>> hooked = std::exchange(planning_hook_, nullptr);
  if (!hooked) hooked = start_hook_while_planning(writer, std::shared_future<void>());
  std::function<void()> wait_for_hook;
  if (hooked) wait_for_hook = [hooked] { hooked->get_future().get(); };
  // Declared after the chunks it fills: leaving, by any way, waits for the chunk being planned.
  std::shared_ptr<PlannedChunk> chunk;
  NamedPool planner("edge_planner", 1);
  chunk = start_planning(planner, 0, std::move(wait_for_hook));
  std::int64_t edges = 0;
  // Each chunk is planned on every core while the writer stores the one before it, and its plans are
  // let go once stored: the plans of a whole pass held at once were the larger part of its memory.
  while (chunk) {
    while (!chunk->done) {
      chunk->ready.clear();
      co_await chunk->ready.wait();
    }
    if (chunk->failure) std::rethrow_exception(chunk->failure);
    std::shared_ptr<PlannedChunk> stored = std::move(chunk);
    if (stored->end < edge_records_.size()) chunk = start_planning(planner, stored->end, nullptr);
    edges += co_await store_planned(writer, *stored);
    stored.reset();
  }
  co_return edges;
}

asio::awaitable<std::int64_t> PipelineRun::store_planned(NamedPool& writer, const PlannedChunk& chunk) {
  // The plans go to the writer in jobs of one transaction each, cut by the rows they hold: committing
  // every file's edges on its own made the store's commits the larger part of a whole rebuild, and
  // every commit writes the index pages it touched once more.
  const PassParts* parts = &parts_;
  std::int64_t edges = 0;
  const std::size_t total = chunk.plans.size();
  for (std::size_t begin = 0; begin < total;) {
    std::size_t rows = 0;
    std::size_t end = begin;
    while (end < total && (end == begin || rows < kEdgeRowsPerJob)) {
      rows += chunk.plans[end].edges.size() + chunk.plans[end].pending.size();
      ++end;
    }
    const std::vector<EdgePlan>* plans = &chunk.plans;
    auto job = [parts, plans, begin, end] {
      return parts->repository.transaction(
          [&] { return parts->steps.store_edge_plans(std::span(*plans).subspan(begin, end - begin)); });
    };
    edges += co_await writer.run(timed(&edges_time_, std::move(job)));
    co_await note_edges_progress(chunk.begin + end);
    begin = end;
  }
  co_return edges;
}

asio::awaitable<std::int64_t> PipelineRun::store_edges(NamedPool& writer) {
  // Without a snapshot the edges are made as they are stored, a hundred files to a transaction.
  const PassParts* parts = &parts_;
  std::int64_t edges = 0;
  const std::size_t total = edge_records_.size();
  for (std::size_t begin = 0; begin < total;) {
    const std::size_t end = std::min(total, begin + kEdgeRecordsPerJob);
    const EdgeRecordStore* records = &edge_records_;
    const TextPool* texts = &texts_;
    auto job = [parts, records, texts, begin, end] {
      const std::vector<EdgeRecord> loaded = records->load(begin, end);
      return parts->repository.transaction([&] {
        std::int64_t created = 0;
        for (const EdgeRecord& record : loaded) {
          const EdgeCreationInfo info = expand_record(record, *texts);
          created += parts->steps.create_edges(info.references, info.inserted_symbols, info.file_id);
        }
        return created;
      });
    };
    edges += co_await writer.run(timed(&edges_time_, std::move(job)));
    co_await note_edges_progress(end);
    begin = end;
  }
  co_return edges;
}

asio::awaitable<void> PipelineRun::note_edges_progress(std::size_t stored) {
  stats().finalize_processed = static_cast<std::int64_t>(stored);
  if (stored < edge_records_.size()) {
    co_await parts_.steps.report_progress();
    co_await yield_to_loop();
  }
}

asio::awaitable<std::int64_t> PipelineRun::resolve_pending(NamedPool& writer) {
  stats().finalize_phase = "pending_refs";
  stats().finalize_total = inserted_names_.empty() ? 0 : 1;
  stats().finalize_processed = 0;
  co_await parts_.steps.report_progress();
  if (inserted_names_.empty()) co_return 0;
  const PassParts* parts = &parts_;
  const std::set<std::string>* names = &inserted_names_;
  auto job = [parts, names, indexes = &indexes_time_, pending = &pending_time_] {
    if (parts->hooks._before_pending_resolution) run_timed(indexes, parts->hooks._before_pending_resolution);
    return run_timed(pending, [&] { return parts->steps.resolve_pending(*names); });
  };
  const std::int64_t resolved = co_await writer.run(std::move(job));
  stats().finalize_processed = 1;
  if (resolved > 0) {
    logger().info("Resolved %d pending references", resolved);
  }
  co_return resolved;
}

}  // namespace

asio::awaitable<std::set<std::string>> IndexPipeline::run(std::vector<std::filesystem::path> paths,
                                                          PipelineKind kind) {
  PipelineRun run(parts_, kind);
  co_return co_await run.run(std::move(paths));
}

}  // namespace halvet_mordane::workers
