// The standalone agent-protocol server as an agent meets it: `halvet-mordane mcp --repo <repository>`
// runs as a child process on two pipes, and every request waits for its reply before the next is sent,
// so that each figure is one whole round trip (pipe, parse, dispatch, query, serialisation, pipe).
// The names asked about are chosen from the repository's own index (opened read-only before the server
// starts), so that every call should answer; a reply that reports an error is counted and reported,
// never timed as if it had answered.
//
// The mix: symbol searches (exact names, prefixes, common words, the starts of names spread over the
// index), symbol details, callers at depth 1 and 3 of the most-called symbols, the first page of
// references of the most-referenced symbol, pages of dead code, and the symbols of files.
//
// Usage: mcp_stdio_bench <halvet-mordane> <repository> [calls] [warm-up calls] [replies file]
// The call sequence is the same on every run, and the optional replies file receives each request and
// its reply text, one pair of lines per call: two runs' files differ only where the answers do.

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "halvet_mordane/workers/briefsmith.h"
#include "support/stdio_child.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A reply that takes longer than this means a hung server, not a slow one.
constexpr int kReplyTimeoutMs = 60'000;
// What an agent should wait at most for any of these calls, nearly always.
constexpr double kTargetP99Ms = 10.0;

[[noreturn]] void fail(const std::string& message) {
  bench_support::fail("mcp_stdio_bench", message);
}

// --- names from the index ---------------------------------------------------------------------------

std::vector<std::string> column_of(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
    fail(std::string("cannot read the index: ") + sqlite3_errmsg(db));
  std::vector<std::string> values;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text != nullptr) values.emplace_back(reinterpret_cast<const char*>(text));
  }
  sqlite3_finalize(statement);
  if (values.empty()) fail(std::string("the index has no rows for: ") + sql);
  return values;
}

struct Names {
  std::vector<std::string> detail_fqns;   // spread over the whole symbols table
  std::vector<std::string> called_fqns;   // the symbols with the most incoming calls
  std::vector<std::string> files;         // the largest files and a spread of the rest
  std::vector<std::string> exact_names;   // names that a handful of symbols share
  std::vector<std::string> spread_names;  // distinct names from all over the index
  std::string most_referenced;            // the symbol with the most incoming edges of any kind
  std::int64_t most_referenced_count = 0;
};

Names choose_names(const fs::path& repository) {
  const fs::path db_path = halvet_mordane::workers::index_db_path(repository);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    fail("cannot open " + db_path.string() + ": build the index first");
  Names names;
  names.detail_fqns = column_of(
      db, "SELECT fqn FROM symbols WHERE id % (SELECT MAX(1, COUNT(*) / 60) FROM symbols) = 0 LIMIT 60");
  names.called_fqns = column_of(db,
                                "SELECT s.fqn FROM edges e JOIN symbols s ON s.id = e.target_id "
                                "WHERE e.kind = 'call' GROUP BY e.target_id ORDER BY COUNT(*) DESC LIMIT 20");
  names.files = column_of(db,
                          "SELECT path FROM (SELECT f.path, COUNT(*) AS n FROM symbols s "
                          "JOIN files f ON f.id = s.file_id GROUP BY f.id ORDER BY n DESC LIMIT 10) "
                          "UNION ALL SELECT path FROM files WHERE id % 97 = 0 AND language = 'python' "
                          "LIMIT 40");
  // Every edge into a symbol is one of its references: the first page of the longest list is the
  // heaviest references call an agent can make.
  const std::string top =
      column_of(db,
                "SELECT t.n || ' ' || s.fqn FROM (SELECT target_id, COUNT(*) AS n FROM edges "
                "GROUP BY target_id ORDER BY n DESC, target_id LIMIT 1) t "
                "JOIN symbols s ON s.id = t.target_id")
          .front();
  names.most_referenced_count = std::stoll(top);
  names.most_referenced = top.substr(top.find(' ') + 1);
  // In a tree of several copies every name is defined once per copy at least: "a handful" is counted
  // in multiples of the rarest name's count.
  names.exact_names = column_of(db,
                                "SELECT name FROM symbols WHERE kind IN ('function', 'class', 'method') "
                                "AND LENGTH(name) > 6 GROUP BY name HAVING COUNT(*) <= 4 * "
                                "(SELECT MIN(n) FROM (SELECT COUNT(*) AS n FROM symbols GROUP BY name)) "
                                "ORDER BY MIN(id) LIMIT 400");
  names.spread_names =
      column_of(db,
                "SELECT name FROM (SELECT DISTINCT name FROM symbols WHERE LENGTH(name) >= 4) "
                "ORDER BY name");
  sqlite3_close(db);
  std::vector<std::string> every;
  for (std::size_t i = 0; i < names.spread_names.size();
       i += std::max<std::size_t>(1, names.spread_names.size() / 300))
    every.push_back(names.spread_names[i]);
  names.spread_names = std::move(every);
  // Every 20th of the distinct names, so that they come from all over the tree.
  std::vector<std::string> spread;
  for (std::size_t i = 0; i < names.exact_names.size(); i += 20) spread.push_back(names.exact_names[i]);
  names.exact_names = std::move(spread);
  return names;
}

// --- the child process --------------------------------------------------------------------------------

// HM_BENCH_ROLE=shim measures the same calls through the shim, the daemon and the worker.
class Server {
 public:
  Server(const std::string& program, const fs::path& repository) : child_(command(program, repository)) {}

  void send(const Json& message) {
    last_sent_ = message.dump();
    if (!child_.send(last_sent_)) fail("the server stopped reading its input");
  }

  std::string receive_line() {
    bool ended = false;
    std::optional<std::string> line = child_.receive_line(kReplyTimeoutMs, &ended);
    // Whether it exited or was killed, and on which request, is what tells a crash from an exit.
    if (ended) {
      const int status = child_.finish();
      fail("the server closed its output (exit status " + std::to_string(status) +
           ", 128 + signal when killed) after the request " + last_sent_.substr(0, 300));
    }
    if (!line) fail("no reply within " + std::to_string(kReplyTimeoutMs / 1000) + " s");
    return *line;
  }

  int finish() { return child_.finish(); }

 private:
  static std::vector<std::string> command(const std::string& program, const fs::path& repository) {
    const char* chosen = std::getenv("HM_BENCH_ROLE");
    const std::string role = chosen != nullptr && *chosen != '\0' ? chosen : "mcp";
    return {program, role, "--repo", repository.string()};
  }

  bench_support::StdioChild child_;
  std::string last_sent_;
};

// --- requests -------------------------------------------------------------------------------------------

struct Reply {
  double ms = 0;
  std::size_t bytes = 0;
  Json message;
};

class Client {
 public:
  explicit Client(Server& server) : server_(server) {}

  Reply request(const std::string& method, Json params) {
    const std::int64_t id = ++last_id_;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    const Clock::time_point start = Clock::now();
    server_.send(message);
    for (;;) {
      std::string line = server_.receive_line();
      const Clock::time_point end = Clock::now();
      Json reply = Json::parse(line, nullptr, false);
      if (reply.is_discarded()) fail("the server wrote a line that is not JSON: " + line.substr(0, 200));
      // Anything else (a notification, a stray reply) is not this request's answer.
      if (reply.value("id", Json()) != Json(id)) continue;
      return {std::chrono::duration<double, std::milli>(end - start).count(), line.size(), std::move(reply)};
    }
  }

  void notify(const std::string& method) { server_.send(Json{{"jsonrpc", "2.0"}, {"method", method}}); }

 private:
  Server& server_;
  std::int64_t last_id_ = 0;
};

// Why a tools/call reply is not a good answer, or an empty text when it is one: a JSON-RPC error,
// a result flagged as an error, or a tool result that carries an "error" key.
std::string problem_of(const Json& reply) {
  if (reply.contains("error")) return "rpc error: " + reply["error"].dump();
  const Json& result = reply.value("result", Json());
  if (!result.is_object()) return "no result";
  if (result.value("isError", false)) return "isError: " + result.dump().substr(0, 300);
  const Json& content = result.value("content", Json());
  if (!content.is_array() || content.size() != 1 || !content[0].value("text", Json()).is_string())
    return "no text content";
  const Json answer = Json::parse(content[0]["text"].get<std::string>(), nullptr, false);
  if (answer.is_discarded()) return "the text is not JSON";
  if (answer.is_object() && answer.contains("error") && !answer["error"].is_null())
    return "tool error: " + answer["error"].dump();
  return {};
}

// --- the call mix ---------------------------------------------------------------------------------------

struct Call {
  std::string label;  // the row of the report
  std::string tool;
  Json arguments;
};

// Queries of the kinds agents type: whole names, the start of a name, and common words that match
// thousands of symbols.
const std::vector<std::string> kPrefixes = {"get_", "Test", "_parse", "read", "is_", "Http", "make_", "__"};
const std::vector<std::string> kWords = {"parse", "config", "error", "file",
                                         "name",  "test",   "open",  "request"};

Call next_call(std::mt19937& random, const Names& names) {
  auto pick = [&random](const std::vector<std::string>& from) -> const std::string& {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  const int slot = std::uniform_int_distribution<int>(0, 99)(random);
  if (slot < 12)
    return {
        "search symbols: exact name", "search", {{"action", "symbols"}, {"query", pick(names.exact_names)}}};
  if (slot < 22)
    return {"search symbols: prefix", "search", {{"action", "symbols"}, {"query", pick(kPrefixes)}}};
  if (slot < 32)
    return {"search symbols: common word", "search", {{"action", "symbols"}, {"query", pick(kWords)}}};
  if (slot < 38) {
    // The first three to six characters of a name, as an agent types the start of one it half knows.
    const std::string& name = pick(names.spread_names);
    const auto length = std::uniform_int_distribution<std::size_t>(3, 6)(random);
    return {"search symbols: name start",
            "search",
            {{"action", "symbols"}, {"query", name.substr(0, std::min(length, name.size()))}}};
  }
  if (slot < 48) return {"symbol detail", "symbol", {{"action", "detail"}, {"fqn", pick(names.detail_fqns)}}};
  if (slot < 58)
    return {"symbol callers", "symbol", {{"action", "callers"}, {"fqn", pick(names.called_fqns)}}};
  if (slot < 68)
    return {"symbol callers: depth 3",
            "symbol",
            {{"action", "callers"}, {"fqn", pick(names.called_fqns)}, {"depth", 3}}};
  if (slot < 78)
    return {"symbol references: top", "symbol", {{"action", "references"}, {"fqn", names.most_referenced}}};
  if (slot < 80) {
    const auto page = std::uniform_int_distribution<std::int64_t>(0, 10)(random);
    return {"quality dead_code", "quality", {{"action", "dead_code"}, {"offset", page * 100}}};
  }
  return {"file symbols", "file", {{"action", "symbols"}, {"path", pick(names.files)}}};
}

// --- the report -----------------------------------------------------------------------------------------

struct Samples {
  std::vector<double> ms;
  std::size_t bytes = 0;
  int errors = 0;
};

double percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  // Nearest rank: the smallest value with at least `fraction` of the samples at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void print_row(const std::string& label, const Samples& samples) {
  if (samples.ms.empty()) {
    std::printf("%-30s %6d %9s %9s %9s %9s %9s %7d %10s\n", label.c_str(), 0, "-", "-", "-", "-", "-",
                samples.errors, "-");
    return;
  }
  const double p99 = percentile(samples.ms, 0.99);
  std::printf("%-30s %6zu %9.3f %9.3f %9.3f %9.3f %9zu %7d %10.2f\n", label.c_str(), samples.ms.size(),
              percentile(samples.ms, 0.5), percentile(samples.ms, 0.9), p99,
              *std::max_element(samples.ms.begin(), samples.ms.end()), samples.bytes / samples.ms.size(),
              samples.errors, p99 / kTargetP99Ms);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <halvet-mordane> <repository> [calls] [warm-up calls] [replies file]\n",
                 argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const fs::path repository = fs::absolute(argv[2]);
  const int calls = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int warm_up = argc > 4 ? std::atoi(argv[4]) : 200;
  std::FILE* replies = argc > 5 ? std::fopen(argv[5], "w") : nullptr;
  if (argc > 5 && replies == nullptr) fail(std::string("cannot write ") + argv[5]);
  const Names names = choose_names(repository);
  std::printf("names: %zu fqns, %zu called fqns, %zu files, %zu exact names (e.g. %s, %s, %s)\n",
              names.detail_fqns.size(), names.called_fqns.size(), names.files.size(),
              names.exact_names.size(), names.exact_names.front().c_str(), names.called_fqns.front().c_str(),
              names.files.front().c_str());
  std::printf("most referenced: %s (%lld references)\n", names.most_referenced.c_str(),
              static_cast<long long>(names.most_referenced_count));

  const Clock::time_point spawned = Clock::now();
  Server server(program, repository);
  Client client(server);
  const Reply initialized =
      client.request("initialize", {{"protocolVersion", "2025-06-18"},
                                    {"capabilities", Json::object()},
                                    {"clientInfo", {{"name", "mcp_stdio_bench"}, {"version", "1"}}}});
  const double start_ms = std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
  if (!initialized.message.contains("result")) fail("initialize failed: " + initialized.message.dump());
  client.notify("notifications/initialized");

  const Reply first_list = client.request("tools/list", Json::object());
  if (!first_list.message.contains("result")) fail("tools/list failed: " + first_list.message.dump());
  Samples list_samples;
  list_samples.ms.push_back(first_list.ms);
  list_samples.bytes += first_list.bytes;
  for (int i = 0; i < 19; ++i) {
    const Reply again = client.request("tools/list", Json::object());
    list_samples.ms.push_back(again.ms);
    list_samples.bytes += again.bytes;
  }

  std::mt19937 random(20240611);
  std::map<std::string, Samples> by_label;
  std::map<std::string, Samples> by_query;  // searches, by their query text
  Samples overall;
  Samples warm_up_samples;
  // The server keeps answers for repeated questions: the first call with given arguments, warm-up
  // included, is the one that pays for the query, and is also reported on its own.
  std::set<std::string> asked;
  std::map<std::string, Samples> first_asked;
  std::map<std::string, int> problems_shown;
  for (int i = 0; i < warm_up + calls; ++i) {
    const Call call = next_call(random, names);
    const Reply reply = client.request("tools/call", {{"name", call.tool}, {"arguments", call.arguments}});
    const std::string problem = problem_of(reply.message);
    if (replies != nullptr)
      std::fprintf(replies, "%s %s\n%s\n", call.tool.c_str(), call.arguments.dump().c_str(),
                   reply.message.value("result", Json()).dump().c_str());
    const bool counted = i >= warm_up;
    const bool first_time = asked.insert(call.tool + " " + call.arguments.dump()).second;
    Samples& samples = counted ? by_label[call.label] : warm_up_samples;
    if (!problem.empty()) {
      ++samples.errors;
      if (counted) ++overall.errors;
      if (problems_shown[call.label]++ < 3)
        std::fprintf(stderr, "error: %s %s: %s\n", call.tool.c_str(), call.arguments.dump().c_str(),
                     problem.substr(0, 300).c_str());
      continue;
    }
    samples.ms.push_back(reply.ms);
    samples.bytes += reply.bytes;
    if (first_time) {
      first_asked[call.label].ms.push_back(reply.ms);
      first_asked[call.label].bytes += reply.bytes;
    }
    if (counted && call.tool == "search")
      by_query[call.arguments["query"].get<std::string>()].ms.push_back(reply.ms);
    if (counted) {
      overall.ms.push_back(reply.ms);
      overall.bytes += reply.bytes;
    }
  }
  const int status = server.finish();
  if (replies != nullptr) std::fclose(replies);

  std::printf(
      "start to initialize reply: %.1f ms; tools/list: first %.3f ms, median of %zu %.3f ms (%zu bytes)\n",
      start_ms, first_list.ms, list_samples.ms.size(), percentile(list_samples.ms, 0.5), first_list.bytes);
  std::printf("%d warm-up calls (not counted, %d errors), then %d calls one at a time; times in ms\n",
              warm_up, warm_up_samples.errors, calls);
  std::printf("%-30s %6s %9s %9s %9s %9s %9s %7s %10s\n", "tool/action", "calls", "p50", "p90", "p99", "max",
              "bytes", "errors", "p99/target");
  for (const auto& [label, samples] : by_label) print_row(label, samples);
  print_row("overall", overall);
  std::printf("first calls with their arguments (warm-up included), which no kept answer serves:\n");
  for (const auto& [label, samples] : first_asked) print_row(label, samples);
  std::vector<std::pair<double, std::string>> slowest;
  for (const auto& [query, samples] : by_query) slowest.emplace_back(percentile(samples.ms, 0.5), query);
  std::sort(slowest.rbegin(), slowest.rend());
  std::printf("slowest search queries by p50 (ms):");
  for (std::size_t i = 0; i < std::min<std::size_t>(slowest.size(), 8); ++i)
    std::printf(" %s %.3f%s", slowest[i].second.c_str(), slowest[i].first,
                i + 1 < std::min<std::size_t>(slowest.size(), 8) ? "," : "\n");
  std::vector<std::string> over;
  for (const auto& [label, samples] : by_label) {
    if (!samples.ms.empty() && percentile(samples.ms, 0.99) > kTargetP99Ms) over.push_back(label);
  }
  for (const auto& [label, samples] : first_asked) {
    if (!samples.ms.empty() && percentile(samples.ms, 0.99) > kTargetP99Ms)
      over.push_back(label + " (first calls)");
  }
  std::printf("p99 over the %.0f ms target: %s\n", kTargetP99Ms, over.empty() ? "none" : "");
  for (const std::string& label : over) std::printf("  %s\n", label.c_str());
  std::printf("server exit status: %d\n", status);
  return overall.errors == 0 && warm_up_samples.errors == 0 && status == 0 ? 0 : 1;
}
