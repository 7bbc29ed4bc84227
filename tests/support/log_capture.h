#pragma once

// Collects the log records of one logger (and of the loggers below it) for the life of the object,
// at every level unless told a lower bound, so that a test can check what a module logged.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::test_support {

class LogCapture {
 public:
  struct Entry {
    journalkit::Level level;
    std::string message;
    bool operator==(const Entry&) const = default;
  };

  explicit LogCapture(std::string_view logger_name, journalkit::Level level = journalkit::Level::debug)
      : logger_(journalkit::get_logger(logger_name)),
        old_level_(logger_.level()),
        handler_(std::make_shared<Collector>()) {
    logger_.set_level(level);
    logger_.add_handler(handler_);
  }
  ~LogCapture() {
    logger_.remove_handler(handler_);
    logger_.set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> entries() const {
    std::lock_guard lock(handler_->lock);
    return handler_->entries;
  }
  // The records as "LEVEL<separator>message" lines.
  std::vector<std::string> lines(std::string_view separator = " - ") const {
    std::vector<std::string> out;
    for (const Entry& entry : entries())
      out.push_back(journalkit::level_name(entry.level) + std::string(separator) + entry.message);
    return out;
  }
  // The exception text of each record, "" where it carries none, in the order of entries().
  std::vector<std::string> traces() const {
    std::lock_guard lock(handler_->lock);
    return handler_->traces;
  }
  // How many records carry exactly this message (at any level).
  int count(std::string_view message) const {
    const auto all = entries();
    return static_cast<int>(
        std::count_if(all.begin(), all.end(), [&](const Entry& e) { return e.message == message; }));
  }
  void clear() {
    std::lock_guard lock(handler_->lock);
    handler_->entries.clear();
    handler_->traces.clear();
  }

 private:
  struct Collector : journalkit::Handler {
    std::mutex lock;
    std::vector<Entry> entries;
    std::vector<std::string> traces;

   protected:
    void emit(const journalkit::Record& record) override {
      std::lock_guard guard(lock);
      entries.push_back({record.level, record.message});
      traces.push_back(record.exception_text);
    }
  };

  journalkit::Logger& logger_;
  journalkit::Level old_level_;
  std::shared_ptr<Collector> handler_;
};

}  // namespace halvet_mordane::test_support
