/*
 * Turns the analysis records into JSON trees and short display strings. The JSON nests:
 * RecordingResult::as_json calls QTCBlock::as_json for each block, and that calls
 * QTCEntry::as_json for each entry, so the list order is kept at every level. An absent optional
 * becomes JSON null. Empty text fields become "?" only in the display strings; the JSON keeps them
 * empty. make_entry builds a shared entry from its fields.
 */
#include "brimvale/models/models.h"

namespace brimvale {
namespace {

// An unknown audio position is written as null, not 0, so a reader can tell "not known" from a
// real position of zero seconds.
Json optional_real(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The "?" is a function-local static, so the returned reference stays valid after the call for
// both an empty and a non-empty input.
const std::string& or_question(const std::string& text) {
  static const std::string question = "?";
  return text.empty() ? question : text;
}

}  // namespace

// For example, time "1234", call "" and serial "7" give "1234 ? 7".
std::string QTCEntry::display() const {
  return or_question(time) + " " + or_question(call) + " " + or_question(serial);
}

Json QTCEntry::as_json() const {
  Json out = Json::object();
  out["time"] = time;
  out["call"] = call;
  out["serial"] = serial;
  out["confidence"] = confidence;
  out["index"] = index;
  out["rescue_reason"] = rescue_reason;
  out["audio_start_sec"] = optional_real(audio_start_sec);
  out["audio_end_sec"] = optional_real(audio_end_sec);
  return out;
}

std::string QTCBlock::header() const {
  // For example, group "12" with count 10 gives "12/10", and an empty group with no count gives
  // "?/?".
  return or_question(group) + "/" + (count ? std::to_string(*count) : std::string("?"));
}

Json QTCBlock::as_json() const {
  Json out = Json::object();
  out["group"] = group;
  out["count"] = count ? Json(*count) : Json(nullptr);
  Json list = Json::array();
  for (const auto& entry : entries) list.push_back(entry->as_json());
  out["entries"] = std::move(list);
  out["block_index"] = block_index;
  out["header_confidence"] = header_confidence;
  out["content_confidence"] = content_confidence;
  out["block_confidence"] = block_confidence;
  out["completeness"] = completeness;
  out["status"] = status;
  out["explicit_header"] = explicit_header;
  out["rescue_reason"] = rescue_reason;
  out["audio_start_sec"] = optional_real(audio_start_sec);
  out["audio_end_sec"] = optional_real(audio_end_sec);
  out["header_audio_start_sec"] = optional_real(header_audio_start_sec);
  out["header_audio_end_sec"] = optional_real(header_audio_end_sec);
  return out;
}

Json RecordingResult::as_json() const {
  Json out = Json::object();
  out["path"] = path.string();
  out["recorded_at"] = recorded_at.iso_text();
  out["duration_seconds"] = duration_seconds;
  out["tone_hz"] = tone_hz;
  out["wpm"] = wpm;
  out["decoded_text"] = decoded_text;
  Json list = Json::array();
  for (const auto& block : blocks) list.push_back(block->as_json());
  out["blocks"] = std::move(list);
  out["diagnostics"] = diagnostics;
  // This repeats the last part of "path", so a reader of the file need not split the path itself.
  out["filename"] = path.filename().string();
  return out;
}

EntryPtr make_entry(std::string time, std::string call, std::string serial, double confidence,
                    int index) {
  auto entry = std::make_shared<QTCEntry>();
  entry->time = std::move(time);
  entry->call = std::move(call);
  entry->serial = std::move(serial);
  entry->confidence = confidence;
  entry->index = index;
  return entry;
}

}  // namespace brimvale
