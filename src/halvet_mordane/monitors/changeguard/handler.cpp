// File change records, the notification entry points and the debounced handler.

#include <algorithm>
#include <asio.hpp>
#include <filesystem>
#include <unordered_map>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/monitors/changeguard/internal.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/fnmatch.h"
#include "halvet_mordane/utils/scopegate.h"
#include "halvet_mordane/utils/timing.h"

namespace halvet_mordane::monitors {

namespace {

namespace aio = utils::aio;

constexpr std::array<std::pair<FileEventType, std::string_view>, 4> kTypeNames = {{
    {FileEventType::CREATED, "created"},
    {FileEventType::MODIFIED, "modified"},
    {FileEventType::DELETED, "deleted"},
    {FileEventType::MOVED, "moved"},
}};

// A pattern is tried on the file name, then on the whole path text.
bool matches(std::string_view name, std::string_view path, const utils::fnmatch::Pattern& pattern) {
  return pattern.matches(name) || pattern.matches(path);
}

std::vector<utils::fnmatch::Pattern> compile(const std::vector<std::string>& patterns) {
  std::vector<utils::fnmatch::Pattern> compiled;
  compiled.reserve(patterns.size());
  for (const auto& pattern : patterns) compiled.emplace_back(pattern);
  return compiled;
}

}  // namespace

// --- records ------------------------------------------------------------------------------------------

std::string_view to_string(FileEventType type) {
  for (const auto& [member, name] : kTypeNames) {
    if (member == type) return name;
  }
  return "";
}

std::optional<FileEventType> file_event_type_from(std::string_view value) {
  for (const auto& [member, name] : kTypeNames) {
    if (name == value) return member;
  }
  return std::nullopt;
}

// --- notification entry points ------------------------------------------------------------------

NotificationHandler::~NotificationHandler() = default;
Observer::~Observer() = default;

void NotificationHandler::dispatch(const FileSystemNotification& event) {
  if (event.event_type == "created") {
    on_created(event);
  } else if (event.event_type == "modified") {
    on_modified(event);
  } else if (event.event_type == "deleted") {
    on_deleted(event);
  } else if (event.event_type == "moved") {
    on_moved(event);
  }
}

// --- debounced handler ----------------------------------------------------------------------------------

// The waiting record of each key and its one live debounce task. `generation` tells a task that
// woke up whether it is still the key's task: a task whose sleep had already ended when a newer
// record replaced it must not deliver.
struct DebouncedEventHandler::State {
  struct Pending {
    FileEvent event;
    aio::Task<void> task;
    std::uint64_t generation = 0;
  };
  std::unordered_map<std::string, Pending> pending;
  std::uint64_t next_generation = 0;
  std::vector<utils::fnmatch::Pattern> ignore;
  std::vector<utils::fnmatch::Pattern> include;
};

struct DebounceAccess {
  static asio::awaitable<void> fire(std::shared_ptr<DebouncedEventHandler> self, std::string key,
                                    std::uint64_t generation) {
    try {
      const auto debounce = utils::to_duration<aio::Clock::duration>(self->debounce_s);
      co_await aio::sleep(debounce);
    } catch (const std::system_error& e) {
      if (aio::is_cancellation(e)) co_return;  // replaced or cancelled: the canceller owns the maps
      throw;
    }
    self->_deliver(key, generation);
  }
};

DebouncedEventHandler::DebouncedEventHandler(FileEventCallback callback_in, std::int64_t debounce_ms,
                                             std::optional<std::vector<std::string>> ignore,
                                             std::optional<std::vector<std::string>> include)
    : callback(std::move(callback_in)),
      debounce_s(static_cast<double>(debounce_ms) / 1000.0),
      ignore_patterns(ignore ? std::move(*ignore) : std::vector<std::string>{}),
      include_patterns(include && !include->empty() ? std::move(*include) : std::vector<std::string>{"*"}),
      state_(std::make_unique<State>()) {
  state_->ignore = compile(ignore_patterns);
  state_->include = compile(include_patterns);
}

DebouncedEventHandler::~DebouncedEventHandler() = default;

void DebouncedEventHandler::set_loop(asio::io_context& loop) {
  _loop.store(&loop);
}

bool DebouncedEventHandler::_should_ignore(std::string_view path) const {
  // The scope rules are directory rules, as discovery applies them: to the directories a file lies
  // in, never to its own name. Tried on the name too, they dropped every save of an `__init__.py`,
  // a `__main__.py` or a `.eslintrc.js` that the index holds, and the index kept their old content.
  const std::filesystem::path directories = std::filesystem::path(path).parent_path();
  if (!directories.empty() && utils::should_skip_path(directories)) return true;
  const std::string_view name = utils::last_component(path);
  for (const auto& pattern : state_->ignore) {
    if (matches(name, path, pattern)) return true;
  }
  for (const auto& pattern : state_->include) {
    if (matches(name, path, pattern)) return false;
  }
  return true;
}

std::optional<FileEvent> DebouncedEventHandler::_create_event(const FileSystemNotification& event) const {
  if (event.is_directory) return std::nullopt;
  const auto type = file_event_type_from(event.event_type);
  if (!type) return std::nullopt;
  const std::filesystem::path path(event.src_path);
  if (*type != FileEventType::MOVED) return FileEvent{*type, path, false, std::nullopt};
  return FileEvent{FileEventType::MOVED, std::filesystem::path(event.dest_path.value_or(event.src_path)),
                   false, path};
}

void DebouncedEventHandler::_handle_event(const FileSystemNotification& event) {
  std::optional<FileEvent> file_event;
  if (event.event_type == "moved") {
    // A move is judged by both ends. Into the scope it is delivered even from a hidden or ignored
    // source (an editor saving through a temporary file); out of the scope it is the source's
    // deletion, since nothing is left to index at the destination.
    const std::string& destination = event.dest_path ? *event.dest_path : event.src_path;
    const bool source_out = _should_ignore(event.src_path);
    const bool destination_out = _should_ignore(destination);
    if (source_out && destination_out) return;
    if (destination_out) {
      if (event.is_directory) return;
      file_event =
          FileEvent{FileEventType::DELETED, std::filesystem::path(event.src_path), false, std::nullopt};
    } else {
      file_event = _create_event(event);
    }
  } else {
    if (_should_ignore(event.src_path)) return;
    file_event = _create_event(event);
  }
  if (!file_event) return;

  asio::io_context* loop = _loop.load();
  if (loop == nullptr) {
    callback({*file_event});
    return;
  }
  std::string key = file_event->path.native();
  aio::post_to_loop(*loop, [self = shared_from_this(), key = std::move(key),
                            file_event = std::move(*file_event), epoch = epoch_.load()]() mutable {
    if (epoch != self->epoch_.load()) return;  // handed over before the pending records were dropped
    self->_schedule_debounce(key, std::move(file_event));
  });
}

void DebouncedEventHandler::_schedule_debounce(const std::string& key, FileEvent event) {
  asio::io_context* loop = _loop.load();
  if (loop == nullptr) throw std::logic_error("the debounced handler is bound to no event loop");
  auto& pending = state_->pending;
  std::vector<FileEvent> sources_gone;
  // What still waits at a move's source happened to a file that is no longer there: the move removes
  // the source and indexes the destination. Left waiting, a save of the source before the move was
  // applied to a missing file (a read error, the old file kept), and it kept a later save of the
  // destination from keeping the move. A move that the waiting record carried still removes its own
  // source.
  if (event.event_type == FileEventType::MOVED && event.old_path && *event.old_path != event.path) {
    if (const auto at_source = pending.find(event.old_path->native()); at_source != pending.end()) {
      const FileEvent stale = at_source->second.event;
      at_source->second.task.cancel();
      pending.erase(at_source);
      if (stale.event_type == FileEventType::MOVED && stale.old_path && *stale.old_path != stale.path &&
          *stale.old_path != event.path && !pending.contains(stale.old_path->native()))
        sources_gone.push_back(FileEvent{FileEventType::DELETED, *stale.old_path, false, std::nullopt});
    }
  }
  if (const auto waiting = pending.find(key); waiting != pending.end()) {
    waiting->second.task.cancel();
    // A waiting move carries the one mention of its source. While nothing happened at the source
    // since, a later record for the destination must not lose it: a creation or modification keeps
    // the move (it deletes the source and indexes the destination anyway); a deletion or another
    // move onto the destination leaves the source's deletion behind as a record of its own.
    const FileEvent previous = waiting->second.event;
    const bool moved_away = previous.event_type == FileEventType::MOVED && previous.old_path &&
                            *previous.old_path != previous.path &&
                            !pending.contains(previous.old_path->native());
    if (moved_away) {
      if (event.event_type == FileEventType::CREATED || event.event_type == FileEventType::MODIFIED) {
        event = previous;
      } else {
        sources_gone.push_back(FileEvent{FileEventType::DELETED, *previous.old_path, false, std::nullopt});
      }
    }
  }
  const std::uint64_t generation = ++state_->next_generation;
  auto task = aio::spawn(loop->get_executor(), DebounceAccess::fire(shared_from_this(), key, generation));
  pending.insert_or_assign(key, State::Pending{std::move(event), std::move(task), generation});
  for (FileEvent& gone : sources_gone) {
    // The key is copied first: the record is moved into the call.
    const std::string gone_key = gone.path.native();
    _schedule_debounce(gone_key, std::move(gone));
  }
}

void DebouncedEventHandler::_deliver(const std::string& key, std::uint64_t generation) {
  auto& pending = state_->pending;
  const auto entry = pending.find(key);
  if (entry == pending.end() || entry->second.generation != generation) return;
  FileEvent event = std::move(entry->second.event);
  pending.erase(entry);
  call_back(std::move(event));
}

void DebouncedEventHandler::call_back(FileEvent event) {
  try {
    callback({std::move(event)});
  } catch (const std::exception& e) {
    changeguard_log().error("Error in file event callback: %s", e.what());
  } catch (...) {
    changeguard_log().error("Error in file event callback: %s", "unknown error");
  }
}

std::size_t DebouncedEventHandler::deliver_pending() {
  // All are taken out before the first callback: what a callback sets off may schedule records again,
  // and those wait for their own interval.
  std::vector<State::Pending> due;
  due.reserve(state_->pending.size());
  for (auto& [key, entry] : state_->pending) {
    entry.task.cancel();
    due.push_back(std::move(entry));
  }
  state_->pending.clear();
  // In the order they were scheduled, which is the order their intervals would have ended in.
  std::ranges::sort(due, {}, &State::Pending::generation);
  for (State::Pending& entry : due) call_back(std::move(entry.event));
  return due.size();
}

void DebouncedEventHandler::cancel_pending() {
  epoch_.fetch_add(1);
  for (auto& [key, entry] : state_->pending) {
    if (!entry.task.done()) entry.task.cancel();
  }
  state_->pending.clear();
}

std::vector<std::string> DebouncedEventHandler::pending_keys() const {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : state_->pending) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<FileEvent> DebouncedEventHandler::pending_event(const std::string& key) const {
  const auto entry = state_->pending.find(key);
  if (entry == state_->pending.end()) return std::nullopt;
  return entry->second.event;
}

void DebouncedEventHandler::on_rescan() {
  changeguard_log().warning("File change notifications were lost; changes may have been missed");
  if (!rescan_callback) return;
  asio::io_context* loop = _loop.load();
  if (loop == nullptr) {
    rescan_callback();
    return;
  }
  aio::post_to_loop(*loop, [self = shared_from_this()] {
    try {
      self->rescan_callback();
    } catch (const std::exception& e) {
      changeguard_log().error("Error in rescan callback: %s", e.what());
    }
  });
}

}  // namespace halvet_mordane::monitors
