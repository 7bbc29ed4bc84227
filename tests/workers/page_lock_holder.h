#pragma once

// A forked child process that takes a page set's write lock as another writer does and keeps it until
// the parent releases it: the lock seen across real processes.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>

#include "halvet_mordane/workers/pagesmith.h"

namespace halvet_mordane::test_support {

class PageLockHolder {
 public:
  // `make` runs in the child and gives the builder whose lock it takes.
  explicit PageLockHolder(const std::function<std::unique_ptr<workers::Pagesmith>()>& make) {
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(to_child_[1]);
      ::close(from_child_[0]);
      char byte = 'y';
      std::unique_ptr<workers::Pagesmith> smith;
      try {
        smith = make();
        smith->_acquire_write_lock();
      } catch (...) {
        byte = 'x';
      }
      if (::write(from_child_[1], &byte, 1) != 1) ::_exit(2);
      char ignored = 0;
      while (::read(to_child_[0], &ignored, 1) < 0 && errno == EINTR) {
      }
      if (smith && byte == 'y') smith->_release_write_lock();
      ::_exit(0);
    }
    ::close(to_child_[0]);
    ::close(from_child_[1]);
    if (::read(from_child_[0], &reported_, 1) != 1) reported_ = 0;
  }
  ~PageLockHolder() { release(); }
  PageLockHolder(const PageLockHolder&) = delete;
  PageLockHolder& operator=(const PageLockHolder&) = delete;

  // 'y' once the child holds the lock, 'x' when it could not take it.
  char reported() const { return reported_; }
  bool holds() const { return reported_ == 'y'; }
  pid_t pid() const { return pid_; }
  // Lets the child release the lock and exit, and waits for it; repeatable.
  void release() {
    if (to_child_[1] < 0) return;
    ::close(to_child_[1]);
    to_child_[1] = -1;
    ::close(from_child_[0]);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  char reported_ = 0;
};

}  // namespace halvet_mordane::test_support
