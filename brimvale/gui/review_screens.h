#pragma once
// The review screens: the content of the "QTC groups" and "QTC rows" tab pages (group table,
// detail table, filters, review actions, exports, and the layout of the "Review and
// playback" box). The window builds this with the two empty pages; see app.h for the hooks.
//
// Every change of a QTC row goes through _change_review: validated, written to the review
// file at once, and taken back in memory when the file cannot be written. The tables are
// rebuilt as a whole by each refresh and keep their selection by group key and row identity.
#include <QObject>
#include <QPixmap>
#include <optional>
#include <string>
#include <string_view>

#include "brimvale/gui/review_logic.h"
#include "brimvale/gui_services/bundle.h"

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;
class QWidget;

namespace brimvale::gui {

class BrimvaleApp;
class DetailTableModel;
class GroupTableModel;

// What a review action changes on a row; absent fields stay as they are.
struct ReviewChanges {
  std::optional<std::string> corrected;
  std::optional<std::string> review_status;
  std::optional<std::string> note;

  static ReviewChanges set_corrected(std::string value) {
    ReviewChanges changes;
    changes.corrected = std::move(value);
    return changes;
  }
  static ReviewChanges set_note(std::string value) {
    ReviewChanges changes;
    changes.note = std::move(value);
    return changes;
  }
};

class ReviewScreens : public QObject {
  Q_OBJECT
 public:
  ReviewScreens(BrimvaleApp& app, QWidget* groups_page, QWidget* rows_page);
  ~ReviewScreens() override;

  // ---- group table
  // Flips the direction when `column` is the sort column, else sorts ascending by it.
  void sort_groups(std::string_view column);
  // Refills the group table from the window's bundle (empty without one), keeping the
  // selected group by key.
  void refresh_group_table();
  // The group selected in the group table, or null.
  GroupRecordPtr selected_group() const;
  void on_group_selected();
  // "Details" and a double-click: the selected group's rows, brought to the front.
  void show_selected_details();
  // Selects the first shown group with a corrected row, else the first with an open row, else
  // the first shown group: where an operator picks up a review. The screenshot tour uses it.
  void select_first_group_to_review();

  // ---- detail table
  void _refresh_current_details();
  void _fill_details(const GroupRecordPtr& group,
                     const std::optional<std::string>& selected_review_id = std::nullopt);
  DetailRowPtr selected_detail() const;
  void on_detail_selected();
  // A double-click in `column` (DETAIL_COLUMNS order; -1 outside every column).
  void _detail_double_click(int column);
  // The selected row when it is reviewable; otherwise the information message and null.
  DetailRowPtr _selected_reviewable_detail();
  // The group shown in "QTC rows", or null.
  const GroupRecordPtr& detail_group() const { return detail_group_; }

  // ---- review actions
  // Changes a row (the same row of the loaded bundle: `row` is updated to it), saves every
  // decision, refreshes the screens; false when nothing was changed.
  bool _change_review(DetailRowPtr& row, ReviewChanges changes);
  void edit_selected_review();
  // The next QTC row that needs a look (open and not OK) after the selected one, through the
  // shown groups in table order; selected as a confirmation's next row is. False when none.
  bool select_next_row_to_check();
  void copy_audio_to_review();
  void copy_original_qtc_to_review();
  void clear_selected_review();
  // "OFFEN" or "BESTÄTIGT"; any other status is a programming error (ValueError).
  void set_review_status(std::string_view status);
  void edit_selected_note();
  std::optional<ReviewPick> _next_visible_unconfirmed_target(const GroupRecordPtr& group,
                                                             const DetailRowPtr& row) const;
  void _select_review_target(const GroupRecordPtr& group, const DetailRowPtr& row);

  // "File" menu and "QTC groups" buttons.
  void export_reviews();
  void export_final_qtc();

  // A run starts (true) or has ended (false, 50 ms after its final event). The review
  // actions stay usable during a run; the buttons it disables are PlaybackControls'.
  void set_analysis_running(bool running);

  // ---- widgets other parts of the window use
  QTreeView* group_tree() const { return group_tree_; }
  QTreeView* detail_tree() const { return detail_tree_; }
  GroupTableModel& group_model() const { return *group_model_; }
  DetailTableModel& detail_model() const { return *detail_model_; }
  QLabel* detail_title() const { return detail_title_; }
  QPushButton* final_export_button() const { return final_export_button_; }
  const QPixmap& _group_confirmed_icon() const { return group_confirmed_icon_; }
  // The "Review and playback" box, laid out here and driven by PlaybackControls, which
  // connects the four playback buttons and enables all seven review and playback buttons.
  struct PlaybackBox {
    QLabel* wav_value = nullptr;       // playback_wav_var
    QLabel* qtc_value = nullptr;       // playback_qtc_var
    QLabel* position_value = nullptr;  // playback_position_var
    QPushButton* play_button = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* group_play_button = nullptr;
    QPushButton* wav_play_button = nullptr;
    QDoubleSpinBox* pre_roll = nullptr;   // pre_roll_var
    QDoubleSpinBox* post_roll = nullptr;  // post_roll_var
    QCheckBox* loop = nullptr;            // loop_var
  };
  const PlaybackBox& playback_box() const { return playback_box_; }
  QPushButton* copy_audio_button() const { return copy_audio_button_; }
  QPushButton* copy_original_qtc_button() const { return copy_original_qtc_button_; }
  QPushButton* clear_review_button() const { return clear_review_button_; }

 private:
  void _build_groups_tab();
  void _build_details_tab();
  void _configure_tags();
  void _copy_selected_source_to_review(std::string_view source);
  // Editing from the keyboard plays nothing (`play_row` false): Space is the playing key.
  void _edit_selected_review(bool play_row);
  std::optional<std::string> _ask_valid_correction(const std::string& initial);
  DetailRowPtr _current_row(const DetailRowPtr& row) const;
  void _show_detail_playback(const DetailRowPtr& row);
  void _clear_details();
  // After the bundle was replaced or dropped: the QTC rows tab follows the group with the
  // same key in the new bundle, or is emptied, so no action can reach a row of a bundle
  // that is no longer saved.
  void _follow_bundle();
  std::string _filter_text() const;
  std::string _search_text() const;
  std::string _comparison_filter() const;
  std::string _review_filter() const;

  BrimvaleApp& app_;
  QWidget* groups_page_;
  QWidget* rows_page_;
  QPixmap group_confirmed_icon_;

  GroupTableModel* group_model_ = nullptr;
  DetailTableModel* detail_model_ = nullptr;
  QTreeView* group_tree_ = nullptr;
  QTreeView* detail_tree_ = nullptr;
  QComboBox* filter_box_ = nullptr;
  QLineEdit* search_field_ = nullptr;
  QComboBox* comparison_filter_box_ = nullptr;
  QComboBox* review_filter_box_ = nullptr;
  QLabel* detail_title_ = nullptr;
  QLabel* review_progress_label_ = nullptr;
  QPushButton* final_export_button_ = nullptr;
  QPushButton* copy_audio_button_ = nullptr;
  QPushButton* copy_original_qtc_button_ = nullptr;
  QPushButton* clear_review_button_ = nullptr;
  PlaybackBox playback_box_;

  std::string sort_column_ = std::string(INITIAL_SORT_COLUMN);
  bool sort_reverse_ = false;
  GroupRecordPtr detail_group_;
  bool filling_details_ = false;
};

}  // namespace brimvale::gui
