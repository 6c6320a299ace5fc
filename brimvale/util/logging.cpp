/*
 * Writes log lines through spdlog into one shared rotating file. configure_logging creates that
 * file sink once. get_logger hands out one Logger per name for the life of the process. On each
 * message a Logger fetches, or lazily creates, the spdlog logger of its name on the sink. Before
 * configuration, or after a reset, no sink exists and messages are dropped. One mutex in LogState
 * guards the sink and both maps.
 */
#include "brimvale/util/logging.h"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <cxxabi.h>
#include <typeinfo>

#include "brimvale/util/datetime.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/user_folders.h"
#include "brimvale/version/version.h"

namespace brimvale {
namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// Levels above err (critical) count as Error; trace and debug count as Info.
LogLevel from_spdlog(spdlog::level::level_enum level) {
  if (level >= spdlog::level::err) return LogLevel::Error;
  if (level == spdlog::level::warn) return LogLevel::Warning;
  return LogLevel::Info;
}

// Rotates before a record is written when the file is not empty and its size plus the new
// line reaches the limit; keeps three old files (.1 newest, .3 oldest).
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::filesystem::path path) : path_(std::move(path)) { open(); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string line =
        detail::format_log_line(from_spdlog(msg.level),
                                std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                std::string_view(msg.payload.data(), msg.payload.size())) +
        "\n";
    // The check comes before writing, so the new line opens a fresh file. size_ > 0 keeps an
    // oversized line from rotating an empty file again and again.
    if (size_ > 0 && size_ + line.size() >= LOG_MAX_BYTES) rotate();
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    // Flushed per line, so the file keeps pace with size_ and readers of the log see each record
    // as it is written.
    out_.flush();
    size_ += line.size();
  }
  void flush_() override { out_.flush(); }

 private:
  // Appends, and takes size_ from the file, so lines from earlier runs count towards the limit; an
  // unreadable size counts as 0. An IoError here leaves the constructor, or, through rotate,
  // sink_it_.
  void open() {
    out_.open(path_, std::ios::binary | std::ios::app);
    if (!out_) throw IoError(fmt::format("Cannot open the log file {}", path_.string()));
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : size;
  }

  std::filesystem::path numbered(int n) const {
    // Appended to the path itself: a round trip through narrow text loses letters on Windows.
    return std::filesystem::path(path_) += "." + std::to_string(n);
  }

  // Errors are ignored, and missing backups are skipped. Moves run from the highest number down so
  // none is overwritten: with three kept, .3 is removed, .2 becomes .3, .1 becomes .2, and the log
  // becomes .1.
  void rotate() {
    out_.close();
    std::error_code ec;
    std::filesystem::remove(numbered(LOG_BACKUP_COUNT), ec);
    for (int n = LOG_BACKUP_COUNT - 1; n >= 1; --n) {
      if (std::filesystem::exists(numbered(n), ec)) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    }
    std::filesystem::rename(path_, numbered(1), ec);
    open();
  }

  std::filesystem::path path_;
  std::ofstream out_;
  std::uintmax_t size_ = 0;
};

struct LogState {
  std::mutex mutex;
  std::shared_ptr<RotatingFileSink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> backends;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

// A function-local static: it is built on first use, and C++ makes that construction thread-safe.
LogState& state() {
  static LogState instance;
  return instance;
}

// Returns null until configure_logging has created the sink, so logging before that is silently
// dropped.
std::shared_ptr<spdlog::logger> backend_for(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.sink) return nullptr;
  auto it = s.backends.find(name);
  if (it != s.backends.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(name), s.sink);
  logger->set_level(spdlog::level::info);
  s.backends.emplace(std::string(name), logger);
  return logger;
}

}  // namespace

std::filesystem::path default_log_path() {
  return local_app_data_folder() / "Veltrane" / "brimvale.log";
}

std::filesystem::path configure_logging(const std::optional<std::filesystem::path>& path) {
  const std::filesystem::path target = path ? *path : default_log_path();
  std::error_code ec;
  if (target.has_parent_path()) {
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) {
      throw IoError(fmt::format("Cannot create the log folder {}: {}", target.parent_path().string(),
                                ec.message()));
    }
  }
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Only the first call creates the sink; a later call with another path keeps writing into the
    // first file.
    if (!s.sink) s.sink = std::make_shared<RotatingFileSink>(target);
  }
  // Outside the braces because get_logger and log take the same non-recursive mutex; logging while
  // it is held would deadlock.
  get_logger("brimvale").info(fmt::format("Application start {} version {}", APP_NAME, VERSION));
  return target;
}

void Logger::log(LogLevel level, std::string_view message) const {
  auto backend = backend_for(name_);
  if (!backend) return;
  const auto spd_level = level == LogLevel::Error     ? spdlog::level::err
                         : level == LogLevel::Warning ? spdlog::level::warn
                                                      : spdlog::level::info;
  // The message is passed as an argument to "{}" so braces inside it are not read as format
  // fields.
  backend->log(spd_level, "{}", message);
}

void Logger::exception(std::string_view message, const std::exception& error) const {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, freed below; on failure the mangled name is logged
  // instead.
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  const std::string type = status == 0 && demangled ? demangled : typeid(error).name();
  std::free(demangled);
  log(LogLevel::Error, fmt::format("{}\n{}: {}", message, type, error.what()));
}

// Loggers sit behind unique_ptr and are never removed, so the returned reference stays valid as
// the map grows and across resets.
const Logger& get_logger(std::string_view name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.loggers.find(name);
  if (it == s.loggers.end()) {
    it = s.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *it->second;
}

namespace detail {

// For example: "2024-08-10 14:23:05,007 WARNING brimvale: text", with the milliseconds padded to
// three digits.
std::string format_log_line(LogLevel level, std::string_view logger, std::string_view message) {
  const LocalNow now = local_now();
  return fmt::format("{},{:03} {} {}: {}", now.datetime.iso_text(), now.millisecond,
                     level_name(level), logger, message);
}

// Drops the sink and backends but keeps the Loggers, so references already handed out stay valid.
// Their messages are dropped until logging is configured again.
void reset_logging_for_tests() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.backends.clear();
  s.sink.reset();
}

}  // namespace detail
}  // namespace brimvale
