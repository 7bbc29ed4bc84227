// The daemon's log files: "daemon.log" for every logger of the process and "daemon-fault.log" for
// the stacks of a fatal native fault, which no logger could record.

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <system_error>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/daemon/manager/internal.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"

namespace halvet_mordane::daemon {

namespace fs = std::filesystem;
using detail::logger;

namespace {

// Points the process's loggers at a rotating file and catches fatal signals so that a crash leaves
// its stack on disk. The two methods are independent, but the second reports its own trouble
// through the logger. The signal handler shares one piece of state with the setup code, this
// descriptor, which stays -1 until the fault file is open and its header flushed.
int fault_fd = -1;

void write_text(int fd, const char* text) {
  const ssize_t ignored = ::write(fd, text, std::strlen(text));
  (void)ignored;
}

// Async-signal-safe as far as it goes: raw writes and backtrace_symbols_fd only.
void on_fatal_signal(int signum) {
  if (fault_fd >= 0) {
    // Room to spare: "Fatal signal 11\n" takes 16 characters.
    char line[64];
    const int length = std::snprintf(line, sizeof line, "Fatal signal %d\n", signum);
    if (length > 0) {
      const ssize_t ignored = ::write(fault_fd, line, static_cast<std::size_t>(length));
      (void)ignored;
    }
    void* frames[128];
    const int count = ::backtrace(frames, 128);
    ::backtrace_symbols_fd(frames, count, fault_fd);
    write_text(fault_fd, "\n");
  }
  // Returning from a handled SIGSEGV would run the faulting instruction again. With the default
  // action back in place, the raised signal ends the process with its real cause as exit status.
  std::signal(signum, SIG_DFL);
  std::raise(signum);
}

}  // namespace

void DaemonManager::_setup_file_logging() {
  const fs::path log_dir = journalkit::get_log_dir();
  utils::safe_open::create_private_directories(log_dir);
  const fs::path log_file = log_dir / "daemon.log";
  const config::Config global = config::load_global_config();
  const config::ServiceConfig& service = global.service;
  const int retention_days = static_cast<int>(service.log_retention_days());
  const auto max_bytes = static_cast<std::int64_t>(service.log_max_size_mb() * 1024 * 1024);
  const int backup_count = static_cast<int>(service.log_backup_count());
  const std::string level_text = service.log_level();
  std::string upper = level_text;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A name without a matching level falls back to info instead of stopping the daemon.
  const journalkit::Level level = journalkit::level_from_name(upper).value_or(journalkit::Level::info);

  const int removed = journalkit::cleanup_old_logs(log_dir, retention_days);
  // Built before the old handlers are cleared, so an exception here leaves the existing logging in
  // place.
  auto handler = journalkit::make_rotating_handler(log_file, max_bytes, backup_count, level);
  journalkit::Logger& root = journalkit::root_logger();
  // Without this, handlers from earlier would go on receiving records beside the new one.
  root.clear_handlers();
  root.set_level(level);
  root.add_handler(std::move(handler));
  if (removed > 0) {
    logger().info("Daemon logging initialized to %s (level=%s, retention=%d days, cleaned up %d old files)",
                  log_file.string(), level_text, retention_days, removed);
  } else {
    logger().info("Daemon logging initialized to %s (level=%s, retention=%d days)", log_file.string(),
                  level_text, retention_days);
  }
}

void DaemonManager::_enable_fault_log() {
  const fs::path path = journalkit::get_log_dir() / "daemon-fault.log";
  std::FILE* file = nullptr;
  try {
    utils::safe_open::create_private_directories(path.parent_path());
    utils::safe_open::FileDescriptor fd = utils::safe_open::open_private_append(path);
    file = ::fdopen(fd.get(), "a");
    // Thrown before release(), so a failed fdopen leaves the descriptor with its first owner.
    if (file == nullptr) throw utils::OSError::from_errno("fdopen", path.string());
    fd.release();  // the stream owns it now
  } catch (const std::system_error& error) {
    logger().warning("Fault log unavailable: %s", std::strerror(error.code().value()));
    return;
  }
  const std::string header = "\n=== daemon PID " + std::to_string(::getpid()) + " started " +
                             local_time_text(utils::timefmt::now_local()) + " ===\n";
  // The handler writes straight to the descriptor, past the stream's buffer; an unflushed header
  // would be lost when a signal kills the process.
  if (std::fputs(header.c_str(), file) < 0 || std::fflush(file) != 0) {
    logger().warning("Fault log unavailable: %s", std::strerror(errno));
    std::fclose(file);
    return;
  }
  // backtrace() loads its unwinder on first use; do that now rather than inside a fault.
  void* warm[1];
  ::backtrace(warm, 1);
  // The number stays valid while the stream is open, hence the pointer kept in _fault_log.
  fault_fd = ::fileno(file);
  // Installed last, once the descriptor is set and the unwinder loaded.
  for (const int signum : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(signum, on_fatal_signal);
  _fault_log = file;
}

}  // namespace halvet_mordane::daemon
