// What a branch switch does to the served index. The index at the usual path stays the live index of
// the checked-out tree, so that every other reader (the command line, a standalone server) finds it
// where it always is. On a switch the live index is kept as the old branch's own index, and the new
// branch's own index, when it has one, is adopted into the live file in one transaction: readers of
// the live file see the old branch's index or the new one's, never a mixture. A branch without an
// index of its own is seeded from the merge-base branch's index when that is nearer to its tree than
// the live index is. The delta pass that follows then has only what changed since that index was
// kept left to do. A kept index that cannot be read or is of another schema version is removed and
// the delta pass works on the live index as it is.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/vcskit.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "halvet_mordane/workers/discovery.h"
#include "halvet_mordane/workers/indexdir.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/restage.h"

namespace halvet_mordane::repoworker {

namespace {

namespace aio = utils::aio;
namespace fs = std::filesystem;

// Beside the branch directories (which are the only directories the listing takes), the name of the
// branch whose tree the live index was last brought up to: a worker that starts on another branch
// knows that the live index is not that branch's.
constexpr std::string_view kLiveBranchRecord = ".live-branch";

// A kept branch index this worker cannot use: damaged, of another schema version, or refused by the
// adoption's checks. It is removed.
class UnusableIndex : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string directory_name(const std::string& branch) {
  return utils::sanitize_branch_name(branch);
}

// The branch the poller reads from HEAD, as it names branches to its owner.
std::string checked_out(const monitors::Branchguard& guard) {
  std::optional<std::string> branch = guard.get_current_branch();
  return branch && !branch->empty() ? *branch : std::string("main");
}

fs::path live_branch_record(const fs::path& repo) {
  return workers::index_directory(repo) / "branches" / kLiveBranchRecord;
}

std::string random_hex() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// Named as the rebuild names its staging files, so that one left by a crash is removed by the next
// rebuild.
fs::path new_staging_path(const fs::path& live) {
  return fs::path(fmt::format("{}.staging-{}-{}", live.string(), ::getpid(), random_hex()));
}

// What the blocking part of a switch is given, fixed on the loop.
struct SwitchPlan {
  fs::path repo;
  fs::path live;
  std::optional<std::string> source;  // the branch the live index belongs to until now
  std::string target;
  fs::path target_index;
  std::optional<std::string> base;  // a branch whose index may seed the target's
  std::optional<fs::path> base_index;
  bool target_usable = true;  // false: the target's directory is reached through a link
};

struct SwitchOutcome {
  bool saved = false;
  std::optional<std::string> seeded_from;
  bool restored = false;
  std::size_t restamped = 0;            // rows found unchanged in files the checkout rewrote
  std::optional<std::string> unusable;  // why the target's index was not used and goes
  std::optional<std::string> failed;    // why it was not used this time (it is kept)
  // Seconds spent keeping the old branch's index, choosing and copying a seed, adopting the new
  // branch's index and stamping its unchanged rows.
  double saving_s = 0.0, seeding_s = 0.0, adopting_s = 0.0, stamping_s = 0.0;
};

// What an index holds of each file, by path.
struct StoredFile {
  std::optional<double> mtime;
  std::string content_hash;
};
using StoredFiles = std::unordered_map<std::string, StoredFile>;

StoredFiles stored_files(storage::Repository& index) {
  StoredFiles files;
  for (storage::FileStamp& stamp : index.file_stamps()) {
    files.emplace(std::move(stamp.path), StoredFile{stamp.mtime, std::move(stamp.content_hash)});
  }
  return files;
}

std::optional<std::string> content_hash_of(const fs::path& path) {
  std::error_code error;
  if (fs::is_symlink(path, error)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return workers::Indexer::compute_hash(content);
}

// Relative path -> content hash of every listed file. A file whose modification time is its live
// row's has that row's content (the delta pass's own test), so only the others are read.
std::unordered_map<std::string, std::string> tree_contents(const std::vector<workers::DiscoveredFile>& tree,
                                                           const fs::path& root, const StoredFiles& live) {
  const std::string prefix = root.string() + "/";
  std::unordered_map<std::string, std::string> contents;
  for (const workers::DiscoveredFile& file : tree) {
    if (!file.path.starts_with(prefix)) continue;
    std::string relative = file.path.substr(prefix.size());
    const auto row = live.find(relative);
    if (row != live.end() && file.mtime && row->second.mtime && *row->second.mtime == *file.mtime) {
      contents.emplace(std::move(relative), row->second.content_hash);
    } else if (std::optional<std::string> hash = content_hash_of(file.path)) {
      contents.emplace(std::move(relative), std::move(*hash));
    }
  }
  return contents;
}

// How many files an index holds with another content than the tree's, or lacks, or holds beyond
// it: the files a delta pass over it would parse and store again. Files that only got a new
// modification time (a checkout rewrites every file that differs between the branches) cost that
// pass a read each, and are not counted.
std::size_t files_apart(const std::unordered_map<std::string, std::string>& tree, const StoredFiles& index) {
  std::size_t apart = 0;
  std::size_t shared = 0;
  for (const auto& [path, hash] : tree) {
    const auto found = index.find(path);
    if (found == index.end()) {
      ++apart;
      continue;
    }
    ++shared;
    if (found->second.content_hash != hash) ++apart;
  }
  return apart + (index.size() - shared);
}

// The files a delta pass would list now, with their modification times; nothing when discovery's
// limits cut the listing short.
std::optional<std::vector<workers::DiscoveredFile>> list_tree(const fs::path& repo) {
  config::EffectiveConfigOptions options;
  options.create_if_missing = false;  // serving never writes into the repository's configuration
  const config::Config config = config::load_effective_config(repo, options);
  bool cut_short = false;
  std::vector<workers::DiscoveredFile> listed =
      workers::discover_files_with_mtimes(repo, &config, workers::discovery_limits(&config), &cut_short);
  if (cut_short) return std::nullopt;
  return listed;
}

// Whether the base branch's index is nearer to the checked-out tree than the live index is. A base
// index that cannot be read is not nearer.
bool base_is_nearer(const SwitchPlan& plan, storage::Repository& live) {
  try {
    const std::optional<std::vector<workers::DiscoveredFile>> listing = list_tree(plan.repo);
    if (!listing) return false;
    const std::vector<workers::DiscoveredFile>& listed = *listing;
    const StoredFiles live_files = stored_files(live);
    const std::unordered_map<std::string, std::string> tree = tree_contents(listed, plan.repo, live_files);
    const monitors::BranchIndexLease lease = monitors::hold_branch_index(*plan.base_index);
    storage::Repository base = storage::open_repository_reader(*plan.base_index, plan.repo);
    const std::size_t from_base = files_apart(tree, stored_files(base));
    base.close();
    const std::size_t from_live = files_apart(tree, live_files);
    worker_log().info("Files apart from the tree of %s: %d from the index of %s, %d from the live index",
                      plan.target, from_base, *plan.base, from_live);
    return from_base < from_live;
  } catch (const std::exception& error) {
    worker_log().warning("Index of branch %s not compared with the live one: %s", *plan.base, error.what());
    return false;
  }
}

// A private copy of the kept index, checked before anything of it reaches the live file.
void prepare_copy(const fs::path& kept, const fs::path& copy) {
  {
    const monitors::BranchIndexLease lease = monitors::hold_branch_index(kept);
    try {
      monitors::copy_index_database(kept, copy);
    } catch (const std::exception& error) {
      throw UnusableIndex(error.what());
    }
  }
  try {
    storage::Repository staging = storage::connect_repository(copy, {});
    const std::optional<std::string> version = staging.recorded_schema_version();
    if (version != storage::SCHEMA_VERSION) {
      throw UnusableIndex(fmt::format("its schema version is {}, not {}", version.value_or("unknown"),
                                      storage::SCHEMA_VERSION));
    }
    const std::optional<std::string> verdict = staging.quick_check();
    if (!verdict || *verdict != "ok") {
      throw UnusableIndex("it is damaged (" + verdict.value_or("no verdict") + ")");
    }
    staging.close();
  } catch (const UnusableIndex&) {
    throw;
  } catch (const storage::DatabaseError& error) {
    throw UnusableIndex(error.what());
  }
}

// Replaces the live index with the kept index at `kept`, keeping the live file's own tables
// (memories, pages, decisions, tool health), which belong to the repository rather than a branch.
void adopt_kept_index(storage::Repository& live, const fs::path& kept) {
  const fs::path copy = new_staging_path(live.db_path());
  struct RemoveCopy {
    const fs::path& path;
    ~RemoveCopy() { workers::remove_index_files(path); }
  } remove_copy{copy};
  prepare_copy(kept, copy);
  storage::Repository staging = storage::connect_repository(copy, live.repo_root());
  try {
    live.adopt_staging(staging, {.references_checked = false,
                                 .keep_live_tables = true,
                                 .keep_staged_errors = true,
                                 .keep_staged_dependents = true});
  } catch (const std::exception& error) {
    staging.close();
    if (workers::is_damaged_index_error(error) || dynamic_cast<const storage::IntegrityError*>(&error)) {
      throw UnusableIndex(error.what());
    }
    throw;
  }
  staging.close();
  live.clear_query_cache();
}

// The checkout rewrote every file that differs between the two branches, so an adopted index finds
// most of its rows with another modification time than their file's although the content is the
// row's. Such rows get the file's time, as the delta pass stamps a file it parsed and found unchanged:
// the pass then parses only what really changed. The time is the one discovery saw before the file
// was read, so a file written meanwhile keeps a time that differs from its own. Returns how many
// rows were stamped.
std::size_t restamp_unchanged(storage::Repository& live, const fs::path& repo) {
  const std::optional<std::vector<workers::DiscoveredFile>> listed = list_tree(repo);
  if (!listed) return 0;
  const StoredFiles stored = stored_files(live);
  const std::string prefix = repo.string() + "/";
  std::vector<storage::FileStamp> stamps;
  for (const workers::DiscoveredFile& file : *listed) {
    if (!file.mtime || !file.path.starts_with(prefix)) continue;
    const std::string relative = file.path.substr(prefix.size());
    const auto row = stored.find(relative);
    if (row == stored.end() || (row->second.mtime && *row->second.mtime == *file.mtime)) continue;
    const std::optional<std::string> hash = content_hash_of(file.path);
    if (!hash || *hash != row->second.content_hash) continue;
    stamps.push_back({relative, *file.mtime, *hash});
  }
  if (stamps.empty()) return 0;
  live.restamp_files(stamps);
  return stamps.size();
}

// The blocking part of a switch, off the loop. The live index is not written by anyone else
// meanwhile: the caller holds the index's writers' lock.
SwitchOutcome carry_out(const SwitchPlan& plan, monitors::Branchguard* guard, storage::Repository* live) {
  SwitchOutcome outcome;
  auto started = std::chrono::steady_clock::now();
  // Seconds since the last call (or the start), for the phases' figures.
  auto lap = [&started] {
    const auto now = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(now - std::exchange(started, now)).count();
  };
  if (plan.source) outcome.saved = guard->save_branch_index(plan.live, *plan.source);
  outcome.saving_s = lap();
  if (plan.base && base_is_nearer(plan, *live) && guard->copy_branch_index(*plan.base, plan.target)) {
    outcome.seeded_from = plan.base;
  }
  outcome.seeding_s = lap();
  std::error_code error;
  if (!plan.target_usable || !fs::exists(plan.target_index, error)) return outcome;
  try {
    adopt_kept_index(*live, plan.target_index);
    outcome.restored = true;
  } catch (const UnusableIndex& unusable) {
    outcome.unusable = unusable.what();
    return outcome;
  } catch (const std::exception& failure) {
    outcome.failed = failure.what();
    return outcome;
  }
  outcome.adopting_s = lap();
  // Best effort: without it the delta pass parses those files and stamps them itself.
  try {
    outcome.restamped = restamp_unchanged(*live, plan.repo);
  } catch (const std::exception& failure) {
    worker_log().warning("Unchanged files of %s not stamped after the switch: %s", plan.repo.string(),
                         failure.what());
  }
  outcome.stamping_s = lap();
  return outcome;
}

// Written beside the branch directories by rename, so that a reader never finds half a name.
void record_live_branch(const fs::path& repo, const std::string& branch) {
  const fs::path record = live_branch_record(repo);
  try {
    fs::create_directories(record.parent_path());
    const fs::path temporary = fs::path(record.string() + "." + random_hex() + ".tmp");
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << branch;
      if (!out.flush()) throw std::runtime_error("cannot write " + temporary.string());
    }
    fs::rename(temporary, record);
  } catch (const std::exception& error) {
    worker_log().warning("Branch of the live index of %s not recorded: %s", repo.string(), error.what());
  }
}

}  // namespace

namespace {

// The index directory lies in the repository, which may come from anyone: a kept index is written,
// read or removed only where no link below the repository's root leads.
bool reached_through_link(const fs::path& repo, const fs::path& index) {
  try {
    utils::safe_open::verify_no_symlinks_below(repo, index.parent_path());
    return false;
  } catch (const std::exception& error) {
    worker_log().warning("Branch index %s left alone: %s", index.string(), error.what());
    return true;
  }
}

}  // namespace

std::optional<std::string> recorded_live_branch(const fs::path& repo) {
  std::ifstream in(live_branch_record(repo), std::ios::binary);
  if (!in) return std::nullopt;
  std::string branch((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (branch.empty() || branch.find('\n') != std::string::npos) return std::nullopt;
  return branch;
}

void run_branch_retention(RepoWorker::Impl* impl) {
  if (!impl->branches) return;
  try {
    // Read now rather than kept from the start: a saved change of the limits counts at this clean-up.
    const WorkerSettings current = configured_settings(impl->repo);
    impl->branches->set_retention_limits(current.max_branches, current.max_branch_age_days,
                                         current.branch_quota_gb);
    impl->settings.max_branches = current.max_branches;
    impl->settings.max_branch_age_days = current.max_branch_age_days;
    impl->settings.branch_quota_gb = current.branch_quota_gb;
    const int removed = impl->branches->cleanup_old_branches();
    const std::int64_t freed = impl->branches->cleanup_disk_quota();
    if (removed > 0 || freed > 0) {
      worker_log().info("Branch indexes of %s: %d removed by age or count, %d bytes freed for the quota",
                        impl->repo.string(), removed, freed);
    }
  } catch (const std::exception& error) {
    worker_log().warning("Clean-up of the branch indexes of %s failed: %s", impl->repo.string(),
                         error.what());
  }
}

asio::awaitable<bool> follow_branch_switch(RepoWorker::Impl* impl) {
  monitors::Branchguard& guard = *impl->branches;
  agentport::RepoServices& services = *impl->services;
  const std::string target = checked_out(guard);
  const std::optional<std::string> source = impl->live_branch;
  if (source && directory_name(*source) == directory_name(target)) co_return false;
  services.set_status("indexing", target, 0);
  if (impl->options.while_switching) {
    asio::awaitable<void> hook = impl->options.while_switching();
    co_await std::move(hook);
  }
  auto plan = std::make_shared<SwitchPlan>();
  plan->repo = impl->repo;
  plan->live = workers::index_db_path(impl->repo);
  plan->source = source;
  plan->target = target;
  plan->target_index = guard.get_branch_db_path(target);
  std::error_code missing;
  if (!fs::exists(plan->target_index, missing)) {
    plan->base = guard.get_merge_base_branch(target);
    const bool usable = plan->base && directory_name(*plan->base) != directory_name(target) &&
                        (!source || directory_name(*plan->base) != directory_name(*source));
    if (usable) {
      plan->base_index = guard.get_branch_db_path(*plan->base);
    } else {
      plan->base.reset();
    }
  }
  if (plan->source && reached_through_link(plan->repo, guard.get_branch_db_path(*plan->source))) {
    plan->source.reset();
  }
  if (plan->base_index && reached_through_link(plan->repo, *plan->base_index)) {
    plan->base.reset();
    plan->base_index.reset();
  }
  if (reached_through_link(plan->repo, plan->target_index)) {
    plan->target_usable = false;
    plan->base.reset();
    plan->base_index.reset();
  }
  // The branch left was in use until now: the age and count clean-ups go by this time.
  if (source) guard.note_branch_used(*source);
  monitors::Branchguard* poller = &guard;
  storage::Repository* live = impl->repository.get();
  auto work = [plan, poller, live] { return carry_out(*plan, poller, live); };
  const SwitchOutcome outcome = co_await aio::run_blocking(impl->pool, std::move(work));
  impl->live_branch = target;
  if (outcome.unusable && plan->target_usable) {
    worker_log().warning("Index kept for branch %s of %s not used: %s; it is removed", target,
                         impl->repo.string(), *outcome.unusable);
    guard.remove_branch_index(target);
  } else if (outcome.failed) {
    worker_log().warning("Index kept for branch %s of %s not used this time: %s", target, impl->repo.string(),
                         *outcome.failed);
  }
  if (outcome.restored) {
    // Everything worked out from the old branch's index is stale now. The repository's own caches
    // go by the file's write stamp and generation, which the adoption moved; the indexer's module
    // index and snapshots, and the packs, are dropped here.
    impl->packs.invalidate_all();
    services.replace_indexer();
    worker_log().info(
        "Branch %s of %s is served from %s (%d files found unchanged; %.2fs saving, %.2fs seeding, %.2fs "
        "adopting, %.2fs stamping)",
        target, impl->repo.string(),
        outcome.seeded_from ? "the index of " + *outcome.seeded_from : std::string("its own index"),
        outcome.restamped, outcome.saving_s, outcome.seeding_s, outcome.adopting_s, outcome.stamping_s);
  } else {
    worker_log().info("Branch %s of %s is served from the live index as it stands", target,
                      impl->repo.string());
  }
  record_live_branch(impl->repo, target);
  run_branch_retention(impl);
  co_return outcome.restored;
}

}  // namespace halvet_mordane::repoworker
