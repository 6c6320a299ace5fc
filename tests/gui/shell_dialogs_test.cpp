// The window's own dialogs, driven through their keys and buttons.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "brimvale/gui/dialogs.h"
#include "brimvale/gui/messages.h"
#include "brimvale/gui/qt_text.h"

using namespace brimvale::gui;

namespace {

using Answer = std::optional<std::string>;

// Collects the text of every QLabel in the dialog, joined with '|', so a test can check with
// contains() that a prompt is shown without knowing which label holds it; a dialog without labels
// gives an empty string.
QString label_texts(const QWidget& dialog) {
  QStringList texts;
  for (const QLabel* label : dialog.findChildren<QLabel*>()) texts << label->text();
  return texts.join('|');
}

}  // namespace

class ShellDialogsTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives the starting text, where typing begins (-1 for the end), the keys typed, and
  // the expected text and cursor. For example, in "typed into the middle" the cursor starts at 5
  // in "1402 123"; typing the six characters "dl1/p " shows "1402 DL1/P 123" with the cursor at 5
  // + 6 = 11.
  void theEditorUpperCasesWhileTyping_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("cursor");  // where typing starts; -1 for the end
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("cursor_after");
    QTest::newRow("typed row") << "" << -1 << "1402 n0call 123"
                               << "1402 N0CALL 123" << 15;
    QTest::newRow("typed into the middle") << "1402 123" << 5 << "dl1/p "
                                           << "1402 DL1/P 123" << 11;
    // A mapping that grows the text keeps the cursor after what was typed.
    QTest::newRow("sharp s") << "" << -1 << "straße"
                             << "STRASSE" << 7;
    // Lower case already in the initial value is upper-cased as well. The cursor starts at the
    // end, 13, and one typed "3" moves it to 14.
    QTest::newRow("initial value") << "1402 dk2xy 12" << -1 << "3"
                                   << "1402 DK2XY 123" << 14;
  }
  // Checks the title and the format hint first, then that the entry has the focus once the window
  // is active, so typing goes into it without a click.
  void theEditorUpperCasesWhileTyping() {
    QFETCH(QString, initial);
    QFETCH(int, cursor);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, cursor_after);
    UppercaseQtcDialog dialog(nullptr, initial.toStdString());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Corrected QTC row"));
    QVERIFY(label_texts(dialog).contains("CORRECTED format: HHMM CALL SERIAL\n(? and / are allowed)"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QLineEdit* entry = dialog.entry();
    QCOMPARE(QApplication::focusWidget(), entry);
    // -1 maps to the current length of the entry's text, so typing is appended.
    entry->setCursorPosition(cursor < 0 ? int(entry->text().size()) : cursor);
    QTest::keyClicks(entry, typed);
    QCOMPARE(entry->text(), shown);
    QCOMPARE(entry->cursorPosition(), cursor_after);
  }

  // insert() adds the whole string at once without key events, as a paste does. The text must
  // still be upper-cased, and the cursor ends at 5 + 7 = 12, just after the inserted "n0call ".
  void pastingIntoTheMiddleUpperCasesAndKeepsTheCursorAfterThePaste() {
    UppercaseQtcDialog dialog(nullptr, "1402 123");
    QLineEdit* entry = dialog.entry();
    entry->setCursorPosition(5);
    entry->insert("n0call ");  // what a paste does
    QCOMPARE(entry->text(), QStringLiteral("1402 N0CALL 123"));
    QCOMPARE(entry->cursorPosition(), 12);
  }

  // An absent Answer means the dialog gave no value. Return on an empty entry still answers with
  // an empty string, so "no value" and "empty text" stay distinct.
  void theEditorAnswersOnlyWithOk_data() {
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("key");  // 0: the "Cancel" button
    QTest::addColumn<Answer>("answer");
    QTest::newRow("Return") << "1402 n0call 123" << int(Qt::Key_Return) << Answer("1402 N0CALL 123");
    QTest::newRow("Return on empty text") << "" << int(Qt::Key_Return) << Answer("");
    QTest::newRow("Escape") << "1402 N0CALL 123" << int(Qt::Key_Escape) << Answer();
    QTest::newRow("Cancel") << "1402 N0CALL 123" << 0 << Answer();
  }
  // The key goes straight to the entry widget, so this test does not wait for the window to become
  // active.
  void theEditorAnswersOnlyWithOk() {
    QFETCH(QString, initial);
    QFETCH(int, key);
    QFETCH(Answer, answer);
    UppercaseQtcDialog dialog(nullptr, initial.toStdString());
    dialog.show();
    if (key == 0)
      dialog.findChild<QPushButton*>("cancel_button")->click();
    else
      QTest::keyClick(dialog.entry(), Qt::Key(key));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result_value(), answer);
  }

  // Return answers yes and Escape answers no, whether the focus is on the dialog itself or on its
  // Cancel button.
  void theActionConfirmationTakesReturnAsYesEvenOnCancel_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("focus_on_cancel");
    QTest::addColumn<bool>("answer");
    QTest::newRow("Return") << int(Qt::Key_Return) << false << true;
    QTest::newRow("Return with Cancel focused") << int(Qt::Key_Return) << true << true;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << false << false;
    QTest::newRow("Escape with Cancel focused") << int(Qt::Key_Escape) << true << false;
  }
  void theActionConfirmationTakesReturnAsYesEvenOnCancel() {
    QFETCH(int, key);
    QFETCH(bool, focus_on_cancel);
    QFETCH(bool, answer);
    ActionConfirmationDialog dialog(nullptr, "Export final QTC",
                                    "The QTC review is not complete yet.\n\nOPEN: 3\n\nExport anyway?",
                                    "Export");
    QCOMPARE(dialog.action_button()->text(), QStringLiteral("Export"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // After show, the focus rests on the dialog itself rather than on either button.
    QCOMPARE(QApplication::focusWidget(), &dialog);
    // The key is sent to whatever holds the focus. With Cancel focused, Return reaches the Cancel
    // button and must still answer yes.
    QWidget* target = &dialog;
    if (focus_on_cancel) {
      dialog.cancel_button()->setFocus();
      target = dialog.cancel_button();
    }
    QTest::keyClick(target, Qt::Key(key));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result_value(), answer);
  }

  // Clicking Cancel closes the dialog with a false result.
  void theActionConfirmationCancelButtonAnswersNo() {
    ActionConfirmationDialog dialog(nullptr, "Export final QTC",
                                    "Veltrane_Final.QTC already exists. Overwrite it?", "Overwrite");
    dialog.show();
    dialog.cancel_button()->click();
    QVERIFY(!dialog.isVisible());
    QVERIFY(!dialog.result_value());
  }

  // "action" is either the object name of a button to click, or "escape" or "close" for the Escape
  // key and the window's close().
  void theNoteQuestionHasNoDefaultAnswer_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<Answer>("answer");
    QTest::newRow("Delete") << "delete_button" << Answer("delete");
    QTest::newRow("Keep") << "keep_button" << Answer("keep");
    QTest::newRow("Cancel") << "cancel_button" << Answer();
    QTest::newRow("Escape") << "escape" << Answer();
    QTest::newRow("close control") << "close" << Answer();
  }
  void theNoteQuestionHasNoDefaultAnswer() {
    QFETCH(QString, action);
    QFETCH(Answer, answer);
    ConfirmWithNoteDialog dialog(nullptr);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Confirm QTC row"));
    QVERIFY(label_texts(dialog).contains("This QTC row still has a note. Delete the note?"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // Return, sent both to the dialog and to the Delete button itself, must leave the question
    // open: no button answers by default.
    for (QWidget* target :
         std::initializer_list<QWidget*>{&dialog, dialog.findChild<QPushButton*>("delete_button")}) {
      QTest::keyClick(target, Qt::Key_Return);
      QVERIFY(dialog.isVisible());
    }
    // Escape and close() answer the same as Cancel, with no value at all.
    if (action == "escape")
      QTest::keyClick(&dialog, Qt::Key_Escape);
    else if (action == "close")
      dialog.close();
    else
      dialog.findChild<QPushButton*>(action)->click();
    QVERIFY(!dialog.isVisible());
    QCOMPARE(dialog.result_value(), answer);
  }

  // Space is the play key of the main window: pressed out of habit while the note question is
  // up, it must not answer it (the focus rests on the dialog, not on "Delete").
  void spaceDoesNotAnswerTheNoteQuestion() {
    // The key goes to the widget that holds the focus, which the test expects to be the dialog
    // itself.
    ConfirmWithNoteDialog dialog(nullptr);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    QVERIFY(dialog.isVisible());
    QVERIFY(!dialog.result_value());
    QCOMPARE(QApplication::focusWidget(), &dialog);
    // The question stayed open after the space, so a real answer can still be given.
    dialog.findChild<QPushButton*>("keep_button")->click();
    QCOMPARE(dialog.result_value(), Answer("keep"));
  }

  // Opened again after a refused text, the editor goes on where the typing stopped; OK reports
  // where that was, in bytes of the UTF-8 text.
  void theEditorReopensAtTheCursor_data() {
    // The cursor is given in bytes of the UTF-8 text (-1 for the end), and shown_at is the
    // expected position in characters. For example, in "1402 dl1ä 12" byte 10 falls just after
    // "ä", and "1402 dl1ä" is 9 characters long, so the cursor shows at 9.
    QTest::addColumn<QString>("initial");
    QTest::addColumn<int>("cursor");
    QTest::addColumn<int>("shown_at");
    QTest::newRow("middle") << "1402 N0CALL 1O2" << 13 << 13;
    QTest::newRow("end") << "1402 N0CALL" << -1 << 11;
    QTest::newRow("lower case before it") << "1402 dl1ä 12" << 10 << 9;  // ä is two bytes
  }
  void theEditorReopensAtTheCursor() {
    QFETCH(QString, initial);
    QFETCH(int, cursor);
    QFETCH(int, shown_at);
    // utf8() turns the QString into a UTF-8 std::string, so the byte offsets in the data rows
    // refer to that encoding.
    UppercaseQtcDialog dialog(nullptr, utf8(initial), cursor);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    // QTRY_COMPARE retries until its timeout, so the check does not depend on the cursor being
    // placed at once on show.
    QTRY_COMPARE(dialog.entry()->cursorPosition(), shown_at);
    QVERIFY(!dialog.entry()->hasSelectedText());
    // One step left, then OK. The result must equal the byte length of the first shown_at - 1
    // characters. For "middle" that is "1402 N0CALL " = 12 bytes; for the upper-cased "1402 DL1Ä
    // 12" it is "1402 DL1" = 8 bytes.
    QTest::keyClick(dialog.entry(), Qt::Key_Left);
    QTest::keyClick(&dialog, Qt::Key_Return);
    QCOMPARE(dialog.result_cursor(),
             static_cast<int>(utf8(dialog.entry()->text().left(shown_at - 1)).size()));
  }

  // The window closes an open yes/no question itself when what it asked about has ended; the
  // question then answers No. Without an open question nothing happens.
  void anOpenQuestionIsClosedByTheWindow() {
    // QtMessages needs a parent widget for its dialogs; a plain, unshown QWidget serves.
    QWidget parent;
    QtMessages messages(&parent);
    bool was_open = false;
    // ask_yes_no blocks in the dialog's own event loop, so this zero-delay timer runs while the
    // question is up. It records that a modal widget exists and then closes the question from
    // outside.
    QTimer::singleShot(0, &parent, [&] {
      was_open = QApplication::activeModalWidget() != nullptr;
      messages.close_question();
    });
    // The question is closed by the window rather than answered, so ask_yes_no must return false.
    QVERIFY(!messages.ask_yes_no("Analysis is still running. Cancel it and then exit?", "Veltrane"));
    QVERIFY(was_open);
    QVERIFY(!QApplication::activeModalWidget());
    // A second call with no question open must do nothing.
    messages.close_question();
  }
};

QTEST_MAIN(ShellDialogsTest)
#include "shell_dialogs_test.moc"
