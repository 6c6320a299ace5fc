/*
 * Turns the exception being handled into a new one of the same kind, with `context` put before its
 * message unless the message already contains the file's name. Each handler throws, so the
 * function never returns. A kind not listed here, such as AnalysisCancelled or a non-Error
 * exception, leaves through the bare `throw;` unchanged.
 */
#include "brimvale/util/errors.h"

#include <fmt/format.h>

namespace brimvale {

void rethrow_naming_file(const std::filesystem::path& file, std::string_view context) {
  const auto name = file.filename().u8string();
  // Views the name's UTF-8 bytes as char so that they can be searched for, byte by byte, in
  // what().
  const std::string_view file_name(reinterpret_cast<const char*>(name.data()), name.size());
  auto message = [&](const std::exception& error) {
    const std::string_view text = error.what();
    if (!file_name.empty() && text.find(file_name) != std::string_view::npos) return std::string(text);
    return fmt::format("{}: {}", context, text);
  };
  // Most derived kinds first: callers tell failures apart by their kind.
  try {
    throw;
  } catch (const FileTooLargeError& error) {
    throw FileTooLargeError(message(error));
  } catch (const DateParseError& error) {
    throw DateParseError(message(error));
  } catch (const ValidationError& error) {
    throw ValidationError(message(error));
  } catch (const FormatError& error) {
    throw FormatError(message(error));
  } catch (const ValueError& error) {
    throw ValueError(message(error));
  } catch (const NotFoundError& error) {
    throw NotFoundError(message(error));
  } catch (const IoError& error) {
    throw IoError(message(error));
  }
}

}  // namespace brimvale
