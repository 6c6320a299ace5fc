#pragma once
// Every message box, question, chooser and desktop hand-over of the window goes through this
// one interface. The window uses QtMessages; tests put in one that records what was shown and
// answers from a script, so that no test ever waits on a modal loop.
#include <QPointer>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class QMessageBox;
class QWidget;

namespace brimvale::gui {

// Text typed into an entry and where its insertion cursor stood: a byte offset into the
// UTF-8 text, -1 for the end.
struct TypedText {
  std::string text;
  int cursor = -1;
};

class MessageInterface {
 public:
  virtual ~MessageInterface() = default;

  // Message boxes; the title is the program's name unless a caller names another.
  virtual void information(const std::string& text, const std::string& title) = 0;
  virtual void warning(const std::string& text, const std::string& title) = 0;
  virtual void error(const std::string& text, const std::string& title) = 0;
  // True for "Yes".
  virtual bool ask_yes_no(const std::string& text, const std::string& title) = 0;
  // True for "Yes", false for "No", absent for "Cancel" or closing the box.
  virtual std::optional<bool> ask_yes_no_cancel(const std::string& text, const std::string& title) = 0;
  // Closes an open yes/no question as "No" when what it asked about has gone away; nothing
  // when no question is open.
  virtual void close_question() = 0;

  // The window's own dialogs (dialogs.h).
  // The corrected-QTC editor, opened with `initial` and its cursor; absent when cancelled.
  virtual std::optional<TypedText> ask_corrected_qtc(const TypedText& initial) = 0;
  virtual bool ask_incomplete_final_export(int open_count) = 0;
  virtual bool ask_overwrite_final_export() = 0;
  // "delete", "keep", or absent when cancelled.
  virtual std::optional<std::string> ask_confirm_with_note() = 0;
  // A plain one-line text input; absent when cancelled.
  virtual std::optional<std::string> ask_text(const std::string& title, const std::string& prompt,
                                              const std::string& initial_value) = 0;

  // The system's folder chooser; absent when cancelled.
  virtual std::optional<std::filesystem::path> choose_folder(const std::string& title,
                                                             const std::filesystem::path& start) = 0;

  // Desktop hand-overs. Failures are thrown with the message the window shows.
  virtual void open_with_default_application(const std::filesystem::path& path) = 0;
  virtual void show_in_explorer(const std::filesystem::path& path) = 0;
  virtual void show_folder_in_explorer(const std::filesystem::path& path) = 0;
  virtual void open_url(const std::string& url) = 0;
};

// The real thing: Qt message boxes and dialogs over `parent`, the core's desktop hand-overs,
// the default web browser through Qt.
class QtMessages : public MessageInterface {
 public:
  explicit QtMessages(QWidget* parent) : parent_(parent) {}

  void information(const std::string& text, const std::string& title) override;
  void warning(const std::string& text, const std::string& title) override;
  void error(const std::string& text, const std::string& title) override;
  bool ask_yes_no(const std::string& text, const std::string& title) override;
  std::optional<bool> ask_yes_no_cancel(const std::string& text, const std::string& title) override;
  void close_question() override;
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
  QWidget* parent_;
  QPointer<QMessageBox> open_question_;
};

}  // namespace brimvale::gui
