#pragma once
// Regular expressions with named groups, compiled once (backtracking semantics).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

class Regex;

// One match: spans of the whole match (group 0) and of every capturing group.
class RegexMatch {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  bool matched(size_t group) const { return group < spans_.size() && spans_[group].first != npos; }
  bool matched(std::string_view name) const;
  // Text of a group; empty when the group did not take part.
  std::string_view group(size_t group = 0) const;
  std::string_view group(std::string_view name) const;
  size_t start(size_t group = 0) const { return spans_.at(group).first; }
  size_t end(size_t group = 0) const { return spans_.at(group).second; }
  size_t start(std::string_view name) const;
  size_t end(std::string_view name) const;

 private:
  friend class Regex;
  size_t index_of(std::string_view name) const;
  std::string_view subject_;
  std::vector<std::pair<size_t, size_t>> spans_;
  const Regex* regex_ = nullptr;
};

class Regex {
 public:
  enum Flag : unsigned { kNone = 0, kIgnoreCase = 1, kUtf = 2, kMultiline = 4, kDotAll = 8 };

  // Throws ValueError for a pattern that does not compile.
  explicit Regex(std::string_view pattern, unsigned flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match at or after `start`.
  std::optional<RegexMatch> search(std::string_view subject, size_t start = 0) const;
  // A match that begins exactly at `start`.
  std::optional<RegexMatch> match(std::string_view subject, size_t start = 0) const;
  // A match of the whole subject.
  std::optional<RegexMatch> fullmatch(std::string_view subject) const;
  // Every match left to right, without overlap; after an empty match the search moves on
  // by one character.
  std::vector<RegexMatch> find_all(std::string_view subject) const;

  // Number of a named group, or -1.
  int group_number(std::string_view name) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<RegexMatch> run(std::string_view subject, size_t start, unsigned options) const;
  std::string pattern_;
  void* code_ = nullptr;
  bool utf_ = false;
};

}  // namespace brimvale
