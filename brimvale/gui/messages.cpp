/*
 * Implements MessageInterface with Qt: the message boxes all run through one local helper that
 * builds a modal QMessageBox, and the window's own dialogs are passed on to the ask_* functions of
 * dialogs.h with the same parent. Only ask_yes_no keeps a pointer to its open box, which
 * close_question uses to end it from elsewhere. Text and folder input use Qt's stock dialogs, and
 * the desktop hand-overs go to the core's functions, except URLs, which go through
 * QDesktopServices.
 */
#include "brimvale/gui/messages.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QUrl>

#include "brimvale/gui/dialogs.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/util/errors.h"

namespace brimvale::gui {
namespace {

// Runs a modal box on the stack and returns the pressed button. The escape button decides what
// Escape and the close control return. When open_box is given it points at the box only while
// exec() runs; QPointer also clears itself if the box is destroyed.
QMessageBox::StandardButton show_box(QWidget* parent, QMessageBox::Icon icon, const std::string& title,
                                     const std::string& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton escape,
                                     QPointer<QMessageBox>* open_box = nullptr) {
  QMessageBox box(icon, qs(title), qs(text), buttons, parent);
  if (escape != QMessageBox::NoButton) box.setEscapeButton(escape);
  if (open_box) *open_box = &box;
  const auto answer = static_cast<QMessageBox::StandardButton>(box.exec());
  if (open_box) *open_box = nullptr;
  return answer;
}

}  // namespace

void QtMessages::information(const std::string& text, const std::string& title) {
  show_box(parent_, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtMessages::warning(const std::string& text, const std::string& title) {
  show_box(parent_, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void QtMessages::error(const std::string& text, const std::string& title) {
  show_box(parent_, QMessageBox::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool QtMessages::ask_yes_no(const std::string& text, const std::string& title) {
  return show_box(parent_, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                  QMessageBox::No, &open_question_) == QMessageBox::Yes;
}

// done(No) ends the box's exec() loop, so the waiting ask_yes_no returns false.
void QtMessages::close_question() {
  if (open_question_) open_question_->done(QMessageBox::No);
}

// Cancel, Escape and the close control all give Cancel through the escape button, and so absent.
std::optional<bool> QtMessages::ask_yes_no_cancel(const std::string& text, const std::string& title) {
  switch (show_box(parent_, QMessageBox::Question, title, text,
                   QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel)) {
    case QMessageBox::Yes:
      return true;
    case QMessageBox::No:
      return false;
    default:
      return std::nullopt;
  }
}

std::optional<TypedText> QtMessages::ask_corrected_qtc(const TypedText& initial) {
  return gui::ask_corrected_qtc(parent_, initial);
}

bool QtMessages::ask_incomplete_final_export(int open_count) {
  return gui::ask_incomplete_final_export(parent_, open_count);
}

bool QtMessages::ask_overwrite_final_export() { return gui::ask_overwrite_final_export(parent_); }

std::optional<std::string> QtMessages::ask_confirm_with_note() { return gui::ask_confirm_with_note(parent_); }

std::optional<std::string> QtMessages::ask_text(const std::string& title, const std::string& prompt,
                                                const std::string& initial_value) {
  bool ok = false;
  const QString text =
      QInputDialog::getText(parent_, qs(title), qs(prompt), QLineEdit::Normal, qs(initial_value), &ok);
  // ok is false only when cancelled; an accepted empty entry gives an empty string, not absent.
  if (!ok) return std::nullopt;
  return utf8(text);
}

std::optional<std::filesystem::path> QtMessages::choose_folder(const std::string& title,
                                                               const std::filesystem::path& start) {
  const QString chosen = QFileDialog::getExistingDirectory(parent_, qs(title), qs_path(start));
  // An empty result from the chooser means it was cancelled.
  if (chosen.isEmpty()) return std::nullopt;
  return path_of(chosen);
}

void QtMessages::open_with_default_application(const std::filesystem::path& path) {
  brimvale::open_with_default_application(path);
}

void QtMessages::show_in_explorer(const std::filesystem::path& path) { brimvale::show_in_explorer(path); }

void QtMessages::show_folder_in_explorer(const std::filesystem::path& path) {
  brimvale::show_folder_in_explorer(path);
}

void QtMessages::open_url(const std::string& url) {
  // StrictMode parses the URL without fixing it up; when openUrl reports failure, IoError carries
  // the URL in its message.
  if (!QDesktopServices::openUrl(QUrl(qs(url), QUrl::StrictMode)))
    throw IoError("The web browser could not be opened for " + url);
}

}  // namespace brimvale::gui
