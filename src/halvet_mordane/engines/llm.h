#pragma once

// Chat-completion client: one blocking completion per call from an OpenAI-compatible endpoint
// ("<base_url>/chat/completions"), streamed by default so that long replies never hit a gateway's
// idle limit, retried with bounded back-off on transient failures, and returned without the
// model's reasoning blocks. A client holds only immutable settings, so concurrent calls from page
// threads need no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/utils/httpkit.h"

namespace halvet_mordane::config {
struct Config;
}

namespace halvet_mordane::engines {

// The only place the API key of a chat provider is read from; configuration files never hold it.
inline constexpr std::string_view kLlmApiKeyEnv = "HALVET_LLM_API_KEY";
// The provider that needs the Copilot adapter, and that adapter's chat endpoint.
inline constexpr std::string_view kCopilotProvider = "copilot";
inline constexpr std::string_view kCopilotBaseUrl = "https://api.githubcopilot.com";
// Reply size cap: far above any completion a page needs, far below what would hurt the process.
inline constexpr std::size_t kLlmMaxResponseBytes = std::size_t{32} << 20;

// A chat completion that could not be made: an unconfigured client, a refused request, an
// unreadable reply, or a call that still failed after the retries. The text is for people and
// never holds the API key.
class LLMError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ChatMessage {
  std::string role;
  std::string content;
};

// One completion. `content` has every reasoning block (<think>...</think> and its kin) removed.
struct LLMResult {
  std::string content;
  std::optional<std::string> model;  // the model that answered, as the provider named it
  std::int64_t prompt_tokens = 0;    // 0 when the provider reports none
  std::int64_t completion_tokens = 0;
  std::optional<std::string> finish_reason;
};

struct LLMSettings {
  std::string provider = "openai";
  std::string base_url = {};
  std::string model = {};
  std::optional<std::string> api_key = {};
  // Wall-clock bound of one whole `chat` call, retries and pauses included.
  double timeout_s = 1200.0;
  std::int64_t max_retries = 2;
  double temperature = 0.2;
  std::int64_t max_tokens = 16000;
  bool stream = true;
  std::size_t max_response_bytes = kLlmMaxResponseBytes;
};

class LLMClient {
 public:
  // `sleep` takes the back-off pauses; empty sleeps the calling thread.
  explicit LLMClient(LLMSettings settings, utils::httpkit::RetrySleep sleep = {});

  const LLMSettings& settings() const { return settings_; }

  // True when a call has what it needs: a base URL, a model and an API key, for a provider this
  // build can serve (the Copilot adapter is not part of it).
  bool is_configured() const;

  // One blocking completion over `messages`. An absent `temperature` or `max_tokens` takes the
  // configured value; `response_json` asks for a JSON-object reply. LLMError on failure.
  LLMResult chat(const std::vector<ChatMessage>& messages, std::optional<double> temperature = std::nullopt,
                 std::optional<std::int64_t> max_tokens = std::nullopt, bool response_json = false) const;

 private:
  LLMSettings settings_;
  utils::httpkit::RetrySleep sleep_;
};

// A client from the `generation` section, the key from HALVET_LLM_API_KEY (absent when unset or
// empty). Makes no request; the client may be unconfigured.
LLMClient build_llm_client_from_config(const config::Config& config, utils::httpkit::RetrySleep sleep = {});

// `text` without reasoning blocks (<think>, <thinking>, <reasoning>, in any letter case), including
// an unclosed block at the end and a closing tag whose opening the provider left out, trimmed.
std::string strip_reasoning(std::string_view text);

}  // namespace halvet_mordane::engines
