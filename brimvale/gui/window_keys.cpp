// Keys of the whole window: Ctrl+Tab and Ctrl+Shift+Tab switch tabs wherever the focus is,
// also in the folder field or the search field, where the notebook would not see them.
#include <QKeySequence>
#include <QShortcut>
#include <QTabWidget>

#include "brimvale/gui/app.h"

namespace brimvale::gui {

void BrimvaleApp::_bind_window_keys() {
  auto bind = [this](QKeySequence keys, int step) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, [this, step] {
      const int count = notebook_->count();
      notebook_->setCurrentIndex((notebook_->currentIndex() + step + count) % count);
    });
  };
  bind(QKeySequence(Qt::CTRL | Qt::Key_Tab), 1);
  // Shift+Tab arrives as Backtab on most systems, as Tab with Shift on others.
  bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), -1);
  bind(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), -1);
}

}  // namespace brimvale::gui
