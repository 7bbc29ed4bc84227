// The watcher: one handler for its whole life, one observer per start-stop period.

#include <fmt/format.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "halvet_mordane/monitors/changeguard.h"
#include "halvet_mordane/monitors/changeguard/internal.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/scopegate.h"

namespace halvet_mordane::monitors {

namespace {

// The caller's patterns stay in front and kDefaultIgnores is appended, so a caller can add ignores
// but cannot remove a default. An absent list and an empty one give the same result, the defaults
// alone. Duplicates are kept.
std::vector<std::string> with_defaults(std::optional<std::vector<std::string>> patterns) {
  std::vector<std::string> out = patterns ? std::move(*patterns) : std::vector<std::string>{};
  for (const auto& pattern : kDefaultIgnores) out.emplace_back(pattern);
  return out;
}

// An empty list counts as absent: both give {"*"}, while {"*.py"} is returned as it is. An empty
// include list therefore cannot be used to watch nothing.
std::vector<std::string> or_everything(std::optional<std::vector<std::string>> patterns) {
  if (patterns && !patterns->empty()) return std::move(*patterns);
  return {"*"};
}

// Directories the scope rules reject are not watched at all: the handler would drop every
// notification from below them, and trees such as node_modules would use up the watch limit.
ObserverFactory default_observer_factory() {
  return [] {
    InotifyOptions options;
    options.skip_directory = [](std::string_view name, std::string_view parent) {
      return utils::should_skip_directory(name, parent);
    };
    return make_inotify_observer(std::move(options));
  };
}

// An absent key and a null both give nullopt, and an empty array gives an empty list. The first
// item that is not text ends the reading with an error: ["*.py", 3] throws with 3 in the message.
std::optional<std::vector<std::string>> pattern_setting(const nlohmann::ordered_json& config,
                                                        const char* key) {
  const auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::nullopt;
  // A lone text such as "*.py" is refused here too; it is not taken as a list of one.
  if (!it->is_array())
    throw utils::TypeError(fmt::format("{} must be a list of patterns, not {}", key, it->type_name()));
  std::vector<std::string> patterns;
  for (const auto& item : *it) {
    if (!item.is_string())
      throw utils::TypeError(fmt::format("{} must hold text patterns, not {}", key, item.dump()));
    patterns.push_back(item.get<std::string>());
  }
  return patterns;
}

}  // namespace

journalkit::Logger& changeguard_log() {
  static journalkit::Logger& logger = journalkit::get_logger("halvet_mordane.monitors.changeguard");
  return logger;
}

std::vector<std::string> default_ignores() {
  return {kDefaultIgnores.begin(), kDefaultIgnores.end()};
}

// The handler's initialiser reads the members debounce_ms, ignore_patterns and include_patterns,
// not the parameters, so these must stay declared before _handler in the class. An empty
// observer_factory selects the inotify one. Nothing is watched until start.
Changeguard::Changeguard(std::filesystem::path root_path_in, FileEventCallback callback,
                         std::int64_t debounce_ms_in, std::optional<std::vector<std::string>> ignore,
                         std::optional<std::vector<std::string>> include, ObserverFactory observer_factory)
    : root_path(std::move(root_path_in)),
      debounce_ms(debounce_ms_in),
      ignore_patterns(with_defaults(std::move(ignore))),
      include_patterns(or_everything(std::move(include))),
      _handler(std::make_shared<DebouncedEventHandler>(std::move(callback), debounce_ms, ignore_patterns,
                                                       include_patterns)),
      observer_factory_(observer_factory ? std::move(observer_factory) : default_observer_factory()) {}

// An exception leaving a destructor would end the process, so a failure of stop is logged instead.
Changeguard::~Changeguard() {
  if (!_running) return;
  try {
    stop();
  } catch (const std::exception& e) {
    changeguard_log().error("Error while stopping the file watcher: %s", e.what());
  }
}

// The callback is stored in the handler, which outlives each observer, so it stays set across stop
// and start.
void Changeguard::set_rescan_callback(std::function<void()> callback) {
  _handler->rescan_callback = std::move(callback);
}

// A call while running is ignored, its loop included. The loop is bound before the observer
// starts, so that the first notification already finds it; a null loop leaves the handler's
// binding as it was. _running is set last: if the factory, schedule or start throws, the watcher
// still counts as stopped and start can be called again.
void Changeguard::start(asio::io_context* loop) {
  if (_running) return;
  if (loop != nullptr) _handler->set_loop(*loop);
  _observer = observer_factory_();
  _observer->schedule(_handler, root_path.string(), true);
  _observer->start();
  _running = true;
  changeguard_log().info("Started watching %s for file changes", root_path.string());
}

// The observer is ended before the pending records are cancelled, since one still at work could
// add new ones afterwards. Pending changes are dropped, not delivered; a caller that wants them
// must flush first and wait for its done.
void Changeguard::stop() {
  if (!_running) return;
  if (_observer) {
    _observer->stop();
    _observer->join(kStopTimeoutSeconds);
    _observer.reset();
  }
  _cancel_pending_debounce();
  _running = false;
  changeguard_log().info("Stopped watching for file changes");
}

// With a live loop the cancelling happens on the loop's thread: directly when already there,
// otherwise by posting, in which case stop may return before it has run. With no loop, or a
// stopped one that would not run a posted task, the handler is called directly.
void Changeguard::_cancel_pending_debounce() {
  asio::io_context* loop = _handler->loop();
  if (loop != nullptr && !loop->stopped()) {
    if (loop->get_executor().running_in_this_thread()) {
      _handler->cancel_pending();
    } else {
      // The closure holds the handler itself rather than this, so the watcher may be destroyed
      // before the loop runs it.
      utils::aio::post_to_loop(*loop, [handler = _handler] { handler->cancel_pending(); });
    }
    return;
  }
  _handler->cancel_pending();
}

// The done function must not be empty, and it receives what deliver_pending returns, or 0 without
// a loop. When the watcher is not running, done is called before flush returns, on the caller's
// thread; otherwise it is called later, through the observer's sync.
void Changeguard::flush(std::function<void(std::size_t)> done) {
  std::shared_ptr<DebouncedEventHandler> handler = _handler;
  asio::io_context* loop = handler->loop();
  if (!_running || !_observer) {
    done(loop != nullptr ? handler->deliver_pending() : 0);
    return;
  }
  if (loop == nullptr) {
    // Never bound: nothing waits, every record went to the callback as it came.
    _observer->sync([done = std::move(done)] { done(0); });
    return;
  }
  // Hand-offs reach the loop in the order they were posted: once this one runs, so has the hand-off of
  // every change that the observer took in before it.
  _observer->sync([loop, handler, done = std::move(done)] {
    utils::aio::post_to_loop(*loop, [handler, done] { done(handler->deliver_pending()); });
  });
}

std::unique_ptr<Changeguard> create_changeguard(const std::filesystem::path& root_path,
                                                FileEventCallback callback) {
  return create_changeguard(root_path, std::move(callback), nlohmann::ordered_json::object());
}

std::unique_ptr<Changeguard> create_changeguard(const std::filesystem::path& root_path,
                                                FileEventCallback callback,
                                                const nlohmann::ordered_json& config) {
  if (!config.is_null() && !config.is_object()) {
    throw utils::TypeError(fmt::format("changeguard settings must be a mapping, not {}", config.type_name()));
  }
  // Static, so that the reference below can bind to it without copying the caller's object or
  // dangling.
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  const nlohmann::ordered_json& settings = config.is_object() ? config : kEmpty;
  ChangeguardSettings read;
  if (const auto it = settings.find("debounce_ms"); it != settings.end()) {
    // Unlike the pattern lists, a null is not read as absent here: null and 500.0 both throw, 500
    // passes.
    if (!it->is_number_integer())
      throw utils::TypeError(fmt::format("debounce_ms must be an integer, not {}", it->dump()));
    read.debounce_ms = it->get<std::int64_t>();
  }
  read.ignore_patterns = pattern_setting(settings, "ignore_patterns");
  read.include_patterns = pattern_setting(settings, "include_patterns");
  return create_changeguard(root_path, std::move(callback), std::move(read));
}

std::unique_ptr<Changeguard> create_changeguard(const std::filesystem::path& root_path,
                                                FileEventCallback callback, ChangeguardSettings settings) {
  return std::make_unique<Changeguard>(root_path, std::move(callback), settings.debounce_ms,
                                       std::move(settings.ignore_patterns),
                                       std::move(settings.include_patterns));
}

}  // namespace halvet_mordane::monitors
