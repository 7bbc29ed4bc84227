#pragma once

// The named parameters of one tool request, read with the type each entry gives them. Requests come
// from agents and other programs: an absent or null member takes the entry's default, and a member of
// another JSON type is refused with a utils::ValueError that names it, so that no handler runs on a
// value it would misread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/actiondesk.h"

namespace halvet_mordane::actiondesk {

class NamedParams {
 public:
  // `params` is an object or null (no parameters); anything else is refused. The object is read in
  // place and must outlive this view. `tool` names the catalogue entry whose published defaults the
  // reads without a fallback take; a tool that is not in the catalogue publishes none.
  explicit NamedParams(const Json& params, std::string_view tool = {});

  // Reads without a fallback take the default the catalogue publishes for the parameter, so that a
  // handler called directly answers as one called through the server. Asking for a parameter the
  // catalogue publishes no default for is a programming error (std::logic_error).
  std::string text(std::string_view name) const;
  std::int64_t integer(std::string_view name) const;
  double real(std::string_view name) const;
  bool flag(std::string_view name) const;

  // Reads with a fallback, for the parameters the catalogue publishes no default for.
  std::string text(std::string_view name, std::string_view fallback) const;
  OptionalText optional_text(std::string_view name) const;
  // A JSON integer within int64, or a real with an integral value, since some clients send every
  // number as a real.
  std::int64_t integer(std::string_view name, std::int64_t fallback) const;
  // Any finite JSON number.
  double real(std::string_view name, double fallback) const;
  bool flag(std::string_view name, bool fallback) const;
  std::optional<bool> optional_flag(std::string_view name) const;
  // A list whose every item is a text.
  OptionalTexts optional_texts(std::string_view name) const;
  // The member as it was given, of whatever type, for a parameter the entry only passes on to a caller
  // that checks it.
  Json passed_on(std::string_view name, Json fallback) const;

 private:
  // The member, or nullptr when it is absent or null.
  const Json* given(std::string_view name) const;
  // The published default of the parameter; std::logic_error when there is none.
  Json published(std::string_view name) const;

  const Json& params_;
  std::string tool_;
};

}  // namespace halvet_mordane::actiondesk
