#pragma once
// Item models of the two review tables. They hold the shown rows in table order together
// with their cell texts, so painting and scrolling never touch the bundle's formatting again;
// both are refilled as a whole (a model reset) by every refresh.
#include <QAbstractTableModel>
#include <QBrush>
#include <QFont>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "brimvale/gui_services/bundle.h"

namespace brimvale::gui {

// The 16 x 16 check mark of fully confirmed groups.
QPixmap _create_group_confirmed_icon();

// Pixel width of a column and the width it may not be made narrower than.
struct ColumnWidth {
  int width;
  int minimum;
};

// What both tables share: a flat list of rows under fixed headings, refilled as a whole.
class ReviewTableModel : public QAbstractTableModel {
 public:
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 protected:
  ReviewTableModel(QStringList headings, QObject* parent);
  // Replaces every row: `fill` runs inside the model reset and returns the new row count.
  void reset_rows(const std::function<int()>& fill);

 private:
  QStringList headings_;
  int row_count_ = 0;
};

// Group table: column 0 is the check-mark column, columns 1 to 7 follow GROUP_COLUMNS.
class GroupTableModel : public ReviewTableModel {
 public:
  static constexpr int kColumnCount = 8;
  static const std::array<ColumnWidth, kColumnCount> kWidths;

  explicit GroupTableModel(QObject* parent = nullptr);

  void set_check_mark(const QPixmap& pixmap) { check_mark_ = pixmap; }
  void set_groups(std::vector<GroupRecordPtr> groups);
  const std::vector<GroupRecordPtr>& groups() const { return groups_; }
  GroupRecordPtr group_at(int row) const;
  // Table row of the group with this key, or -1.
  int row_of_key(std::string_view key) const;
  // The tag and image of a shown row, as painted (for tests and screenshots).
  std::string_view row_tag(int row) const { return rows_.at(row).tag; }
  bool row_has_check_mark(int row) const { return rows_.at(row).confirmed; }

  QVariant data(const QModelIndex& index, int role) const override;

 private:
  struct Row {
    std::array<QString, 7> texts;
    std::string_view tag;
    bool confirmed = false;
  };
  std::vector<GroupRecordPtr> groups_;
  std::vector<Row> rows_;
  QPixmap check_mark_;
};

// Detail table: columns follow DETAIL_COLUMNS.
class DetailTableModel : public ReviewTableModel {
 public:
  static constexpr int kColumnCount = 7;
  static const std::array<ColumnWidth, kColumnCount> kWidths;
  static constexpr int kCorrectedColumn = 3;

  explicit DetailTableModel(QObject* parent = nullptr);

  // The shown rows and, for each, its 1-based place in the group before filtering.
  void set_rows(std::vector<DetailRowPtr> rows, const std::vector<int>& numbers);
  const std::vector<DetailRowPtr>& rows() const { return rows_; }
  DetailRowPtr row_at(int row) const;
  std::string_view row_tag(int row) const { return views_.at(row).tag; }
  bool row_is_edited(int row) const { return views_.at(row).edited; }

  QVariant data(const QModelIndex& index, int role) const override;

 private:
  struct View {
    std::array<QString, 7> texts;
    std::string_view tag;
    bool edited = false;
    QString tooltip;  // warnings about the row's times, empty when there are none
  };
  std::vector<DetailRowPtr> rows_;
  std::vector<View> views_;
  QFont edited_font_;
};

// Paints the decoration of a cell centred in it (the check-mark column holds no text).
class CentredDecorationDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace brimvale::gui
