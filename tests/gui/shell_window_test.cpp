// The main window as built: title, size, tabs, menus, and the settings it reads and writes.
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTest>

#include "brimvale/gui/qt_text.h"
#include "tests/gui/support/window_fixture.h"

using namespace brimvale::gui;
using brimvale::gui::testing::WindowFixture;

namespace {

QStringList entries(const QMenu* menu) {
  QStringList texts;
  for (const QAction* action : menu->actions())
    texts << (action->isSeparator() ? QStringLiteral("---") : action->text());
  return texts;
}

const QMenu* menu_named(const QMenuBar* bar, const QString& title) {
  for (const QAction* action : bar->actions())
    if (action->text() == title) return action->menu();
  return nullptr;
}

}  // namespace

class ShellWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void buildsTheWindowWithItsTabsAndMenus() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    QCOMPARE(window.windowTitle(), QStringLiteral("Veltrane 1.5.0"));
    QCOMPARE(window.minimumSize(), QSize(1050, 650));
    QCOMPARE(window.size(), QSize(1200, 750));

    QTabWidget* notebook = window.notebook();
    QStringList tabs;
    for (int i = 0; i < notebook->count(); ++i) tabs << notebook->tabText(i);
    QCOMPARE(tabs, (QStringList{"Overview", "QTC groups", "QTC rows", "Diagnostics"}));

    const QMenuBar* bar = window.menuBar();
    QStringList menus;
    for (const QAction* action : bar->actions()) menus << action->text();
    QCOMPARE(menus, (QStringList{"File", "View", "Help"}));
    QCOMPARE(
        entries(menu_named(bar, "File")),
        (QStringList{"Select folder…", "Example data", "Start analysis", "Export CSV", "Export final QTC",
                     "---", "Open results folder", "Open individual result file", "---", "Exit"}));
    QCOMPARE(entries(window.findChild<QMenu*>("example_data_menu")),
             (QStringList{"Download and install example data…", "Start example analysis",
                          "Open example data folder", "Remove example data…"}));
    QCOMPARE(entries(window.findChild<QMenu*>("result_file_menu")),
             (QStringList{"qtc_compare.txt", "qtc_compare.csv", "qtc_decode.txt", "qtc_decode.csv",
                          "qtc_groups.csv", "audio_diagnostics.csv", "Veltrane_Final.QTC", "---",
                          "Diagnostics folder", "Log file"}));
    QCOMPARE(entries(menu_named(bar, "View")),
             (QStringList{"Overview", "QTC groups", "QTC rows", "Diagnostics"}));
    QCOMPARE(entries(menu_named(bar, "Help")),
             (QStringList{"Quick guide", "Check for updates…", "About", "---", "☕ Support this project…"}));

    QCOMPARE(fixture.text_of("folder_field"), std::string());
    QCOMPARE(fixture.text_of("folder_info_label"), std::string("No working folder selected."));
    QCOMPARE(fixture.text_of("status_label"), std::string("Ready"));
    QVERIFY(!fixture.widget<QWidget>("cancel_button")->isEnabled());
  }
};

QTEST_MAIN(ShellWindowTest)
#include "shell_window_test.moc"
