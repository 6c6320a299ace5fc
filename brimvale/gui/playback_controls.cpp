#include "brimvale/gui/playback_controls.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "brimvale/gui/app.h"
#include "brimvale/gui_services/values.h"

namespace brimvale::gui {
namespace {

double setting_seconds(const Settings& settings, const std::string& key, double fallback) {
  const auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  const auto value = brimvale::detail::parse_optional_number(it->second);
  if (!value || std::isnan(*value)) return fallback;
  return std::clamp(*value, 0.0, 10.0);
}

}  // namespace

PlaybackControls::PlaybackControls(BrimvaleApp& app) : QObject(&app), app_(app) {
  pre_roll_sec_ = setting_seconds(app.settings(), "pre_roll_sec", 3.0);
  post_roll_sec_ = setting_seconds(app.settings(), "post_roll_sec", 3.0);
  const auto loop = app.settings().find("playback_loop");
  loop_ = loop != app.settings().end() && loop->second == "true";
}

void PlaybackControls::stop_playback(bool) {}

void PlaybackControls::set_analysis_running(bool) {}

void PlaybackControls::_playback_finished(bool) {}

void PlaybackControls::_playback_error(const std::exception_ptr&) {}

void PlaybackControls::_show_detail_playback(const DetailRowPtr&) {}

bool PlaybackControls::_detail_has_positioned_audio(const DetailRowPtr&) const { return false; }

void PlaybackControls::play_selected_detail(bool) {}

void PlaybackControls::_toggle_playback_key() {}

}  // namespace brimvale::gui
