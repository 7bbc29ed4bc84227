/*
 * Checks the helpers that open, read and create files while refusing symbolic links, using real
 * files, links and pipes in a temporary directory. Tests on the SafeOpen fixture build the tree
 * they need under root_, call a helper, then compare the content or the error. Confined adds a
 * repo directory with a file just outside it and runs its tests once for each way of resolving a
 * path. Many refusals are compared by full message, so the wording and the path named in it are
 * part of the contract. The last tests turn to writing: private directories, append-only logs and
 * owner-only modes.
 */
#include "halvet_mordane/utils/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "halvet_mordane/utils/errors.h"
#include "support/checks.h"
#include "support/scoped_umask.h"
#include "support/temp_repo.h"

namespace halvet_mordane::utils::safe_open {
namespace {

namespace fs = std::filesystem;

class SafeOpen : public testing::Test {
 protected:
  // The stream is a temporary, so the content is flushed and the file closed before the path is
  // returned. Parent directories are not made: a name such as "real/a.txt" needs "real" to exist
  // first.
  std::string file(const std::string& name, const std::string& content) {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  test_support::TempDir tmp_;
  // Must stay declared after tmp_: members are initialised in declaration order, and this one
  // reads tmp_.
  const fs::path root_ = tmp_.path();
};

using test_support::message_of;

TEST_F(SafeOpen, ReadsARegularFileWhole) {
  const std::string content(200000, 'q');  // several 64 KiB blocks
  // 200000 bytes are three full blocks of 65536 plus 3392 more, so a reader that stopped after one
  // block or lost the short tail would fail here.
  EXPECT_EQ(read_no_follow(file("big.txt", content), 10485760), content);
  EXPECT_EQ(read_no_follow(file("empty.txt", ""), 10485760), "");
}

TEST_F(SafeOpen, TheCapAppliesToTheReportedSize) {
  // The cap is inclusive: 1000 bytes pass a cap of 1000, and 1001 are refused with the file's real
  // size in the message, not the cap.
  const std::string at_cap = file("at_cap.bin", std::string(1000, 'a'));
  EXPECT_EQ(read_no_follow(at_cap, 1000).size(), 1000u);
  const std::string over = file("over.bin", std::string(1001, 'a'));
  EXPECT_EQ(message_of<ValueError>([&] { read_no_follow(over, 1000); }),
            "File too large (1001 bytes): " + over);
  // Its own type, for callers that tell a file too large from other refusals.
  EXPECT_EQ(message_of<FileTooLargeError>([&] { read_no_follow(over, 1000); }),
            "File too large (1001 bytes): " + over);
  EXPECT_EQ(message_of<FileTooLargeError>([&] { read_beneath(root_, over, 1000); }),
            "File too large (1001 bytes): " + over);
}

TEST_F(SafeOpen, ASymlinkIsRefusedByTheOpenWithTheCallersMessage) {
  const std::string target = file("target.py", "print(1)\n");
  const fs::path link = root_ / "link.py";
  fs::create_symlink(target, link);
  // Caught by hand rather than with EXPECT_THROW because the nested cause has to be examined too.
  // ELOOP there shows that the open itself refused the link. A separate check before the open
  // would leave a gap in which the file could be swapped for a link.
  try {
    read_no_follow(link.string(), 1000);
    FAIL() << "link was followed";
  } catch (const SymlinkError& error) {
    EXPECT_EQ(error.what(), "Path is a symlink: " + link.string());
    try {
      std::rethrow_exception(error.cause());
    } catch (const OSError& cause) {
      EXPECT_EQ(cause.error_number(), ELOOP);
    }
  }
  // The second argument replaces the default start of the message; the path is still appended to
  // it.
  EXPECT_EQ(message_of<SymlinkError>(
                [&] { open_regular_no_follow(link.string(), "Path is a symlink (not allowed): "); }),
            "Path is a symlink (not allowed): " + link.string());

  // The target does not exist, so following the link would end in ENOENT. A SymlinkError shows
  // that the link itself was judged.
  const fs::path dangling = root_ / "dangling";
  fs::create_symlink(root_ / "nowhere", dangling);
  EXPECT_THROW(read_no_follow(dangling.string(), 1000), SymlinkError);
}

TEST_F(SafeOpen, LinkedDirectoriesOnTheWayAreFollowedButLoopsAreRefused) {
  // The refusal concerns the last component only: "alias" is a link in the middle of the path and
  // is followed to real/a.txt.
  fs::create_directory(root_ / "real");
  file("real/a.txt", "through the link");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  EXPECT_EQ(read_no_follow((root_ / "alias" / "a.txt").string(), 1000), "through the link");

  // A link may be made before its target exists, which lets the two point at each other. The
  // kernel gives up on such a loop with ELOOP, so it is reported as a symlink error although x.txt
  // itself is no link.
  fs::create_directory_symlink(root_ / "loop_b", root_ / "loop_a");
  fs::create_directory_symlink(root_ / "loop_a", root_ / "loop_b");
  EXPECT_THROW(read_no_follow((root_ / "loop_a" / "x.txt").string(), 1000), SymlinkError);
}

TEST_F(SafeOpen, SpecialFilesAreRefusedWithoutBlocking) {
  const std::string fifo = (root_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer is attached: an open without O_NONBLOCK would wait here for ever.
  EXPECT_EQ(message_of<ValueError>([&] { read_no_follow(fifo, 1000); }), "Not a regular file: " + fifo);
  // A directory can be opened for reading, so this refusal has to come from checking the file type
  // after the open.
  EXPECT_EQ(message_of<ValueError>([&] { read_no_follow(root_.string(), 1000); }),
            "Not a regular file: " + root_.string());
  EXPECT_THROW(read_no_follow("/dev/null", 1000), ValueError);
}

TEST_F(SafeOpen, OtherFailuresAreOperatingSystemErrorsWithTheirNumber) {
  const std::string missing = (root_ / "missing.txt").string();
  try {
    read_no_follow(missing, 1000);
    FAIL() << "no error";
  } catch (const SymlinkError&) {
    FAIL() << "a missing file is no symlink";
  } catch (const OSError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
  }
  // Root passes permission checks even on a file with no mode bits, so EACCES can only be provoked
  // as an ordinary user.
  if (::geteuid() != 0) {
    const std::string locked = file("locked.txt", "secret");
    fs::permissions(locked, fs::perms::none);
    try {
      read_no_follow(locked, 1000);
      FAIL() << "no error";
    } catch (const OSError& error) {
      EXPECT_EQ(error.error_number(), EACCES);
    }
  }
}

TEST_F(SafeOpen, OpenedFileReportsItsStatusAndClosesItsDescriptor) {
  const std::string path = file("a.txt", "12345");
  // The number is kept outside the block so that it can be probed once OpenedFile has been
  // destroyed.
  int fd = -1;
  {
    const OpenedFile opened = open_regular_no_follow(path);
    EXPECT_EQ(opened.size, 5u);
    EXPECT_GT(opened.mtime, 0.0);
    fd = opened.fd.get();
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor from leaking into programs started while the file is
    // open.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Must directly follow the block: another open in between could be given the same number and
  // make it valid again. errno is likewise read before any other system call can change it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// --- the confined root ---------------------------------------------------------------------------

// Both ways of resolving: openat2, and the component walk of kernels without it.
class Confined : public SafeOpen, public testing::WithParamInterface<bool> {
 protected:
  // outside.txt lies beside repo, so a single step up from the confined root would reach it.
  // Reading "secret" would mean that a path got out.
  void SetUp() override {
    fs::create_directories(root_ / "repo" / "src" / "deep");
    std::ofstream(root_ / "repo" / "src" / "deep" / "a.py") << "inside";
    std::ofstream(root_ / "outside.txt") << "secret";
  }

  ConfinedRoot confined() const {
    ConfinedRoot root(root_ / "repo");
    // Overrides the choice of resolver: true takes openat2, false the component walk, so the walk
    // is tested on newer kernels as well.
    root._use_openat2 = GetParam();
    return root;
  }

  // The base class is constructed first, so root_ is ready here. The directory itself is only made
  // in SetUp.
  const fs::path repo_ = root_ / "repo";
};

TEST_P(Confined, ReadsFilesBelowTheRoot) {
  const ConfinedRoot root = confined();
  for (const char* path : {"src/deep/a.py", "./src/deep/a.py", "src//deep/./a.py"}) {
    EXPECT_EQ(root.read(path, 100), "inside") << path;
  }
  const OpenedFile opened = root.open_regular("src/deep/a.py");
  EXPECT_EQ(opened.size, 6u);
  EXPECT_GT(opened.mtime, 0.0);
  // The caller passes a relative path, but the message names the full one, joined to the root.
  EXPECT_EQ(message_of<ValueError>([&] { root.read("src/deep/a.py", 5); }),
            "File too large (6 bytes): " + (repo_ / "src/deep/a.py").string());
}

TEST_P(Confined, NoPathLeadsOutOfTheRoot) {
  const ConfinedRoot root = confined();
  // Following "up" would make up/outside.txt readable, whereas "alias" stays inside the root. Both
  // must be refused: the rule is that no link is followed, not merely that none leads outside.
  fs::create_directory_symlink(root_, repo_ / "up");
  fs::create_directory_symlink(repo_ / "src", repo_ / "alias");
  fs::create_symlink(root_ / "outside.txt", repo_ / "src" / "leak.txt");
  fs::create_symlink("/dev/zero", repo_ / "zero");
  // These are refused without any link being involved. "src/../../outside.txt" goes down one level
  // and up two. The last one needs its explicit length of 5 to keep the zero byte, at which a C
  // string would end and leave just "src".
  const std::vector<std::string> escapes = {"", "/etc/passwd", "../outside.txt", "src/../../outside.txt",
                                            std::string("src\0x", 5)};
  for (const std::string& path : escapes) {
    EXPECT_THROW(root.read(path, 100), ValueError) << path;
  }
  // A link anywhere on the way, to inside or outside the root, to a file, directory or device.
  for (const char* path : {"up/outside.txt", "alias/deep/a.py", "src/leak.txt", "zero"}) {
    EXPECT_THROW(root.read(path, 100), SymlinkError) << path;
  }
  // The message names the whole requested path, not the component "alias" that is the link.
  EXPECT_EQ(message_of<SymlinkError>([&] { root.read("alias/deep/a.py", 100); }),
            "Path is a symlink: " + (repo_ / "alias/deep/a.py").string());
}

TEST_P(Confined, SpecialAndMissingFilesAreRefusedWithoutBlocking) {
  const ConfinedRoot root = confined();
  ASSERT_EQ(::mkfifo((repo_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(message_of<ValueError>([&] { root.read("pipe", 100); }),
            "Not a regular file: " + (repo_ / "pipe").string());
  EXPECT_THROW(root.read("src", 100), ValueError);
  try {
    root.read("src/missing.py", 100);
    FAIL() << "no error";
  } catch (const OSError& error) {
    EXPECT_EQ(error.error_number(), ENOENT);
    EXPECT_EQ(error.path(), (repo_ / "src/missing.py").string());
  }
}

// Bool() yields false and true, so each TEST_P of Confined runs once with the component walk and
// once with openat2.
INSTANTIATE_TEST_SUITE_P(Resolution, Confined, testing::Bool());

TEST_F(SafeOpen, ReadBeneathTakesPathsBelowItsRootOnly) {
  fs::create_directories(root_ / "repo" / "sub");
  std::ofstream(root_ / "repo" / "sub" / "config.yaml") << "a: 1\n";
  std::ofstream(root_ / "other.yaml") << "b: 2\n";
  EXPECT_EQ(read_beneath(root_ / "repo", root_ / "repo" / "sub" / "config.yaml", 100), "a: 1\n");
  EXPECT_THROW(read_beneath(root_ / "repo", root_ / "other.yaml", 100), ValueError);
  // This path begins with the root when compared component by component, so a plain prefix test
  // would accept it; the ".." has to be caught as well.
  EXPECT_THROW(read_beneath(root_ / "repo", root_ / "repo" / ".." / "other.yaml", 100), ValueError);
  // The root itself does not count as being below the root.
  EXPECT_THROW(read_beneath(root_ / "repo", root_ / "repo", 100), ValueError);
}

TEST_F(SafeOpen, LinksOnAPathAreRefused) {
  fs::create_directories(root_ / "repo" / "memory" / "index");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "repo", root_ / "repo-link");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "repo" / "linked");

  EXPECT_NO_THROW(verify_no_symlinks_in_path(root_ / "repo" / "memory" / "index"));
  // Components that do not exist yet are accepted, so a path can be checked before its directories
  // are made.
  EXPECT_NO_THROW(verify_no_symlinks_in_path(root_ / "repo" / "memory" / "not-yet" / "made"));
  // Here the message names the link that was found, not the full path that was asked about.
  EXPECT_EQ(message_of<ValueError>([&] { verify_no_symlinks_in_path(root_ / "repo-link" / "memory"); }),
            "Path contains a symbolic link: " + (root_ / "repo-link").string());
  EXPECT_THROW(verify_no_symlinks_in_path(root_ / "repo" / "linked" / "index"), ValueError);
  EXPECT_THROW(verify_no_symlinks_in_path(root_ / "repo" / "linked"), ValueError);

  // Below a root only: the root may be reached through a link of the user's own.
  EXPECT_NO_THROW(verify_no_symlinks_below(root_ / "repo-link", root_ / "repo-link" / "memory" / "index"));
  EXPECT_THROW(verify_no_symlinks_below(root_ / "repo", root_ / "repo" / "linked" / "index"), ValueError);
  // No link is involved: a path that is not below the given root is refused for that alone.
  EXPECT_THROW(verify_no_symlinks_below(root_ / "repo", root_ / "elsewhere"), ValueError);
}

// --- files of our own ----------------------------------------------------------------------------------

std::string content_of(const fs::path& path) {
  // Stream buffer iterators keep whitespace and line ends. A file that cannot be opened gives an
  // empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Binding by const reference keeps a descriptor passed as a temporary open until the write is
// done. ASSERT_EQ only leaves this helper, so the calling test goes on after a failed write.
void append(const FileDescriptor& fd, std::string_view text) {
  ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Logs and locks are the owner's alone whatever the umask, the most permissive one included: the
// directories made for them 0700 each, new files 0600, and an older file of ours that others could read
// made so before anything is written to it. A directory that was there already is left as it was.
TEST_F(SafeOpen, LogsAndLocksAreTheOwnersAloneWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0000}, mode_t{0002}, mode_t{0022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const test_support::ScopedUmask umask(mask);
    // The mask is printed in decimal, so 0022 gives "mask18". A name for each mask makes every
    // round start without directories from the one before.
    const fs::path base = root_ / ("mask" + std::to_string(mask));
    fs::create_directory(root_ / ("shared" + std::to_string(mask)));
    // create_directory applies the umask, giving 0777 under 0000 but 0755 under 0022. Setting the
    // mode by hand gives each round the same start.
    fs::permissions(root_ / ("shared" + std::to_string(mask)), fs::perms(0755));

    create_private_directories(base / "logs" / "worker");
    // The trailing slash leaves an empty last component in the path; "logs" must still be made,
    // and with mode 0700.
    create_private_directories(root_ / ("shared" + std::to_string(mask)) / "logs/");
    for (const fs::path& made : {base, base / "logs", base / "logs" / "worker",
                                 root_ / ("shared" + std::to_string(mask)) / "logs"}) {
      EXPECT_EQ(test_support::mode_of(made.c_str()), 0700) << made;
    }
    EXPECT_EQ(test_support::mode_of((root_ / ("shared" + std::to_string(mask))).c_str()), 0755);
    create_private_directories(base / "logs");  // already there: nothing to do
    EXPECT_EQ(test_support::mode_of((base / "logs").c_str()), 0700);

    const fs::path fresh = base / "logs" / "worker" / "worker.log";
    // Two separate opens: the second must add to the file and not truncate it.
    append(open_private_append(fresh), "one\n");
    append(open_private_append(fresh), "two\n");
    EXPECT_EQ(test_support::mode_of(fresh.c_str()), 0600);
    EXPECT_EQ(content_of(fresh), "one\ntwo\n");

    const fs::path older = base / "daemon.lock";
    std::ofstream(older) << "kept\n";
    fs::permissions(older, fs::perms(0644));
    append(open_private_append(older), "more\n");
    EXPECT_EQ(test_support::mode_of(older.c_str()), 0600);
    EXPECT_EQ(content_of(older), "kept\nmore\n");
  }
}

TEST_F(SafeOpen, NoLogIsOpenedThroughALinkAndNoDirectoryMadeOverAFile) {
  file("victim", "kept");
  fs::create_symlink(root_ / "victim", root_ / "x.log");
  try {
    open_private_append(root_ / "x.log");
    ADD_FAILURE() << "the link was opened";
  } catch (const OSError& error) {
    EXPECT_EQ(error.error_number(), ELOOP);
  }
  EXPECT_EQ(content_of(root_ / "victim"), "kept");

  file("plain", "x");
  try {
    create_private_directories(root_ / "plain" / "logs");
    ADD_FAILURE() << "a directory was made below a file";
  } catch (const fs::filesystem_error& error) {
    // The error is a filesystem_error, not the OSError that the log open throws, and it names
    // "plain", the file in the way, rather than the directory that was asked for.
    EXPECT_EQ(error.code().value(), ENOTDIR);
    EXPECT_EQ(error.path1(), root_ / "plain");
  }
}

// make_owner_only leaves a file of someone else's alone; only root can make one here.
TEST_F(SafeOpen, OnlyOurOwnFilesAreMadeOwnerOnly) {
  const fs::path ours = file("ours.log", "x");
  fs::permissions(ours, fs::perms(0664));
  make_owner_only(ours);
  EXPECT_EQ(test_support::mode_of(ours.c_str()), 0600);
  EXPECT_NO_THROW(make_owner_only(root_ / "missing.log"));
  // Placed after the checks that any user can run, so those still count when the rest is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const fs::path theirs = file("theirs.log", "x");
  fs::permissions(theirs, fs::perms(0644));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  // Root could change this mode, so an unchanged 0644 shows that ownership was compared, not that
  // the change failed.
  make_owner_only(theirs);
  EXPECT_EQ(test_support::mode_of(theirs.c_str()), 0644);
}

}  // namespace
}  // namespace halvet_mordane::utils::safe_open
