#pragma once
// Test double of the window's message interface: records every box, question, chooser and
// desktop hand-over, and answers questions from per-kind scripts. An unscripted question gets
// the cautious answer (No, Cancel, nothing chosen), so a forgotten script never acts.
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brimvale/gui/messages.h"

namespace brimvale::gui::testing {

struct Shown {
  std::string kind;  // "information", "warning", "error", "yes_no", "yes_no_cancel", "corrected_qtc", ...
  std::string title;
  std::string text;
};

struct HandOver {
  std::string kind;  // "open", "show_file", "show_folder", "url"
  std::string target;
  bool operator==(const HandOver&) const = default;
};

class ScriptedMessages : public MessageInterface {
 public:
  std::vector<Shown> shown;
  std::vector<HandOver> hand_overs;

  std::deque<bool> yes_no;
  std::deque<std::optional<bool>> yes_no_cancel;
  std::deque<std::optional<std::string>> corrected_qtc;
  // Where the cursor stood at each scripted correction (default: at its end), and where the
  // editor was asked to put it at each opening.
  std::deque<int> corrected_qtc_cursor;
  std::vector<int> corrected_qtc_opened_at;
  std::deque<bool> final_export;  // both export confirmations
  std::deque<std::optional<std::string>> confirm_with_note;
  std::deque<std::optional<std::string>> text;
  std::deque<std::optional<std::filesystem::path>> folders;
  // With this set, file and folder hand-overs also go to the core's real functions (the
  // fixture puts a do-nothing desktop opener first on PATH), so their checks and messages
  // are the real ones. On Windows only those of targets that do not exist (see forwarded).
  bool forward_desktop = true;
  // Runs while a yes/no question is open, before its scripted answer is given: what the
  // window's event loop does meanwhile. Counts the questions closed by the window.
  std::function<void()> while_asking;
  int questions_closed = 0;

  // Texts of the boxes of one kind, in order.
  std::vector<std::string> texts(const std::string& kind) const;
  // The last box or question, or an empty record.
  Shown last() const { return shown.empty() ? Shown{} : shown.back(); }
  void clear() {
    shown.clear();
    hand_overs.clear();
  }

  void information(const std::string& text, const std::string& title) override;
  void warning(const std::string& text, const std::string& title) override;
  void error(const std::string& text, const std::string& title) override;
  bool ask_yes_no(const std::string& text, const std::string& title) override;
  std::optional<bool> ask_yes_no_cancel(const std::string& text, const std::string& title) override;
  void close_question() override { ++questions_closed; }
  std::optional<TypedText> ask_corrected_qtc(const TypedText& initial) override;
  bool ask_incomplete_final_export(int open_count) override;
  bool ask_overwrite_final_export() override;
  std::optional<std::string> ask_confirm_with_note() override;
  std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                      const std::string& initial_value) override;
  std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                     const std::filesystem::path& start) override;
  void open_with_default_application(const std::filesystem::path& path) override;
  void show_in_explorer(const std::filesystem::path& path) override;
  void show_folder_in_explorer(const std::filesystem::path& path) override;
  void open_url(const std::string& url) override;

 private:
  bool forwarded(const std::filesystem::path& path) const;
};

}  // namespace brimvale::gui::testing
