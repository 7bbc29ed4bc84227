#pragma once

// Lets a process end itself once the process that started it (the editor or agent host) has gone:
// a watcher probes the parent's process id at a fixed interval from a task on the event loop, and
// the first probe that finds it gone logs one line and calls the owner's shutdown function once.
//
// Everything runs on the loop thread of the owner: the probe is one system call, and `on_exit`
// runs inside the watch task. Records go to the logger "halvet_mordane.monitors.hostguard".

#include <functional>
#include <memory>
#include <optional>

#include "halvet_mordane/utils/aio.h"

namespace halvet_mordane::monitors {

class ParentProcessWatcher {
 public:
  // Records its arguments and does nothing else: no probe, no task, no log line. Neither the id
  // nor the interval is checked; the watcher follows exactly the id it is given.
  explicit ParentProcessWatcher(int parent_pid, std::function<void()> on_exit = {},
                                double check_interval = 1.0);
  ~ParentProcessWatcher();
  ParentProcessWatcher(const ParentProcessWatcher&) = delete;
  ParentProcessWatcher& operator=(const ParentProcessWatcher&) = delete;

  // Whether the parent still exists, by the platform's probe.
  bool is_parent_alive() const;
  // Signal 0: true when it is delivered or refused for permission (the process exists but belongs
  // to another user), false for no such process and every other failure.
  static bool _check_process_unix(int pid);

  // Starts the watch task on the running loop, unless the watcher is running already; returns
  // before the first probe.
  asio::awaitable<void> start();
  // Ends the watch task and waits for its end. A failure the task ended with (raised by `on_exit`)
  // is raised here, and the ended task is kept.
  asio::awaitable<void> stop();
  // Returns once the parent is gone or the watcher is not running, probing on its own with the
  // same interval. Never calls `on_exit`.
  asio::awaitable<void> wait_for_parent_exit();

  int parent_pid() const { return parent_pid_; }
  double check_interval() const { return check_interval_; }
  bool running() const { return _running; }
  // The watch task, from `start` until `stop` has seen it end.
  const std::optional<utils::aio::Task<void>>& task() const { return _task; }

 private:
  asio::awaitable<void> _watch_loop();

  const int parent_pid_;
  const std::function<void()> on_exit_;
  const double check_interval_;
  // Written by start and stop only; the watch task reads it at the start of each pass.
  bool _running = false;
  std::optional<utils::aio::Task<void>> _task;
};

// Makes a watcher and awaits its `start`. The watcher must outlive its task: keep it until `stop`
// has returned.
asio::awaitable<std::unique_ptr<ParentProcessWatcher>> watch_parent_process(int parent_pid,
                                                                            std::function<void()> on_exit,
                                                                            double check_interval = 1.0);

}  // namespace halvet_mordane::monitors
