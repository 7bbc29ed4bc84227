#pragma once

// The entry builder the response builders and the tools that assemble their own entries share. It
// is inline for speed and so needs the whole JSON header, which is why it is not in replyforms.h.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace halvet_mordane::replyforms {

// Appends members in the order given. A builder's keys are distinct, so the duplicate search of
// operator[] (a scan of the members so far) and the regrowth of the member list are pure cost, which
// a page of a few hundred entries paid for in every tool result.
class Members {
 public:
  explicit Members(std::size_t count) { result_.get_ref<nlohmann::ordered_json::object_t&>().reserve(count); }

  template <class T>
  Members& add(std::string_view key, T&& value) {
    result_.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(
        std::string(key), nlohmann::ordered_json(std::forward<T>(value)));
    return *this;
  }
  nlohmann::ordered_json take() { return std::move(result_); }

 private:
  nlohmann::ordered_json result_ = nlohmann::ordered_json::object();
};

}  // namespace halvet_mordane::replyforms
