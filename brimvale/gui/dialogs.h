#pragma once
// The window's own dialogs: the corrected-QTC editor that upper-cases while typing, the
// confirmation with a named action, the three-way question about a row's note, and the
// non-modal data-safety notice. The modal ones are opened by the small ask_* functions,
// which return the answer after the dialog has closed.
#include <QDialog>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "brimvale/gui/messages.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace brimvale::gui {

// Shared behaviour of the modal dialogs: a titled dialog over the parent with a 5-pixel body
// frame; Escape and the close control cancel.
class ModalDialog : public QDialog {
  Q_OBJECT
 public:
  ModalDialog(QWidget* parent, const QString& title);
  // Stores the result and closes, as "OK" and Return do.
  void ok();

 protected:
  // The body frame's layout, for the subclass's content.
  QVBoxLayout* body() const { return body_; }
  // The standard button row: "OK" (default) and "Cancel", 10 characters wide, 5 pixels apart.
  void add_ok_cancel_row();
  // OK: the subclass stores its result, then the dialog closes.
  virtual void apply() {}
  void keyPressEvent(QKeyEvent* event) override;
  // Character width in this dialog's font, as widths in characters are meant.
  int char_width() const;
  // For a body that names no widget: the dialog window itself takes the focus when shown, so
  // that no button is pressed by a key (Space) meant for the main window.
  void focus_dialog_itself();
  void showEvent(QShowEvent* event) override;

 private:
  QVBoxLayout* body_;
  bool focus_on_dialog_ = false;
};

class UppercaseQtcDialog : public ModalDialog {
  Q_OBJECT
 public:
  // `cursor`: where typing goes on, a byte offset into `initial_value` (-1: at its end).
  UppercaseQtcDialog(QWidget* parent, const std::string& initial_value, int cursor = -1);
  const std::optional<std::string>& result_value() const { return result_; }
  // Where the cursor stood at OK, as a byte offset into the result.
  int result_cursor() const { return result_cursor_; }
  QLineEdit* entry() const { return entry_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void apply() override;
  void upper_case_text();

  std::string initial_value_;
  QLineEdit* entry_;
  int initial_cursor_ = -1;  // in the entry's characters; -1: at the end
  bool _changing_case = false;
  std::optional<std::string> result_;
  int result_cursor_ = -1;
};

class ActionConfirmationDialog : public ModalDialog {
  Q_OBJECT
 public:
  ActionConfirmationDialog(QWidget* parent, const QString& title, const QString& text,
                           const QString& action_text);
  bool result_value() const { return result_; }
  QPushButton* action_button() const { return action_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }

 private:
  void apply() override { result_ = true; }

  QPushButton* action_button_;
  QPushButton* cancel_button_;
  bool result_ = false;
};

class ConfirmWithNoteDialog : public ModalDialog {
  Q_OBJECT
 public:
  explicit ConfirmWithNoteDialog(QWidget* parent);
  const std::optional<std::string>& result_value() const { return result_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void answer(const char* value);

  std::optional<std::string> result_;
};

// Non-modal notice, transient for the main window. "OK" and the close control both report
// the check box state to `on_close` once, then the notice deletes itself.
class DataSafetyDialog : public QWidget {
  Q_OBJECT
 public:
  DataSafetyDialog(QWidget* parent, std::function<void(bool)> on_close);
  QCheckBox* do_not_show_again() const { return check_box_; }
  QPushButton* ok_button() const { return ok_button_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void report();

  std::function<void(bool)> on_close_;
  QCheckBox* check_box_;
  QPushButton* ok_button_;
  bool reported_ = false;
};

std::optional<TypedText> ask_corrected_qtc(QWidget* parent, const TypedText& initial);
bool ask_incomplete_final_export(QWidget* parent, int open_count);
bool ask_overwrite_final_export(QWidget* parent);
std::optional<std::string> ask_confirm_with_note(QWidget* parent);

}  // namespace brimvale::gui
