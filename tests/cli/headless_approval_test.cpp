// `halvet-mordane mcp` driven by a scripted headless client that approves calls the way an agent's
// client does in a non-interactive run: there is nobody to ask, so a call goes out without asking only
// when the tool list's annotations say the tool only reads ("readOnlyHint": true); any other call is
// cancelled and never reaches the server. An index tool that an agent cannot call without approval is
// unusable in such a run, and one that writes must not be callable without it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/utils/process.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/briefsmith.h"
#include "nlohmann/json.hpp"
#include "support/line_child.h"
#include "support/own_user.h"
#include "support/temp_repo.h"

namespace halvet_mordane::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The client's side of a session: it learns the tools once, then runs a script of calls, sending only
// those its approval policy lets through without a person.
class HeadlessClient {
 public:
  explicit HeadlessClient(const fs::path& repo, const fs::path& config_home)
      : server_({"mcp", "--repo", repo.string()}, {{"XDG_CONFIG_HOME", config_home.string()}}) {
    server_.send(test_support::initialize_lines());
    initialized_ = server_.read_message();
    server_.send(test_support::request_line(next_id_++, "tools/list", Json::object()));
    const Json listed = server_.read_message();
    for (const Json& tool : listed.at("result").at("tools")) tools_[tool.at("name")] = tool;
  }

  const Json& initialized() const { return initialized_; }
  const std::map<std::string, Json>& tools() const { return tools_; }

  // Approval without a person: only a tool that declares itself read-only. A tool without
  // annotations, or whose hint is anything but true, would need someone to say yes.
  bool approves(const std::string& tool) const {
    const auto found = tools_.find(tool);
    if (found == tools_.end()) return false;
    const Json annotations = found->second.value("annotations", Json::object());
    const auto read_only = annotations.find("readOnlyHint");
    return read_only != annotations.end() && read_only->is_boolean() && read_only->get<bool>();
  }

  // The tools/call response, or nothing when the call was cancelled and not sent.
  std::optional<Json> run(const std::string& tool, const Json& arguments) {
    if (!approves(tool)) {
      cancelled_.push_back(tool);
      return std::nullopt;
    }
    sent_.push_back(tool);
    return server_.call(next_id_++, tool, arguments);
  }

  const std::vector<std::string>& sent() const { return sent_; }
  const std::vector<std::string>& cancelled() const { return cancelled_; }

  int close() {
    server_.close_input();
    return server_.wait();
  }

 private:
  test_support::LineChild server_;
  Json initialized_;
  int next_id_ = 2;
  std::map<std::string, Json> tools_;
  std::vector<std::string> sent_;
  std::vector<std::string> cancelled_;
};

// The JSON object in the one text item of a tool call's result.
Json answer_of(const Json& response) {
  const Json& content = response.at("result").at("content");
  EXPECT_EQ(content.size(), 1u) << response;
  return utils::pyjson::loads(content.at(0).at("text").get<std::string>());
}

// The status tool's action that reports the index's health, as the tool's schema lists it.
std::string check_action(const HeadlessClient& client) {
  const Json& actions =
      client.tools().at("status").at("inputSchema").at("properties").at("action").at("enum");
  for (const Json& action : actions) {
    if (action == "check") return "check";
  }
  ADD_FAILURE() << "the status tool lists no check action: " << actions;
  return "";
}

class HeadlessApprovalTest : public ::testing::Test {
 protected:
  HeadlessApprovalTest() : user("approval"), root(dir.path() / "repo") {
    test_support::init_repo(root);
    for (const auto& [path, text] : files) test_support::write_file(root / path, text);
    test_support::commit(root, "initial");
    utils::process::RunOptions options;
    options.cwd = dir.path().string();
    options.timeout = std::chrono::milliseconds(120'000);
    options.env = {{"XDG_CONFIG_HOME", config_home().string()}};
    const auto built = utils::process::run({HM_BINARY_PATH, "rebuild", "--repo", root.string()}, options);
    EXPECT_EQ(built.exit_code, 0) << built.err;
  }

  fs::path config_home() const { return dir.path() / "config-home"; }

  // The rows of one table of the repository's index, read by SQLite itself.
  std::int64_t rows_of(const std::string& table) const {
    sqlite3* db = nullptr;
    const std::string path = workers::index_db_path(root).string();
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      ADD_FAILURE() << "cannot open " << path;
      return -1;
    }
    sqlite3_stmt* statement = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
  }

  test_support::OwnUser user;
  test_support::TempDir dir;
  fs::path root;
  const std::map<std::string, std::string> files = {
      {"pkg/__init__.py", ""},
      {"pkg/ledger.py", "def balance(entries):\n    return sum(entries)\n"},
      {"pkg/report.py",
       "from pkg.ledger import balance\n\n\ndef summary(entries):\n    return 'total %d' % "
       "balance(entries)\n"},
  };
};

// Without anybody to approve, the client still checks the index: the status tool says it only reads,
// so its check goes out and is answered with the index this repository has.
TEST_F(HeadlessApprovalTest, ChecksTheIndexWithoutApproval) {
  HeadlessClient client(root, config_home());
  ASSERT_TRUE(client.initialized().contains("result")) << client.initialized();
  ASSERT_TRUE(client.tools().contains("status"));
  EXPECT_TRUE(client.approves("status")) << client.tools().at("status");

  const std::optional<Json> response = client.run("status", {{"action", check_action(client)}});
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->contains("result")) << *response;
  EXPECT_FALSE(response->at("result").value("isError", true)) << *response;
  const Json answer = answer_of(*response);
  EXPECT_EQ(answer.value("status", ""), "ready") << answer;
  EXPECT_EQ(answer.value("files_indexed", -1), static_cast<std::int64_t>(files.size())) << answer;

  // The query tools an agent reads the code with go out unasked as well.
  for (const std::string tool : {"search", "symbol", "file", "files", "explore"})
    EXPECT_TRUE(client.approves(tool)) << client.tools().at(tool);
  EXPECT_EQ(client.close(), 0);
}

// Every tool whose hints say it writes is cancelled, never sent: the server's own record of the calls
// it ran holds the read-only check alone.
TEST_F(HeadlessApprovalTest, RefusesToolsThatWrite) {
  HeadlessClient client(root, config_home());
  const std::vector<std::pair<std::string, Json>> script = {
      {"remember", {{"action", "store"}, {"key", "release"}, {"value", "ship on friday"}}},
      {"config",
       {{"action", "set"}, {"section", "context"}, {"key", "default_token_budget"}, {"value", "10"}}},
      {"wiki", {{"action", "save_page"}, {"page_id", "overview"}, {"content", "# Overview\n"}}},
      {"status", {{"action", "check"}}},
  };
  for (const auto& [tool, arguments] : script) {
    const std::optional<Json> response = client.run(tool, arguments);
    if (response) {
      EXPECT_FALSE(response->at("result").value("isError", true)) << *response;
    }
  }
  EXPECT_EQ(client.sent(), std::vector<std::string>{"status"});
  EXPECT_EQ(client.cancelled(), (std::vector<std::string>{"remember", "config", "wiki"}));

  // The set of tools the client would cancel is exactly the set whose hints say they write.
  std::set<std::string> writing;
  for (const auto& [name, tool] : client.tools()) {
    if (!tool.value("annotations", Json::object()).value("readOnlyHint", false)) writing.insert(name);
  }
  EXPECT_TRUE(writing.contains("remember"));
  for (const std::string& name : writing) EXPECT_FALSE(client.approves(name)) << name;

  const std::optional<Json> stats = client.run("status", {{"action", "perf_stats"}});
  ASSERT_TRUE(stats.has_value());
  const Json timings = answer_of(*stats);
  std::set<std::string> ran;
  for (const Json& entry : timings.at("tools")) ran.insert(entry.at("name").get<std::string>());
  EXPECT_TRUE(ran.contains("status")) << timings;
  for (const std::string& name : writing) EXPECT_FALSE(ran.contains(name)) << name << " reached the server";
  EXPECT_EQ(client.close(), 0);

  // Nothing the refused calls would have written exists: no memory, no page, no saved setting.
  EXPECT_EQ(rows_of("memories"), 0);
  EXPECT_EQ(rows_of("wiki_pages"), 0);
  EXPECT_FALSE(fs::exists(config::get_default_config_path(root)));
  EXPECT_FALSE(fs::exists(config_home() / "halvet-mordane" / "config.yaml"));
}

}  // namespace
}  // namespace halvet_mordane::cli
