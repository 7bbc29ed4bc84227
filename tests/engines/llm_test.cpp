/*
 * Runs `LLMClient` against local scripted servers and checks both ends of the exchange: the
 * request the server received and the result, or the `LLMError` text, that `chat` gave back. A
 * typical test scripts the replies, builds settings with `settings_for`, calls `chat`, then reads
 * `server.requests()`. Tests about retries also hand the client a sleeper whose recorded pauses
 * are compared, so the number of attempts and the back-off are pinned together. Failure tests go
 * through `error_of`, and many of them put the key into the reply and require that neither the
 * message nor the log shows it. The last groups cover building a client from the configuration and
 * sharing one client between threads.
 */
#include "halvet_mordane/engines/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "support/chat_server.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"

namespace halvet_mordane::engines {
namespace {

using json = nlohmann::ordered_json;
using test_support::ChatReply;
using test_support::ChatServer;
using test_support::completion_body;
using test_support::completion_events;
using test_support::SleepLog;
using ::testing::HasSubstr;
using ::testing::Not;

// Failure tests look for this value, or its first five characters `sk-te`, in messages and log
// lines. A replacement must start with five characters that occur in no ordinary error text, or
// `shows_key` would report false hits.
constexpr std::string_view kKey = "sk-test-secret-123";

// The plain-reply test repeats these two messages as literal JSON, so a change here has to be made
// there too.
const std::vector<ChatMessage> kMessages = {{"system", "You write documentation."},
                                            {"user", "Describe main()."}};

// `max_retries` counts the tries after the first, so 2 means three attempts in all. The 300 s
// deadline covers the whole call including pauses; it has to stay above the longest pause expected
// in the retry tests, 60 s, or the client would give up before pausing.
LLMSettings settings_for(const std::string& base_url, bool stream) {
  LLMSettings settings;
  settings.provider = "openai";
  settings.base_url = base_url;
  settings.model = "test-model";
  settings.api_key = std::string(kKey);
  settings.timeout_s = 300.0;
  settings.max_retries = 2;
  settings.temperature = 0.2;
  settings.max_tokens = 512;
  settings.stream = stream;
  return settings;
}

// A normal return from `chat` is recorded as a failure, and the empty string then also fails the
// callers' `HasSubstr` checks. An exception of another type is not caught here and fails the test
// by itself.
std::string error_of(const LLMClient& client) {
  try {
    client.chat(kMessages);
  } catch (const LLMError& error) {
    return error.what();
  }
  // Non-fatal on purpose of control flow: `ADD_FAILURE` does not leave the function, which still
  // has to return a string.
  ADD_FAILURE() << "chat did not raise LLMError";
  return {};
}

// A reply with `events` is served as an event stream, one with `body` as a single document; the
// tests use one or the other.
ChatReply streamed(std::vector<std::string> events) {
  return ChatReply{.events = std::move(events)};
}

// Without `retry_after` no header is sent at all, which leaves the pause to the client's own
// back-off.
ChatReply status_reply(int status, std::string retry_after = {}) {
  ChatReply reply{.status = status, .body = R"({"error": {"message": "busy"}})"};
  if (!retry_after.empty()) reply.headers.emplace_back("Retry-After", retry_after);
  return reply;
}

// Tests compare the text `All done.` and the completion count 3 literally. As a reply that is
// never streamed, it also stands in for a server that ignores `stream`.
ChatReply good_plain() {
  return ChatReply{.body = completion_body("All done.", "test-model-0613", 11, 3)};
}

// --- plain and streamed replies ----------------------------------------------------------------------

TEST(LLMClientTest, PlainReplyGivesContentModelTokensAndFinishReason) {
  // The spaces before the text and the line break after it must be trimmed. The finish reason
  // `length` is passed explicitly, so the check shows that it was read from the reply.
  ChatServer server(
      {ChatReply{.body = completion_body("  The answer.\n", "test-model-0613", 42, 7, "length")}});
  const LLMClient client(settings_for(server.base_url(), false));

  const LLMResult result = client.chat(kMessages);

  EXPECT_EQ(result.content, "The answer.");
  // The reply's model name wins over the configured `test-model`, which appears only in the
  // request below.
  EXPECT_EQ(result.model, "test-model-0613");
  EXPECT_EQ(result.prompt_tokens, 42);
  EXPECT_EQ(result.completion_tokens, 7);
  EXPECT_EQ(result.finish_reason, "length");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kKey));
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "test-model");
  // `ordered_json` keeps keys in insertion order and compares them in that order, so this also
  // fixes `role` before `content` within each message.
  EXPECT_EQ(body["messages"], json::parse(R"([{"role": "system", "content": "You write documentation."},
                                               {"role": "user", "content": "Describe main()."}])"));
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["max_tokens"], 512);
  // The optional fields have to be absent, not sent as false or null.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_FALSE(body.contains("response_format"));
}

TEST(LLMClientTest, StreamedReplyJoinsDeltasAndReportsTheUsageEvent) {
  // The deltas must be joined exactly as they come: `lo, ` ends in a space, and trimming each
  // piece would give `Hello,world.`.
  ChatServer server({streamed(completion_events({"Hel", "lo, ", "wor", "ld."}, "test-model-0613", 120, 4))});
  const LLMClient client(settings_for(server.base_url(), true));

  const LLMResult result = client.chat(kMessages);

  EXPECT_EQ(result.content, "Hello, world.");
  EXPECT_EQ(result.model, "test-model-0613");
  EXPECT_EQ(result.prompt_tokens, 120);
  EXPECT_EQ(result.completion_tokens, 4);
  EXPECT_EQ(result.finish_reason, "stop");
  const json body = json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["stream"], true);
  // In this API a stream carries token counts only when the request asks for them; without this
  // option the counts above could not be filled.
  EXPECT_EQ(body["stream_options"], json::parse(R"({"include_usage": true})"));
}

TEST(LLMClientTest, StreamWithoutUsageReportsZeroTokens) {
  auto events = completion_events({"Short."}, "m", 0, 0);
  // Removing by position relies on `completion_events` putting the usage event second to last. The
  // final event stays, so the stream still counts as complete and is not retried.
  events.erase(events.end() - 2);  // the usage event
  ChatServer server({streamed(events)});
  const LLMClient client(settings_for(server.base_url(), true));

  const LLMResult result = client.chat(kMessages);

  EXPECT_EQ(result.content, "Short.");
  EXPECT_EQ(result.prompt_tokens, 0);
  EXPECT_EQ(result.completion_tokens, 0);
}

// The request asks for a stream but the reply is one JSON document, so the setting alone cannot
// decide how a reply is read.
TEST(LLMClientTest, ServerThatIgnoresStreamingIsReadAsOneCompletion) {
  ChatServer server({good_plain()});
  const LLMClient client(settings_for(server.base_url(), true));

  const LLMResult result = client.chat(kMessages);

  EXPECT_EQ(result.content, "All done.");
  EXPECT_EQ(result.completion_tokens, 3);
}

TEST(LLMClientTest, CallArgumentsOverrideTheConfiguredValues) {
  ChatServer server({good_plain()});
  const LLMClient client(settings_for(server.base_url() + "/", false));

  // The arguments are temperature, token limit and JSON mode. They differ from the configured 0.2
  // and 512, so a value taken from the settings would show up in the request.
  client.chat(kMessages, 0.9, 64, true);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");  // a trailing "/" of the base URL is not doubled
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["temperature"], 0.9);
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["response_format"], json::parse(R"({"type": "json_object"})"));
}

// --- reasoning blocks --------------------------------------------------------------------------------

TEST(StripReasoningTest, RemovesReasoningBlocks) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Tag names match in either case, and only the block itself is cut: the spaces around it stay,
  // which gives the double spaces in `Before  middle  after`, while the ends of the whole text are
  // trimmed. An opening tag without its end drops everything after it, and a closing tag without
  // its start drops everything before it. Lone `<` and `>` signs are left as they are.
  const std::vector<Case> cases = {
      {"<think>plan it</think>\nAnswer.", "Answer."},
      {"Before <THINK>a</Think> middle <thinking>b\nc</thinking> after", "Before  middle  after"},
      {"<reasoning>x</reasoning>{\"a\": 1}", "{\"a\": 1}"},
      {"<think>one</think>A<think>two</think>B", "AB"},
      {"Answer first.<think>and then thinking that never ends", "Answer first."},
      {"reasoning without its opening tag</think>\n\nThe reply.", "The reply."},
      {"No reasoning here; 3 < 4 > 2.", "No reasoning here; 3 < 4 > 2."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_reasoning(c.text), c.expected) << c.text;
}

TEST(LLMClientTest, ReasoningSplitAcrossStreamedDeltasIsRemoved) {
  // Both tags are broken across deltas: `<thi` + `nk>` and `</th` + `ink>`. No single delta holds
  // a whole tag, so the blocks can only be removed from the joined text.
  ChatServer server(
      {streamed(completion_events({"<thi", "nk>Let me see", "...</th", "ink>\n", "Final."}, "m", 5, 9))});
  const LLMClient client(settings_for(server.base_url(), true));

  EXPECT_EQ(client.chat(kMessages).content, "Final.");
}

// --- retries -----------------------------------------------------------------------------------------

TEST(LLMClientTest, TransientStatusesAreRetriedWithCappedBackoffHonouringRetryAfter) {
  // `script` lists the replies in the order they are served, and `pauses` the seconds the client
  // must ask for between them.
  struct Case {
    std::string name;
    std::vector<ChatReply> script;
    std::vector<double> pauses;
  };
  // The client's own back-off is 1 s, then 2 s. A readable Retry-After replaces it, as seconds or
  // as a date, limited to the range 0 to 60: `7` gives 7, `3600` and the far date give 60, and the
  // past date gives 0. An unreadable value such as `soon` falls back to 1 s.
  const std::vector<Case> cases = {
      {"retry-after seconds", {status_reply(429, "7"), good_plain()}, {7.0}},
      {"exponential back-off", {status_reply(503), status_reply(502), good_plain()}, {1.0, 2.0}},
      {"request timeout status", {status_reply(408), good_plain()}, {1.0}},
      {"retry-after over the cap", {status_reply(429, "3600"), good_plain()}, {60.0}},
      {"retry-after as a far date",
       {status_reply(503, "Wed, 21 Oct 2099 07:28:00 GMT"), good_plain()},
       {60.0}},
      {"retry-after as a past date",
       {status_reply(503, "Wed, 21 Oct 2015 07:28:00 GMT"), good_plain()},
       {0.0}},
      {"unreadable retry-after", {status_reply(429, "soon"), good_plain()}, {1.0}},
  };
  for (const Case& c : cases) {
    ChatServer server(c.script);
    SleepLog sleeps;
    const LLMClient client(settings_for(server.base_url(), false), sleeps.sleeper());

    EXPECT_EQ(client.chat(kMessages).content, "All done.") << c.name;
    // The pauses are compared exactly, so random jitter in the back-off would break these cases. A
    // pause of 0 s is still recorded as an entry.
    EXPECT_EQ(*sleeps.delays, c.pauses) << c.name;
    // One request comes before the first pause and one after each: two pauses mean three requests.
    EXPECT_EQ(server.requests().size(), c.pauses.size() + 1) << c.name;
  }
}

// A stream cut off before its completion ended is a transient failure like a 5xx: tried again with the
// same back-off, and reported with the attempts once they are used up.
TEST(LLMClientTest, StreamsCutShortAreRetriedLikeServerErrors) {
  std::vector<std::string> unfinished = completion_events({"half an ", "answer"}, "m", 1, 1);
  // Keeps the first two events and drops the ending, so text has arrived but nothing says the
  // completion is finished.
  unfinished.resize(2);
  const ChatReply cut = streamed(unfinished);
  const ChatReply whole = streamed(completion_events({"All ", "done."}, "test-model", 5, 2));

  // With `max_retries` at 2 the third attempt is the last one, so the whole stream arrives just in
  // time.
  ChatServer recovering({cut, cut, whole});
  SleepLog sleeps;
  const LLMClient client(settings_for(recovering.base_url(), true), sleeps.sleeper());
  const LLMResult result = client.chat(kMessages);
  // Text from the abandoned attempts must be thrown away; otherwise `half an answer` would stand
  // in front of it.
  EXPECT_EQ(result.content, "All done.");
  EXPECT_EQ(result.completion_tokens, 2);
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(recovering.requests().size(), 3u);

  // The one scripted reply answers all three attempts, as the request count at the end confirms.
  ChatServer failing({cut});
  SleepLog failing_sleeps;
  const LLMClient failing_client(settings_for(failing.base_url(), true), failing_sleeps.sleeper());
  EXPECT_THAT(
      error_of(failing_client),
      HasSubstr("chat completion failed after 3 attempts: the chat stream ended before the completion "
                "was complete"));
  // There is no pause after the last attempt: three tries, two pauses.
  EXPECT_EQ(*failing_sleeps.delays, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(failing.requests().size(), 3u);
}

TEST(LLMClientTest, RetriesStopAfterTheConfiguredNumber) {
  ChatServer server({status_reply(500)});
  SleepLog sleeps;
  const LLMClient client(settings_for(server.base_url(), true), sleeps.sleeper());

  const std::string message = error_of(client);

  // The final message has to give both the number of attempts and the last failure.
  EXPECT_THAT(message, HasSubstr("after 3 attempts"));
  EXPECT_THAT(message, HasSubstr("HTTP 500"));
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(LLMClientTest, NoRetryWhenThePauseWouldOutlastTheDeadline) {
  ChatServer server({status_reply(429, "30"), good_plain()});
  SleepLog sleeps;
  LLMSettings settings = settings_for(server.base_url(), false);
  // The server asks for 30 s but the whole call has only 5 s, so the client must give up at once
  // instead of sleeping. The good reply next in the script would make `chat` succeed if it did
  // retry.
  settings.timeout_s = 5.0;
  const LLMClient client(settings, sleeps.sleeper());

  EXPECT_THAT(error_of(client), HasSubstr("no time is left for a retry: HTTP 429"));
  EXPECT_TRUE(sleeps.delays->empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(LLMClientTest, ClientErrorsAreNotRetriedAndNeverShowTheKey) {
  for (int status : {400, 401, 404, 422}) {
    // The body repeats the key. Requiring `***` in the message as well shows that the body is
    // quoted with the key replaced, not left out altogether.
    ChatServer server({ChatReply{.status = status, .body = "bad key " + std::string(kKey)}});
    SleepLog sleeps;
    const LLMClient client(settings_for(server.base_url(), false), sleeps.sleeper());

    const std::string message = error_of(client);

    EXPECT_THAT(message, HasSubstr("HTTP " + std::to_string(status)));
    EXPECT_THAT(message, Not(HasSubstr(std::string(kKey))));
    EXPECT_THAT(message, HasSubstr("***"));
    EXPECT_TRUE(sleeps.delays->empty());
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(LLMClientTest, ConnectionErrorsAreRetried) {
  // The loopback address matters: a key over plain http to a remote host is refused before any
  // connection, and that would give a different error than the network one tested here.
  const std::string url = "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/v1";
  SleepLog sleeps;
  LLMSettings settings = settings_for(url, true);
  // One retry means two attempts and a single pause of 1 s.
  settings.max_retries = 1;
  const LLMClient client(settings, sleeps.sleeper());

  const std::string message = error_of(client);

  EXPECT_THAT(message, HasSubstr("after 2 attempts"));
  EXPECT_THAT(message, HasSubstr("network error"));
  EXPECT_EQ(*sleeps.delays, (std::vector<double>{1.0}));
}

TEST(LLMClientTest, RetryWarningsNeverShowTheKey) {
  ChatServer server({ChatReply{.status = 502, .body = "upstream saw " + std::string(kKey)}, good_plain()});
  SleepLog sleeps;
  // The capture has to exist before `chat` runs and must name the logger the client writes to, or
  // `lines` would stay empty.
  test_support::LogCapture log("halvet_mordane.engines.llm");
  const LLMClient client(settings_for(server.base_url(), false), sleeps.sleeper());

  client.chat(kMessages);

  const auto lines = log.lines();
  // One failed attempt gives exactly one warning, and the successful second attempt adds none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("HTTP 502"));
  EXPECT_THAT(lines[0], Not(HasSubstr(std::string(kKey))));
}

// --- the key in what the provider sends back ---------------------------------------------------------

// A provider can hand the key back in any part of a reply; `straddling(n)` puts it where a cut after
// n characters would keep its first five, which a scrub of the cut text could no longer recognise.
std::string straddling(std::size_t cut) {
  // With 500 this gives 495 times `x` followed by the 18 characters of the key, so a cut after 500
  // ends in `sk-te`. `cut` must be at least 5, because the unsigned subtraction would wrap around
  // below that.
  return std::string(cut - 5, 'x') + std::string(kKey);
}

// True when `text` holds the key or the start of it.
bool shows_key(const std::string& text) {
  // Five characters is the same length that `straddling` leaves before the cut; the two numbers
  // have to change together.
  return text.find(std::string(kKey).substr(0, 5)) != std::string::npos;
}

TEST(LLMClientTest, NoFailureClassShowsTheKeyInItsMessageOrTheLog) {
  const std::string key(kKey);
  const auto error_body = [](const std::string& message) {
    return json{{"error", {{"message", message}}}}.dump();
  };
  // The one event that is kept already carries the key in its text, and the missing ending turns
  // the stream into a failure.
  auto cut_short = completion_events({"your key is " + key}, "m", 1, 1);
  cut_short.resize(1);
  // When `raw` is set, `reply` is not used. Raw bytes are needed for replies with a chosen reason
  // phrase or with a Content-Length larger than what is sent.
  struct Case {
    std::string name;
    ChatReply reply;
    std::optional<std::string> raw;  // bytes a raw server answers with instead
    bool stream;
    std::string expected;
  };
  // Each row drives one failure path with the key in the reply. The rows named `cut` expect only
  // the leading `x`s, since the key lies across the cut. Rows about a wrong shape expect a
  // description that quotes no content. The stream that breaks off announces 900 bytes and sends
  // fewer, so it ends as a network error and uses up all three attempts.
  const std::vector<Case> cases = {
      {"error in a 200 body",
       {.body = error_body("quota exceeded for Bearer " + key)},
       {},
       false,
       "the chat provider reported an error: quota exceeded for Bearer ***"},
      {"error in a 200 body, cut",
       {.body = error_body(straddling(500))},
       {},
       false,
       "the chat provider reported an error: xxx"},
      {"error without a message",
       {.body = json{{"error", {{"code", key}}}}.dump()},
       {},
       false,
       R"(reported an error: {"code":"***"})"},
      {"200 body that is no JSON",
       {.body = "<html>denied: Bearer " + key + "</html>"},
       {},
       false,
       "the body is not a JSON object"},
      {"200 JSON of the wrong shape",
       {.body = json{{"choices", {{{"message", {{"content", {{"k", key}}}}}}}}}.dump()},
       {},
       false,
       "the message content is not text"},
      {"stream error event",
       streamed({error_body("overloaded for Bearer " + key)}),
       {},
       true,
       "the chat provider reported an error: overloaded for Bearer ***"},
      {"stream error event, cut",
       streamed({error_body(straddling(500))}),
       {},
       true,
       "the chat provider reported an error: xxx"},
      {"broken stream event",
       streamed({R"({"choices": [{"delta": {"content": ")" + key + "\""}),
       {},
       true,
       "a stream event is not a JSON object"},
      {"stream cut short", streamed(cut_short), {}, true, "ended before the completion was complete"},
      {"stream broken off",
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 900\r\n\r\n"
       "data: {\"choices\": [{\"delta\": {\"content\": \"Bearer " +
           key,
       true,
       "chat completion failed after 3 attempts: network error: "},
      {"4xx",
       {.status = 401, .body = "invalid key: Bearer " + key},
       {},
       false,
       "chat completion refused: HTTP 401 Unauthorized: invalid key: Bearer ***"},
      {"4xx, cut", {.status = 400, .body = straddling(300)}, {}, false, "chat completion refused: HTTP 400"},
      {"4xx with the key in the reason and a header",
       {},
       "HTTP/1.1 403 Key " + key + " revoked\r\nWWW-Authenticate: Bearer error=\"" + key +
           "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       false,
       "chat completion refused: HTTP 403 Key *** revoked"},
      {"5xx after retries",
       {.status = 503, .body = "upstream saw Bearer " + key},
       {},
       false,
       "chat completion failed after 3 attempts: HTTP 503 Service Unavailable: upstream saw Bearer ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one of the two servers is created, and the URL below is taken from the one that
    // exists.
    std::unique_ptr<ChatServer> server = c.raw ? nullptr : std::make_unique<ChatServer>(std::vector{c.reply});
    std::unique_ptr<test_support::RawReplyServer> raw =
        c.raw ? std::make_unique<test_support::RawReplyServer>(*c.raw) : nullptr;
    SleepLog sleeps;
    test_support::LogCapture log("halvet_mordane.engines.llm");
    const LLMClient client(settings_for(server ? server->base_url() : raw->url("/v1"), c.stream),
                           sleeps.sleeper());

    const std::string message = error_of(client);

    // This shows that the row reached its intended failure; a different error that simply lacks
    // the key would otherwise pass the checks that follow.
    EXPECT_THAT(message, HasSubstr(c.expected));
    EXPECT_FALSE(shows_key(message)) << message;
    for (const std::string& line : log.lines()) EXPECT_FALSE(shows_key(line)) << line;
    // Traces are captured apart from the log lines, so they need their own check.
    for (const std::string& trace : log.traces()) EXPECT_FALSE(shows_key(trace)) << trace;
  }
}

TEST(LLMClientTest, ACompletionThatRepeatsTheKeyLeavesWithoutIt) {
  const std::string key(kKey);
  // Streamed, the key arrives split over two deltas, so no single event shows it whole.
  const std::vector<std::pair<ChatReply, bool>> replies = {
      {ChatReply{.body = completion_body("Your key is " + key + ".", key, 1, 1)}, false},
      {streamed(completion_events({"Your key is " + key.substr(0, 7), key.substr(7) + "."}, key, 1, 1)),
       true},
  };
  for (const auto& [reply, stream] : replies) {
    ChatServer server({reply});
    const LLMClient client(settings_for(server.base_url(), stream));

    const LLMResult result = client.chat(kMessages);

    EXPECT_EQ(result.content, "Your key is ***.") << stream;
    EXPECT_EQ(result.model, "***") << stream;
  }
}

// --- unusable replies --------------------------------------------------------------------------------

TEST(LLMClientTest, MalformedRepliesRaiseWithoutRetrying) {
  struct Case {
    std::string name;
    ChatReply reply;
    bool stream;
    std::string expected;
  };
  // The broken event lacks its closing `]}` but is followed by `[DONE]`, so the stream is complete
  // and only the parsing can fail. The error event has no ending after it, yet must be reported as
  // the provider's error and not as a stream cut short.
  const std::vector<Case> cases = {
      {"not JSON", ChatReply{.body = "<html>gateway</html>"}, false, "not a JSON object"},
      {"no choices", ChatReply{.body = R"({"choices": []})"}, false, "no choice"},
      {"content not text", ChatReply{.body = R"({"choices": [{"message": {"content": 5}}]})"}, false,
       "not text"},
      {"error in a 200 body", ChatReply{.body = R"({"error": {"message": "quota gone"}})"}, false,
       "quota gone"},
      {"broken event", streamed({R"({"choices": [{"delta": {"content": "a"}})", "[DONE]"}), true,
       "stream event"},
      {"error event", streamed({R"({"error": {"message": "overloaded"}})"}), true, "overloaded"},
  };
  for (const Case& c : cases) {
    ChatServer server({c.reply});
    SleepLog sleeps;
    const LLMClient client(settings_for(server.base_url(), c.stream), sleeps.sleeper());

    EXPECT_THAT(error_of(client), HasSubstr(c.expected)) << c.name;
    // Asking again is not expected to help with a malformed reply, so a single request is
    // required, unlike for a stream that was cut off.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
  }
}

TEST(LLMClientTest, StreamThatNeverEndsHitsTheWholeCallDeadline) {
  // Keep-alive lines arrive all the time, so only the deadline of the whole call can end it.
  ChatReply trickling = streamed(completion_events({"begun"}, "m", 1, 1));
  // Drops the ending; together with `trickle` this leaves a stream that stays open after its first
  // text.
  trickling.events.resize(1);
  trickling.trickle = true;
  ChatServer server({trickling});
  SleepLog sleeps;
  LLMSettings settings = settings_for(server.base_url(), true);
  // This deadline runs in real time, so the test takes about half a second.
  settings.timeout_s = 0.5;
  const LLMClient client(settings, sleeps.sleeper());

  EXPECT_THAT(error_of(client), HasSubstr("timed out"));
  EXPECT_EQ(server.requests().size(), 1u);
  // The deadline is already used up when the read fails, so there must be neither a pause nor a
  // second request.
  EXPECT_TRUE(sleeps.delays->empty());
}

TEST(LLMClientTest, OversizeRepliesAreRefused) {
  // The 20000 characters are far above the limit of 4096 set below, in one document as well as in
  // a single stream event.
  const std::string big(20000, 'x');
  for (bool stream : {false, true}) {
    ChatServer server({stream ? streamed(completion_events({big}, "m", 1, 1))
                              : ChatReply{.body = completion_body(big, "m", 1, 1)}});
    SleepLog sleeps;
    LLMSettings settings = settings_for(server.base_url(), stream);
    settings.max_response_bytes = 4096;
    const LLMClient client(settings, sleeps.sleeper());

    EXPECT_THAT(error_of(client), HasSubstr("larger than 4096 bytes")) << stream;
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// --- configuration -----------------------------------------------------------------------------------

TEST(LLMClientTest, CopilotProviderIsUnconfiguredAndSaysWhatToSet) {
  // The variable is set although the provider does not use it; only that makes the check for an
  // absent key below meaningful.
  test_support::ScopedEnv key{std::string(kLlmApiKeyEnv), std::string(kKey)};
  const config::Config config;  // the default provider is copilot
  const LLMClient client = build_llm_client_from_config(config);

  EXPECT_FALSE(client.is_configured());
  EXPECT_EQ(client.settings().base_url, kCopilotBaseUrl);
  EXPECT_EQ(client.settings().model, config.generation.model());
  EXPECT_FALSE(client.settings().api_key);  // Copilot never gets the OpenAI-compatible key
  // An unconfigured client can still be built; it is `chat` that raises, and its message has to
  // name the settings to change.
  const std::string message = error_of(client);
  for (const char* name : {"generation.provider", "generation.base_url", "HALVET_LLM_API_KEY"}) {
    EXPECT_THAT(message, HasSubstr(name));
  }
}

TEST(LLMClientTest, OpenAICompatibleProviderTakesTheSectionAndTheEnvironmentKey) {
  ChatServer server({good_plain()});
  config::Config config;
  // The values set here differ from those in `settings_for`, and `max_output_tokens` becomes
  // `max_tokens` in the request.
  config.generation.set("provider", "openai");
  config.generation.set("base_url", server.base_url());
  config.generation.set("model", "gpt-test");
  config.generation.set("timeout_s", 90.0);
  config.generation.set("max_retries", 5);
  config.generation.set("temperature", 0.7);
  config.generation.set("max_output_tokens", 333);
  config.generation.set("stream", false);
  // Set before the client is built and kept until the test ends, so the key is present both while
  // building and during the call.
  test_support::ScopedEnv key{std::string(kLlmApiKeyEnv), std::string(kKey)};

  const LLMClient client = build_llm_client_from_config(config);

  ASSERT_TRUE(client.is_configured());
  const LLMSettings& settings = client.settings();
  EXPECT_EQ(settings.timeout_s, 90.0);
  EXPECT_EQ(settings.max_retries, 5);
  EXPECT_FALSE(settings.stream);
  client.chat(kMessages);
  const json body = json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["max_tokens"], 333);
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + std::string(kKey));
}

TEST(LLMClientTest, MissingKeyModelOrBaseUrlLeavesTheClientUnconfigured) {
  ChatServer server({good_plain()});
  // Each pass empties one field and leaves the other two valid, so any one of the three is enough
  // to make the client unconfigured.
  for (const char* field : {"api_key", "model", "base_url"}) {
    LLMSettings settings = settings_for(server.base_url(), false);
    // The key is optional, and here it is present but empty, which has to count the same as having
    // none.
    if (std::string(field) == "api_key") settings.api_key = std::string();
    if (std::string(field) == "model") settings.model.clear();
    if (std::string(field) == "base_url") settings.base_url.clear();
    const LLMClient client(settings);

    EXPECT_FALSE(client.is_configured()) << field;
    EXPECT_THAT(error_of(client), HasSubstr("HALVET_LLM_API_KEY")) << field;
  }
  // A good reply was on offer the whole time; no request at all means that `chat` refused before
  // connecting.
  EXPECT_TRUE(server.requests().empty());

  config::Config config;
  config.generation.set("provider", "openai");
  // `std::nullopt` removes the variable for the scope, so a key set on the machine running the
  // tests cannot change the result.
  test_support::ScopedEnv no_key{std::string(kLlmApiKeyEnv), std::nullopt};
  EXPECT_FALSE(build_llm_client_from_config(config).is_configured());
}

TEST(LLMClientTest, KeyOverPlainHttpToARemoteHostIsRefusedUnsent) {
  SleepLog sleeps;
  const LLMClient client(settings_for("http://example.invalid/v1", false), sleeps.sleeper());

  const std::string message = error_of(client);

  EXPECT_THAT(message, HasSubstr("plain http://"));
  EXPECT_THAT(message, Not(HasSubstr(std::string(kKey))));
  EXPECT_TRUE(sleeps.delays->empty());
}

// --- concurrency -------------------------------------------------------------------------------------

TEST(LLMClientTest, ConcurrentCallsEachGetTheirCompletion) {
  ChatServer server({streamed(completion_events({"same ", "answer"}, "m", 8, 2))});
  // One const client serves all the threads, so a call must not keep its state in the client.
  const LLMClient client(settings_for(server.base_url(), true));
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // grows, so no lock is needed.
  std::vector<LLMResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int at = 0; at < kThreads; ++at) {
    // `at` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, at] {
      results[at] = client.chat({{"user", "question " + std::to_string(at)}});
    });
  }
  // All threads must be joined before `results` is read.
  for (std::thread& thread : threads) thread.join();

  for (const LLMResult& result : results) {
    // Deltas mixed between calls would show up here as missing or repeated text.
    EXPECT_EQ(result.content, "same answer");
    EXPECT_EQ(result.completion_tokens, 2);
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace halvet_mordane::engines
