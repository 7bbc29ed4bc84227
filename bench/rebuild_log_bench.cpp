// `halvet-mordane rebuild` as the command runs it, with the log of the index passes written to standard
// error, each line stamped with the milliseconds since the start: the passes log the end of each of
// their phases (discovery, components, parse and store, edges, pending references, the whole pass), so
// the gaps between the lines show where a rebuild's wall time goes, and what follows the last line of
// the pass is the staging file's adoption, its deferred indexes and the report.
//
// Usage: rebuild_log_bench <repository> [level]   (level: DEBUG, INFO (default), WARNING, ...)

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "halvet_mordane/cli/commands.h"
#include "halvet_mordane/journalkit/journalkit.h"

using namespace halvet_mordane;

namespace {

using Clock = std::chrono::steady_clock;

class StampedLines : public journalkit::Handler {
 public:
  explicit StampedLines(Clock::time_point start) : start_(start) {}

 protected:
  void emit(const journalkit::Record& record) override {
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
    std::fprintf(stderr, "%9.1f ms %-40.*s %s\n", ms, static_cast<int>(record.logger_name.size()),
                 record.logger_name.data(), record.message.c_str());
  }

 private:
  Clock::time_point start_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <repository> [level]\n", argv[0]);
    return 2;
  }
  const journalkit::Level level =
      journalkit::level_from_name(argc > 2 ? argv[2] : "INFO").value_or(journalkit::Level::info);
  const Clock::time_point start = Clock::now();
  journalkit::Logger& root = journalkit::root_logger();
  root.set_level(level);
  root.add_handler(std::make_shared<StampedLines>(start));
  const int status = cli::run_rebuild(std::string(argv[1]));
  std::fprintf(stderr, "%9.1f ms rebuild returned %d\n",
               std::chrono::duration<double, std::milli>(Clock::now() - start).count(), status);
  return status;
}
