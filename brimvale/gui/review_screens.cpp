#include "brimvale/gui/review_screens.h"

#include <QWidget>

#include "brimvale/gui/app.h"

namespace brimvale::gui {

ReviewScreens::ReviewScreens(BrimvaleApp& app, QWidget* groups_page, QWidget* rows_page)
    : QObject(&app), app_(app), groups_page_(groups_page), rows_page_(rows_page) {}

void ReviewScreens::refresh_group_table() {}

GroupRecordPtr ReviewScreens::selected_group() const { return nullptr; }

void ReviewScreens::set_analysis_running(bool) {}

void ReviewScreens::export_reviews() {}

void ReviewScreens::export_final_qtc() {}

}  // namespace brimvale::gui
