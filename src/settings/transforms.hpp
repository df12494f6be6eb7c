#pragma once
// The "transforms" section: shipped and user-made text transforms, which of them run on every
// dictation, and the user's writing samples.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

enum class TransformKind { Ai, Rules };
enum class CaseMode { Upper, Lower, Title, Sentence };

struct LinesMode {
  enum class Kind { Bullets, Numbered, Join, SplitOn };
  Kind kind = Kind::Bullets;
  std::string split_on;  // only for SplitOn

  bool operator==(const LinesMode&) const = default;
};

// One rule step; written with its "op" first.
struct Step {
  struct Replace {
    std::string find;
    std::string with;
    bool regex = false;
    bool case_insensitive = false;
    bool operator==(const Replace&) const = default;
  };
  struct Case {
    CaseMode mode = CaseMode::Upper;
    bool operator==(const Case&) const = default;
  };
  struct Wrap {
    std::string prefix;
    std::string suffix;
    bool operator==(const Wrap&) const = default;
  };
  struct Lines {
    LinesMode mode;
    bool operator==(const Lines&) const = default;
  };
  struct Trim {
    bool operator==(const Trim&) const = default;
  };

  std::variant<Replace, Case, Wrap, Lines, Trim> op;
  bool operator==(const Step&) const = default;
};

// A named provider and model for a transform.
struct ModelPair {
  std::string provider;
  std::string model;
  bool operator==(const ModelPair&) const = default;
};
// A transform's model: automatic (nullopt, written "auto") or a provider and model.
using Stored = std::optional<ModelPair>;

struct Transform {
  std::string id;
  std::string name;
  std::string description;
  TransformKind kind = TransformKind::Ai;
  std::string system;
  std::vector<Step> steps;
  Stored model;
  std::optional<std::string> hotkey;
  bool builtin = false;  // an unedited copy of the shipped transform of this id
  bool needs_spoken_code = false;

  bool operator==(const Transform&) const = default;
};

struct Transforms {
  std::vector<Transform> items;  // the factory tree fills it with the shipped transforms
  std::optional<std::string> auto_apply = std::string("clean");  // none when a stored section lacks it
  std::vector<std::string> also_apply;
  std::string writing_samples;

  bool operator==(const Transforms&) const = default;
};

[[nodiscard]] De<Stored> read_stored(const Json& v);
[[nodiscard]] De<Step> read_step(const Json& v);
[[nodiscard]] De<Transform> read_transform(const Json& v);
[[nodiscard]] De<Transforms> read_transforms(const Json& v);

OrderedJson write_json(const Stored& s);
OrderedJson write_json(const Step& s);
OrderedJson write_json(const Transform& t);
OrderedJson write_json(const std::vector<Transform>& list);
OrderedJson write_json(const Transforms& t);
// The key-ordered value forms (what sync and the migration insert).
Json transform_value(const Transform& t);
Json transforms_value(const std::vector<Transform>& list);
// The compact text of a list of transforms, as replies that list transforms carry it.
std::string transforms_compact(const std::vector<Transform>& list);

}  // namespace vorbellix::settings
