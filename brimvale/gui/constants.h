#pragma once
// Texts and names of the window that more than one part of it uses.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brimvale/version/version.h"

namespace brimvale::gui {

using brimvale::APP_NAME;

// "Veltrane 1.5.0"
std::string window_title();

inline constexpr std::string_view ICON_PNG_FILENAME = "Veltrane.png";
inline constexpr std::string_view ICON_ICO_FILENAME = "Veltrane.ico";

// The maker's web site (host name only), its root page, and the one download page the
// window ever names or opens besides it.
std::string_view website();
std::string_view support_url();
std::string_view example_data_url();
// The maker's notice line, " · ", the web site.
std::string footer_text();

// Said when the working folder is open in another window of the program (status and box).
inline constexpr std::string_view READ_ONLY_FOLDER_TEXT =
    "This folder is open in another Veltrane window; reviews here are read-only until it is closed.";

// Display label of each group status code; a code not listed is shown as it is.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> STATUS_LABELS = {{
    {"QTC_AUDIO_ERKANNT", "Complete"},
    {"QTC_AUDIO_PARTIAL", "Partially decoded"},
    {"QTC_EMPFANGEN_ABER_NICHT_AUFGENOMMEN", "Not recorded"},
    {"WAV_VORHANDEN_QTC_NICHT_ERKANNT", "QTC not decoded"},
    {"AUDIO_QTC_OHNE_MANUELLEN_HEADER", "Audio QTC without header"},
    {"UNSICHERER_AUDIO_QTC_OHNE_MANUELLEN_HEADER", "Uncertain, no header"},
}};
std::string status_label(std::string_view code);

// A position in a recording as "mm:ss.s": whole minutes with at least two digits, the rest
// of the seconds with one decimal padded to four characters (75.3 -> "01:15.3"); a negative
// value counts as 0.
std::string _format_audio_time(double seconds);

}  // namespace brimvale::gui
