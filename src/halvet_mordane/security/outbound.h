#pragma once

// The one redaction step in front of every model service. The chat, decision and embedding clients
// pass their whole request through it before anything is sent, so that no caller can forget to
// redact repository, agent or index text: the callers' own redaction of what they gather stays, and
// this step catches what they do not (signatures, docstrings, steering notes, agent questions, option
// texts). It fails closed: when a text cannot be redacted the error passes out and nothing is sent.

#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvet_mordane::security {

// Raised when an outbound text cannot be redacted; the client must not send its request.
class RedactionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` with every secret the default scanner finds (entropy pass included) replaced by
// "[REDACTED]". Throws RedactionError when the scan fails.
std::string redact_outbound(std::string_view text);

// Every string value of `payload`, at any depth, redacted in place; member names are left as they
// are (they are the protocol's own). Throws RedactionError when a value cannot be redacted, leaving
// `payload` partly redacted: the caller discards it.
void redact_payload(nlohmann::ordered_json& payload);

}  // namespace halvet_mordane::security
