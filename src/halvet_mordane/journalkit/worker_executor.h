#pragma once

// Worker log contexts for coroutines. A worker's coroutines share the daemon's event-loop thread
// with every other worker, so a thread-wide WorkerLogScope cannot follow them across their
// suspensions; an executor can: every function it runs, each resumption of a coroutine spawned on
// it included, runs inside the worker's scope. Two words: the identifier is interned for the
// process's life and the executor only points to it, so that the type-erased executors that carry it
// hold it in place instead of sharing a copy on the heap.
//
//   asio::co_spawn(journalkit::bind_worker_log(io.get_executor(), repo_id), run_worker(), asio::detached);

#include <asio.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::journalkit {

// The identifier of a worker's log for the process's life.
inline const std::shared_ptr<const std::string>* intern_worker_log_id(const std::string& repo_id) {
  static std::mutex lock;
  static auto* ids = new std::map<std::string, std::shared_ptr<const std::string>, std::less<>>();
  const std::lock_guard guard(lock);
  auto [it, inserted] = ids->try_emplace(repo_id, nullptr);
  if (inserted) it->second = std::make_shared<const std::string>(repo_id);
  return &it->second;
}

template <typename Inner>
class WorkerLogExecutor {
 public:
  WorkerLogExecutor(Inner inner, const std::shared_ptr<const std::string>* repo_id) noexcept
      : inner_(std::move(inner)), repo_id_(repo_id) {}

  template <typename Function>
  void execute(Function&& function) const {
    asio::execution::execute(inner_,
                             [repo_id = repo_id_, function = std::forward<Function>(function)]() mutable {
                               WorkerLogScope scope(*repo_id);
                               std::move(function)();
                             });
  }

  template <typename Property>
  auto query(const Property& property) const
      -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const
      -> WorkerLogExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {asio::require(inner_, property), repo_id_};
  }

  template <typename Property>
  auto prefer(const Property& property) const
      -> WorkerLogExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return {asio::prefer(inner_, property), repo_id_};
  }

  friend bool operator==(const WorkerLogExecutor& a, const WorkerLogExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.repo_id_ == b.repo_id_;
  }
  friend bool operator!=(const WorkerLogExecutor& a, const WorkerLogExecutor& b) noexcept {
    return !(a == b);
  }

  const Inner& inner() const noexcept { return inner_; }
  const std::string& repo_id() const noexcept { return **repo_id_; }

 private:
  Inner inner_;
  const std::shared_ptr<const std::string>* repo_id_;
};

// `executor` with every function it runs inside the log context of the worker `repo_id`.
template <typename Executor>
WorkerLogExecutor<Executor> bind_worker_log(Executor executor, const std::string& repo_id) {
  return WorkerLogExecutor<Executor>(std::move(executor), intern_worker_log_id(repo_id));
}

}  // namespace halvet_mordane::journalkit
