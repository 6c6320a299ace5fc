#pragma once
// Failure kinds. Every exception carries the message meant for the user as what().
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brimvale {

// Base of every failure the program raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something the user named does not exist (a folder without recordings, a missing file).
class NotFoundError : public Error {
 public:
  using Error::Error;
};

// Input that is present but not acceptable.
class ValueError : public Error {
 public:
  using Error::Error;
};

// Text that does not follow its grammar (a log line, a review file, a manifest).
class FormatError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A value the operator typed or a file's content that fails a rule.
class ValidationError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A file far larger than any real one of its kind, refused before it is read.
class FileTooLargeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A date or time that does not exist (month 13, 31 April, hour 24).
class DateParseError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The file system or a device refused (open, write, rename, remove).
class IoError : public Error {
 public:
  using Error::Error;
};

// The user asked an analysis to stop.
class AnalysisCancelled : public Error {
 public:
  using Error::Error;
};

// The user asked the practice download to stop.
class ExampleDataCancelled : public Error {
 public:
  using Error::Error;
};

// Re-throws the failure being handled (call it inside a catch block) with `context` and ": "
// put before its message, keeping its kind, so that a message about a bad file names the file:
// "The result file qtc_decode.json is damaged: Unterminated string: …". A message that names
// `file` already is passed on unchanged. Failures that are not an Error pass on unchanged.
[[noreturn]] void rethrow_naming_file(const std::filesystem::path& file, std::string_view context);

}  // namespace brimvale
