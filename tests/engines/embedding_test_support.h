#pragma once

// Helpers for the embedding tests: a capture of the module's log records and a fake local model
// runtime. The loopback HTTP server and the sleep log are in support/loopback_server.h.

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::embedding_test {

namespace jk = halvet_mordane::journalkit;

struct LogLine {
  jk::Level level;
  std::string message;
  std::string exception_text;
};

// Collects every record of the embedding module's logger, from any thread, while it lives.
class LogCapture {
 public:
  LogCapture() : collector_(std::make_shared<Collector>()), previous_level_(logger().level()) {
    logger().add_handler(collector_);
    logger().set_level(jk::Level::debug);
  }
  ~LogCapture() {
    logger().remove_handler(collector_);
    logger().set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(collector_->mutex);
    return collector_->lines;
  }
  std::vector<LogLine> at(jk::Level level) const {
    std::vector<LogLine> selected;
    for (const LogLine& line : lines()) {
      if (line.level == level) selected.push_back(line);
    }
    return selected;
  }
  // Every message and attached exception text, one after another.
  std::string all_text() const {
    std::string text;
    for (const LogLine& line : lines()) text += line.message + "\n" + line.exception_text + "\n";
    return text;
  }

  static jk::Logger& logger() { return jk::get_logger("halvet_mordane.engines.embedding"); }

 private:
  struct Collector : jk::Handler {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;

   protected:
    void emit(const jk::Record& record) override {
      std::lock_guard lock(mutex);
      lines.push_back({record.level, record.message, record.exception_text});
    }
  };

  std::shared_ptr<Collector> collector_;
  jk::Level previous_level_;
};

// A model that maps each text to a fixed unit vector of `width` elements derived from its length.
class FakeModel : public engines::SentenceModel {
 public:
  explicit FakeModel(std::size_t width) : width_(width) {}
  std::vector<std::vector<float>> encode(const std::vector<std::string>& texts, bool normalize) override {
    {
      std::lock_guard lock(mutex);
      normalize_requests.push_back(normalize);
    }
    std::vector<std::vector<float>> rows;
    for (const std::string& text : texts) {
      std::vector<float> row(width_, 0.0f);
      row[0] = 3.0f;
      row[1 % width_] += static_cast<float>(text.size() + 1);
      if (normalize) {
        float norm = 0.0f;
        for (float v : row) norm += v * v;
        norm = std::sqrt(norm);
        for (float& v : row) v /= norm;
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  std::mutex mutex;
  std::vector<bool> normalize_requests;

 private:
  std::size_t width_;
};

// A runtime whose presence, failures and model loads a test controls and counts.
class FakeRuntime : public engines::SentenceModelRuntime {
 public:
  explicit FakeRuntime(std::size_t width = 384) : width_(width) {}
  std::shared_ptr<engines::SentenceModel> load_model(const std::string& model_name) override {
    std::lock_guard lock(mutex);
    loaded_names.push_back(model_name);
    if (fail_loads > 0) {
      --fail_loads;
      throw std::runtime_error("model files for " + model_name + " are unreadable");
    }
    last_model = std::make_shared<FakeModel>(width_);
    return last_model;
  }

  std::mutex mutex;
  std::vector<std::string> loaded_names;
  int fail_loads = 0;
  std::shared_ptr<FakeModel> last_model;

 private:
  std::size_t width_;
};

}  // namespace halvet_mordane::embedding_test
