#define PCRE2_CODE_UNIT_WIDTH 8
#include "brimvale/util/regex.h"

#include <fmt/format.h>
#include <pcre2.h>

#include "brimvale/util/errors.h"

namespace brimvale {

// An unknown name gives false rather than an error.
bool RegexMatch::matched(std::string_view name) const {
  const size_t i = index_of(name);
  return i != npos && matched(i);
}

// A RegexMatch with no Regex, or a name the pattern lacks, maps to npos.
size_t RegexMatch::index_of(std::string_view name) const {
  const int number = regex_ ? regex_->group_number(name) : -1;
  return number < 0 ? npos : static_cast<size_t>(number);
}

// Spans are byte offsets into the subject. An out-of-range or unset group gives an empty view.
std::string_view RegexMatch::group(size_t group) const {
  if (!matched(group)) return {};
  return subject_.substr(spans_[group].first, spans_[group].second - spans_[group].first);
}

std::string_view RegexMatch::group(std::string_view name) const {
  const size_t i = index_of(name);
  return i == npos ? std::string_view{} : group(i);
}

// A named group that took no part in the match reports npos, because its span stays at the initial
// npos pair.
size_t RegexMatch::start(std::string_view name) const {
  const size_t i = index_of(name);
  return i == npos ? npos : spans_[i].first;
}

size_t RegexMatch::end(std::string_view name) const {
  const size_t i = index_of(name);
  return i == npos ? npos : spans_[i].second;
}

// kUtf also sets UCP, so classes such as \w and \d use Unicode properties.
Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern) {
  uint32_t options = 0;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  if (flags & kUtf) options |= PCRE2_UTF | PCRE2_UCP;
  if (flags & kMultiline) options |= PCRE2_MULTILINE;
  if (flags & kDotAll) options |= PCRE2_DOTALL;
  // Kept so that find_all can step over whole UTF-8 sequences after an empty match.
  utf_ = (flags & kUtf) != 0;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                   options, &error_code, &error_offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    throw ValueError(fmt::format("Invalid regular expression at {}: {}", error_offset,
                                 reinterpret_cast<const char*>(message)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // optional speed-up; falls back when absent
  // Assigned only after a successful compile, so a throw above leaves nothing to free.
  code_ = code;
}

Regex::~Regex() {
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

Regex::Regex(Regex&& other) noexcept
    : pattern_(std::move(other.pattern_)), code_(other.code_), utf_(other.utf_) {
  // Nulled so the moved-from object's destructor cannot free the code that now belongs to this
  // one.
  other.code_ = nullptr;
}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    // Releases this object's own code before taking over the other's.
    if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
    pattern_ = std::move(other.pattern_);
    code_ = other.code_;
    utf_ = other.utf_;
    other.code_ = nullptr;
  }
  return *this;
}

int Regex::group_number(std::string_view name) const {
  // Copied because PCRE2 looks the name up as a zero-terminated string.
  const std::string key(name);
  const int number = pcre2_substring_number_from_name(static_cast<pcre2_code*>(code_),
                                                      reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  return number < 0 ? -1 : number;
}

std::optional<RegexMatch> Regex::run(std::string_view subject, size_t start,
                                     unsigned options) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // Match data is created and freed on every call, so run keeps no state between calls.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       options, data, nullptr);
  // When the JIT stack runs out, the same match is retried with the interpreter.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                     options | PCRE2_NO_JIT, data, nullptr);
  }
  // Only "no match" becomes nullopt. Other failures, such as hitting a match limit, throw after
  // the data is freed.
  if (rc < 0) {
    pcre2_match_data_free(data);
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(rc, message, sizeof message);
    throw ValueError(fmt::format("Regular expression failed: {}",
                                 reinterpret_cast<const char*>(message)));
  }
  uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  RegexMatch m;
  m.subject_ = subject;
  m.regex_ = this;
  // The spans are sized for every capture group and start unset. PCRE2 returns rc as one more than
  // the highest set pair. For example, (a)|(b) on "b" gives rc 3 with pair 1 unset, so the spans
  // are {0,1}, {npos,npos}, {0,1}.
  m.spans_.resize(groups + 1, {RegexMatch::npos, RegexMatch::npos});
  for (uint32_t i = 0; i <= groups && i < static_cast<uint32_t>(rc); ++i) {
    if (ovector[2 * i] == PCRE2_UNSET) continue;
    m.spans_[i] = {ovector[2 * i], ovector[2 * i + 1]};
  }
  pcre2_match_data_free(data);
  return m;
}

std::optional<RegexMatch> Regex::search(std::string_view subject, size_t start) const {
  // A start past the end returns nullopt instead of letting PCRE2 report a bad offset.
  if (start > subject.size()) return std::nullopt;
  return run(subject, start, 0);
}

std::optional<RegexMatch> Regex::match(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  return run(subject, start, PCRE2_ANCHORED);
}

std::optional<RegexMatch> Regex::fullmatch(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

// For example, x* on "ab" matches empty at 0, 1 and 2, giving three matches. Position 3 then ends
// the loop.
std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  size_t position = 0;
  while (position <= subject.size()) {
    auto m = run(subject, position, 0);
    if (!m) break;
    const size_t begin = m->start(), end = m->end();
    out.push_back(std::move(*m));
    if (end == begin) {
      // Step over one character (a whole UTF-8 sequence in UTF mode).
      position = end + 1;
      // In UTF mode PCRE2 rejects a start offset inside a character, so continuation bytes are
      // skipped.
      if (utf_) {
        while (position < subject.size() && (static_cast<unsigned char>(subject[position]) & 0xC0) == 0x80)
          ++position;
      }
    } else {
      position = end;
    }
  }
  return out;
}

}  // namespace brimvale
