#pragma once

// A repository as a careless team commits it: realistic credentials planted in code, configuration,
// docstrings, default arguments and environment files, each one a value that must never reach a model
// service. Tests write it into a repository, drive a feature that talks to a loopback model server,
// and check every recorded request body against `planted_secrets()`.

#include <filesystem>
#include <string>
#include <vector>

namespace halvet_mordane::test_support {

struct PlantedSecret {
  std::string form;   // what kind of credential it is, for the failure message
  std::string value;  // the text that must not appear in any request
};

// Every planted value, each unique enough that a substring search cannot hit anything else.
const std::vector<PlantedSecret>& planted_secrets();

// The repository-relative files and their contents, Python and configuration, holding every value
// of `planted_secrets()` at least once. "app/client.py" defines `make_client` (secrets as default
// arguments and in the docstring), `ApiClient` (a token in the class docstring, a key constant),
// `connect` (a database URL) and, last, two provider tokens under plain names and `page_on_call`
// (a password stated in its docstring); "app/service.py" calls the first three, so that the symbols
// have callers and show in any grounding of the "app" module. The README states a password in prose.
std::vector<std::pair<std::string, std::string>> planted_secret_files();

// Writes `planted_secret_files()` under `root`.
void write_planted_secrets(const std::filesystem::path& root);

// The planted values that `text` holds, as "form: value" lines; empty when none. For
// EXPECT_EQ(leaked_secrets(body), "") << body.
std::string leaked_secrets(const std::string& text);

}  // namespace halvet_mordane::test_support
