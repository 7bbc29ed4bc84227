// The index directory: its write lock held by one holder at a time, refused links on the way to it,
// and owner-only files.

#include "halvet_mordane/workers/indexdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/utils/errors.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// One holder of the lock on a thread of its own: it takes the lock, keeps it until released, and
// tells what it went through. flock locks belong to the open file, so two holders in one process
// exclude each other as two processes do.
class Holder {
 public:
  explicit Holder(fs::path root) : thread_([this, root = std::move(root)] { run(root); }) {}
  ~Holder() {
    release();
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Blocks until the holder waits for the lock or holds it; true when it waits.
  bool waits() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return waiting_ || holding_; });
    return waiting_ && !holding_;
  }
  // Blocks until the holder holds the lock; whether it had to wait for it.
  bool holds_after_waiting() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return holding_; });
    return waiting_;
  }
  void release() {
    std::lock_guard guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void run(const fs::path& root) {
    try {
      IndexLock held = lock_index(root, [this] { set(waiting_); });
      set(holding_);
      std::unique_lock guard(lock_);
      changed_.wait(guard, [this] { return released_; });
    } catch (const std::exception& error) {
      ADD_FAILURE() << "lock_index failed: " << error.what();
      set(holding_);
    }
  }
  void set(bool& flag) {
    std::lock_guard guard(lock_);
    flag = true;
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool waiting_ = false;
  bool holding_ = false;
  bool released_ = false;
  std::thread thread_;
};

class IndexDirTest : public ::testing::Test {
 protected:
  IndexDirTest() : root(temp / "repo") { fs::create_directories(root); }

  fs::path lock_file() const { return index_directory(root) / kIndexWriteLockName; }

  test_support::TempDir temp;
  fs::path root;
};

TEST_F(IndexDirTest, ASecondHolderWaitsUntilTheFirstLetsGo) {
  test_support::ScopedUmask umask(022);
  prepare_index_directory(root);
  Holder first(root);
  EXPECT_FALSE(first.holds_after_waiting());
  Holder second(root);
  EXPECT_TRUE(second.waits());
  first.release();
  EXPECT_TRUE(second.holds_after_waiting());
  EXPECT_EQ(mode_of(lock_file().c_str()), 0600);
}

// Whatever the umask, the most permissive one too, the lock file is the owner's alone, also one that an
// older release left readable by others.
TEST_F(IndexDirTest, TheLockFileIsOwnerOnlyWhateverTheUmask) {
  test_support::ScopedUmask umask(0);
  prepare_index_directory(root);
  { const IndexLock fresh = lock_index(root); }
  EXPECT_EQ(mode_of(lock_file().c_str()), 0600);
  fs::permissions(lock_file(), fs::perms(0666));
  { const std::optional<IndexLock> older = try_lock_index(root); }
  EXPECT_EQ(mode_of(lock_file().c_str()), 0600);
}

// A directory removed and made again while a holder waited has a new lock file, which the next
// holder takes: the waiter must take that one too, or both would hold "the" lock at once.
TEST_F(IndexDirTest, AWaiterWhoseLockFileWasReplacedLocksTheNewOne) {
  prepare_index_directory(root);
  Holder first(root);
  first.holds_after_waiting();
  Holder second(root);
  ASSERT_TRUE(second.waits());
  fs::remove(lock_file());
  first.release();
  second.holds_after_waiting();
  Holder third(root);
  EXPECT_TRUE(third.waits());
  second.release();
  EXPECT_TRUE(third.holds_after_waiting());
}

// flock locks belong to the open file: a second try in the same process opens the file anew and is
// turned away like any other holder.
TEST_F(IndexDirTest, ATryAnswersBusyWhileAnotherHolderInThisProcessHasTheLock) {
  prepare_index_directory(root);
  std::optional<IndexLock> first = try_lock_index(root);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(try_lock_index(root).has_value());
  {
    Holder waiter(root);
    EXPECT_TRUE(waiter.waits());
    first.reset();
    EXPECT_TRUE(waiter.holds_after_waiting());
    EXPECT_FALSE(try_lock_index(root).has_value());
  }
  EXPECT_TRUE(try_lock_index(root).has_value());
}

// A child process takes the lock as any writer does (an exclusive flock of the lock file) and keeps it
// until told to end.
TEST_F(IndexDirTest, ATryAnswersBusyWhileAnotherProcessHasTheLock) {
  prepare_index_directory(root);
  ASSERT_TRUE(try_lock_index(root).has_value());
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Its own copy of the write end would keep the read below from ever seeing the end.
    ::close(to_child[1]);
    const int fd = ::open(lock_file().c_str(), O_RDWR | O_CLOEXEC);
    char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    if (::write(from_child[1], &byte, 1) != 1 || ::read(to_child[0], &byte, 1) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char locked = 0;
  ASSERT_EQ(::read(from_child[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');

  EXPECT_FALSE(try_lock_index(root).has_value());

  ::close(to_child[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(from_child[0]);
  EXPECT_TRUE(try_lock_index(root).has_value());
}

TEST_F(IndexDirTest, LinksOnTheWayAreRefusedBeforeAnythingIsMade) {
  const fs::path outside = temp / "outside";
  fs::create_directories(outside / "codebase-index");
  struct Case {
    const char* link;  // below the root, pointing into `outside`
    const char* target;
  };
  for (const Case& c : {Case{"memory", "."}, Case{"memory/codebase-index", "codebase-index"}}) {
    SCOPED_TRACE(c.link);
    fs::remove_all(root / "memory");
    fs::create_directories((root / c.link).parent_path());
    fs::create_directory_symlink(outside / c.target, root / c.link);
    EXPECT_THROW(verify_index_directory(root), utils::ValueError);
    EXPECT_THROW(prepare_index_directory(root), utils::ValueError);
    EXPECT_THROW(lock_index(root), utils::ValueError);
    EXPECT_FALSE(fs::exists(outside / "codebase-index" / kIndexWriteLockName));
    EXPECT_FALSE(fs::exists(outside / "codebase-index" / "codebase-index"));
  }
}

TEST_F(IndexDirTest, ALinkedLockFileIsRefused) {
  prepare_index_directory(root);
  write_file(temp / "elsewhere", "not ours");
  fs::create_symlink(temp / "elsewhere", lock_file());
  EXPECT_THROW(lock_index(root), models::SymlinkError);
  fs::remove(lock_file());
  ASSERT_EQ(::mkfifo(lock_file().c_str(), 0600), 0);
  EXPECT_THROW(lock_index(root), utils::ValueError);
  EXPECT_EQ(read_file(temp / "elsewhere"), "not ours");
}

TEST_F(IndexDirTest, PrivateFilesAreOwnerOnlyWhateverTheUmask) {
  test_support::ScopedUmask umask(022);
  const fs::path dir = prepare_index_directory(root);
  const fs::path fresh = dir / "index.db";
  create_private_file(fresh);
  EXPECT_EQ(mode_of(fresh.c_str()), 0600);
  try {
    create_private_file(fresh);
    ADD_FAILURE() << "a second creation succeeded";
  } catch (const utils::OSError& error) {
    EXPECT_EQ(error.error_number(), EEXIST);
  }

  // One an older release made with the umask's mode keeps its content and loses the others' rights.
  const fs::path older = dir / "index.db-wal";
  write_file(older, "pages");
  ASSERT_EQ(mode_of(older.c_str()), 0644);
  make_owner_only(older);
  EXPECT_EQ(mode_of(older.c_str()), 0600);
  EXPECT_EQ(read_file(older), "pages");

  make_owner_only(dir / "missing");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(IndexDirTest, OnlyRegularFilesOfOursAreMadePrivate) {
  test_support::ScopedUmask umask(022);
  const fs::path dir = prepare_index_directory(root);
  write_file(temp / "target", "someone's file");
  fs::create_symlink(temp / "target", dir / "index.db");
  EXPECT_THROW(make_owner_only(dir / "index.db"), models::SymlinkError);
  EXPECT_EQ(mode_of((temp / "target").c_str()), 0644);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_THROW(make_owner_only(dir / "fifo"), utils::ValueError);

  if (::geteuid() == 0) {
    const fs::path foreign = dir / "foreign";
    write_file(foreign, "x");
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    make_owner_only(foreign);
    EXPECT_EQ(mode_of(foreign.c_str()), 0644);
  }
}

}  // namespace
}  // namespace halvet_mordane::workers
