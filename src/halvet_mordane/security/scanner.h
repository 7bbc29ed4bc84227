#pragma once

// Finding credentials in text: an ordered table of expressions for known credential forms, then an
// entropy pass over quoted strings whose characters look random. `redact` is the guard for every text
// that leaves the machine for a model service: it fails closed (an error passes out, the caller must
// not send) and leaves no fragment of what it finds. The scanner keeps no state between calls and
// takes no lock; its operations may run on several threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/regex.h"

namespace halvet_mordane::security {

enum class SecretType {
  AWS_ACCESS_KEY,
  AWS_SECRET_KEY,
  GITHUB_TOKEN,
  GITHUB_PAT,
  STRIPE_KEY,
  JWT_TOKEN,
  GENERIC_API_KEY,
  GENERIC_SECRET,
  GENERIC_PASSWORD,
  PRIVATE_KEY,
  HIGH_ENTROPY,
};

// "aws_access_key", "github_token", ... "high_entropy".
std::string_view to_string(SecretType type);
// The member whose text is `value`, or nullopt.
std::optional<SecretType> secret_type_from(std::string_view value);
// A member compares equal to its text.
inline bool operator==(SecretType type, std::string_view value) {
  return to_string(type) == value;
}

// One detection. Offsets count code points of the scanned text; the span is half-open.
struct SecretMatch {
  SecretType secret_type = SecretType::HIGH_ENTROPY;
  std::string match;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::optional<std::int64_t> line;  // 1-based line of `start`

  bool operator==(const SecretMatch&) const = default;
};

// The record as logs may show it, without the secret or its offsets: "SecretMatch(github_token, line=12)".
std::string to_string(const SecretMatch& match);

inline constexpr std::string_view REDACTED_PLACEHOLDER = "[REDACTED]";
inline constexpr double MIN_ENTROPY_THRESHOLD = 4.5;
inline constexpr int MIN_SECRET_LENGTH = 16;
// The longest quoted run the entropy pass of `scan` considers.
inline constexpr int kMaxSecretLength = 64;
// The largest file `scan_file` reads.
inline constexpr std::uint64_t kMaxScanFileBytes = 10 * 1024 * 1024;

using SecretPattern = std::pair<SecretType, utils::regex::Regex>;

// The thirteen known credential forms, in the order that decides which type an identical span gets.
const std::vector<SecretPattern>& SECRET_PATTERNS();

// Further credential forms, searched after the thirteen in this order and under the same group rule
// (group 1 when present): more provider tokens (GitHub OAuth, user, server and refresh tokens, AWS
// temporary and other key ids, Slack, Google, OpenAI and Anthropic, GitLab, npm, PyPI, Hugging Face,
// SendGrid, Stripe restricted keys and webhook secrets, Twilio, Telegram, Mailchimp, Mailgun,
// Doppler, Postman, Pulumi, Alibaba Cloud, Databricks, Twitter, RubyGems, Shopify, Discord, Heroku,
// DigitalOcean, Dropbox, Terraform Cloud, Vault, Entra ID client secrets), webhook URLs, the password
// of a URL, Authorization headers, Azure account keys, private-key headers of any label, and the
// values of password, secret, token and API-key names: quoted anywhere, unquoted where the assignment
// is the whole line (YAML, .env, shell, properties, INI) or a Markdown code span, as an inline
// NAME=value with a digit in the value, as an kXml element, in .netrc lines, stated in prose ("the
// password is ..."), in curl's user option and header options, in NuGet and .npmrc settings; and
// Heroku and Datadog keys beside their provider's name. Every expression keeps its work per start
// position bounded, so that a text of any length stays within the regex limits.
const std::vector<SecretPattern>& extended_secret_patterns();

// Shannon entropy of `data` in bits per character (code point); 0.0 for an empty text.
double calculate_entropy(std::string_view data);

class SecretScanner {
 public:
  // Throws utils::ValueError when `min_length` lies outside 1..kMaxSecretLength: such a scanner
  // could not run its entropy pass at all.
  explicit SecretScanner(bool enable_entropy = true, double entropy_threshold = MIN_ENTROPY_THRESHOLD,
                         int min_length = MIN_SECRET_LENGTH,
                         std::optional<std::vector<SecretPattern>> additional_patterns = std::nullopt);

  // Every secret in `content`: the matches of `patterns` row by row in text order, then the entropy
  // matches in text order. A span already reported is not reported again.
  std::vector<SecretMatch> scan(std::string_view content) const;

  // `content` with every secret replaced by one `placeholder` per merged span. Beyond what `scan`
  // reports it also covers the body of a private key through its END line (or the end of the text),
  // the rest of a token run a fixed-length form stops inside, and, when the entropy pass is on,
  // quoted runs longer than kMaxSecretLength and unquoted NAME=value values that pass the entropy
  // rule. Errors of the search pass out: on a failure nothing of `content` is returned.
  std::string redact(std::string_view content, std::string_view placeholder = REDACTED_PLACEHOLDER) const;

  bool has_secrets(std::string_view content) const;

  // The secrets of the regular file at `file_path` (never through a link as its last component, never
  // a FIFO or device, at most kMaxScanFileBytes), its bytes decoded as UTF-8 with U+FFFD for
  // invalid sequences. Throws models::SymlinkError "Path is a symlink (not allowed): " + path for a
  // link, utils::ValueError "File too large (N bytes): " + path over the cap and "Not a regular
  // file: " + path for anything but a regular file, utils::OSError for any other failure.
  std::vector<SecretMatch> scan_file(const std::string& file_path) const;

  // The read step of scan_file, with its errors.
  std::string _read_file_no_follow(const std::string& file_path) const;

  // The entropy pass of `scan`: quoted runs of min_length..kMaxSecretLength token characters that
  // share no character with an excluded (start, end) code-point span.
  std::vector<SecretMatch> _scan_entropy(
      std::string_view content,
      const std::vector<std::pair<std::int64_t, std::int64_t>>& exclude_ranges) const;

  bool enable_entropy;
  double entropy_threshold;
  int min_length;
  // SECRET_PATTERNS, then extended_secret_patterns, then the additional patterns of the construction.
  std::vector<SecretPattern> patterns;
};

}  // namespace halvet_mordane::security
