#pragma once
// The review screens: the content of the "QTC groups" and "QTC rows" tab pages (group table,
// detail table, filters, review actions, exports, and the layout of the "Review and
// playback" box). The window builds this with the two empty pages; see app.h for the hooks.
#include <QObject>

#include "brimvale/gui_services/bundle.h"

class QWidget;

namespace brimvale::gui {

class BrimvaleApp;

class ReviewScreens : public QObject {
  Q_OBJECT
 public:
  ReviewScreens(BrimvaleApp& app, QWidget* groups_page, QWidget* rows_page);

  // Refills the group table from the window's bundle (empty without one).
  void refresh_group_table();
  // The group selected in the group table, or null.
  GroupRecordPtr selected_group() const;
  // A run starts (true) or has ended (false, 50 ms after its final event).
  void set_analysis_running(bool running);

  // "File" menu and "QTC groups" buttons.
  void export_reviews();
  void export_final_qtc();

 private:
  BrimvaleApp& app_;
  QWidget* groups_page_;
  QWidget* rows_page_;
};

}  // namespace brimvale::gui
