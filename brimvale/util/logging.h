#pragma once
// The program's one rotating log file "brimvale.log" and its loggers.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale {

inline constexpr std::uintmax_t LOG_MAX_BYTES = 2'000'000;
inline constexpr int LOG_BACKUP_COUNT = 3;

// "brimvale.log" in "Veltrane" inside %LOCALAPPDATA%, or inside the home folder.
std::filesystem::path default_log_path();

// Creates the log folder, attaches the rotating file to the "brimvale" logger once per
// process (a second call attaches nothing), writes the start line and returns the path.
// IoError when the folder or file cannot be created.
std::filesystem::path configure_logging(const std::optional<std::filesystem::path>& path = std::nullopt);

enum class LogLevel { Info, Warning, Error };

// A named logger below "brimvale" ("brimvale", "brimvale.gui", "brimvale.playback").
// Records go to the attached file; without one they are dropped.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void info(std::string_view message) const { log(LogLevel::Info, message); }
  void warning(std::string_view message) const { log(LogLevel::Warning, message); }
  void error(std::string_view message) const { log(LogLevel::Error, message); }
  // Error with the failure's details on the following lines.
  void exception(std::string_view message, const std::exception& error) const;
  void log(LogLevel level, std::string_view message) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

const Logger& get_logger(std::string_view name);

namespace detail {
// One formatted line without its line break: "2025-03-15 14:02:33,123 INFO brimvale: text".
std::string format_log_line(LogLevel level, std::string_view logger, std::string_view message);
// Detaches the file (tests only).
void reset_logging_for_tests();
}  // namespace detail

}  // namespace brimvale
