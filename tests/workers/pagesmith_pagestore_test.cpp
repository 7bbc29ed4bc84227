// The page store of the page-set builder: the cross-process write lock (taken, refused and taken over
// between real processes, its heartbeat and release), the choice of stale pages over real page rows of
// a real index, the file back-fill, the legacy diagram directory, and the chunking and embedding of
// page text with a real TF-IDF engine, stored through the real chunk table.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/timing.h"
#include "halvet_mordane/workers/pagesmith.h"
#include "support/checks.h"
#include "support/indexed_repo.h"
#include "support/log_capture.h"
#include "support/temp_repo.h"

namespace halvet_mordane::workers {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::IndexedRepo;
using test_support::LogCapture;
using test_support::message_of;
using test_support::read_file;
using test_support::write_file;
using Texts = std::vector<std::string>;
using IdSet = std::set<std::string>;

// The failed-heartbeat test opens its log capture under this name, so it has to equal the logger
// the builder writes to. With another name the capture would miss the debug line the test expects.
constexpr std::string_view kLogger = "halvet_mordane.workers.pagesmith";
// The prefix leaves its parenthesis open, the holder text goes between, and the suffix closes it.
// For pid 4242 with an age of zero the full message ends "in progress, held by pid 4242 for 0s);
// retry when it completes".
constexpr std::string_view kBusyPrefix =
    "another process is writing this wiki (build or agent save in progress";
constexpr std::string_view kBusySuffix = "); retry when it completes";

// Keys that are not passed keep the section's defaults, so a test names just the settings it is
// about, such as the chunk sizes.
config::WikiConfig wiki(const Json& values = Json::object()) {
  config::WikiConfig section;
  for (const auto& [key, value] : values.items()) section.set(key, value);
  return section;
}

// Each call makes a separate builder over the same repository, root and branch "main", so two
// builders from one repo compete for the same lock file. The engine is passed as a plain pointer
// and stays the caller's: it has to outlive the builder.
std::unique_ptr<Pagesmith> builder_for(IndexedRepo& repo, engines::EmbeddingEngine* engine = nullptr,
                                       const Json& wiki_values = Json::object()) {
  return std::make_unique<Pagesmith>(repo.repo(), repo.root(), "main", nullptr, engine, wiki(wiki_values),
                                     config::GenerationConfig());
}

// Reads the file afresh on every call, so the result is the lock as it stands on disk and not what
// a builder remembers of it. Text that is not whole JSON makes the load throw and fails the test.
Json read_json(const fs::path& path) {
  return utils::pyjson::loads(read_file(path));
}

// The lock text as a holder writes it.
std::string lock_text(const Json& pid, const Json& at, const std::string& nonce = std::string(32, 'e')) {
  // Process id and stamp come in as JSON values rather than numbers, so the same helper also
  // writes locks with a text, fractional or null pid or a stamp that is no number. The keys are
  // set in the order that the acquire test expects of a real lock.
  Json lock = Json::object();
  lock["pid"] = pid;
  lock["at"] = at;
  lock["nonce"] = nonce;
  return utils::pyjson::dumps(lock);
}

// A process id that exists nowhere on this host, as a holder in another PID namespace looks from here.
std::int64_t foreign_pid() {
  // The value stands as a fallback when the kernel's setting cannot be opened. Linux gives out ids
  // below its pid_max, so a number above it belongs to no process: with the fallback the result is
  // 4194304 + 12345 = 4206649.
  std::int64_t pid_max = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  return pid_max + 12345;
}

// Directory iteration has no defined order, so the names are sorted before they are compared. A
// directory that does not exist makes the iterator throw; an empty result therefore also shows
// that the directory itself is still there.
Texts names_in(const fs::path& directory) {
  Texts names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A descriptor of this process that holds the file's flock, as a holder's own descriptor does.
class FlockHolder {
 public:
  // A flock belongs to the open file description, not to the process. A second open of the same
  // file conflicts with this one even inside one process, which lets a test play the other holder
  // without a fork. The file must exist already, since nothing here creates it.
  explicit FlockHolder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0)
      throw std::runtime_error("cannot flock " + path.string());
  }
  // Closing the descriptor is what gives the flock back; there is no explicit unlock.
  ~FlockHolder() { ::close(fd_); }
  // A copy would close the same descriptor twice, and the second close could hit a file opened in
  // the meantime.
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

 private:
  int fd_;
};

// A forked child of the test: `body` runs in it, reports one byte to the parent and may wait until the
// parent lets it finish; the child then ends with _exit, so nothing of the test runs twice.
class ForkedChild {
 public:
  // The constructor returns in the parent alone, and not before the child has reported or ended.
  // Code after it may therefore rely on whatever the child did before its report, such as having
  // taken the lock. In the child, control ends at the _exit below and never reaches the caller.
  explicit ForkedChild(const std::function<void(ForkedChild&)>& body) {
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    // Each side closes the pipe ends it does not use. This matters for end of file: a reader sees
    // it once every copy of the write end is closed, its own copy included.
    if (pid_ == 0) {
      ::close(to_child_[1]);
      ::close(from_child_[0]);
      // An exception must not leave the child's copy of the constructor, or the child would go on
      // running the test as a second process. It is turned into the report 'x', which no test
      // expects.
      try {
        body(*this);
      } catch (...) {
        report('x');
      }
      ::_exit(0);
    }
    ::close(to_child_[0]);
    ::close(from_child_[1]);
    // A child that dies without a report closes its end of the pipe, the read returns 0 bytes, and
    // the result is 0. The parent does not hang, and an assertion on 'y' then fails plainly.
    if (::read(from_child_[0], &reported_, 1) != 1) reported_ = 0;
  }
  // The write end is closed before the wait: a child still blocked in its read gets end of file
  // and can exit. In the other order a test that fails early would wait forever for a child that
  // waits for it.
  ~ForkedChild() {
    if (to_child_[1] >= 0) ::close(to_child_[1]);
    ::close(from_child_[0]);
    // A child already reaped must not be waited for again, because its id may since have gone to
    // another process.
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // In the child.
  void report(char byte) {
    // Without a report the parent cannot go on correctly, so the child ends at once; the parent
    // then reads end of file and records 0.
    if (::write(from_child_[1], &byte, 1) != 1) ::_exit(2);
  }
  void wait_for_parent() {
    char byte = 0;
    // The parent sends no byte; closing its end makes the read return 0 and so ends the wait. The
    // loop repeats a read that a signal interrupted. It depends on no other living process holding
    // a copy of the write end, which a child forked later would inherit.
    while (::read(to_child_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

  // In the parent.
  pid_t pid() const { return pid_; }
  // Holds the first byte the child sent, or 0 when it sent none. It is read once in the
  // constructor, so a later report, such as an 'x' after a 'y', does not show up here.
  char reported() const { return reported_; }
  // Lets a waiting child go on and reaps it.
  void finish() {
    ::close(to_child_[1]);
    // Marks the end as closed, so the destructor does not close the same number again after it may
    // have been reused.
    to_child_[1] = -1;
    // Waiting here means that everything the child does after being let go, such as removing the
    // lock file, is finished when finish() returns.
    reap();
  }
  // Returns once the child has exited, leaving it unreaped (a zombie).
  void wait_until_exited() {
    siginfo_t info{};
    // WNOWAIT leaves the exit status uncollected, so the process id stays taken by a zombie until
    // reap() is called.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT), 0);
  }
  void reap() {
    // The flag makes repeated calls harmless: finish(), an explicit reap() and the destructor can
    // follow one another and the process is waited for once.
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_ = -1;
  // Index 0 is the read end and index 1 the write end, as pipe() fills them.
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  char reported_ = 0;
  bool reaped_ = false;
};

// A child that takes the page set's lock as a build does: 'y' once it holds it, 'b' when it was busy.
// With `hold` it keeps the lock until finish() and then releases it; without, it exits holding it, as
// a killed build does: the builder is never destroyed, so nothing gives the lock back.
std::unique_ptr<ForkedChild> lock_taking_child(IndexedRepo& repo, bool hold) {
  // Captures the repo by reference, which works because the child gets its own copy of the
  // parent's memory at the fork. The builder is made inside the child, so the lock carries the
  // child's process id.
  return std::make_unique<ForkedChild>([&repo, hold](ForkedChild& self) {
    std::unique_ptr<Pagesmith> smith = builder_for(repo);
    try {
      smith->_acquire_write_lock();
    } catch (const _WikiBusy&) {
      // Returning lets the builder go out of scope normally. It holds no lock here, and the other
      // holder's file stays.
      self.report('b');
      return;
    }
    self.report('y');
    // Ending the process here skips every destructor. The kernel still closes the descriptors, so
    // the flock is gone while the lock file stays behind with the dead child's id in it.
    if (!hold) ::_exit(0);
    self.wait_for_parent();
    smith->_release_write_lock();
  });
}

// Indexing is done once for the suite and the tests share the result, so a test in this fixture
// must leave the indexed sources and rows alone. Only the "memory" tree is reset around each test;
// files written elsewhere under the root have to be removed by the test itself.
class PagestoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new IndexedRepo();
    repo_->write("src/app/a.py", "def alpha():\n    return 1\n");
    repo_->write("src/app/b.py", "def beta():\n    return 2\n");
    repo_->write("src/lib/c.py", "def gamma():\n    return 3\n");
    repo_->index();
  }
  static void TearDownTestSuite() { delete repo_; }
  // Removed before the test as well as after it, so the lock directory does not exist at the
  // start. The first acquire has to create it, and a test that puts something by hand makes the
  // directories first or through its write helper.
  void SetUp() override { fs::remove_all(repo_->root() / "memory"); }
  void TearDown() override { fs::remove_all(repo_->root() / "memory"); }

  static fs::path wiki_dir() { return repo_->root() / "memory" / "lorebook" / "main"; }
  static fs::path lock_file() { return wiki_dir() / ".write.lock"; }
  static void put_lock(const std::string& text) { write_file(lock_file(), text); }

  // A plain pointer, because the repo is built in the suite set-up and deleted in its tear-down
  // rather than during static initialisation.
  static IndexedRepo* repo_;
};

IndexedRepo* PagestoreTest::repo_ = nullptr;

// --- the write lock: one holder -------------------------------------------------------------------------

TEST_F(PagestoreTest, AcquireWritesPidStampAndNonceAndReleaseRemovesTheFile) {
  auto smith = builder_for(*repo_);
  EXPECT_EQ(smith->_write_lock_path(), lock_file());
  // The two clock readings bracket the acquire, so the stamp can be checked against a range with
  // no assumption about how long the call takes.
  const double before = utils::wall_seconds();
  smith->_acquire_write_lock();
  const double after = utils::wall_seconds();

  const std::string text = read_file(lock_file());
  // The comparison is about bytes: the take-over compares the whole lock text, so even a trailing
  // newline is part of the format.
  EXPECT_FALSE(text.ends_with("\n"));
  const Json lock = utils::pyjson::loads(text);
  Texts keys;
  for (const auto& item : lock.items()) keys.push_back(item.key());
  // Json keeps insertion order here, so this checks the order of the keys and not just their
  // presence.
  EXPECT_EQ(keys, (Texts{"pid", "at", "nonce"}));
  EXPECT_EQ(lock.at("pid").get<std::int64_t>(), ::getpid());
  EXPECT_GE(lock.at("at").get<double>(), before);
  EXPECT_LE(lock.at("at").get<double>(), after);
  const std::string nonce = lock.at("nonce").get<std::string>();
  EXPECT_TRUE(utils::regex::Regex("[0-9a-f]{32}").fullmatch(nonce)) << nonce;
  // An assertion and not an expectation, since the next line dereferences the optional.
  ASSERT_TRUE(smith->_held_lock_nonce());
  EXPECT_EQ(*smith->_held_lock_nonce(), lock.at("nonce").get<std::string>());
  EXPECT_EQ(Pagesmith::_lock_nonce(lock_file()), smith->_held_lock_nonce());
  EXPECT_GE(smith->_lock_refreshed_at(), before);

  smith->_release_write_lock();
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_FALSE(smith->_held_lock_nonce());
  // The directory outlives the release but holds nothing, neither the lock nor a temporary file
  // from writing it.
  EXPECT_EQ(names_in(wiki_dir()), Texts{});
}

// The lock is not re-entrant: the process's own holding is a live holder like any other.
TEST_F(PagestoreTest, ASecondAcquireInTheSameProcessIsBusyUntilTheFirstReleases) {
  auto first = builder_for(*repo_);
  auto second = builder_for(*repo_);
  first->_acquire_write_lock();
  const std::string held = read_file(lock_file());

  // The age depends on how long the test takes, so only the text around it is compared: up to "for
  // ", and from the "s" on.
  const std::string message = message_of<_WikiBusy>([&] { second->_acquire_write_lock(); });
  EXPECT_TRUE(
      message.starts_with(std::string(kBusyPrefix) + ", held by pid " + std::to_string(::getpid()) + " for "))
      << message;
  EXPECT_TRUE(message.ends_with(std::string("s") + std::string(kBusySuffix))) << message;
  // The builder that holds the lock is refused too. A call path that already holds it must not
  // acquire it again but reuse the holding.
  EXPECT_THROW(first->_acquire_write_lock(), _WikiBusy);
  EXPECT_EQ(read_file(lock_file()), held);
  // A refused builder remembers no nonce; a later release by it therefore has nothing to match
  // against the file.
  EXPECT_FALSE(second->_held_lock_nonce());

  first->_release_write_lock();
  second->_acquire_write_lock();
  EXPECT_EQ(Pagesmith::_lock_nonce(lock_file()), second->_held_lock_nonce());
  second->_release_write_lock();
}

// Holding is the life of the lock: however the holder's scope ends, the file is given back.
TEST_F(PagestoreTest, TheLockIsGivenBackWhenItsHolderGoesAway) {
  {
    // Uses the lock object directly, without a builder. The second one is refused in its
    // constructor, so it never becomes an object and its destructor does not run; the first
    // holder's file must survive that.
    const PageSetWriteLock lock(repo_->root(), wiki_dir());
    EXPECT_EQ(PageSetWriteLock::nonce_of(lock_file()), lock.nonce());
    EXPECT_THROW(PageSetWriteLock(repo_->root(), wiki_dir()), _WikiBusy);
    EXPECT_EQ(PageSetWriteLock::nonce_of(lock_file()), lock.nonce()) << "a refused take leaves it as it was";
  }
  EXPECT_FALSE(fs::exists(lock_file()));
  {
    // Here no release is called: destroying the builder has to give the lock back by itself, as
    // happens when a build is left by an exception.
    auto smith = builder_for(*repo_);
    smith->_acquire_write_lock();
    EXPECT_TRUE(fs::exists(lock_file()));
  }
  EXPECT_FALSE(fs::exists(lock_file()));
}

// --- the write lock across processes ---------------------------------------------------------------------

TEST_F(PagestoreTest, ALiveHolderInAnotherProcessMakesTheAcquireBusy) {
  auto child = lock_taking_child(*repo_, true);
  ASSERT_EQ(child->reported(), 'y');
  // Can be read without a race, because the child reports 'y' only after its acquire has returned.
  const std::string held = read_file(lock_file());
  EXPECT_EQ(read_json(lock_file()).at("pid").get<std::int64_t>(), child->pid());

  auto smith = builder_for(*repo_);
  const std::string message = message_of<_WikiBusy>([&] { smith->_acquire_write_lock(); });
  EXPECT_TRUE(message.starts_with(std::string(kBusyPrefix) + ", held by pid " + std::to_string(child->pid())))
      << message;
  EXPECT_EQ(read_file(lock_file()), held);
  EXPECT_FALSE(smith->_held_lock_nonce());

  // The child releases and exits before this returns, so the file's absence can be checked at
  // once.
  child->finish();
  EXPECT_FALSE(fs::exists(lock_file()));
  smith->_acquire_write_lock();
  EXPECT_EQ(read_json(lock_file()).at("pid").get<std::int64_t>(), ::getpid());
  smith->_release_write_lock();
}

// A holder whose pid means nothing here (another PID namespace, another host) keeps its lock for as
// long as it keeps the flock of the lock file.
TEST_F(PagestoreTest, AHolderWhosePidIsUnknownHereKeepsTheLockWhileItHoldsTheFlock) {
  const std::int64_t pid = foreign_pid();
  // Guards the premise: if this id were alive here, the test would not show that the flock alone
  // keeps the lock.
  ASSERT_FALSE(is_process_alive(pid));
  // The stamp lies an hour ahead, and the age in the message is cut off at zero. This gives the
  // fixed text "for 0s" and allows an exact comparison below.
  put_lock(lock_text(pid, utils::wall_seconds() + 3600));
  const std::string held = read_file(lock_file());
  const fs::path path = lock_file();
  auto child = std::make_unique<ForkedChild>([&path](ForkedChild& self) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The child takes the flock with system calls alone and leaves the text as it is, so the file
    // names one process while another holds it. The flock lasts until the child exits.
    self.report(fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n');
    self.wait_for_parent();
  });
  ASSERT_EQ(child->reported(), 'y');

  auto smith = builder_for(*repo_);
  // A pid that is not alive here does not make the lock stale while somebody holds the flock.
  // Judging by the pid would steal a lock from a writer that is still working in another
  // namespace.
  EXPECT_FALSE(Pagesmith::_write_lock_is_stale(lock_file()));
  EXPECT_EQ(message_of<_WikiBusy>([&] { smith->_acquire_write_lock(); }),
            std::string(kBusyPrefix) + ", held by pid " + std::to_string(pid) + " for 0s" +
                std::string(kBusySuffix));
  EXPECT_EQ(read_file(lock_file()), held);

  // Once that holder is gone its flock goes with it, and the lock is taken over.
  child->finish();
  // The text and the dead pid are the same as before; only the flock has gone, and that alone
  // turns the answer.
  EXPECT_TRUE(Pagesmith::_write_lock_is_stale(lock_file()));
  smith->_acquire_write_lock();
  EXPECT_EQ(Pagesmith::_lock_nonce(lock_file()), smith->_held_lock_nonce());
  smith->_release_write_lock();
}

// A holder that died without releasing, reaped or still a zombie, leaves a lock the next writer takes
// over in the same call; nothing but the new lock is left in the directory.
TEST_F(PagestoreTest, ALockLeftByAnExitedOrZombieHolderIsTakenOver) {
  for (const bool reap : {true, false}) {
    SCOPED_TRACE(reap ? "reaped" : "zombie");
    // The suite resets the tree once per test, so a loop has to do it for each round itself.
    fs::remove_all(repo_->root() / "memory");
    auto child = lock_taking_child(*repo_, false);
    ASSERT_EQ(child->reported(), 'y');
    // Kept to show two things later: the exit changed nothing in the file, and the new holder's
    // nonce differs from this one.
    const std::string left = read_file(lock_file());
    if (reap) {
      child->reap();
    } else {
      // The child is waited for but not collected. Its descriptors are closed by then, so the
      // flock is free although the process id still exists.
      child->wait_until_exited();
    }
    // Has to hold for the zombie too. A bare signal probe would succeed on one, since its id is
    // still in the process table.
    EXPECT_FALSE(is_process_alive(child->pid()));
    EXPECT_EQ(read_file(lock_file()), left);

    auto smith = builder_for(*repo_);
    smith->_acquire_write_lock();
    const Json lock = read_json(lock_file());
    EXPECT_EQ(lock.at("pid").get<std::int64_t>(), ::getpid());
    EXPECT_EQ(lock.at("nonce").get<std::string>(), *smith->_held_lock_nonce());
    EXPECT_NE(lock.at("nonce"), utils::pyjson::loads(left).at("nonce"));
    // Whatever the take-over used on its way must be gone again; a leftover would pile up with
    // every crashed build.
    EXPECT_EQ(names_in(wiki_dir()), Texts{".write.lock"});
    smith->_release_write_lock();
    // Collects the zombie of the second round; in the first round the child is already marked as
    // reaped and the call does nothing.
    child->reap();
  }
}

// Sets up one child in each state a holder can be in: still blocked in its read, exited but
// uncollected, and collected. The zero and negative ids matter because kill() gives them a special
// meaning, one of addressing groups of processes, so they cannot be passed to a signal probe as if
// they named a process.
TEST_F(PagestoreTest, ProcessLiveness) {
  auto running = std::make_unique<ForkedChild>([](ForkedChild& self) {
    self.report('y');
    self.wait_for_parent();
  });
  auto zombie = std::make_unique<ForkedChild>([](ForkedChild& self) { self.report('y'); });
  zombie->wait_until_exited();
  auto reaped = std::make_unique<ForkedChild>([](ForkedChild& self) { self.report('y'); });
  reaped->reap();

  struct Case {
    const char* name;
    std::int64_t pid;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"this process", ::getpid(), true},
      {"a running child", running->pid(), true},
      {"an exited, unreaped child", zombie->pid(), false},
      {"a reaped child", reaped->pid(), false},
      {"no such id", foreign_pid(), false},
      {"zero", 0, false},
      {"negative", -1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_process_alive(c.pid), c.alive) << c.name;
  running->finish();
  // The same child asked again after its end, so the answer follows the process and not an earlier
  // result.
  EXPECT_FALSE(is_process_alive(running->pid()));
}

// --- the stale test, case by case -------------------------------------------------------------------------

// The holder's flock is held (by a descriptor of this process) where "flock" says so; a lock is taken
// over exactly when it is stale.
TEST_F(PagestoreTest, StaleJudgmentAndTakeOver) {
  // Stamps are set relative to this moment. A lead of 100 s keeps an age at "0s" however slowly
  // the table runs, while past stamps give growing ages.
  const double now = utils::wall_seconds();
  const std::int64_t me = ::getpid();
  struct Case {
    const char* name;
    std::string content;
    // Says whether a descriptor holds the file's flock during the round. Together with the content
    // it decides the case: readable text is stale exactly when the flock is free, whatever its
    // age, and text without a usable pid and stamp is stale even with the flock held.
    bool flock;
    bool stale;
    std::string holder;  // the holder text, "" for none
  };
  // Numbers may arrive as text and fractions are cut off: "4242" and 4242.9 both name pid 4242. A
  // pid of 0, -7 or null, or a stamp of "nan", makes the lock unusable, so the holder text is
  // empty and the lock can be taken over. The entry more than a day old stays valid, as a held
  // flock has no time limit.
  const std::vector<Case> cases = {
      {"fresh, flock held", lock_text(me, now + 100), true, false,
       ", held by pid " + std::to_string(me) + " for 0s"},
      {"live pid, flock free", lock_text(me, now + 100), false, true,
       ", held by pid " + std::to_string(me) + " for 0s"},
      {"1790 s old, flock held", lock_text(me, now - 1790), true, false, "*"},
      {"1810 s old, flock held", lock_text(me, now - 1810), true, false, "*"},
      {"over a day old, flock held", lock_text(me, now - 100000), true, false, "*"},
      {"1810 s old, flock free", lock_text(me, now - 1810), false, true, "*"},
      {"pid as text", lock_text("4242", now + 100), true, false, ", held by pid 4242 for 0s"},
      {"fractional pid", lock_text(4242.9, now + 100), true, false, ", held by pid 4242 for 0s"},
      {"stamp as text", lock_text(me, std::to_string(now + 100)), true, false,
       ", held by pid " + std::to_string(me) + " for 0s"},
      {"pid zero", lock_text(0, now + 100), true, true, ""},
      {"negative pid", lock_text(-7, now + 100), true, true, ""},
      {"no pid", R"({"at": )" + std::to_string(now) + R"(, "nonce": "abc"})", true, true, ""},
      {"pid not a number", lock_text("many", now), true, true, ""},
      {"stamp not a number", lock_text(me, "soon"), true, true, ""},
      {"stamp not finite", lock_text(me, "nan"), true, true, ""},
      {"pid null", lock_text(nullptr, now), true, true, ""},
      {"not an object", "[1, 2]", true, true, ""},
      {"half written", R"({"pid": 12, "at)", true, true, ""},
      {"empty", "", true, true, ""},
      {"not UTF-8", "{\"pid\": \"\xff\"}", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_->root() / "memory");
    put_lock(c.content);
    // Taken after the file is written, because the flock is tied to that very file. It lasts to
    // the end of the round, so in the stale cases with a held flock the take-over must put a new
    // file in place: the old one is still locked while the builder acquires.
    std::unique_ptr<FlockHolder> holder = c.flock ? std::make_unique<FlockHolder>(lock_file()) : nullptr;

    EXPECT_EQ(Pagesmith::_write_lock_is_stale(lock_file()), c.stale);
    const std::string text = Pagesmith::_write_lock_holder(lock_file());
    if (c.holder == "*") {
      // The three ages 1790, 1810 and 100000 all begin with the digit 1. Checking just that digit
      // leaves room for the seconds that pass while the table runs.
      EXPECT_TRUE(text.starts_with(", held by pid " + std::to_string(me) + " for 1")) << text;
    } else {
      EXPECT_EQ(text, c.holder);
    }

    auto smith = builder_for(*repo_);
    if (c.stale) {
      smith->_acquire_write_lock();
      EXPECT_EQ(Pagesmith::_lock_nonce(lock_file()), smith->_held_lock_nonce());
      EXPECT_EQ(names_in(wiki_dir()), Texts{".write.lock"});
      smith->_release_write_lock();
    } else {
      EXPECT_THROW(smith->_acquire_write_lock(), _WikiBusy);
      // A refused acquire must leave the file byte for byte as it was, since the holder recognises
      // its lock by the content.
      EXPECT_EQ(read_file(lock_file()), c.content);
    }
  }
}

// A number is turned into text, 17 into "17", while null, false, 0 and the empty text count as no
// nonce. An empty nonce must not come through as a value, or two locks without one would look like
// the same holder's.
TEST_F(PagestoreTest, NonceOfALockFile) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> nonce;
  };
  const std::vector<Case> cases = {
      {"text", R"({"pid": 1, "at": 2, "nonce": "abc"})", "abc"},
      {"number", R"({"nonce": 17})", "17"},
      {"empty text", R"({"nonce": ""})", std::nullopt},
      {"null", R"({"nonce": null})", std::nullopt},
      {"false", R"({"nonce": false})", std::nullopt},
      {"zero", R"({"nonce": 0})", std::nullopt},
      {"missing", R"({"pid": 1})", std::nullopt},
      {"not JSON", "nonce", std::nullopt},
  };
  for (const Case& c : cases) {
    put_lock(c.content);
    EXPECT_EQ(Pagesmith::_lock_nonce(lock_file()), c.nonce) << c.name;
  }
  // With no file there is nothing to read, no holder to name, and the lock counts as stale rather
  // than as an error. That fits a holder releasing between a refused attempt and the judgment.
  fs::remove(lock_file());
  EXPECT_EQ(Pagesmith::_lock_nonce(lock_file()), std::nullopt);
  EXPECT_EQ(Pagesmith::_read_lock_bytes(lock_file()), std::nullopt);
  EXPECT_EQ(Pagesmith::_write_lock_holder(lock_file()), "");
  EXPECT_TRUE(Pagesmith::_write_lock_is_stale(lock_file()));
}

// The take-over removes only the very bytes that were judged; a lock rewritten in between goes back.
TEST_F(PagestoreTest, TakeOverRemovesOnlyTheJudgedLock) {
  // Both texts have the same pid and nonce and differ in the stamp alone, 1.0 against 2.0, which
  // is what a heartbeat changes. Comparing nonces would take the two for equal and remove a lock
  // that its holder has just renewed.
  const std::string judged = lock_text(1, 1.0, std::string(32, 'a'));
  const std::string rewritten = lock_text(1, 2.0, std::string(32, 'a'));
  struct Case {
    const char* name;
    std::optional<std::string> on_disk;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"unchanged", judged, true},
      {"rewritten since", rewritten, false},
      {"gone", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(repo_->root() / "memory");
    // The directory has to exist for the case without a file, where no write creates it.
    fs::create_directories(wiki_dir());
    if (c.on_disk) put_lock(*c.on_disk);

    // The result tells the caller whether this call removed the lock. It is false both for a
    // changed file and for a missing one, so the caller has to look again and cannot take false as
    // proof of a living holder.
    EXPECT_EQ(Pagesmith::_steal_lock(lock_file(), judged), c.removed);
    if (c.on_disk && !c.removed) {
      EXPECT_EQ(read_file(lock_file()), *c.on_disk);
      // The rewritten lock must stand under its own name again with nothing beside it, even if it
      // was moved aside for the comparison.
      EXPECT_EQ(names_in(wiki_dir()), Texts{".write.lock"});
    } else {
      EXPECT_EQ(names_in(wiki_dir()), Texts{});
    }
  }
}

// Something that cannot be read stands where the lock belongs: never followed, never removed, and
// the acquire gives up after its attempts.
TEST_F(PagestoreTest, AnUnreadableLockNameEndsTheAcquireAfterThreeAttempts) {
  const fs::path outside = repo_->root() / "outside-lock";
  // The text behind the link is a well-formed lock whose flock is free. An acquire that followed
  // the link would find it stale and take it over, so the refusal below can come only from not
  // following it.
  write_file(outside, lock_text(1, 1.0));
  for (const char* kind : {"link", "directory"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(repo_->root() / "memory");
    fs::create_directories(wiki_dir());
    if (std::string(kind) == "link") {
      fs::create_symlink(outside, lock_file());
    } else {
      fs::create_directory(lock_file());
    }
    auto smith = builder_for(*repo_);
    // The message names no holder, because no lock text could be read. It is still the busy type,
    // so callers handle it like any other failure to get the lock.
    EXPECT_EQ(message_of<_WikiBusy>([&] { smith->_acquire_write_lock(); }),
              "could not acquire the wiki write lock");
    EXPECT_FALSE(smith->_held_lock_nonce());
    EXPECT_EQ(names_in(wiki_dir()), Texts{".write.lock"});
  }
  // The target of the link is unchanged: the attempts neither wrote through the link nor removed
  // what it points at.
  EXPECT_EQ(read_file(outside), lock_text(1, 1.0));
  fs::remove(outside);
}

// A clone can ship any directory of its page set as a link: the lock (taken before every build and
// agent save) refuses to write through one, wherever it stands on the way to the pages.
TEST_F(PagestoreTest, APageSetDirectoryThatIsALinkIsRefusedBeforeAnythingIsWritten) {
  // Lies outside the repository, and the process id in the name keeps test processes that run at
  // the same time apart.
  const fs::path outside = fs::path(::testing::TempDir()) / ("linked-page-set-" + std::to_string(::getpid()));
  const fs::path root = repo_->root();
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"memory", root / "memory"},      {"lorebook", root / "memory" / "lorebook"},
      {"branch directory", wiki_dir()}, {"pages", wiki_dir() / "pages"},
      {"notes", wiki_dir() / "notes"},
  };
  for (const auto& [name, link] : cases) {
    SCOPED_TRACE(name);
    // Removing the tree deletes a link from the previous round without following it; the target is
    // then removed and made anew, so each round starts with an empty one.
    fs::remove_all(root / "memory");
    fs::remove_all(outside);
    fs::create_directories(outside);
    // Everything above the tested place is a real directory. Exactly one link stands on the path
    // in each round, so the refusal belongs to the named level.
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    auto smith = builder_for(*repo_);
    // Not the busy type: waiting and trying again would not help here, and a caller that retries
    // on busy must not loop on this.
    EXPECT_THROW(smith->_acquire_write_lock(), utils::ValueError);
    EXPECT_FALSE(smith->_held_lock_nonce());
    // Even the lock file or a temporary file would show up here, so the check for links has to
    // come before the first write.
    EXPECT_TRUE(fs::is_empty(outside));
  }
  fs::remove_all(root / "memory");
  fs::remove_all(outside);
}

// A plain file stands where a directory is needed, so creating the directories fails. The error
// passes through as it is; reporting busy would tell the user to wait for a writer that does not
// exist.
TEST_F(PagestoreTest, ADirectoryThatCannotBeMadeIsAnErrorNotBusy) {
  write_file(repo_->root() / "memory" / "lorebook", "a file where the directory belongs");
  auto smith = builder_for(*repo_);
  EXPECT_THROW(smith->_acquire_write_lock(), std::filesystem::filesystem_error);
  EXPECT_FALSE(smith->_held_lock_nonce());
}

// --- heartbeat and release -------------------------------------------------------------------------------

TEST_F(PagestoreTest, HeartbeatWaitsForItsIntervalThenRestampsKeepingTheFlock) {
  // The builder reads this variable through the lambda, so the test moves time forward by adding
  // to it and does not sleep. The variable must outlive the builder's use of the clock.
  double now = utils::wall_seconds();
  auto smith = builder_for(*repo_);
  smith->_acquire_write_lock([&now] { return now; });
  const std::string stamped = read_file(lock_file());
  const std::string nonce = *smith->_held_lock_nonce();

  // The clock has not moved since the acquire, so the call returns without writing. Callers may
  // therefore beat as often as they like and the file is rewritten at most once per interval.
  smith->_refresh_write_lock();
  EXPECT_EQ(read_file(lock_file()), stamped);

  now += _WRITE_LOCK_REFRESH_S;
  const double before = now;
  smith->_refresh_write_lock();
  const Json lock = read_json(lock_file());
  EXPECT_EQ(lock.at("pid").get<std::int64_t>(), ::getpid());
  // The nonce stays the same across heartbeats while the stamp moves. It is how the holder
  // recognises its own lock, so a new one per beat would make release treat the file as another's.
  EXPECT_EQ(lock.at("nonce").get<std::string>(), nonce);
  EXPECT_GE(lock.at("at").get<double>(), before);
  EXPECT_EQ(smith->_lock_refreshed_at(), lock.at("at").get<double>());
  EXPECT_EQ(names_in(wiki_dir()), Texts{".write.lock"});

  // The new file is held as the old one was: another process's writer is refused.
  auto child = lock_taking_child(*repo_, true);
  // The child opens the renewed file and finds its flock taken. Had the heartbeat replaced the
  // file and kept the flock on the old one alone, the child would have judged the lock stale and
  // reported 'y'.
  EXPECT_EQ(child->reported(), 'b');
  child->finish();
  EXPECT_FALSE(Pagesmith::_write_lock_is_stale(lock_file()));

  smith->_release_write_lock();
  EXPECT_FALSE(fs::exists(lock_file()));
}

// After a take-over the file is another writer's: neither heartbeat nor release touches it.
TEST_F(PagestoreTest, HeartbeatAndReleaseLeaveAnotherWritersLockAlone) {
  double now = utils::wall_seconds();
  auto smith = builder_for(*repo_);
  smith->_acquire_write_lock([&now] { return now; });
  const double acquired = smith->_lock_refreshed_at();
  const std::string nonce = *smith->_held_lock_nonce();
  // Carries this process's own id but another nonce, so the test shows that ownership is decided
  // by the nonce. A check on the pid would take this lock for the builder's own.
  const std::string other = lock_text(::getpid(), utils::wall_seconds(), std::string(32, 'f'));
  put_lock(other);

  now += _WRITE_LOCK_REFRESH_S;
  smith->_refresh_write_lock();
  EXPECT_EQ(read_file(lock_file()), other);
  // The failed match changes nothing in the builder's memory: the nonce and the time of the last
  // beat stay as they were, and the build learns nothing of the loss from this call.
  EXPECT_EQ(smith->_held_lock_nonce(), nonce);
  EXPECT_EQ(smith->_lock_refreshed_at(), acquired);

  smith->_release_write_lock();
  EXPECT_EQ(read_file(lock_file()), other);
  // Release forgets the holding even though the file was left alone, so a second release has
  // nothing to act on.
  EXPECT_FALSE(smith->_held_lock_nonce());

  // A builder that holds nothing releases nothing.
  builder_for(*repo_)->_release_write_lock();
  EXPECT_EQ(read_file(lock_file()), other);
}

// Writes fail while the file size limit is below the payload's size.
TEST_F(PagestoreTest, AFailedHeartbeatIsLoggedAndTriedAgainAtTheNextCall) {
  double now = utils::wall_seconds();
  auto smith = builder_for(*repo_);
  smith->_acquire_write_lock([&now] { return now; });
  const double acquired = smith->_lock_refreshed_at();
  const std::string stamped = read_file(lock_file());
  now += _WRITE_LOCK_REFRESH_S;
  LogCapture log(kLogger);
  {
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // A write beyond the limit raises this signal, whose default action ends the process. With it
    // ignored the write fails with an error instead, which is the case under test.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old_limit;
    // Just the soft limit is lowered. The hard limit stays, so the process can raise the soft one
    // again afterwards; eight bytes are fewer than any lock text.
    tight.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    // The only builder call under the limit, and both settings are restored right after it. Log
    // output and test results written to files would otherwise fail as well.
    smith->_refresh_write_lock();
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
  }
  // Checked outside the limited block. The failure is logged at debug level with a trace and not
  // thrown, because a missed beat must not end a build.
  EXPECT_EQ(log.lines(), Texts{"DEBUG - wiki write-lock heartbeat failed"});
  EXPECT_NE(log.traces().at(0), "");
  EXPECT_EQ(read_file(lock_file()), stamped);
  // The time of the last beat does not advance on a failure. That is why the next call below
  // writes at once, although the test clock has not moved again.
  EXPECT_EQ(smith->_lock_refreshed_at(), acquired);
  EXPECT_EQ(names_in(wiki_dir()), Texts{".write.lock"});

  smith->_refresh_write_lock();
  EXPECT_NE(read_file(lock_file()), stamped);
  EXPECT_GT(smith->_lock_refreshed_at(), acquired);
  smith->_release_write_lock();
}

// Page threads of one build beat at once: each write has a temporary file of its own, and the lock ends
// whole, still this builder's and still held.
TEST_F(PagestoreTest, ConcurrentHeartbeatsOfOneBuildLeaveOneWholeHeldLock) {
  double now = utils::wall_seconds();
  auto smith = builder_for(*repo_);
  smith->_acquire_write_lock([&now] { return now; });
  const std::string nonce = *smith->_held_lock_nonce();
  for (int round = 0; round < 5; ++round) {
    // Moved before the threads start and not touched while they run, so they all read the same
    // time and all find the interval passed.
    now += _WRITE_LOCK_REFRESH_S;
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        // A barrier: each thread counts itself and spins until all eight have arrived, so the
        // heartbeats overlap as far as the scheduler allows.
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();
        smith->_refresh_write_lock();
      });
    }
    for (std::thread& thread : threads) thread.join();
    const Json lock = read_json(lock_file());
    EXPECT_EQ(lock.at("nonce").get<std::string>(), nonce);
    // The remembered time must be that of the text that ended up on disk. If the write and the
    // record were not kept together, one thread's file could stand beside another thread's time.
    EXPECT_EQ(smith->_lock_refreshed_at(), lock.at("at").get<double>());
    EXPECT_EQ(names_in(wiki_dir()), Texts{".write.lock"});
    EXPECT_FALSE(Pagesmith::_write_lock_is_stale(lock_file()));
  }
  smith->_release_write_lock();
  EXPECT_FALSE(fs::exists(lock_file()));
}

// --- page hashes and stale pages over real rows ----------------------------------------------------------

PagePlan plan_of(const std::string& page_id, const std::string& level, Texts files = {},
                 Texts children = {}) {
  // The title is derived from the id, and a page without files or children is the default. That is
  // how the aspect pages in the tests are made.
  PagePlan plan;
  plan.page_id = page_id;
  plan.title = "Title of " + page_id;
  plan.level = level;
  plan.source_files = std::move(files);
  plan.children = std::move(children);
  return plan;
}

std::map<std::string, Json> rows_by_id(storage::Repository& repo) {
  std::map<std::string, Json> rows;
  for (Json& row : repo.get_wiki_pages("main")) {
    // The id is copied out before the row is moved into the map; read after the move, it would
    // come from an emptied object.
    const std::string page_id = row.at("page_id").get<std::string>();
    rows[page_id] = std::move(row);
  }
  return rows;
}

// A page-set store of branch "main" made alone, with the run and the facts it is handed: the test sets
// the run's values itself.
struct StandaloneStore {
  // Members are built in the order they are declared, not in the order written here. The store is
  // declared last because it is given the facts, the config and the run, and it is likewise the
  // first to be destroyed.
  explicit StandaloneStore(IndexedRepo& repo)
      : repository(repo.repo()),
        facts(repo.repo(), false, [](std::string_view) { return false; }),
        store(repo.repo(), PageSetPaths::of(repo.root(), "main", 1024 * 1024), nullptr, wiki_config, facts,
              run) {}

  storage::Repository& repository;
  // The store sees changes made here after its construction. The tests rely on this when they set
  // the steering hash and expect the next call to use it.
  BuildRun run;
  const config::WikiConfig wiki_config;
  IndexFacts facts;
  PageSetStore store;
};

// Stores each plan's row as a page writer does: its stored files and their page hash mapping.
void store_rows(StandaloneStore& parts, const std::vector<PagePlan>& plans) {
  for (const PagePlan& plan : plans) {
    storage::WikiPageFields fields;
    // The hashes are those of the index and the steering hash at the moment of the call. A test
    // must therefore store its rows first and edit files or the steering value afterwards, or
    // there is no difference to find.
    fields.level = plan.level;
    fields.source_files = plan.stored_source_files();
    fields.source_hashes = parts.store._hashes_with_steering(plan.stored_source_files());
    fields.content_hash = "body";
    parts.repository.upsert_wiki_page("main", plan.page_id, plan.title, fields);
  }
}

TEST_F(PagestoreTest, PageHashesAreTheIndexedHashesThenTheSteeringHash) {
  StandaloneStore parts(*repo_);
  const std::string a = repo_->repo().get_file_by_path("src/app/a.py")->content_hash();
  const std::string c = repo_->repo().get_file_by_path("src/lib/c.py")->content_hash();
  using Hashes = std::vector<std::pair<std::string, std::string>>;
  // The order is deliberately not sorted, one path is not in the index and one uses backslashes.
  // The result keeps the given order, drops the unknown file and returns the other path with
  // forward slashes, the form under which the row would be compared.
  const Texts files = {"src/lib/c.py", "src/app/missing.py", "src\\app\\a.py"};

  EXPECT_EQ(parts.store._hashes_with_steering(files), (Hashes{{"src/lib/c.py", c}, {"src/app/a.py", a}}));
  // Before this line the steering hash is empty and adds no entry. Once set, it comes last under
  // its reserved key, and it appears even when the page has no files.
  parts.run._steering_hash = "steer-1";
  EXPECT_EQ(parts.store._hashes_with_steering(files),
            (Hashes{{"src/lib/c.py", c}, {"src/app/a.py", a}, {"__steering__", "steer-1"}}));
  EXPECT_EQ(parts.store._hashes_with_steering({}), (Hashes{{"__steering__", "steer-1"}}));
}

// Each test gets a repository of its own, unlike the lock tests, because these tests edit sources,
// index again and delete rows.
class StaleSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write("src/app/a.py", "def alpha():\n    return 1\n");
    repo.write("src/app/b.py", "def beta():\n    return 2\n");
    repo.write("src/lib/c.py", "def gamma():\n    return 3\n");
    repo.index();
    parts = std::make_unique<StandaloneStore>(repo);
    // The graph is made so that each rule can be told apart: "module-app" has children and no
    // files, a.py belongs to "module-app-a" and "api", c.py to "module-lib" and "api", and b.py to
    // "module-app-b" alone.
    plans = {
        plan_of("overview", "project"),
        plan_of("architecture", "project"),
        plan_of("getting-started", "guide"),
        plan_of("module-app", "module", {}, {"module-app-a", "module-app-b"}),
        plan_of("module-app-a", "module", {"src/app/a.py"}),
        plan_of("module-app-b", "module", {"src/app/b.py"}),
        plan_of("module-lib", "module", {"src/lib/c.py"}),
        plan_of("api", "api", {"src/app/a.py", "src/lib/c.py"}),
    };
  }

  IdSet select(const std::set<std::string>& changed = {}, bool force = false) {
    // The rows are read again on each call, so a test can change the store between two selections.
    return parts->store._select_stale(plans, rows_by_id(repo.repo()), changed, force);
  }

  // Declared before the store that refers to its repository, so it is destroyed after it.
  IndexedRepo repo;
  std::unique_ptr<StandaloneStore> parts;
  std::vector<PagePlan> plans;
};

TEST_F(StaleSelectionTest, ForceOrAnEmptyStoreSelectsEveryPlannedPage) {
  const IdSet all = {"overview",     "architecture", "getting-started", "module-app",
                     "module-app-a", "module-app-b", "module-lib",      "api"};
  // No rows are stored yet, and a planned page without a row is always due.
  EXPECT_EQ(select(), all);
  store_rows(*parts, plans);
  EXPECT_EQ(select({}, true), all);
  // Even with force the selection is drawn from the plans and not from the rows: with no plans it
  // is empty, although eight rows are stored.
  EXPECT_EQ(parts->store._select_stale({}, rows_by_id(repo.repo()), {}, true), IdSet{});
}

TEST_F(StaleSelectionTest, UnchangedPagesStayUnlessSomethingChanged) {
  store_rows(*parts, plans);
  // The stored hash mappings still match. Naming a.py as changed therefore does not select
  // "module-app-a", as the comparison goes by hash and the path list only wakes the synthesis
  // pages.
  EXPECT_EQ(select(), IdSet{});
  // Changed paths alone bring the synthesis pages, never a decomposed parent without a stale child.
  EXPECT_EQ(select({"src/app/a.py"}), (IdSet{"overview", "architecture", "getting-started"}));
}

TEST_F(StaleSelectionTest, AnEditedFileStalesItsPagesTheirParentAndTheSynthesisPages) {
  store_rows(*parts, plans);
  repo.write("src/app/a.py", "def alpha():\n    return 10\n");
  repo.index();
  // The new hash of a.py stales "module-app-a" and "api", and the stale child brings its parent
  // "module-app". Any stale page brings the three synthesis pages. "module-app-b" and "module-lib"
  // use other files and stay.
  EXPECT_EQ(select(),
            (IdSet{"module-app-a", "api", "module-app", "overview", "architecture", "getting-started"}));
}

TEST_F(StaleSelectionTest, AFileGoneFromTheIndexStalesItsPage) {
  store_rows(*parts, plans);
  // Only the index row goes; the source stays on disk. The current mapping then lacks the file
  // that the stored one still has, and the two differ. "module-app" stays out because neither of
  // its children uses this file.
  repo.repo().delete_file_by_path("src/lib/c.py");
  EXPECT_EQ(select(), (IdSet{"module-lib", "api", "overview", "architecture", "getting-started"}));
}

TEST_F(StaleSelectionTest, ANewPlannedPageIsSelected) {
  store_rows(*parts, plans);
  // Shares its file with "module-lib", whose row still matches and which is therefore not
  // selected: a page is new by its id, not by its files.
  plans.push_back(plan_of("module-extra", "module", {"src/lib/c.py"}));
  EXPECT_EQ(select(), (IdSet{"module-extra", "overview", "architecture", "getting-started"}));
}

// Pages stamped under one steering hash are stale under any other, and under none.
TEST_F(StaleSelectionTest, ASteeringChangeStalesEveryStoredPage) {
  const IdSet all = {"overview",     "architecture", "getting-started", "module-app",
                     "module-app-a", "module-app-b", "module-lib",      "api"};
  struct Case {
    const char* name;
    std::string stamped;
    std::string now;
  };
  for (const Case& c :
       {Case{"added", "", "steer-1"}, Case{"edited", "steer-1", "steer-2"}, Case{"removed", "steer-1", ""}}) {
    SCOPED_TRACE(c.name);
    // The rows are deleted so that each round stamps them anew under its own starting value. An
    // empty value stands for no steering: "added" goes from a mapping without the entry to one
    // with it, "removed" the other way round.
    for (const PagePlan& plan : plans) repo.repo().delete_wiki_page("main", plan.page_id);
    parts->run._steering_hash = c.stamped;
    store_rows(*parts, plans);
    EXPECT_EQ(select(), IdSet{});
    parts->run._steering_hash = c.now;
    EXPECT_EQ(select(), all);
  }
}

// A plan without files is compared on the files its row records.
TEST_F(StaleSelectionTest, APlanWithoutFilesIsComparedOnItsStoredFiles) {
  plans = {plan_of("errors", "errors", {"src/lib/c.py"})};
  store_rows(*parts, plans);
  // Cleared after the row was stored, so the row still records c.py while the plan names nothing.
  // Comparing the plan's empty list with the stored mapping would make the page stale on every
  // run.
  plans[0].source_files.clear();
  EXPECT_EQ(select(), IdSet{});
  repo.write("src/lib/c.py", "def gamma():\n    return 30\n");
  repo.index();
  // The result is this page alone because the plans contain no synthesis pages; a selection never
  // adds an id that was not planned.
  EXPECT_EQ(select(), IdSet{"errors"});
}

// A decomposed parent has no files of its own by design, so it must stay empty; taking the
// grounded files would make it depend on sources that its children cover.
TEST(PagesmithBackfill, OnlyAPageWithoutFilesOrChildrenTakesTheGroundedFiles) {
  IndexedRepo repo;
  auto smith = builder_for(repo);
  struct Case {
    const char* name;
    PagePlan plan;
    Texts expected;
  };
  const Texts grounded = {"src/x.py", "src/y.py"};
  const std::vector<Case> cases = {
      {"aspect page without files", plan_of("overview", "project"), grounded},
      {"page with files", plan_of("module-a", "module", {"src/a.py"}), {"src/a.py"}},
      {"decomposed parent", plan_of("module-app", "module", {}, {"module-app-a"}), {}},
  };
  // Iterates by copy because the back-fill writes into the plan it is given, and the table is
  // const.
  for (Case c : cases) {
    smith->_backfill_source_files(c.plan, grounded);
    EXPECT_EQ(c.plan.source_files, c.expected) << c.name;
  }
}

// --- the legacy diagram directory ----------------------------------------------------------------------

TEST_F(PagestoreTest, LegacyDiagramDirectoryLosesItsFilesAndThenItself) {
  auto smith = builder_for(*repo_);
  const fs::path diagrams = wiki_dir() / "diagrams";

  smith->_remove_legacy_diagrams_dir();  // nothing there
  // A plain file under the directory's name is left alone: the removal applies to a real directory
  // only.
  write_file(diagrams, "a plain file");
  smith->_remove_legacy_diagrams_dir();
  EXPECT_EQ(read_file(diagrams), "a plain file");
  fs::remove(diagrams);

  write_file(diagrams / "one.mmd", "graph TD");
  write_file(diagrams / "two.mmd", "graph LR");
  smith->_remove_legacy_diagrams_dir();
  EXPECT_FALSE(fs::exists(diagrams));

  write_file(diagrams / "one.mmd", "graph TD");
  write_file(diagrams / "nested" / "three.mmd", "graph TD");
  smith->_remove_legacy_diagrams_dir();
  // Files directly inside are removed, subdirectories are not entered. As one is left, the
  // directory is not empty and stays too, with the nested file untouched.
  EXPECT_EQ(names_in(diagrams), Texts{"nested"});
  EXPECT_TRUE(fs::exists(diagrams / "nested" / "three.mmd"));
  fs::remove_all(diagrams);

  // A link in its place leads elsewhere: what it points at is left alone.
  const fs::path elsewhere = repo_->root() / "elsewhere";
  write_file(elsewhere / "keep.mmd", "graph TD");
  // The target holds a file that would be removed if the link were followed. The link itself also
  // stays, and the fixture's tear-down removes it with the rest of the tree.
  fs::create_directory_symlink(elsewhere, diagrams);
  smith->_remove_legacy_diagrams_dir();
  EXPECT_TRUE(fs::exists(elsewhere / "keep.mmd"));
  EXPECT_TRUE(fs::is_symlink(diagrams));
  fs::remove_all(elsewhere);
}

// --- sections, windows, chunks
// ------------------------------------------------------------------------------

using Sections = std::vector<std::pair<std::string, std::string>>;

TEST(PagesmithChunks, SectionsSplitAtHeadingsOutsideFencedCode) {
  IndexedRepo repo;
  auto smith = builder_for(repo);
  struct Case {
    const char* name;
    std::string markdown;
    Sections expected;
  };
  // Heading text is trimmed while the content keeps its line as written. A "#" counts without a
  // space after it, but not when indented. Either fence marker ends an open fence, so "~~~" closes
  // one opened by backticks and "# B" after it is a heading again. Sections are joined with plain
  // newlines whatever line boundary the source had, and an empty heading marks text before the
  // first one.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"blank lines only", "\n  \n\n", {{"", ""}}},
      {"title and body", "# Title\n\nbody\n", {{"Title", "# Title\n\nbody"}}},
      {"text before the first heading", "intro\n## Part\ntext", {{"", "intro"}, {"Part", "## Part\ntext"}}},
      {"hash inside a fence",
       "# A\n```\n# not a heading\n```\n# B",
       {{"A", "# A\n```\n# not a heading\n```"}, {"B", "# B"}}},
      {"tilde closes a backtick fence", "# A\n```\n~~~\n# B", {{"A", "# A\n```\n~~~"}, {"B", "# B"}}},
      {"heading levels and spacing",
       "###  Storage  \nx\n#Word\ny\n  # indented\nz",
       {{"Storage", "###  Storage  \nx"}, {"Word", "#Word\ny\n  # indented\nz"}}},
      {"two headings in a row", "# One\n# Two\ntext", {{"One", "# One"}, {"Two", "# Two\ntext"}}},
      {"other line boundaries", "# A\r\nx\ry\u2028# B", {{"A", "# A\nx\ny"}, {"B", "# B"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(smith->_split_sections(c.markdown), c.expected) << c.name;
}

// "w1 w2 ... wN" and the words first..last of it joined by single spaces.
std::string words(int first, int last, const std::string& separator = " ") {
  // For example, words(1, 3) gives "w1 w2 w3". The numbered words make every window's first and
  // last position visible in a failed comparison.
  std::string text;
  for (int i = first; i <= last; ++i) text += (i == first ? "" : separator) + "w" + std::to_string(i);
  return text;
}

TEST(PagesmithChunks, WindowsOverlapByTheConfiguredWords) {
  IndexedRepo repo;
  struct Case {
    const char* name;
    Json settings;
    std::string text;
    Texts expected;
  };
  // Joined by newlines, so the first case shows that a text of one window is returned with its own
  // line breaks, while longer texts come back joined by single spaces.
  const std::string lines350 = words(1, 350, "\n");
  // Windows start every (window - overlap) words until the start passes the end. With 350 and 100
  // the step is 250: 600 words start at 1, 251 and 501, and the last window lies wholly inside the
  // one before. An overlap of 1000 is cut to 175, so the step is never zero and the loop ends.
  const std::vector<Case> cases = {
      {"350 words stay whole", Json::object(), lines350, {lines350}},
      {"351 words", Json::object(), words(1, 351), {words(1, 350), words(251, 351)}},
      {"600 words", Json::object(), words(1, 600), {words(1, 350), words(251, 600), words(501, 600)}},
      {"window of 10 counts as 50",
       {{"chunk_words", 10}, {"chunk_overlap", 0}},
       words(1, 120),
       {words(1, 50), words(51, 100), words(101, 120)}},
      {"overlap capped at half the window",
       {{"chunk_overlap", 1000}},
       words(1, 400),
       {words(1, 350), words(176, 400), words(351, 400)}},
      {"empty text", Json::object(), "", {""}},
  };
  for (const Case& c : cases) {
    // The settings are given when the builder is made, so each case needs its own.
    auto smith = builder_for(repo, nullptr, c.settings);
    EXPECT_EQ(smith->_window(c.text), c.expected) << c.name;
  }
}

// The real TF-IDF backend behind a counter of calls, or a failure on demand.
class CountingTfidf : public engines::EmbeddingBackend {
 public:
  const std::string& name() const override { return inner_.name(); }
  int dimension() const override { return inner_.dimension(); }
  std::vector<engines::Embedding> embed(const std::vector<std::string>& texts) override {
    // Recorded before the failure is raised, so a call that fails is counted as well.
    batches.push_back(texts);
    if (fail) throw std::runtime_error("embedding backend down");
    return inner_.embed(texts);
  }

  std::vector<std::vector<std::string>> batches;
  bool fail = false;

 private:
  // The reference vectors in the chunk test come from a second backend of the same dimension; a
  // change of the number here has to be made there too.
  engines::TFIDFEmbeddingBackend inner_{64};
};

TEST(PagesmithChunks, ChunksCarryTheirCitationsTokensAndVectorsFromOneCall) {
  IndexedRepo repo;
  auto backend = std::make_shared<CountingTfidf>();
  engines::EmbeddingEngine engine(backend);
  auto smith = builder_for(repo, &engine);
  const Json cite_a = {{"path", "src/a.py"}, {"line_start", 1}, {"line_end", 3}};
  const Json cite_b = {{"path", "src/b.py"}, {"line_start", 5}, {"line_end", 5}};
  const std::string markdown =
      "# Orders\n\nOrders are placed in src/a.py.\n\n## Storage\n\nRows are kept in a table.\n\n## Both\n\n"
      "src/b.py reads what src/a.py writes.\n";

  // The citation of b.py is passed second although the last section names it first, so the
  // expected order can show which of the two orders is kept.
  const std::vector<Json> chunks = smith->_chunk_and_embed(markdown, {cite_a, cite_b});

  ASSERT_EQ(chunks.size(), 3u);
  const Texts contents = {"# Orders\n\nOrders are placed in src/a.py.",
                          "## Storage\n\nRows are kept in a table.",
                          "## Both\n\nsrc/b.py reads what src/a.py writes."};
  // One recorded batch with all three texts: the page is embedded in a single call and not chunk
  // by chunk. The vectors must then be handed back by position, which the loop checks.
  ASSERT_EQ(backend->batches, std::vector<Texts>{contents});
  // Computed from the same texts in the same single batch, so the vectors can be compared exactly
  // whatever the weights draw on.
  const std::vector<engines::Embedding> vectors = engines::TFIDFEmbeddingBackend(64).embed(contents);
  const std::vector<std::string> headings = {"Orders", "Storage", "Both"};
  // The first section names a.py and gets that citation alone. The second names neither path and
  // gets both. The third names both and gets them in the order they were passed, not in the order
  // of the text.
  const std::vector<Json> cited = {Json::array({cite_a}), Json::array({cite_a, cite_b}),
                                   Json::array({cite_a, cite_b})};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    Texts keys;
    for (const auto& item : chunks[i].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (Texts{"heading", "content", "citations", "token_count", "embedding"}));
    EXPECT_EQ(chunks[i].at("heading"), headings[i]);
    EXPECT_EQ(chunks[i].at("content"), contents[i]);
    EXPECT_EQ(chunks[i].at("citations"), cited[i]);
    // The estimate is a quarter of the length in bytes, cut to a whole number: the first chunk has
    // 40 bytes and counts 10, the second has 37 and counts 9.
    EXPECT_EQ(chunks[i].at("token_count").get<std::int64_t>(),
              static_cast<std::int64_t>(contents[i].size() / 4));
    EXPECT_EQ(chunks[i].at("embedding").get<engines::Embedding>(), vectors[i]);
  }

  // The chunks are what the chunk store takes: stored and found again by their vectors.
  const std::int64_t page_fk = repo.repo().upsert_wiki_page("main", "orders", "Orders");
  EXPECT_EQ(repo.repo().replace_wiki_chunks(page_fk, "main", chunks, engine.backend_name()), 3);
  // Searching with the second chunk's own vector and a limit of one must find that very chunk,
  // which shows that vectors and contents were stored in matching order.
  const std::vector<Json> hits = repo.repo().search_wiki_chunks(vectors[1], "main", 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at("heading"), "Storage");
  EXPECT_EQ(hits[0].at("citations"), cited[1]);
}

TEST(PagesmithChunks, CitationsOfAWindowAreThoseItNamesOrElseAll) {
  IndexedRepo repo;
  auto backend = std::make_shared<CountingTfidf>();
  engines::EmbeddingEngine engine(backend);
  auto smith = builder_for(repo, &engine);
  const Json a = {{"path", "src/a.py"}};
  const Json b = {{"path", "src/b.py"}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<Json> citations;
    Json expected;
  };
  // A path is looked up in the text with its exact case, so "SRC/A.PY" names nothing and falls
  // back to all citations. An empty citation list gives an empty array and not null.
  const std::vector<Case> cases = {
      {"names only A", "see src/a.py", {a, b}, Json::array({a})},
      {"names both, in citation order", "src/b.py then src/a.py", {a, b}, Json::array({a, b})},
      {"names neither", "nothing cited", {a, b}, Json::array({a, b})},
      {"case matters", "see SRC/A.PY", {a, b}, Json::array({a, b})},
      {"no citations", "see src/a.py", {}, Json::array()},
  };
  for (const Case& c : cases) {
    const std::vector<Json> chunks = smith->_chunk_and_embed(c.text, c.citations);
    // Each text is short and has no heading, so it makes one chunk; the assertion also guards the
    // access to the first element below.
    ASSERT_EQ(chunks.size(), 1u) << c.name;
    EXPECT_EQ(chunks[0].at("citations"), c.expected) << c.name;
  }
}

TEST(PagesmithChunks, ABlankPageCostsNoCallAndFailuresReachTheCaller) {
  IndexedRepo repo;
  auto backend = std::make_shared<CountingTfidf>();
  engines::EmbeddingEngine engine(backend);
  auto smith = builder_for(repo, &engine);

  EXPECT_EQ(smith->_chunk_and_embed("", {}), std::vector<Json>{});
  // Splitting gives one section for such a text, as the sections test shows, so the blank ones
  // have to be dropped before the embedding.
  EXPECT_EQ(smith->_chunk_and_embed("\n   \n\t\n", {}), std::vector<Json>{});
  EXPECT_TRUE(backend->batches.empty());

  // A citation without a path is an error of the caller. It surfaces while the chunks are put
  // together, before the backend is called, so no embedding is spent on a page that cannot be
  // stored.
  EXPECT_THROW(smith->_chunk_and_embed("text", {Json{{"line_start", 1}}}), utils::KeyError);
  EXPECT_TRUE(backend->batches.empty());

  backend->fail = true;
  // The backend's own exception arrives with its type and message; no chunks without vectors are
  // returned in its place.
  EXPECT_EQ(message_of<std::runtime_error>([&] { smith->_chunk_and_embed("# A\ntext", {}); }),
            "embedding backend down");

  auto without_engine = builder_for(repo);
  // A missing engine matters only when there is text to embed. The blank page in the next line
  // returns an empty list with no engine at all, so callers need not test for blank pages first.
  EXPECT_THROW(without_engine->_chunk_and_embed("text", {}), utils::ValueError);
  EXPECT_EQ(without_engine->_chunk_and_embed(" ", {}), std::vector<Json>{});
}

}  // namespace
}  // namespace halvet_mordane::workers
