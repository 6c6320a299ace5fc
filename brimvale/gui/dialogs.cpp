/*
 * Provides the window's modal dialogs and the non-modal data-safety notice. ModalDialog lays a
 * framed body above any button row and treats Return as OK (hide, apply, accept) and Escape as
 * reject; subclasses fill the body, override apply() to store their result and may keep the focus
 * on the dialog itself. UppercaseQtcDialog edits a corrected QTC row in upper case and hands back
 * its text and cursor, while the other two ask a yes/no and a three-way question. The ask_*
 * functions run each dialog with exec() and return its result; the notice reports its checkbox
 * through a callback when it closes.
 */
#include "brimvale/gui/dialogs.h"

#include <fmt/format.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "brimvale/final_export/final_export.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/manual/manual.h"
#include "brimvale/util/unicode.h"

namespace brimvale::gui {
namespace {

// Return and the keypad's Enter both count.
bool is_return(const QKeyEvent* event) {
  return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// A button row centred under the body with 10 pixels below it, buttons 5 pixels apart.
// Buttons never act on Return by themselves; each dialog decides what Return means.
QHBoxLayout* centred_button_row(QVBoxLayout* outer) {
  // The stretch before the buttons and the one each caller adds after them centre the row.
  auto* row = new QHBoxLayout;
  row->setSpacing(5);
  row->setContentsMargins(0, 0, 0, 10);
  row->addStretch(1);
  outer->addLayout(row);
  return row;
}

QPushButton* add_button(QHBoxLayout* row, const QString& text, const char* object_name) {
  auto* button = new QPushButton(text);
  button->setObjectName(object_name);
  // Neither auto-default nor default, so a focused button does not take Return away from the
  // dialog's keyPressEvent.
  button->setAutoDefault(false);
  button->setDefault(false);
  row->addWidget(button);
  return button;
}

// A label that breaks its lines only where they are longer than `wrap_px`; shorter texts
// keep their own width instead of being squeezed by the layout.
QLabel* wrapped_label(const QString& text, int wrap_px) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  constexpr int kMarginPx = 8;
  label->setContentsMargins(kMarginPx, kMarginPx, kMarginPx, kMarginPx);
  // Minimum width is the widest line plus 1 px, capped at wrap_px, plus both margins: a 300 px
  // line with wrap 520 gives 317 to 536, so it keeps its width; a 700 px line gives 536 to 536 and
  // wraps at 520.
  int natural_px = 0;
  for (const QString& line : text.split('\n'))
    natural_px = std::max(natural_px, label->fontMetrics().horizontalAdvance(line));
  label->setMinimumWidth(std::min(natural_px + 1, wrap_px) + 2 * kMarginPx);
  label->setMaximumWidth(wrap_px + 2 * kMarginPx);
  return label;
}

}  // namespace

ModalDialog::ModalDialog(QWidget* parent, const QString& title) : QDialog(parent) {
  setWindowTitle(title);
  setModal(true);
  auto* outer = new QVBoxLayout(this);
  // The body sits in a frame with 5 px margins and stretch 1; button rows are added later to this
  // outer layout, below the frame.
  outer->setContentsMargins(0, 0, 0, 0);
  auto* frame = new QFrame;
  body_ = new QVBoxLayout(frame);
  body_->setContentsMargins(5, 5, 5, 5);
  outer->addWidget(frame, 1);
}

// Width of the digit 0, the unit for the entry and button sizes.
int ModalDialog::char_width() const { return fontMetrics().horizontalAdvance(QLatin1Char('0')); }

void ModalDialog::focus_dialog_itself() {
  // Strong focus lets the dialog itself hold the focus that showEvent gives it, so no button is
  // focused and Return or Escape reach keyPressEvent.
  focus_on_dialog_ = true;
  setFocusPolicy(Qt::StrongFocus);
}

void ModalDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // QDialog gives the focus to its first button otherwise.
  if (focus_on_dialog_) setFocus();
}

void ModalDialog::add_ok_cancel_row() {
  // layout() is the outer QVBoxLayout made in the constructor, which the cast relies on.
  auto* row = centred_button_row(static_cast<QVBoxLayout*>(layout()));
  auto* ok_button = add_button(row, QStringLiteral("OK"), "ok_button");
  ok_button->setDefault(true);
  auto* cancel_button = add_button(row, QStringLiteral("Cancel"), "cancel_button");
  for (auto* button : {ok_button, cancel_button}) button->setMinimumWidth(10 * char_width());
  row->addStretch(1);
  connect(ok_button, &QPushButton::clicked, this, &ModalDialog::ok);
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
}

void ModalDialog::ok() {
  // apply() runs between hide() and accept(), so a subclass's result is stored before exec()
  // returns.
  hide();
  apply();
  accept();
}

void ModalDialog::keyPressEvent(QKeyEvent* event) {
  // Return goes to ok() whichever widget has focus, Escape to reject(); other keys get QDialog's
  // handling.
  if (is_return(event)) {
    ok();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(event);
}

// ------------------------------------------------------------------ corrected-QTC editor

UppercaseQtcDialog::UppercaseQtcDialog(QWidget* parent, const std::string& initial_value, int cursor)
    : ModalDialog(parent, QStringLiteral("Corrected QTC row")), initial_value_(initial_value) {
  // cursor is a byte offset into the UTF-8 value; it becomes the QString position after the
  // upper-cased prefix, e.g. "ß" (2 bytes) before it gives "SS", position 2. A negative or too
  // large cursor keeps the default.
  if (cursor >= 0 && static_cast<size_t>(cursor) <= initial_value.size())
    initial_cursor_ = static_cast<int>(qs(unicode_upper(initial_value.substr(0, cursor))).size());
  auto* label = new QLabel(QStringLiteral("CORRECTED format: HHMM CALL SERIAL\n(? and / are allowed)"));
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setContentsMargins(5, 5, 5, 6);
  body()->addWidget(label);
  // The field starts upper-cased, and the handler is connected afterwards, so this first text does
  // not run it.
  entry_ = new QLineEdit(qs(unicode_upper(initial_value)));
  entry_->setObjectName("corrected_entry");
  entry_->setMinimumWidth(48 * char_width());
  body()->addWidget(entry_);
  add_ok_cancel_row();
  connect(entry_, &QLineEdit::textChanged, this, &UppercaseQtcDialog::upper_case_text);
  entry_->setFocus();
}

void UppercaseQtcDialog::showEvent(QShowEvent* event) {
  ModalDialog::showEvent(event);
  // Editing goes on at the end of the value, or where it stood when the box is opened again;
  // nothing is selected that a first key would wipe.
  QTimer::singleShot(0, entry_, [entry = entry_, cursor = initial_cursor_] {
    // Runs from the event loop after the show; a negative cursor means the end, and a larger one
    // is clamped to the end.
    entry->deselect();
    const int end = static_cast<int>(entry->text().size());
    entry->setCursorPosition(cursor < 0 ? end : std::min(cursor, end));
  });
}

// Upper case while typing. The cursor stays where the typing put it: after a change of
// length by the case mapping ("ß" -> "SS"), it moves with the text before it, so that
// typing goes on after the converted character.
void UppercaseQtcDialog::upper_case_text() {
  // setText below emits textChanged again; the flag stops that nested call, and Reset clears it on
  // every way out.
  if (_changing_case) return;
  const QString text = entry_->text();
  const QString upper = qs(unicode_upper(utf8(text)));
  // Unchanged text returns early, so typing that is already upper case leaves the cursor alone.
  if (upper == text) return;
  const int cursor = entry_->cursorPosition();
  // The new position is the length of the upper-cased text before the cursor: "aß|b" gives "ASS",
  // cursor 3.
  const int new_cursor = static_cast<int>(qs(unicode_upper(utf8(text.left(cursor)))).size());
  _changing_case = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{_changing_case};
  entry_->setText(upper);
  entry_->setCursorPosition(std::min(new_cursor, static_cast<int>(upper.size())));
}

void UppercaseQtcDialog::apply() {
  // The cursor is stored as a UTF-8 byte offset, the unit the constructor takes, so reopening with
  // it restores the position: "ÄB" with the cursor after Ä gives 2.
  result_ = utf8(entry_->text());
  result_cursor_ = static_cast<int>(utf8(entry_->text().left(entry_->cursorPosition())).size());
}

// ------------------------------------------------------------------ action confirmation

ActionConfirmationDialog::ActionConfirmationDialog(QWidget* parent, const QString& title, const QString& text,
                                                   const QString& action_text)
    : ModalDialog(parent, title) {
  // The text wraps at 520 px; Return acts as the action button through ModalDialog::keyPressEvent.
  body()->addWidget(wrapped_label(text, 520));
  auto* row = centred_button_row(static_cast<QVBoxLayout*>(layout()));
  action_button_ = add_button(row, action_text, "action_button");
  cancel_button_ = add_button(row, QStringLiteral("Cancel"), "cancel_button");
  row->addStretch(1);
  connect(action_button_, &QPushButton::clicked, this, &ModalDialog::ok);
  connect(cancel_button_, &QPushButton::clicked, this, &QDialog::reject);
  // Focus rests on the dialog, so Return or Escape decide, not a focused button.
  focus_dialog_itself();
}

// ------------------------------------------------------------------ three-way question

ConfirmWithNoteDialog::ConfirmWithNoteDialog(QWidget* parent)
    : ModalDialog(parent, QStringLiteral("Confirm QTC row")) {
  body()->addWidget(wrapped_label(QStringLiteral("This QTC row still has a note. Delete the note?"), 500));
  auto* row = centred_button_row(static_cast<QVBoxLayout*>(layout()));
  auto* delete_button = add_button(row, QStringLiteral("Delete"), "delete_button");
  auto* keep_button = add_button(row, QStringLiteral("Keep"), "keep_button");
  auto* cancel_button = add_button(row, QStringLiteral("Cancel"), "cancel_button");
  row->addStretch(1);
  // Delete and Keep store their word and accept without apply(); Cancel rejects and leaves result_
  // as it was.
  connect(delete_button, &QPushButton::clicked, this, [this] { answer("delete"); });
  connect(keep_button, &QPushButton::clicked, this, [this] { answer("keep"); });
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  focus_dialog_itself();
}

void ConfirmWithNoteDialog::answer(const char* value) {
  result_ = value;
  accept();
}

void ConfirmWithNoteDialog::keyPressEvent(QKeyEvent* event) {
  if (is_return(event)) return;  // deliberately no default answer
  // Escape still reaches ModalDialog and cancels.
  ModalDialog::keyPressEvent(event);
}

// ------------------------------------------------------------------ data-safety notice

DataSafetyDialog::DataSafetyDialog(QWidget* parent, std::function<void(bool)> on_close)
    : QWidget(parent, Qt::Dialog), on_close_(std::move(on_close)) {
  setObjectName("data_safety_dialog");
  // A plain non-modal window that is deleted on close and whose size its layout fixes.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Data safety"));
  setWindowModality(Qt::NonModal);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->setSpacing(0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  auto* text = new QLabel(
      QStringLiteral("Before processing, please make a backup copy of your original WAV and QTC/LOG files. "
                     "Veltrane does not modify these source files; an additional backup is nevertheless "
                     "recommended."));
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text->setFixedWidth(500);
  layout->addWidget(text);
  layout->addSpacing(12);
  check_box_ = new QCheckBox(QStringLiteral("Do not show again"));
  check_box_->setObjectName("do_not_show_again");
  layout->addWidget(check_box_);
  layout->addSpacing(10);
  ok_button_ = new QPushButton(QStringLiteral("OK"));
  ok_button_->setObjectName("ok_button");
  layout->addWidget(ok_button_, 0, Qt::AlignRight);
  // OK only closes; closeEvent then reports the checkbox.
  connect(ok_button_, &QPushButton::clicked, this, &QWidget::close);
}

void DataSafetyDialog::report() {
  // reported_ lets the callback run at most once, even if closeEvent arrives more than once.
  if (reported_) return;
  reported_ = true;
  if (on_close_) on_close_(check_box_->isChecked());
}

// Runs the base show first, then moves only when the owner is visible, centring its own rect on
// the owner's frame.
void DataSafetyDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Centred over the main window, as the modal dialogs are; window managers that place
  // transient windows themselves may still move it.
  if (QWidget* owner = parentWidget(); owner != nullptr && owner->isVisible())
    move(owner->frameGeometry().center() - rect().center());
}

void DataSafetyDialog::closeEvent(QCloseEvent* event) {
  report();
  QWidget::closeEvent(event);
}

// ------------------------------------------------------------------ opening functions

std::optional<TypedText> ask_corrected_qtc(QWidget* parent, const TypedText& initial) {
  // Cancel and Escape skip apply(), which is what stores the text and cursor.
  UppercaseQtcDialog dialog(parent, initial.text, initial.cursor);
  dialog.exec();
  if (!dialog.result_value()) return std::nullopt;
  return TypedText{*dialog.result_value(), dialog.result_cursor()};
}

bool ask_incomplete_final_export(QWidget* parent, int open_count) {
  ActionConfirmationDialog dialog(
      parent, QStringLiteral("Export final QTC"),
      qs(fmt::format("The QTC review is not complete yet.\n\nOPEN: {}\n\nExport anyway?\n\n{}", open_count,
                     OPEN_ROWS_EXPORT_NOTE)),
      QStringLiteral("Export"));
  dialog.exec();
  return dialog.result_value();
}

bool ask_overwrite_final_export(QWidget* parent) {
  ActionConfirmationDialog dialog(parent, QStringLiteral("Export final QTC"),
                                  qs(fmt::format("{} already exists. Overwrite it?", FINAL_QTC_FILENAME)),
                                  QStringLiteral("Overwrite"));
  dialog.exec();
  return dialog.result_value();
}

std::optional<std::string> ask_confirm_with_note(QWidget* parent) {
  // Returns the word stored by Delete or Keep, or whatever result_value() holds after Cancel.
  ConfirmWithNoteDialog dialog(parent);
  dialog.exec();
  return dialog.result_value();
}

}  // namespace brimvale::gui
