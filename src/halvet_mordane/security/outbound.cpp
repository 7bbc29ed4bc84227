#include "halvet_mordane/security/outbound.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "halvet_mordane/security/scanner.h"

namespace halvet_mordane::security {

namespace {

const SecretScanner& outbound_scanner() {
  static const SecretScanner scanner;
  return scanner;
}

void redact_values(nlohmann::ordered_json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    text = redact_outbound(text);
  } else if (value.is_structured()) {
    for (nlohmann::ordered_json& member : value) redact_values(member);
  }
}

}  // namespace

std::string redact_outbound(std::string_view text) {
  try {
    return outbound_scanner().redact(text);
  } catch (const std::exception& error) {
    // The scanner's message names no secret: it comes from the expression engine or a limit.
    throw RedactionError(std::string("text bound for a model service could not be redacted: ") +
                         error.what());
  }
}

void redact_payload(nlohmann::ordered_json& payload) {
  redact_values(payload);
}

}  // namespace halvet_mordane::security
