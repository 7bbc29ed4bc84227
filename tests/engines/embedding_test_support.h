#pragma once

// Helpers for the embedding tests: a capture of the module's log records, a loopback HTTP server
// that answers from a script, and a fake local model runtime.

#include <httplib.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

// One scripted answer. `stall` holds the request open, sending nothing, until the server goes.
struct Reply {
  int status = 200;
  std::string body;
  bool stall = false;
  std::string content_type = "application/json";
};

struct ReceivedRequest {
  std::string path;
  std::string body;
  httplib::Headers headers;

  bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A real HTTP server on 127.0.0.1 and a free port. Each POST takes the next reply of the script; the
// last reply repeats once the script is used up.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::vector<Reply> script) : script_(script.begin(), script.end()) {
    server_.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Reply reply = next(request);
      if (reply.stall) {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, std::chrono::seconds(60), [this] { return closing_; });
        return;
      }
      response.status = reply.status;
      response.set_content(reply.body, reply.content_type.c_str());
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // `stop` only reaches a server whose accept loop runs; until then it would be lost.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    released_.notify_all();
    server_.stop();
    thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/embed") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Reply next(const httplib::Request& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back({request.path, request.body, request.headers});
    Reply reply = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return reply;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool closing_ = false;
  std::deque<Reply> script_;
  std::vector<ReceivedRequest> requests_;
};

// Records the back-off sleeps instead of sleeping.
struct SleepLog {
  std::shared_ptr<std::vector<double>> delays = std::make_shared<std::vector<double>>();
  engines::RetrySleep sleeper() const {
    return [delays = delays](double seconds) { delays->push_back(seconds); };
  }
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
