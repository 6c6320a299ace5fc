/*
 * Builds the group and detail review tabs on pages supplied by the app and turns their widgets
 * into review actions on the app's loaded result bundle. Refreshing the group table filters and
 * sorts the bundle's groups, then reselects the previous group by key. That selection refills the
 * detail table, which keeps its selected row by review id. Each review action first checks the
 * folder and the selection, then goes through _change_review, which finds the row again in the
 * current bundle, saves, rolls back on failure and refreshes both tables. The shared flag
 * filling_details_ mutes the detail selection handler while the detail model is refilled.
 */
#include "brimvale/gui/review_screens.h"

#include <fmt/format.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include "brimvale/final_export/final_export.h"
#include "brimvale/gui/app.h"
#include "brimvale/gui/playback_controls.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_models.h"
#include "brimvale/gui_services/filters.h"
#include "brimvale/manual/manual.h"
#include "brimvale/util/errors.h"
#include "brimvale/util/text.h"
#include "brimvale/util/unicode.h"

namespace brimvale::gui {
namespace {

namespace fs = std::filesystem;

// The detail table's own keys and double-click, handed to the review screens. Return and the
// letter keys need no further handling by the view once handled here.
class DetailTreeView : public QTreeView {
 public:
  // Each handler is optional; when one is unset, its key keeps the view's default behaviour.
  std::function<void()> on_space;
  std::function<void()> on_return;
  // Review actions by letter, lower case only (Shift+C is no shortcut); the table's own
  // type-ahead search keeps every other letter.
  std::map<QString, std::function<void()>> letter_keys;
  std::function<void(int column)> on_double_click;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    const int key = event->key();
    // The lookup uses the typed text, not the key code, so Shift+C produces "C", finds no entry
    // and falls through to the view.
    const auto letter = letter_keys.find(event->text());
    // Space and Return/Enter are tested before the letters. Only a handled key is accepted; any
    // other key returns early and is handled by the base class.
    if (key == Qt::Key_Space && on_space) {
      on_space();
    } else if ((key == Qt::Key_Return || key == Qt::Key_Enter) && on_return) {
      on_return();
    } else if (letter != letter_keys.end()) {
      letter->second();
    } else {
      QTreeView::keyPressEvent(event);
      return;
    }
    event->accept();
  }

  void mouseDoubleClickEvent(QMouseEvent* event) override {
    // Other buttons, or a view without a handler, keep the base behaviour.
    if (event->button() != Qt::LeftButton || !on_double_click) {
      QTreeView::mouseDoubleClickEvent(event);
      return;
    }
    // The first click of the pair has already selected the row under the pointer.
    on_double_click(header()->logicalIndexAt(event->position().toPoint().x()));
    event->accept();
  }
};

// Selects one row of a table (the selection change then runs as for a click), makes it the
// current row and scrolls it into view.
void _select_row(QTreeView* view, int row) {
  // Column 0 is enough, because the Rows flag extends the selection across the whole row.
  const QModelIndex index = view->model()->index(row, 0);
  view->selectionModel()->setCurrentIndex(index,
                                          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  view->scrollTo(index);
}

QLabel* label(const char* text) { return new QLabel(QString::fromUtf8(text)); }

QPushButton* button(const char* text, const char* object_name) {
  auto* widget = new QPushButton(QString::fromUtf8(text));
  widget->setObjectName(object_name);
  return widget;
}

// names is any range of string-like values. The box is read-only and sized to at least width_chars
// characters plus room for an icon.
QComboBox* filter_box(const char* object_name, auto names, int width_chars) {
  auto* box = new QComboBox;
  box->setObjectName(object_name);
  box->setEditable(false);
  for (std::string_view name : names) box->addItem(qs(name));
  box->setMinimumContentsLength(width_chars);
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  return box;
}

// "First: [widget]", 14 pixels, "Second: [widget]" on one line; the second widget stretches
// when it is a text field.
QHBoxLayout* labelled_pair(const char* first_label, QWidget* first, const char* second_label,
                           QWidget* second) {
  auto* line = new QHBoxLayout;
  line->setSpacing(4);
  line->addWidget(label(first_label));
  line->addWidget(first);
  line->addSpacing(14);
  line->addWidget(label(second_label));
  line->addWidget(second, qobject_cast<QLineEdit*>(second) ? 1 : 0);
  return line;
}

// Column widths of a table: the given widths, widened where a heading would not fit; the
// extra room of a wider table shared among the stretching columns in proportion to their
// widths; and a minimum below which a column dragged narrower springs back.
class ColumnSizer : public QObject {
 public:
  template <size_t N>
  ColumnSizer(QTreeView* view, const std::array<ColumnWidth, N>& widths, int fixed_columns)
      : QObject(view), view_(view), fixed_columns_(fixed_columns) {
    // The sizer is parented to the view, so it is deleted with it. Each base width is the larger
    // of the given width and the heading's size hint; for example, a 34 px column whose heading
    // needs 40 px starts at 40.
    QHeaderView* header = view->header();
    header->setStretchLastSection(false);
    header->setDefaultAlignment(Qt::AlignCenter);
    int smallest = widths[0].minimum;
    for (size_t i = 0; i < N; ++i) {
      base_px_.push_back(std::max(widths[i].width, header->sectionSizeHint(static_cast<int>(i))));
      minimum_px_.push_back(widths[i].minimum);
      smallest = std::min(smallest, widths[i].minimum);
    }
    // The header's own floor is the smallest per-column minimum, so any column can be dragged that
    // far, and the handler then pushes it back up to its own minimum. That second resize reports
    // exactly the minimum, so the handler does not loop.
    header->setMinimumSectionSize(smallest);
    connect(header, &QHeaderView::sectionResized, this, [this, header](int index, int, int size) {
      if (index >= 0 && index < static_cast<int>(minimum_px_.size()) && size < minimum_px_[index])
        header->resizeSection(index, minimum_px_[index]);
    });
    // Resizes of the viewport, not of the view, trigger apply, because the columns must fill the
    // area inside the scroll bars.
    view->viewport()->installEventFilter(this);
    apply();
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) apply();
    // Returning false lets the viewport handle the resize too.
    return false;
  }

 private:
  // Example: the group table at its given widths, with no heading widening them, totals 894 px, of
  // which 860 px stretch (all but column 0). In a 1094 px viewport the extra room is 200: column 1
  // gets 200*105/860 = 24, leaving 176 over 755; column 2 gets 176*135/755 = 31; and so on, with
  // column 7 taking what remains.
  void apply() {
    int total_px = 0;
    int stretching_px = 0;
    for (size_t i = 0; i < base_px_.size(); ++i) {
      total_px += base_px_[i];
      if (static_cast<int>(i) >= fixed_columns_) stretching_px += base_px_[i];
    }
    // When the viewport is narrower than the base widths, the extra room is 0 and every column
    // keeps its base width; the horizontal scroll bar covers the rest.
    int extra_px = std::max(0, view_->viewport()->width() - total_px);
    for (size_t i = 0; i < base_px_.size(); ++i) {
      int width_px = base_px_[i];
      if (static_cast<int>(i) >= fixed_columns_ && stretching_px > 0) {
        const bool last = i + 1 == base_px_.size();
        // The last stretching column takes whatever is left, so truncated shares never lose pixels
        // and the columns add up exactly to the viewport width.
        const int share_px = last ? extra_px : extra_px * base_px_[i] / stretching_px;
        width_px += share_px;
        extra_px -= share_px;
        stretching_px -= base_px_[i];
      }
      // Runs on every viewport resize and overwrites widths the user dragged.
      view_->header()->resizeSection(static_cast<int>(i), width_px);
    }
  }

  QTreeView* view_;
  int fixed_columns_;
  std::vector<int> base_px_;
  std::vector<int> minimum_px_;
};

// Shared table look: a flat list with single whole-row selection, no in-place editing and no
// sorting by the view. The group table sorts through sort_groups instead.
void configure_table(QTreeView* view) {
  view->setRootIsDecorated(false);
  view->setItemsExpandable(false);
  view->setUniformRowHeights(true);
  view->setAllColumnsShowFocus(true);
  view->setSortingEnabled(false);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  view->header()->setSectionsMovable(false);
}

}  // namespace

ReviewScreens::ReviewScreens(BrimvaleApp& app, QWidget* groups_page, QWidget* rows_page)
    : QObject(&app), app_(app), groups_page_(groups_page), rows_page_(rows_page) {
  // The builders must run before the focus connection below, which dereferences both tables.
  _build_groups_tab();
  _build_details_tab();
  _configure_tags();
  // Whichever way a review tab comes to the front, its table takes the keys, so a review
  // can go on with the keyboard alone.
  connect(app_.notebook(), &QTabWidget::currentChanged, this, [this](int index) {
    const QWidget* page = app_.notebook()->widget(index);
    if (page == groups_page_) group_tree_->setFocus();
    if (page == rows_page_) detail_tree_->setFocus();
  });
}

ReviewScreens::~ReviewScreens() = default;

// ------------------------------------------------------------------ layout

void ReviewScreens::_build_groups_tab() {
  // Built once and handed to the group model, which shows it for fully confirmed groups.
  group_confirmed_icon_ = _create_group_confirmed_icon();
  auto* column = new QVBoxLayout(groups_page_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  filter_box_ = filter_box("filter_var", FILTERS, 32);
  search_field_ = new QLineEdit;
  search_field_->setObjectName("search_var");
  QHBoxLayout* controls = labelled_pair("Filter:", filter_box_, "Search:", search_field_);
  column->addLayout(controls);
  column->addSpacing(6);

  group_model_ = new GroupTableModel(this);
  group_model_->set_check_mark(group_confirmed_icon_);
  group_tree_ = new QTreeView;
  group_tree_->setObjectName("group_tree");
  configure_table(group_tree_);
  group_tree_->setModel(group_model_);
  // Column 0 holds only the check mark, so its delegate centres the image.
  group_tree_->setItemDelegateForColumn(0, new CentredDecorationDelegate(group_tree_));
  group_tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  group_tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // With one fixed column, the check-mark column keeps its base width and columns 1 to 7 share any
  // extra room; its section is also made unresizable.
  new ColumnSizer(group_tree_, GroupTableModel::kWidths, 1);
  group_tree_->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  // Headings stay clickable for sort_groups, but the indicator is hidden because the sort order is
  // kept here, not in the view.
  group_tree_->header()->setSectionsClickable(true);
  group_tree_->header()->setSortIndicatorShown(false);
  column->addWidget(group_tree_, 1);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(0);
  auto* details = button("Details", "details_button");
  auto* reveal = button("Show in Explorer", "reveal_wav_button");
  final_export_button_ = button("Export final QTC", "final_export_button");
  BrimvaleApp::apply_bold_button_style(final_export_button_);
  auto* export_csv = button("Export CSV", "export_csv_button");
  buttons->addWidget(details);
  buttons->addSpacing(8);
  buttons->addWidget(reveal);
  buttons->addSpacing(18);
  buttons->addWidget(final_export_button_);
  buttons->addSpacing(8);
  buttons->addWidget(export_csv);
  buttons->addStretch(1);
  column->addSpacing(8);
  column->addLayout(buttons);

  // Any change of filter or search text rebuilds the group table.
  connect(filter_box_, &QComboBox::currentTextChanged, this, [this] { refresh_group_table(); });
  connect(search_field_, &QLineEdit::textChanged, this, [this] { refresh_group_table(); });
  connect(group_tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { on_group_selected(); });
  // A double-click, and Return as its keyboard twin, open the group's rows.
  // Return also on the row that only has the keyboard focus (a table that just got the focus
  // marks its first row without selecting it).
  connect(group_tree_, &QTreeView::activated, this, [this](const QModelIndex& index) {
    if (!group_tree_->selectionModel()->isRowSelected(index.row(), {})) _select_row(group_tree_, index.row());
    show_selected_details();
  });
  connect(group_tree_->header(), &QHeaderView::sectionClicked, this, [this](int section) {
    // Section 0 is the check-mark column and has no sort key; section k sorts by GROUP_COLUMNS[k -
    // 1].
    if (section >= 1 && section <= static_cast<int>(GROUP_COLUMNS.size()))
      sort_groups(GROUP_COLUMNS[section - 1]);
  });
  connect(details, &QPushButton::clicked, this, [this] { show_selected_details(); });
  connect(reveal, &QPushButton::clicked, this, [this] { app_.reveal_selected_wav(); });
  connect(final_export_button_, &QPushButton::clicked, this, [this] { export_final_qtc(); });
  connect(export_csv, &QPushButton::clicked, this, [this] { export_reviews(); });
}

void ReviewScreens::_build_details_tab() {
  auto* column = new QVBoxLayout(rows_page_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* heading = new QHBoxLayout;
  detail_title_ = new QLabel(QStringLiteral("No QTC group selected"));
  detail_title_->setObjectName("detail_title");
  QFont title_font = QApplication::font();
  title_font.setPointSize(11);
  title_font.setBold(true);
  detail_title_->setFont(title_font);
  // The label starts with the app's current progress text and then follows
  // review_progress_changed.
  review_progress_label_ = new QLabel(qs(app_.review_progress()));
  review_progress_label_->setObjectName("review_progress_var");
  heading->addWidget(detail_title_, 1);
  heading->addWidget(review_progress_label_, 0, Qt::AlignRight);
  column->addLayout(heading);
  column->addSpacing(4);
  connect(&app_, &BrimvaleApp::review_progress_changed, review_progress_label_, &QLabel::setText);

  comparison_filter_box_ = filter_box("detail_comparison_filter_var", DETAIL_COMPARISON_FILTERS, 24);
  review_filter_box_ = filter_box("detail_review_filter_var", REVIEW_FILTERS, 22);
  QHBoxLayout* filters =
      labelled_pair("Comparison:", comparison_filter_box_, "Review status:", review_filter_box_);
  filters->addStretch(1);
  column->addLayout(filters);
  column->addSpacing(4);
  // Both detail filters refill the current group's rows and keep the selected row if it still
  // passes.
  connect(comparison_filter_box_, &QComboBox::currentTextChanged, this,
          [this] { _refresh_current_details(); });
  connect(review_filter_box_, &QComboBox::currentTextChanged, this, [this] { _refresh_current_details(); });

  detail_model_ = new DetailTableModel(this);
  // Kept as a DetailTreeView so its key and double-click callbacks can be set below; detail_tree_
  // holds it as a plain tree.
  auto* tree = new DetailTreeView;
  detail_tree_ = tree;
  detail_tree_->setObjectName("detail_tree");
  configure_table(detail_tree_);
  detail_tree_->setModel(detail_model_);
  detail_tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // With no fixed columns, all seven detail columns share any extra width.
  new ColumnSizer(detail_tree_, DetailTableModel::kWidths, 0);
  detail_tree_->header()->setSectionsClickable(false);
  // Ten rows high, and more when the window has room.
  const int row_height_px = std::max(detail_tree_->fontMetrics().height() + 6, 20);
  detail_tree_->setMinimumHeight(10 * row_height_px + detail_tree_->header()->sizeHint().height() +
                                 2 * detail_tree_->frameWidth());
  column->addWidget(detail_tree_, 1);
  tree->on_space = [this] { app_.playback_controls()._toggle_playback_key(); };
  // Return only edits: Space is the key that plays.
  tree->on_return = [this] { _edit_selected_review(false); };
  // If two key constants held the same text, std::map would keep only the first entry.
  tree->letter_keys = {
      {QStringLiteral("c"), [this] { set_review_status(REVIEW_STATUS_CONFIRMED); }},
      {qs(ROW_KEY_USE_AUDIO), [this] { copy_audio_to_review(); }},
      {qs(ROW_KEY_USE_ORIGINAL_QTC), [this] { copy_original_qtc_to_review(); }},
      {qs(ROW_KEY_NOTE), [this] { edit_selected_note(); }},
  };
  tree->on_double_click = [this](int column_index) { _detail_double_click(column_index); };
  // _fill_details sets filling_details_ during its reset and reselect, so those selection changes
  // do not each update playback; it updates playback once afterwards.
  connect(detail_tree_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (!filling_details_) on_detail_selected();
  });

  // The review line: its first four columns line up with the table's first four.
  auto* review_line = new QGridLayout;
  // A left margin of one frame width makes grid column 0 start where the table's first column
  // starts inside its frame.
  review_line->setContentsMargins(detail_tree_->frameWidth(), 0, 0, 0);
  review_line->setHorizontalSpacing(0);
  // The review line's first four columns follow the table's, also when they are resized.
  for (int i = 0; i < 4; ++i) review_line->setColumnMinimumWidth(i, detail_tree_->header()->sectionSize(i));
  // Tracks every width change of the first four sections, including the ones ColumnSizer makes
  // when the window is resized.
  connect(detail_tree_->header(), &QHeaderView::sectionResized, this,
          [review_line](int index, int, int size) {
            if (index < 4) review_line->setColumnMinimumWidth(index, size);
          });
  review_line->setColumnStretch(4, 1);
  copy_audio_button_ = button("Use AUDIO", "copy_audio_button");
  copy_original_qtc_button_ = button("Use original QTC", "copy_original_qtc_button");
  clear_review_button_ = button("Clear correction", "clear_review_button");
  // Grid column 0 stays empty under "No."; the three buttons land in columns 1 to 3, under AUDIO,
  // original QTC and CORRECTED.
  int grid_column = 1;
  for (QPushButton* widget : {copy_audio_button_, copy_original_qtc_button_, clear_review_button_}) {
    widget->setEnabled(false);
    auto* cell = new QHBoxLayout;
    cell->setContentsMargins(2, 0, 0, 0);
    cell->addWidget(widget);
    cell->addStretch(1);
    review_line->addLayout(cell, 0, grid_column++);
  }
  auto* actions = new QHBoxLayout;
  actions->setSpacing(6);
  auto* edit = button("Edit", "edit_button");
  auto* open = button("Open", "open_button");
  auto* confirmed = button("Confirmed", "confirmed_button");
  auto* note = button("Note", "note_button");
  for (QPushButton* widget : {edit, open, confirmed, note}) actions->addWidget(widget);
  actions->addStretch(1);
  // Column 4 stretches over the rest of the line and holds the other review buttons.
  review_line->addLayout(actions, 0, 4);
  column->addSpacing(5);
  column->addLayout(review_line);

  connect(copy_audio_button_, &QPushButton::clicked, this, [this] { copy_audio_to_review(); });
  connect(copy_original_qtc_button_, &QPushButton::clicked, this, [this] { copy_original_qtc_to_review(); });
  connect(clear_review_button_, &QPushButton::clicked, this, [this] { clear_selected_review(); });
  connect(edit, &QPushButton::clicked, this, [this] { edit_selected_review(); });
  connect(open, &QPushButton::clicked, this, [this] { set_review_status(REVIEW_STATUS_OPEN); });
  connect(confirmed, &QPushButton::clicked, this, [this] { set_review_status(REVIEW_STATUS_CONFIRMED); });
  connect(note, &QPushButton::clicked, this, [this] { edit_selected_note(); });

  // The playback box: its layout is here, its behaviour is PlaybackControls'.
  auto* box = new QGroupBox(QStringLiteral("Review and playback"));
  box->setObjectName("playback_box");
  auto* lines = new QVBoxLayout(box);
  lines->setContentsMargins(6, 6, 6, 6);

  auto* values = new QGridLayout;
  values->setHorizontalSpacing(4);
  auto value_label = [](const char* text, const char* object_name) {
    auto* widget = new QLabel(QString::fromUtf8(text));
    widget->setObjectName(object_name);
    widget->setMinimumWidth(1);  // long texts are cut, never widen the window
    return widget;
  };
  playback_box_.wav_value = value_label("\u2014", "playback_wav_var");
  playback_box_.qtc_value = value_label("No QTC row selected", "playback_qtc_var");
  playback_box_.position_value = value_label("Audio position unknown", "playback_position_var");
  values->addWidget(label("WAV:"), 0, 0);
  values->addWidget(playback_box_.wav_value, 0, 1);
  values->setColumnMinimumWidth(2, 18);
  values->addWidget(label("QTC:"), 0, 3);
  values->addWidget(playback_box_.qtc_value, 0, 4);
  values->setColumnMinimumWidth(5, 18);
  values->addWidget(label("Audio position:"), 0, 6);
  values->addWidget(playback_box_.position_value, 0, 7);
  // The 1:2:2 stretch gives the WAV name half the room of the QTC and position texts; columns 2
  // and 5 are 18 px gaps.
  values->setColumnStretch(1, 1);
  values->setColumnStretch(4, 2);
  values->setColumnStretch(7, 2);
  lines->addLayout(values);

  auto* play_line = new QHBoxLayout;
  play_line->setSpacing(4);
  playback_box_.play_button = button("\u25B6 Play row", "play_button");
  playback_box_.stop_button = button("\u25A0 Stop", "stop_button");
  playback_box_.group_play_button = button("Play group", "group_play_button");
  playback_box_.wav_play_button = button("Play full WAV", "wav_play_button");
  play_line->addWidget(playback_box_.play_button);
  play_line->addWidget(playback_box_.stop_button);
  play_line->addSpacing(16);
  play_line->addWidget(playback_box_.group_play_button);
  play_line->addWidget(playback_box_.wav_play_button);
  play_line->addStretch(1);
  for (QPushButton* widget : {playback_box_.play_button, playback_box_.stop_button,
                              playback_box_.group_play_button, playback_box_.wav_play_button})
    widget->setEnabled(false);
  lines->addLayout(play_line);

  auto* roll_line = new QHBoxLayout;
  roll_line->setSpacing(4);
  auto roll_box = [](const char* object_name) {
    auto* spin = new QDoubleSpinBox;
    spin->setObjectName(object_name);
    // Pre-roll and post-roll in seconds: 0 to 10 in half-second steps, starting at 3.0.
    spin->setRange(0.0, 10.0);
    spin->setSingleStep(0.5);
    spin->setDecimals(1);
    spin->setValue(3.0);
    // Minimum width is five digit widths for the text, plus the box's frame and arrows, taken as
    // its size hint less the width of "10.0".
    const int width_px = spin->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 5;
    spin->setMinimumWidth(width_px + spin->sizeHint().width() -
                          spin->fontMetrics().horizontalAdvance("10.0"));
    return spin;
  };
  playback_box_.pre_roll = roll_box("pre_roll_var");
  playback_box_.post_roll = roll_box("post_roll_var");
  playback_box_.loop = new QCheckBox(QStringLiteral("Repeat/loop"));
  playback_box_.loop->setObjectName("loop_var");
  roll_line->addWidget(label("Pre-roll:"));
  roll_line->addWidget(playback_box_.pre_roll);
  roll_line->addWidget(label("s  Post-roll:"));
  roll_line->addWidget(playback_box_.post_roll);
  roll_line->addWidget(label("s"));
  roll_line->addSpacing(14);
  roll_line->addWidget(playback_box_.loop);
  roll_line->addStretch(1);
  lines->addLayout(roll_line);

  column->addSpacing(6);
  column->addWidget(box);
}

void ReviewScreens::_configure_tags() {
  // The row colours live in the two models (tag_background, the edited font); nothing is
  // left to set up once both tabs exist.
}

// ------------------------------------------------------------------ filters

std::string ReviewScreens::_filter_text() const { return utf8(filter_box_->currentText()); }
// The filter texts are read from the widgets on each call, so every refresh uses what they
// currently show.
std::string ReviewScreens::_search_text() const { return utf8(search_field_->text()); }
std::string ReviewScreens::_comparison_filter() const { return utf8(comparison_filter_box_->currentText()); }
std::string ReviewScreens::_review_filter() const { return utf8(review_filter_box_->currentText()); }

// ------------------------------------------------------------------ group table

void ReviewScreens::sort_groups(std::string_view column) {
  // Clicking the active column flips the direction, while a new column starts unreversed. For
  // example, Status, Status, WAV time gives unreversed, reversed, then unreversed by WAV time.
  if (column == sort_column_) {
    sort_reverse_ = !sort_reverse_;
  } else {
    sort_column_ = std::string(column);
    sort_reverse_ = false;
  }
  refresh_group_table();
}

void ReviewScreens::refresh_group_table() {
  // The key is taken before the model reset, which drops the selection. Groups are matched by key
  // because a new bundle holds new group objects.
  const GroupRecordPtr previous = selected_group();
  const std::optional<std::string> remembered_key = previous ? std::optional(previous->key) : std::nullopt;
  // Runs first, so the detail table already points at the new bundle's group before the group
  // selection is restored.
  _follow_bundle();
  const ResultBundle* bundle = app_.bundle();
  // With no bundle the table empties; _follow_bundle has already cleared the detail side.
  if (!bundle) {
    group_model_->set_groups({});
    return;
  }
  group_model_->set_groups(sort_group_list(filter_groups(bundle->groups, _filter_text(), _search_text()),
                                           sort_column_, sort_reverse_));
  if (!remembered_key) return;
  const int row = group_model_->row_of_key(*remembered_key);
  // Reselecting fires on_group_selected, which finds the same group object _follow_bundle moved to
  // and so keeps the selected detail row. A remembered group that the filter now hides stays
  // unselected.
  if (row >= 0) _select_row(group_tree_, row);
}

void ReviewScreens::_follow_bundle() {
  if (!detail_group_) return;
  const ResultBundle* bundle = app_.bundle();
  // Nothing to do while the shown group is still this bundle's own object.
  if (bundle &&
      std::find(bundle->groups.begin(), bundle->groups.end(), detail_group_) != bundle->groups.end())
    return;
  // Otherwise the group with the same key in the new bundle replaces it, keeping the selected row
  // by review id. With no such group, or no bundle, the detail tab is cleared.
  GroupRecordPtr successor;
  if (bundle) {
    for (const auto& group : bundle->groups)
      if (group->key == detail_group_->key) {
        successor = group;
        break;
      }
  }
  if (!successor) {
    _clear_details();
    return;
  }
  const DetailRowPtr row = selected_detail();
  _fill_details(successor, row ? std::optional(row->review_id()) : std::nullopt);
}

GroupRecordPtr ReviewScreens::selected_group() const {
  const QModelIndexList rows = group_tree_->selectionModel()->selectedRows();
  // With single selection, at most one row is selected.
  return rows.isEmpty() ? nullptr : group_model_->group_at(rows.front().row());
}

void ReviewScreens::on_group_selected() {
  const GroupRecordPtr group = selected_group();
  // An emptied selection leaves the detail tab as it was.
  if (!group) return;
  std::optional<std::string> keep;
  // Reselecting the group already shown keeps its selected row; any other group starts with its
  // first shown row selected.
  if (group == detail_group_) {
    if (const DetailRowPtr row = selected_detail()) keep = row->review_id();
  }
  _fill_details(group, keep);
  app_._fill_diagnostics(*group);
}

void ReviewScreens::show_selected_details() {
  const GroupRecordPtr group = selected_group();
  if (!group) {
    app_.messages().information("Please select a QTC group first.", std::string(APP_NAME));
    return;
  }
  _fill_details(group);
  app_.show_tab(Tab::Rows);
  detail_tree_->setFocus();
}

void ReviewScreens::select_first_group_to_review() {
  const auto& shown = group_model_->groups();
  if (shown.empty()) return;
  // having returns the first shown group, in table order, that has a reviewable row passing
  // wanted.
  const auto having = [&shown](auto wanted) {
    return std::find_if(shown.begin(), shown.end(), [&wanted](const GroupRecordPtr& group) {
      return std::any_of(group->details.begin(), group->details.end(),
                         [&wanted](const DetailRowPtr& row) { return row->reviewable() && wanted(*row); });
    });
  };
  // Preference order: a group with an edited reviewable row, then one with an open reviewable row,
  // else the first shown group. For example, if only the third group has an edited row, it is
  // chosen even when the first group has open rows.
  auto chosen = having([](const DetailRow& row) { return row.is_edited(); });
  if (chosen == shown.end())
    chosen = having([](const DetailRow& row) { return row.review_status == REVIEW_STATUS_OPEN; });
  if (chosen == shown.end()) chosen = shown.begin();
  _select_row(group_tree_, static_cast<int>(chosen - shown.begin()));
}

// ------------------------------------------------------------------ detail table

void ReviewScreens::_refresh_current_details() {
  if (!detail_group_) return;
  const DetailRowPtr row = selected_detail();
  _fill_details(detail_group_, row ? std::optional(row->review_id()) : std::nullopt);
}

void ReviewScreens::_fill_details(const GroupRecordPtr& group,
                                  const std::optional<std::string>& selected_review_id) {
  detail_group_ = group;
  detail_title_->setText(qs(detail_title_text(*group)));
  // Filters work on the full detail list; numbers keep each shown row's 1-based place in that
  // list, so rows at indexes 2 and 5 are numbered 3 and 6.
  std::vector<DetailRowPtr> rows = filter_detail_rows(group->details, _comparison_filter(), _review_filter());
  std::vector<int> numbers;
  numbers.reserve(rows.size());
  int target = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto place = std::find(group->details.begin(), group->details.end(), rows[i]);
    numbers.push_back(static_cast<int>(place - group->details.begin()) + 1);
    // The kept row is found by review id, so it survives a bundle swap that replaced the row
    // objects.
    if (selected_review_id && rows[i]->review_id() == *selected_review_id) target = static_cast<int>(i);
  }
  // If the kept row is filtered out, the selection falls back to the first shown row; an empty
  // table selects nothing.
  filling_details_ = true;
  detail_model_->set_rows(std::move(rows), numbers);
  if (detail_model_->rowCount() > 0) _select_row(detail_tree_, target >= 0 ? target : 0);
  filling_details_ = false;
  // Playback is updated once here, after the flag is cleared.
  _show_detail_playback(selected_detail());
}

void ReviewScreens::_clear_details() {
  detail_group_ = nullptr;
  // Clearing also clears the app's diagnostics, which on_group_selected fills.
  app_._clear_diagnostics();
  detail_title_->setText(QStringLiteral("No QTC group selected"));
  filling_details_ = true;
  detail_model_->set_rows({}, {});
  filling_details_ = false;
  _show_detail_playback(nullptr);
}

void ReviewScreens::_show_detail_playback(const DetailRowPtr& row) {
  app_.playback_controls()._show_detail_playback(row);
}

DetailRowPtr ReviewScreens::selected_detail() const {
  const QModelIndexList rows = detail_tree_->selectionModel()->selectedRows();
  return rows.isEmpty() ? nullptr : detail_model_->row_at(rows.front().row());
}

void ReviewScreens::on_detail_selected() { _show_detail_playback(selected_detail()); }

void ReviewScreens::_detail_double_click(int column) {
  // The CORRECTED column opens the editor. Every other column, including -1 for a click past the
  // last column, plays the row.
  if (column == DetailTableModel::kCorrectedColumn)
    edit_selected_review();
  else
    app_.playback_controls().play_selected_detail(true);
}

DetailRowPtr ReviewScreens::_selected_reviewable_detail() {
  // The folder check comes before the selection check, so a folder that fails it stops the action
  // before this method shows any message.
  if (!app_.ensure_folder_writable()) return nullptr;  // every review action starts here
  DetailRowPtr row = selected_detail();
  if (row && row->reviewable()) return row;
  app_.messages().information("Please select a reviewable QTC row.", std::string(APP_NAME));
  return nullptr;
}

// ------------------------------------------------------------------ review actions

DetailRowPtr ReviewScreens::_current_row(const DetailRowPtr& row) const {
  // Resolves a possibly stale row against the current bundle. It returns the same object if some
  // group still holds it, otherwise the first reviewable row with the same review id, otherwise
  // nullptr (also when there is no bundle or no row).
  const ResultBundle* bundle = app_.bundle();
  if (!bundle || !row) return nullptr;
  for (const auto& group : bundle->groups)
    if (std::find(group->details.begin(), group->details.end(), row) != group->details.end()) return row;
  const std::string id = row->review_id();
  for (const auto& group : bundle->groups)
    for (const auto& candidate : group->details)
      if (candidate->reviewable() && candidate->review_id() == id) return candidate;
  return nullptr;
}

// row is passed by reference and rebound to the bundle's current row, so callers read the saved
// row afterwards.
bool ReviewScreens::_change_review(DetailRowPtr& row, ReviewChanges changes) {
  ResultBundle* bundle = app_.bundle();
  if (!bundle || !app_.ensure_folder_writable()) return false;
  // Only a non-empty corrected text is normalised (upper-cased, then passed to
  // normalize_qtc_text); an empty one passes through and clears the correction. A ValueError here
  // leaves every field untouched.
  if (changes.corrected && !changes.corrected->empty()) {
    try {
      changes.corrected = normalize_qtc_text(unicode_upper(*changes.corrected));
    } catch (const ValueError& error) {
      app_.messages().error(error.what(), std::string(APP_NAME));
      return false;
    }
  }
  // A dialog keeps the window's event loop running, so an analysis may have delivered new
  // results while it was open: the change then belongs to the same row of the new bundle,
  // which is the one that is saved.
  row = _current_row(row);
  if (!row) {
    app_.messages().error("This QTC row is no longer part of the loaded results. Please select it again.",
                          std::string(APP_NAME));
    return false;
  }
  // The five review fields are copied first, so a failed save can restore the row exactly.
  const std::string corrected = row->corrected;
  const std::string review_status = row->review_status;
  const std::string note = row->note;
  const std::string updated_at = row->review_updated_at;
  const std::string source = row->review_source;
  if (changes.corrected) row->corrected = *changes.corrected;
  if (changes.review_status) row->review_status = *changes.review_status;
  if (changes.note) row->note = *changes.note;
  // Every saved change stamps a new UTC time and marks the source as manual, even when only the
  // note changed.
  row->review_updated_at = utc_timestamp();
  row->review_source = std::string(REVIEW_SOURCE_MANUAL);
  std::string failure;
  try {
    save_bundle_reviews(*bundle);
  } catch (const IoError& error) {
    failure = error.what();
  } catch (const ValueError& error) {
    failure = error.what();
  } catch (const std::system_error& error) {
    failure = error.what();
  }
  // On failure, all five fields are restored before the error is shown, so the row keeps its
  // values from before the change.
  if (!failure.empty()) {
    row->corrected = corrected;
    row->review_status = review_status;
    row->note = note;
    row->review_updated_at = updated_at;
    row->review_source = source;
    app_.messages().error("Review data could not be saved:\n" + failure, std::string(APP_NAME));
    return false;
  }
  // After the save, the group table refresh may move the details to a new bundle; the refill with
  // this row's review id keeps it selected.
  app_.refresh_summary();
  refresh_group_table();
  if (detail_group_) _fill_details(detail_group_, row->review_id());
  return true;
}

void ReviewScreens::edit_selected_review() { _edit_selected_review(true); }

void ReviewScreens::_edit_selected_review(bool play_row) {
  DetailRowPtr row = _selected_reviewable_detail();
  if (!row) return;
  PlaybackControls& playback = app_.playback_controls();
  // Plays first only when asked and when the row's audio has a position; Return passes false, so
  // it never plays.
  if (play_row && playback._detail_has_positioned_audio(row)) playback.play_selected_detail(false);
  // The editor starts with CORRECTED if set, else AUDIO when the row has audio, else the original
  // QTC.
  const std::string initial = !row->corrected.empty() ? row->corrected
                              : row->has_audio()      ? row->audio
                                                      : row->manual;
  const std::optional<std::string> value = _ask_valid_correction(initial);
  if (!value) return;
  if (_change_review(row, ReviewChanges::set_corrected(*value)))
    app_.set_status("Corrected QTC row saved automatically.");
}

// A text that does not validate shows its message and comes back into the editor as it was
// typed, cursor and all, until it validates or the editor is cancelled.
std::optional<std::string> ReviewScreens::_ask_valid_correction(const std::string& initial) {
  // TypedText carries the text and a cursor value; the first round starts with -1 as the cursor.
  TypedText typed{initial, -1};
  for (;;) {
    std::optional<TypedText> answer = app_.messages().ask_corrected_qtc(typed);
    // Cancel gives nullopt. An empty text is returned without validation, which clears the
    // correction.
    if (!answer || answer->text.empty()) return answer ? std::optional(answer->text) : std::nullopt;
    try {
      // This only checks the text: the result is discarded, and _change_review normalises again
      // when saving.
      normalize_qtc_text(unicode_upper(answer->text));
      return answer->text;
    } catch (const ValueError& error) {
      app_.messages().error(error.what(), std::string(APP_NAME));
    }
    // The rejected answer, cursor included, seeds the next editor round.
    typed = std::move(*answer);
  }
}

void ReviewScreens::copy_audio_to_review() { _copy_selected_source_to_review("audio"); }

void ReviewScreens::copy_original_qtc_to_review() { _copy_selected_source_to_review("manual"); }

void ReviewScreens::_copy_selected_source_to_review(std::string_view source) {
  DetailRowPtr row = _selected_reviewable_detail();
  if (!row) return;
  // Any source other than "audio" means the original QTC. A row that lacks the chosen source is
  // left unchanged, with no message.
  const bool audio = source == "audio";
  if (audio ? !row->has_audio() : !row->has_manual()) return;
  if (_change_review(row, ReviewChanges::set_corrected(audio ? row->audio : row->manual)))
    app_.set_status(fmt::format("{} was copied to CORRECTED.", audio ? "AUDIO" : "original QTC"));
}

void ReviewScreens::clear_selected_review() {
  DetailRowPtr row = _selected_reviewable_detail();
  if (!row) return;
  // An empty CORRECTED skips normalisation in _change_review; only that field changes.
  if (_change_review(row, ReviewChanges::set_corrected("")))
    app_.set_status("Only CORRECTED was cleared; the review status was preserved.");
}

void ReviewScreens::set_review_status(std::string_view status) {
  // An unknown status throws before any check or prompt, so callers must pass a known status.
  if (!is_review_status(status)) throw ValueError(fmt::format("Unknown review status: {}", status));
  DetailRowPtr row = _selected_reviewable_detail();
  if (!row) return;
  // Only a change from another status counts as confirming; re-confirming a confirmed row skips
  // the note prompt and the jump.
  const bool confirming_now =
      status == REVIEW_STATUS_CONFIRMED && row->review_status != REVIEW_STATUS_CONFIRMED;
  ReviewChanges changes;
  changes.review_status = std::string(status);
  // Confirming a row with a non-blank note asks first: "delete" clears the note in the same save,
  // "keep" keeps it, and anything else, a cancel included, aborts.
  if (confirming_now && !strip(row->note).empty()) {
    const std::optional<std::string> answer = app_.messages().ask_confirm_with_note();
    if (answer == "delete")
      changes.note = std::string();
    else if (answer != "keep")
      return;
  }
  std::optional<ReviewPick> next;
  // The next target is looked up before the save, while detail_model_ still holds the rows as
  // shown, because the save refills the tables.
  if (confirming_now && !strip(row->corrected).empty())
    next = _next_visible_unconfirmed_target(detail_group_, row);
  if (!_change_review(row, changes)) return;
  if (next) {
    _select_review_target(next->group, next->row);
    app_.set_status("Confirmed \u2013 selected the next visible open QTC row.");
  } else if (confirming_now && !row->corrected.empty()) {
    app_.set_status("All visible QTC rows are confirmed.");
  } else {
    app_.set_status(fmt::format("Review status {} saved automatically.", review_label(status)));
  }
}

std::optional<ReviewPick> ReviewScreens::_next_visible_unconfirmed_target(const GroupRecordPtr& group,
                                                                          const DetailRowPtr& row) const {
  // Delegates to the free helper of the same name, passing the shown detail rows, the shown groups
  // and the current filters.
  return gui::_next_visible_unconfirmed_target(group, row, detail_model_->rows(), group_model_->groups(),
                                               _comparison_filter(), _review_filter());
}

void ReviewScreens::_select_review_target(const GroupRecordPtr& group, const DetailRowPtr& row) {
  const int group_row = group_model_->row_of_key(group->key);
  // The group row is selected only if it holds this very group object, so a filtered-out group, or
  // another group with the same key, stays unselected. The details are filled either way.
  if (group_row >= 0 && group_model_->group_at(group_row) == group) _select_row(group_tree_, group_row);
  // Selecting the group row may already have refilled the details with their first row; this fill
  // moves the selection to the target row.
  _fill_details(group, row->review_id());
  app_.show_tab(Tab::Rows);
  if (const QModelIndex current = detail_tree_->currentIndex(); current.isValid())
    detail_tree_->scrollTo(current);
  detail_tree_->setFocus();
}

bool ReviewScreens::select_next_row_to_check() {
  // Asks the free helper for the next row to look at, starting from the current row and using the
  // shown rows, shown groups and current filters.
  const std::optional<ReviewPick> next =
      gui::_next_row_to_check(detail_group_, selected_detail(), detail_model_->rows(), group_model_->groups(),
                              _comparison_filter(), _review_filter());
  if (!next) {
    app_.set_status("No shown QTC row needs a look (open and not OK).");
    return false;
  }
  _select_review_target(next->group, next->row);
  app_.set_status(fmt::format("QTC {}, row {}: {} – open.", next->group->header, next->row->index,
                              comparison_label(next->row->status)));
  return true;
}

void ReviewScreens::edit_selected_note() {
  DetailRowPtr row = _selected_reviewable_detail();
  if (!row) return;
  const std::optional<std::string> text =
      app_.messages().ask_text("Note for QTC row", "Optional note:", row->note);
  // A cancelled prompt changes nothing; an empty answer is saved and clears the note.
  if (!text) return;
  if (_change_review(row, ReviewChanges::set_note(*text))) app_.set_status("Note saved automatically.");
}

// ------------------------------------------------------------------ exports

void ReviewScreens::export_reviews() {
  const ResultBundle* bundle = app_.bundle();
  if (!bundle) {
    app_.messages().information("No QTC rows are loaded for export yet.", std::string(APP_NAME));
    return;
  }
  if (!app_.ensure_folder_writable()) return;
  fs::path path;
  try {
    // Any std::exception from the export becomes an error message; only success reaches the status
    // line and the path message.
    path = export_review_csv(*bundle);
  } catch (const std::exception& error) {
    app_.messages().error(std::string("Review export failed:\n") + error.what(), std::string(APP_NAME));
    return;
  }
  app_.set_status("Review CSV exported: " + path_text(path.filename()));
  app_.messages().information("Export saved:\n" + path_text(path), std::string(APP_NAME));
}

void ReviewScreens::export_final_qtc() {
  const ResultBundle* bundle = app_.bundle();
  if (!bundle) {
    app_.messages().information("No QTC rows are loaded for export yet.", std::string(APP_NAME));
    return;
  }
  if (!app_.ensure_folder_writable()) return;
  FinalQtcStats stats;
  try {
    const FinalQtcReviewCounts counts = final_qtc_review_counts(*bundle);
    const auto open = counts.find(std::string(REVIEW_STATUS_OPEN));
    // A status missing from the counts means zero open rows; when rows are open, the user must
    // agree to an incomplete export.
    const int open_count = open == counts.end() ? 0 : open->second;
    if (open_count != 0 && !app_.messages().ask_incomplete_final_export(open_count)) return;
    const fs::path target = bundle->folder / FINAL_QTC_FILENAME;
    std::error_code error;
    // symlink_status with an error_code does not throw: a read error counts as no file, and a link
    // counts as existing even if its target is missing.
    const bool exists = fs::exists(fs::symlink_status(target, error));
    if (exists && !app_.messages().ask_overwrite_final_export()) return;
    stats = brimvale::export_final_qtc(*bundle, std::nullopt, std::nullopt, exists);
  } catch (const std::exception& error) {
    app_.messages().error(std::string("Final QTC export failed:\n") + error.what(), std::string(APP_NAME));
    return;
  }
  const std::string name = path_text(stats.path.filename());
  app_.set_status("Final QTC exported: " + name);
  app_.messages().information(
      fmt::format("{} created successfully.\n\nPath: {}\nGroups: {}\nQTC rows: {}\nCORRECTED: {}\nAUDIO: {}\n"
                  "original QTC: {}",
                  name, path_text(stats.path), stats.groups, stats.qtc_rows, stats.corrected, stats.audio,
                  stats.manual),
      std::string(APP_NAME));
}

// Accepts the running flag and does nothing with it.
void ReviewScreens::set_analysis_running(bool) {}

}  // namespace brimvale::gui
