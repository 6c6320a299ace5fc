#include "brimvale/gui/screenshot_tour.h"

#include <QApplication>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "brimvale/gui/app.h"
#include "brimvale/gui/dialogs.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/gui/signal_views.h"

namespace brimvale::gui {
namespace {

namespace fs = std::filesystem;

// Screenshots want the widgets drawn, which takes a few turns of the event loop.
void settle(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void save(QWidget* widget, const fs::path& file) { widget->grab().save(qs_path(file)); }

// Opens a modal dialog through `open` and saves and closes it once it is drawn. Asked again
// until the dialog is there (for ten seconds): under Wine a message box was sometimes not yet
// the active modal widget after the first moment, and the tour then waited on it for ever.
void save_modal(const fs::path& file, const std::function<void()>& open) {
  auto* poll = new QTimer;
  int turns = 0;
  QObject::connect(poll, &QTimer::timeout, [poll, file, turns]() mutable {
    QWidget* dialog = QApplication::activeModalWidget();
    if (dialog && dialog->isVisible()) {
      save(dialog, file);
      dialog->close();
    } else if (++turns < 50) {
      poll->start(200);
      return;
    }
    poll->deleteLater();
  });
  poll->setSingleShot(true);
  poll->start(600);
  open();
}

// The rows tab shows a row the operator has to judge: decoded, but not as logged.
void _show_doubtful_row(BrimvaleApp& window) {
  const ResultBundle* bundle = window.bundle();
  if (!bundle) return;
  for (const auto& group : bundle->groups) {
    if (group->filename.empty()) continue;
    for (const auto& row : group->details) {
      if (row->has_audio() && row->has_manual() && row->audio_start_sec && row->status != "OK") {
        window.review_screens()._fill_details(group, row->review_id());
        return;
      }
    }
  }
}

// The pictures come from workers; a screenshot waits for them (or their messages).
void _await_signal_pictures(BrimvaleApp& window) {
  SignalViews* views = window.signal_views();
  if (!views) return;
  const auto done = [](const SpectrogramPicture* view) { return view->grid() || !view->message().isEmpty(); };
  for (int turn = 0; turn < 100 && !(done(views->row_view()) && done(views->recording_view())); ++turn)
    settle(50);
}

}  // namespace

void start_screenshot_tour(BrimvaleApp& window, const fs::path& folder) {
  QTimer::singleShot(0, &window, [&window, folder] {
    fs::create_directories(folder);
    settle(1500);
    if (DataSafetyDialog* notice = window.data_safety_dialog()) {
      save(notice, folder / "dialog-data-safety.png");
      notice->close();
    }
    // Before any group is selected: the Diagnostics tab's hint, and the menus with their keys.
    window.show_tab(Tab::Diagnostics);
    settle(300);
    save(&window, folder / "tab-diagnostics-empty.png");
    for (const char* name : {"file", "view"}) {
      QMenu* menu = window.findChild<QMenu*>(QString::fromLatin1(name) + "_menu");
      menu->popup(window.mapToGlobal(QPoint(0, window.menuBar()->height())));
      settle(300);
      save(menu, folder / ("menu-" + std::string(name) + ".png"));
      menu->hide();
    }
    if (const ResultBundle* bundle = window.bundle()) {
      for (const auto& group : bundle->groups) {
        if (group->filename.empty()) continue;
        window._fill_diagnostics(*group);
        break;
      }
    }
    window.review_screens().select_first_group_to_review();
    _show_doubtful_row(window);
    const char* tabs[] = {"tab-overview.png", "tab-groups.png", "tab-rows.png", "tab-diagnostics.png"};
    for (int tab = 0; tab < 4; ++tab) {
      window.show_tab(static_cast<Tab>(tab));
      settle(500);
      _await_signal_pictures(window);
      save(&window, folder / tabs[tab]);
    }
    window.show_tab(Tab::Overview);
    save_modal(folder / "dialog-corrected-qtc.png",
               [&] { ask_corrected_qtc(&window, TypedText{"1402 n0call 123"}); });
    save_modal(folder / "dialog-incomplete-export.png", [&] { ask_incomplete_final_export(&window, 3); });
    save_modal(folder / "dialog-overwrite-export.png", [&] { ask_overwrite_final_export(&window); });
    save_modal(folder / "dialog-confirm-with-note.png", [&] { ask_confirm_with_note(&window); });
    save_modal(folder / "dialog-quick-guide.png", [&] { window.show_quick_help(); });
    save_modal(folder / "dialog-about.png", [&] { window.show_about(); });
    window.on_close();
  });
}

}  // namespace brimvale::gui
