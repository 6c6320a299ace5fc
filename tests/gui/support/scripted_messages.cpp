/*
 * Implements the message interface by appending each box, question or chooser to `shown` under a
 * kind tag, then taking the answer from that kind's script through `next`, which gives the
 * cautious default once the script is empty. Desktop hand-overs are recorded in `hand_overs` and
 * reach the core's real functions only when `forwarded` allows it; URLs are only recorded. Both
 * export confirmations read the one `final_export` script, so their answers are used in the order
 * the questions come.
 */
#include "tests/gui/support/scripted_messages.h"

#include <fmt/format.h>

#include "brimvale/gui/qt_text.h"
#include "brimvale/gui_services/filters.h"

namespace brimvale::gui::testing {
namespace {

// Takes the front answer of one script, or returns `cautious` and leaves an empty script as it is;
// each call uses at most one answer, so answers meet questions strictly in order.
template <typename T>
T next(std::deque<T>& script, T cautious) {
  if (script.empty()) return cautious;
  T answer = std::move(script.front());
  script.pop_front();
  return answer;
}

}  // namespace

std::vector<std::string> ScriptedMessages::texts(const std::string& kind) const {
  std::vector<std::string> result;
  for (const auto& box : shown)
    if (box.kind == kind) result.push_back(box.text);
  return result;
}

void ScriptedMessages::information(const std::string& text, const std::string& title) {
  shown.push_back({"information", title, text});
}
void ScriptedMessages::warning(const std::string& text, const std::string& title) {
  shown.push_back({"warning", title, text});
}
void ScriptedMessages::error(const std::string& text, const std::string& title) {
  shown.push_back({"error", title, text});
}
bool ScriptedMessages::ask_yes_no(const std::string& text, const std::string& title) {
  shown.push_back({"yes_no", title, text});
  // The hook runs after the question is recorded and before an answer is taken, so while it runs
  // `last()` is this question.
  if (while_asking) while_asking();
  return next(yes_no, false);
}
std::optional<bool> ScriptedMessages::ask_yes_no_cancel(const std::string& text, const std::string& title) {
  shown.push_back({"yes_no_cancel", title, text});
  return next(yes_no_cancel, std::optional<bool>());
}
std::optional<TypedText> ScriptedMessages::ask_corrected_qtc(const TypedText& initial) {
  shown.push_back({"corrected_qtc", "Corrected QTC row", initial.text});
  corrected_qtc_opened_at.push_back(initial.cursor);
  // Both scripts are read at every opening, even when the text answer is nothing, which keeps the
  // text and cursor scripts in step.
  std::optional<std::string> answer = next(corrected_qtc, std::optional<std::string>());
  const int cursor = next(corrected_qtc_cursor, -1);
  if (!answer) return std::nullopt;
  // A negative cursor, which is also the default for an empty cursor script, puts the cursor after
  // the text: answer "ABC" with cursor -1 gives cursor 3.
  return TypedText{*answer, cursor < 0 ? static_cast<int>(answer->size()) : cursor};
}
bool ScriptedMessages::ask_incomplete_final_export(int open_count) {
  shown.push_back({"incomplete_final_export", "Export final QTC", std::to_string(open_count)});
  // Reads the same script as the overwrite question, so a test that expects both scripts two
  // answers in the order they are asked.
  return next(final_export, false);
}
bool ScriptedMessages::ask_overwrite_final_export() {
  shown.push_back({"overwrite_final_export", "Export final QTC", ""});
  return next(final_export, false);
}
std::optional<std::string> ScriptedMessages::ask_confirm_with_note() {
  shown.push_back({"confirm_with_note", "Confirm QTC row", ""});
  return next(confirm_with_note, std::optional<std::string>());
}
std::optional<std::string> ScriptedMessages::ask_text(const std::string& title, const std::string& prompt,
                                                      const std::string& initial_value) {
  // Prompt and initial value are joined by a newline so that one recorded text holds both.
  shown.push_back({"text", title, prompt + "\n" + initial_value});
  return next(text, std::optional<std::string>());
}
std::optional<std::filesystem::path> ScriptedMessages::choose_folder(const std::string& title,
                                                                     const std::filesystem::path& start) {
  shown.push_back({"choose_folder", title, path_text(start)});
  return next(folders, std::optional<std::filesystem::path>());
}

bool ScriptedMessages::forwarded([[maybe_unused]] const std::filesystem::path& path) const {
#ifdef _WIN32
  // Windows starts Explorer or the file's program through the shell, which a test cannot
  // replace by a do-nothing opener: a window would open, and the Explorer processes it starts
  // live on after the test. Only a target that does not exist goes on, so the core's own
  // check and message are still the real ones.
  std::error_code error;
  // This overload of exists reports failure through `error` and returns false, so a target that
  // cannot be checked is handled as missing and forwarded.
  return forward_desktop && !std::filesystem::exists(path, error);
#else
  return forward_desktop;
#endif
}

void ScriptedMessages::open_with_default_application(const std::filesystem::path& path) {
  hand_overs.push_back({"open", path_text(path)});
  if (forwarded(path)) brimvale::open_with_default_application(path);
}
void ScriptedMessages::show_in_explorer(const std::filesystem::path& path) {
  hand_overs.push_back({"show_file", path_text(path)});
  if (forwarded(path)) brimvale::show_in_explorer(path);
}
void ScriptedMessages::show_folder_in_explorer(const std::filesystem::path& path) {
  hand_overs.push_back({"show_folder", path_text(path)});
  if (forwarded(path)) brimvale::show_folder_in_explorer(path);
}
void ScriptedMessages::open_url(const std::string& url) { hand_overs.push_back({"url", url}); }

}  // namespace brimvale::gui::testing
