// Soak of the daemon-backed serving path: many `halvet-mordane shim` processes on one repository
// call tools without pause while the repository's files change, the worker is restarted through the
// daemon's control socket again and again, and once the daemon itself is killed with SIGKILL. Every
// request must get its answer: a reply of "worker restarted; retry" (a request that was in flight
// when a link dropped) or "index not ready" is sent again, as an agent would; no reply within a
// minute is a lost request. After the daemon is killed one more shim is started, which must start a
// new daemon, and every older shim must answer again through it.
//
// Usage: shim_soak_bench <halvet-mordane> <repository> [shims] [seconds] [restart every seconds]
// The environment (USER, HOME, XDG_STATE_HOME) decides which daemon the shims share: bench/shim_soak.sh
// gives them a private one. Exit status 1 when a request was lost, a reply was out of step, a shim
// did not come back after a restart, the killed daemon was not replaced or the last file change never
// reached the index.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/daemon/manager.h"
#include "halvet_mordane/utils/aio.h"
#include "support/stdio_child.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int kReplyTimeoutMs = 60'000;
constexpr int kRetryCode = -32603;
constexpr int kNotReadyCode = -32000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The daemon's reply to one control request, or null when no daemon answers.
Json control(const std::string& method, Json params = nullptr) {
  try {
    halvet_mordane::utils::aio::Loop loop;
    return loop.run_until_complete(
        halvet_mordane::daemon::send_control_request(method, std::move(params), 10.0));
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<pid_t> daemon_pid() {
  const Json reply = control("daemon.status");
  if (!reply.is_object() || !reply.contains("result")) return std::nullopt;
  const Json& pid = reply["result"].value("pid", Json());
  if (!pid.is_number_integer()) return std::nullopt;
  return static_cast<pid_t>(pid.get<std::int64_t>());
}

std::string request_line(std::int64_t id, const std::string& method, const Json& params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

// What one shim's conversation came to.
struct ShimCounts {
  int answered = 0;
  int retried = 0;      // "worker restarted; retry"
  int not_ready = 0;    // the index was still opening
  int tool_errors = 0;  // answered, but the tool reported an error
  int rpc_errors = 0;   // any other JSON-RPC error
  int lost = 0;         // no reply within a minute
  int stray = 0;        // a reply to no request in flight
  int connections = 0;  // "Connected to worker" lines of its log
  int exit_status = -1;
  double last_answer_s = -1;  // since the start of the soak
  std::string first_problem;
};

class Soak {
 public:
  Soak(std::string program, fs::path repository, fs::path logs)
      : program_(std::move(program)), repository_(std::move(repository)), logs_(std::move(logs)) {}

  // One shim's whole conversation until `deadline`; `index` names its log.
  ShimCounts run_shim(int index, Clock::time_point deadline) {
    ShimCounts counts;
    const fs::path log = logs_ / ("shim-" + std::to_string(index) + ".log");
    bench_support::StdioChild shim({program_, "shim", "--repo-root", repository_.string()}, log.string());
    std::int64_t next_id = 0;
    // Sends one request until it gets an answer that is not a retry; false when it is lost.
    auto exchange = [&](const std::string& method, const Json& params, Json* reply_out) -> bool {
      for (;;) {
        const std::int64_t id = ++next_id;
        if (!shim.send(request_line(id, method, params))) {
          note(counts, "the shim stopped reading its input");
          ++counts.lost;
          return false;
        }
        Json reply;
        for (;;) {
          bool ended = false;
          const std::optional<std::string> line = shim.receive_line(kReplyTimeoutMs, &ended);
          if (!line) {
            note(counts, ended ? "the shim closed its output" : "no reply within a minute");
            ++counts.lost;
            return false;
          }
          reply = Json::parse(*line, nullptr, false);
          if (reply.is_object() && reply.value("id", Json()) == Json(id)) break;
          if (reply.is_object() && !reply.contains("id")) continue;  // a notification
          ++counts.stray;
          note(counts, "stray line: " + line->substr(0, 200));
        }
        if (reply.contains("error")) {
          const int code = reply["error"].value("code", 0);
          if (code == kRetryCode && reply["error"].value("message", "").find("retry") != std::string::npos) {
            ++counts.retried;
            continue;
          }
          if (code == kNotReadyCode) {
            ++counts.not_ready;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
          }
          ++counts.rpc_errors;
          note(counts, "rpc error: " + reply["error"].dump());
        }
        *reply_out = std::move(reply);
        return true;
      }
    };

    Json reply;
    const Json hello = {{"protocolVersion", "2025-06-18"},
                        {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "shim_soak_bench"}, {"version", "1"}}}};
    if (exchange("initialize", hello, &reply)) {
      shim.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump());
      for (int turn = 0; Clock::now() < deadline; ++turn) {
        const Json call = next_call(index, turn);
        if (!exchange("tools/call", call, &reply)) break;
        if (reply.contains("error")) continue;
        const Json& result = reply.value("result", Json());
        const bool flagged = result.is_object() && result.value("isError", false);
        if (flagged) {
          ++counts.tool_errors;
          note(counts, "tool error: " + result.dump().substr(0, 300));
        } else {
          ++counts.answered;
          counts.last_answer_s = seconds_since(start_);
        }
      }
    }
    counts.exit_status = shim.finish();
    counts.connections = count_lines(log, "Connected to worker");
    return counts;
  }

  // Writes, rewrites and removes small modules under soak/ until `deadline`; returns the number of
  // changes and leaves the name of the function that the last change defined in `last_name`.
  int change_files(Clock::time_point deadline, std::string& last_name) {
    const fs::path dir = repository_ / "soak";
    fs::create_directories(dir);
    int changes = 0;
    while (Clock::now() < deadline) {
      const int slot = changes % 7;
      const fs::path file = dir / ("mod_" + std::to_string(slot) + ".py");
      if (changes % 5 == 4 && fs::exists(file)) {
        fs::remove(file);
      } else {
        last_name = "soak_changed_" + std::to_string(changes);
        std::ofstream(file) << "def " << last_name << "(value):\n    return value + " << changes << "\n";
      }
      ++changes;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    // The last change always defines a function, so that the index can be asked for it.
    last_name = "soak_final_" + std::to_string(changes);
    std::ofstream(dir / "final.py") << "def " << last_name << "():\n    return 0\n";
    return changes + 1;
  }

  Clock::time_point start_ = Clock::now();

 private:
  static void note(ShimCounts& counts, const std::string& problem) {
    if (counts.first_problem.empty()) counts.first_problem = problem;
  }

  static int count_lines(const fs::path& file, const std::string& needle) {
    std::ifstream in(file);
    std::string line;
    int found = 0;
    while (std::getline(in, line))
      if (line.find(needle) != std::string::npos) ++found;
    return found;
  }

  // The calls of an agent finding its way around: searches, a definition, the file list, the status.
  static Json next_call(int shim, int turn) {
    static const std::vector<std::string> queries = {"parse", "message", "header", "soak", "encode", "get"};
    const std::string query = queries[static_cast<std::size_t>(shim + turn) % queries.size()];
    Json arguments;
    std::string tool;
    switch (turn % 4) {
      case 0:
        tool = "search";
        arguments = {{"query", query}, {"limit", 10}};
        break;
      case 1:
        tool = "search";
        arguments = {{"action", "definition"}, {"query", query}};
        break;
      case 2:
        tool = "files";
        arguments = Json::object();
        break;
      default:
        tool = "status";
        arguments = Json::object();
        break;
    }
    return {{"name", tool}, {"arguments", arguments}};
  }

  std::string program_;
  fs::path repository_;
  fs::path logs_;
};

// Whether a search through one more shim finds `name` within `patience` seconds.
bool index_sees(const std::string& program, const fs::path& repository, const fs::path& log,
                const std::string& name, double patience) {
  bench_support::StdioChild shim({program, "shim", "--repo-root", repository.string()}, log.string());
  const Clock::time_point start = Clock::now();
  for (std::int64_t id = 1; seconds_since(start) < patience; ++id) {
    const Json call = {{"name", "search"}, {"arguments", {{"action", "definition"}, {"query", name}}}};
    if (!shim.send(request_line(id, "tools/call", call))) return false;
    const std::optional<std::string> line = shim.receive_line(kReplyTimeoutMs);
    if (!line) return false;
    if (line->find("soak/final.py") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <halvet-mordane> <repository> [shims] [seconds] [restart every seconds]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = argv[1];
  const fs::path repository = fs::canonical(argv[2]);
  const int shims = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  const double seconds = argc > 4 ? std::max(5.0, std::atof(argv[4])) : 60.0;
  const double restart_every = argc > 5 ? std::max(0.5, std::atof(argv[5])) : 5.0;
  const fs::path logs = fs::temp_directory_path() / ("hm-soak-logs-" + std::to_string(::getpid()));
  fs::create_directories(logs);

  Soak soak(program, repository, logs);
  const Clock::time_point deadline =
      soak.start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<ShimCounts> results(static_cast<std::size_t>(shims));
  std::vector<std::thread> threads;
  for (int i = 0; i < shims; ++i)
    threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = soak.run_shim(i, deadline); });

  std::string last_name;
  int changes = 0;
  std::thread changer([&] { changes = soak.change_files(deadline, last_name); });

  // Worker restarts through the daemon, and once, past half time, SIGKILL of the daemon itself.
  int restarts_asked = 0;
  int restarts_refused = 0;
  std::optional<pid_t> killed_pid;
  double killed_at_s = -1;
  const Json restart_params = {{"repo_path", repository.string()}, {"delay_s", 0}};
  while (Clock::now() < deadline - std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::duration<double>(restart_every));
    if (!killed_pid && seconds_since(soak.start_) > seconds * 0.6) {
      killed_pid = daemon_pid();
      if (killed_pid) {
        ::kill(*killed_pid, SIGKILL);
        killed_at_s = seconds_since(soak.start_);
      }
      continue;
    }
    const Json reply = control("worker.restart", restart_params);
    ++restarts_asked;
    if (!reply.is_object() || !reply.contains("result")) ++restarts_refused;
  }

  // The shim started after the kill must bring up a new daemon and answer.
  ShimCounts late;
  std::optional<pid_t> new_pid;
  if (killed_pid) {
    late = soak.run_shim(shims, Clock::now() + std::chrono::seconds(2));
    new_pid = daemon_pid();
  }
  for (std::thread& thread : threads) thread.join();
  changer.join();
  const bool change_seen = index_sees(program, repository, logs / "check.log", last_name, 30.0);

  ShimCounts total;
  int came_back = 0;
  std::printf("%-6s %9s %8s %10s %11s %11s %5s %6s %12s %5s\n", "shim", "answered", "retried", "not ready",
              "tool errors", "rpc errors", "lost", "stray", "connections", "exit");
  auto row = [&](const std::string& label, const ShimCounts& counts) {
    std::printf("%-6s %9d %8d %10d %11d %11d %5d %6d %12d %5d\n", label.c_str(), counts.answered,
                counts.retried, counts.not_ready, counts.tool_errors, counts.rpc_errors, counts.lost,
                counts.stray, counts.connections, counts.exit_status);
    if (!counts.first_problem.empty())
      std::printf("       first problem: %s\n", counts.first_problem.c_str());
  };
  for (int i = 0; i < shims; ++i) {
    const ShimCounts& counts = results[static_cast<std::size_t>(i)];
    row(std::to_string(i), counts);
    total.answered += counts.answered;
    total.retried += counts.retried;
    total.not_ready += counts.not_ready;
    total.tool_errors += counts.tool_errors;
    total.rpc_errors += counts.rpc_errors;
    total.lost += counts.lost;
    total.stray += counts.stray;
    if (counts.connections >= 2 && counts.last_answer_s > killed_at_s) ++came_back;
  }
  if (killed_pid) row("late", late);
  std::printf("\nshims: %d for %.0f s; worker restarts asked: %d (refused: %d); file changes: %d\n", shims,
              seconds, restarts_asked, restarts_refused, changes);
  std::printf(
      "answered: %d, retried: %d, not ready: %d, tool errors: %d, rpc errors: %d, lost: %d, stray: %d\n",
      total.answered, total.retried, total.not_ready, total.tool_errors, total.rpc_errors, total.lost,
      total.stray);
  std::printf("shims that reconnected and answered after the daemon was killed: %d of %d\n", came_back,
              shims);
  if (killed_pid)
    std::printf("daemon killed at %.1f s: pid %d, replaced by pid %s; the late shim answered %d calls\n",
                killed_at_s, static_cast<int>(*killed_pid),
                new_pid ? std::to_string(*new_pid).c_str() : "none", late.answered);
  else
    std::printf("the daemon was not killed: no daemon answered daemon.status\n");
  std::printf("the last file change (%s) %s the index\n", last_name.c_str(),
              change_seen ? "reached" : "did NOT reach");
  std::printf("shim logs: %s\n", logs.c_str());

  const bool replaced = killed_pid && new_pid && *new_pid != *killed_pid && late.answered > 0;
  const bool sound = total.lost == 0 && total.stray == 0 && total.rpc_errors == 0 && came_back == shims &&
                     replaced && change_seen && late.lost == 0;
  std::printf("%s\n", sound ? "SOAK PASSED" : "SOAK FAILED");
  if (sound) fs::remove_all(logs);
  return sound ? 0 : 1;
}
