/*
 * Builds the window's shared texts: the title from program name and version, the site, support and
 * download addresses from build-time macros, a footer joining the notice line and the site,
 * display labels for status codes, and recording positions as mm:ss.s.
 */
#include "brimvale/gui/constants.h"

#include <fmt/format.h>

#include <cmath>

#include "brimvale/updates/updates.h"
#include "brimvale/util/numbers.h"

namespace brimvale::gui {

namespace {
constexpr std::string_view kWebsite = BRIMVALE_WEBSITE_HOST;
constexpr std::string_view kSupportUrl = "https://" BRIMVALE_WEBSITE_HOST "/";
constexpr std::string_view kNoticeLine = "\u00a9 2024\u20132025 The Veltrane authors";
}  // namespace

std::string window_title() { return fmt::format("{} {}", APP_NAME, VERSION); }

std::string_view website() { return kWebsite; }
std::string_view support_url() { return kSupportUrl; }
std::string_view example_data_url() { return OFFICIAL_DOWNLOAD_PAGE; }
std::string footer_text() { return fmt::format("{} \u00b7 {}", kNoticeLine, kWebsite); }

// A linear search of the six pairs; a code that is not listed comes back unchanged.
std::string status_label(std::string_view code) {
  for (const auto& [status, label] : STATUS_LABELS)
    if (status == code) return std::string(label);
  return std::string(code);
}

std::string _format_audio_time(double seconds) {
  // The negated test also turns NaN into 0, not only negative values.
  if (!(seconds > 0.0)) seconds = 0.0;
  // Rounded to tenths before the split, so that 119.96 s reads 02:00.0 and never 01:60.0.
  seconds = round_to(seconds, 1);
  const double minutes = std::floor(seconds / 60.0);
  std::string rest = fixed_text(seconds - minutes * 60.0, 1);
  // Pads seconds below ten: 65.0 gives minutes 1 and rest "5.0", padded to "05.0", so the result
  // reads 01:05.0.
  if (rest.size() < 4) rest.insert(0, 4 - rest.size(), '0');
  return fmt::format("{:02}:{}", static_cast<long long>(minutes), rest);
}

}  // namespace brimvale::gui
