#pragma once

// The index record of one architectural component, and the closed set of layer names.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvet_mordane/models/row.h"

namespace halvet_mordane::models {

// Architectural layers, carried as their text; nothing converts or checks a layer.
struct Layer {
  static constexpr std::string_view kPresentation = "presentation";
  static constexpr std::string_view kApplication = "application";
  static constexpr std::string_view kDomain = "domain";
  static constexpr std::string_view kInfrastructure = "infrastructure";
  static constexpr std::string_view kTest = "test";
  static constexpr std::string_view kShared = "shared";
  static constexpr std::string_view kApi = "api";
  static constexpr std::string_view kService = "service";
  static constexpr std::array<std::string_view, 8> kValues{
      kPresentation, kApplication, kDomain, kInfrastructure, kTest, kShared, kApi, kService};
};

// Immutable: fields are read through accessors.
class Component {
 public:
  // Throws utils::ValueError when `name` is empty, then when `path_pattern` is empty.
  Component(std::optional<std::int64_t> id, std::string name, std::string layer, std::string path_pattern);

  // A row of the `components` table: id, name, layer, path_pattern. Throws utils::ValueError for
  // another length, utils::TypeError for a column of the wrong storage class, and the constructor's
  // errors.
  static Component from_row(const Row& row);

  const std::optional<std::int64_t>& id() const noexcept { return id_; }
  const std::string& name() const noexcept { return name_; }
  const std::string& layer() const noexcept { return layer_; }
  const std::string& path_pattern() const noexcept { return path_pattern_; }

  bool operator==(const Component&) const = default;

 private:
  std::optional<std::int64_t> id_;
  std::string name_;
  std::string layer_;
  std::string path_pattern_;
};

}  // namespace halvet_mordane::models

template <>
struct std::hash<halvet_mordane::models::Component> {
  std::size_t operator()(const halvet_mordane::models::Component& component) const noexcept;
};
