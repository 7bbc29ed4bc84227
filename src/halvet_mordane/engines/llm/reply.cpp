// Reading chat replies: one JSON completion, or a stream of server-sent events with deltas, and the
// removal of the model's reasoning blocks from the text.

#include <algorithm>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "halvet_mordane/engines/llm.h"
#include "halvet_mordane/engines/llm/internal.h"
#include "halvet_mordane/utils/httpkit.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

using json = nlohmann::ordered_json;

namespace {

// Tag names compare in ASCII lower case; a byte-for-byte lowering keeps every offset valid.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lowered;
}

constexpr std::array<std::string_view, 3> kReasoningTags = {"think", "thinking", "reasoning"};

// Removes every <tag>...</tag> block; an opening tag that is never closed cuts the rest of the text.
std::string without_blocks(std::string text, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  for (std::size_t from = 0;;) {
    const std::string lowered = ascii_lower(text);
    const std::size_t start = lowered.find(open, from);
    if (start == std::string::npos) return text;
    const std::size_t end = lowered.find(close, start + open.size());
    if (end == std::string::npos) return text.substr(0, start);
    text.erase(start, end + close.size() - start);
    from = start;
  }
}

// Some reasoning models leave the opening tag out of the reply and start with the reasoning itself.
std::string without_orphan_close(std::string text, std::string_view tag) {
  const std::string close = "</" + std::string(tag) + ">";
  const std::string lowered = ascii_lower(text);
  const std::size_t end = lowered.find(close);
  if (end == std::string::npos || lowered.find("<" + std::string(tag) + ">") < end) return text;
  return text.substr(end + close.size());
}

const json& member(const json& mapping, std::string_view key) {
  static const json kNullValue;
  if (!mapping.is_object()) return kNullValue;
  const auto found = mapping.find(key);
  return found == mapping.end() ? kNullValue : *found;
}

std::int64_t token_count(const json& usage, std::string_view key) {
  const json& value = member(usage, key);
  return value.is_number_integer() ? std::max<std::int64_t>(value.get<std::int64_t>(), 0) : 0;
}

void take_usage(const json& reply, LLMResult& result) {
  const json& usage = member(reply, "usage");
  if (!usage.is_object()) return;
  result.prompt_tokens = token_count(usage, "prompt_tokens");
  result.completion_tokens = token_count(usage, "completion_tokens");
}

void take_model(const json& reply, LLMResult& result) {
  const json& model = member(reply, "model");
  if (model.is_string() && !model.get_ref<const std::string&>().empty())
    result.model = model.get<std::string>();
}

void take_finish_reason(const json& choice, LLMResult& result) {
  const json& reason = member(choice, "finish_reason");
  if (reason.is_string()) result.finish_reason = reason.get<std::string>();
}

// The error a provider reports inside a 2xx body, as LLMError.
void throw_on_reported_error(const json& reply) {
  const json& error = member(reply, "error");
  if (error.is_null()) return;
  const json& message = member(error, "message");
  const std::string text = message.is_string() ? message.get<std::string>() : error.dump();
  throw LLMError("the chat provider reported an error: " + utils::text::cp_cut(text, 500));
}

// Scrubbed before any of it is read: the error text quoted from it is cut, and a cut could keep the
// start of a key that a later scrub of the whole message would no longer recognise.
json parsed_object(std::string_view text, std::string_view what, std::string_view secret) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    throw LLMError("the chat reply is not readable: " + std::string(what) + " is not a JSON object");
  }
  utils::httpkit::scrub_secret_json(value, secret);
  return value;
}

const json& first_choice(const json& reply) {
  const json& choices = member(reply, "choices");
  if (!choices.is_array() || choices.empty() || !choices.front().is_object()) {
    throw LLMError("the chat reply is not readable: it holds no choice");
  }
  return choices.front();
}

}  // namespace

std::string strip_reasoning(std::string_view text) {
  std::string kept(text);
  for (std::string_view tag : kReasoningTags) kept = without_orphan_close(without_blocks(kept, tag), tag);
  return utils::text::strip(kept);
}

namespace llm_internal {

LLMResult parse_completion(std::string_view body, std::string_view secret) {
  const json reply = parsed_object(body, "the body", secret);
  throw_on_reported_error(reply);
  const json& choice = first_choice(reply);
  const json& content = member(member(choice, "message"), "content");
  if (!content.is_string() && !content.is_null()) {
    throw LLMError("the chat reply is not readable: the message content is not text");
  }
  LLMResult result;
  result.content = strip_reasoning(content.is_string() ? content.get<std::string>() : std::string());
  take_model(reply, result);
  take_usage(reply, result);
  take_finish_reason(choice, result);
  return result;
}

void StreamReader::feed(std::string_view chunk) {
  if (!saw_event_) unframed_.append(chunk);
  pending_.append(chunk);
  std::size_t line_start = 0;
  for (std::size_t newline = pending_.find('\n'); newline != std::string::npos;
       newline = pending_.find('\n', line_start)) {
    std::string_view line(pending_.data() + line_start, newline - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    take_line(line);
    line_start = newline + 1;
  }
  pending_.erase(0, line_start);
}

LLMResult StreamReader::finish() {
  if (!pending_.empty()) take_line(pending_);
  pending_.clear();
  dispatch_event();
  if (!saw_event_ && !utils::text::strip(unframed_).empty()) return parse_completion(unframed_, secret_);
  if (!done_ && !result_.finish_reason) {
    throw TruncatedStream("the chat stream ended before the completion was complete");
  }
  result_.content = strip_reasoning(result_.content);
  return result_;
}

void StreamReader::take_line(std::string_view line) {
  if (line.empty()) {
    dispatch_event();
    return;
  }
  if (!line.starts_with("data:")) return;  // comments (":") and the fields a completion does not use
  line.remove_prefix(5);
  if (line.starts_with(' ')) line.remove_prefix(1);
  if (has_event_data_) event_data_ += '\n';
  event_data_.append(line);
  has_event_data_ = true;
}

void StreamReader::dispatch_event() {
  if (!has_event_data_) return;
  saw_event_ = true;
  unframed_.clear();
  const std::string data = std::move(event_data_);
  event_data_.clear();
  has_event_data_ = false;
  if (done_) return;  // nothing after the end marker belongs to the completion
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  take_chunk(data);
}

void StreamReader::take_chunk(std::string_view data) {
  const json chunk = parsed_object(data, "a stream event", secret_);
  throw_on_reported_error(chunk);
  take_model(chunk, result_);
  take_usage(chunk, result_);
  const json& choices = member(chunk, "choices");
  // The closing usage event carries no choice at all.
  if (!choices.is_array() || choices.empty()) return;
  const json& choice = choices.front();
  const json& content = member(member(choice, "delta"), "content");
  if (content.is_string()) result_.content += content.get_ref<const std::string&>();
  take_finish_reason(choice, result_);
}

}  // namespace llm_internal

}  // namespace halvet_mordane::engines
