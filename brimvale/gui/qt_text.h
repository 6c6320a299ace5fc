#pragma once
// Text and path conversions at the border to Qt: the core speaks UTF-8 and
// std::filesystem::path, Qt speaks QString.
#include <QString>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimvale::gui {

inline QString qs(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
inline std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

inline QString qs_path(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return QString::fromUtf8(reinterpret_cast<const char*>(text.data()), static_cast<qsizetype>(text.size()));
}
inline std::filesystem::path path_of(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::filesystem::path(std::u8string(bytes.begin(), bytes.end()));
}
inline std::string path_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace brimvale::gui
