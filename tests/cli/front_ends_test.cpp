// The two front ends an agent may launch, `halvet-mordane mcp` (the standalone server) and
// `halvet-mordane shim` (in front of the daemon's worker), as real processes on one indexed git
// repository: the same input line gets the same answer from both, every answer is strict JSON, and a
// deep queue of requests written before any answer is read is answered completely.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "halvet_mordane/daemon/shim.h"
#include "halvet_mordane/transport/agentrpc.h"
#include "halvet_mordane/utils/process.h"
#include "nlohmann/json.hpp"
#include "support/line_child.h"
#include "support/own_user.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::vector<std::string> kFrontEnds = {"mcp", "shim"};

std::string ping_with_id(const std::string& id_text) {
  return R"({"jsonrpc":"2.0","id":)" + id_text + R"(,"method":"ping"})";
}

// A ping whose params nest to `depth` levels in all, the request object counted.
std::string ping_nested(int depth) {
  return R"({"jsonrpc":"2.0","id":"deep","method":"ping","params":{"a":)" + std::string(depth - 2, '[') +
         std::string(depth - 2, ']') + "}}";
}

Json error_answer(int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", Json{{"code", code}, {"message", message}}}};
}

Json ping_answer(Json id) {
  return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", Json::object()}};
}

class FrontEndsTest : public ::testing::Test {
 protected:
  FrontEndsTest() : root_(user_ / "repo") {
    test_support::init_repo(root_);
    test_support::write_file(root_ / "pkg/core.py", "def helper():\n    return 1\n");
    test_support::commit(root_, "initial");
    const auto built = hm({"rebuild", "--repo", root_.string()});
    EXPECT_EQ(built.exit_code, 0) << built.err;
  }

  // The shim started the test user's own daemon; it goes with the test.
  ~FrontEndsTest() override { hm({"daemon", "stop"}); }

  static utils::process::RunResult hm(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HM_BINARY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    utils::process::RunOptions options;
    options.timeout = std::chrono::milliseconds(120'000);
    return utils::process::run(argv, options);
  }

  test_support::LineChild start(const std::string& front_end) {
    return test_support::LineChild({front_end, "--repo", root_.string()});
  }

  // The answer to each line, sent one at a time, as strict JSON.
  std::vector<Json> answers(const std::string& front_end, const std::vector<std::string>& lines) {
    test_support::LineChild child = start(front_end);
    std::vector<Json> answered;
    for (const std::string& line : lines) {
      child.send(line + "\n");
      const std::optional<std::string> text = child.read_line();
      if (!text) {
        ADD_FAILURE() << front_end << " ended its output before answering " << line.substr(0, 200);
        break;
      }
      // nlohmann's parser is strict: NaN or Infinity in an answer fails here.
      answered.push_back(Json::parse(*text, nullptr, false));
      EXPECT_FALSE(answered.back().is_discarded()) << front_end << " wrote no JSON: " << *text;
    }
    child.close_input();
    // Nothing is owed any more: no late error for a request that was never forwarded.
    const std::optional<std::string> rest = child.read_line();
    EXPECT_FALSE(rest.has_value()) << front_end << " wrote after the last answer: " << *rest;
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << front_end << " status " << status;
    return answered;
  }

  test_support::OwnUser user_{"hmfront"};
  fs::path root_;
};

TEST_F(FrontEndsTest, BothAnswerEveryLineAlikeWithIdsEchoedExactlyOrRefused) {
  struct Case {
    std::string line;
    Json answer;
  };
  // Padded with blanks: at the limit a ping still, one byte more refused unread.
  std::string at_limit = ping_with_id("\"edge\"");
  at_limit.append(transport::kMaxLineBytes - at_limit.size(), ' ');
  const std::string too_long = at_limit + " ";
  ASSERT_EQ(transport::kMaxLineBytes, daemon::kMaxLineBytes);
  const std::vector<Case> cases = {
      {ping_with_id("123456789012345678901234567890"),
       error_answer(-32600, "Invalid Request: \"id\" is an integer beyond 64 bits")},
      {ping_with_id("18446744073709551616"),
       error_answer(-32600, "Invalid Request: \"id\" is an integer beyond 64 bits")},
      {ping_with_id("18446744073709551615"), ping_answer(Json(18446744073709551615ull))},
      {ping_with_id("-9223372036854775808"), ping_answer(Json(std::numeric_limits<std::int64_t>::min()))},
      {ping_with_id("\"7\""), ping_answer(Json("7"))},
      {ping_with_id("1.5"), ping_answer(Json(1.5))},
      {ping_with_id("NaN"), error_answer(-32700, "Parse error: the message is not valid JSON")},
      {ping_with_id("Infinity"), error_answer(-32700, "Parse error: the message is not valid JSON")},
      {ping_with_id("-Infinity"), error_answer(-32700, "Parse error: the message is not valid JSON")},
      {ping_with_id("1e400"), error_answer(-32700, "Parse error: the message is not valid JSON")},
      {ping_with_id("true"), error_answer(-32600, "Invalid Request: \"id\" must be a string or a number")},
      {ping_with_id("null"), error_answer(-32600, "Invalid Request: \"id\" must be a string or a number")},
      {"[" + ping_with_id("8") + "]", error_answer(-32600, "Invalid Request: batches are not supported")},
      {ping_nested(transport::kMaxNestingDepth), ping_answer(Json("deep"))},
      {ping_nested(transport::kMaxNestingDepth + 1),
       error_answer(-32700, "Parse error: the message is nested too deeply")},
      {at_limit, ping_answer(Json("edge"))},
      {too_long, error_answer(-32700, "Parse error: a message is longer than 16777216 bytes")},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"ping\",\"x\":\"\xff\"}",
       error_answer(-32700, "Parse error: the message is not valid UTF-8")},
      {ping_with_id("\"last\""), ping_answer(Json("last"))},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(c.line);
  std::map<std::string, std::vector<Json>> by_front_end;
  for (const std::string& front_end : kFrontEnds) by_front_end[front_end] = answers(front_end, lines);
  for (const std::string& front_end : kFrontEnds) {
    const std::vector<Json>& got = by_front_end[front_end];
    ASSERT_EQ(got.size(), cases.size()) << front_end;
    for (std::size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(got[i], cases[i].answer) << front_end << " answered " << cases[i].line.substr(0, 120);
  }
  EXPECT_EQ(by_front_end["mcp"], by_front_end["shim"]);
}

// Every request is written before any answer is read, so that answers pile up behind a full output
// pipe and the requests wait in the server: all are answered, each once.
TEST_F(FrontEndsTest, BothAnswerADeepQueueOfRequestsCompletely) {
  constexpr int kRequests = 20'000;
  for (const std::string& front_end : kFrontEnds) {
    test_support::LineChild child = start(front_end);
    std::thread writer([&child] {
      std::string batch;
      for (int id = 0; id < kRequests; ++id) batch += ping_with_id(std::to_string(id)) + "\n";
      child.send(batch);
      child.close_input();
    });
    std::vector<int> order;
    std::set<int> seen;
    while (const std::optional<std::string> text = child.read_line()) {
      const Json answer = Json::parse(*text);
      ASSERT_TRUE(answer.contains("result")) << front_end << ": " << *text;
      const int id = answer.at("id").get<int>();
      EXPECT_TRUE(seen.insert(id).second) << front_end << " answered " << id << " twice";
      order.push_back(id);
    }
    writer.join();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRequests)) << front_end;
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << front_end << " answered out of order";
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << front_end << " status " << status;
  }
}

}  // namespace
}  // namespace halvet_mordane::cli
