/*
 * Turns the bundle's group and detail records into Qt table models and paints the group table's
 * check mark. Each refill goes through ReviewTableModel::reset_rows, which wraps a fill step in
 * one model reset. That step copies the record pointers and works out every cell text, tag and
 * flag ahead of time, so data() only indexes prepared rows. Row colours come from one shared set
 * of tag brushes. CentredDecorationDelegate draws a cell's decoration centred instead of at the
 * usual icon position.
 */
#include "brimvale/gui/review_models.h"

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPainter>

#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_logic.h"

namespace brimvale::gui {
namespace {

// Parses the string with QColor's name parser; a string it cannot read gives an invalid colour.
QColor colour(std::string_view hex) { return QColor(qs(hex)); }

// Background brushes of the row tags, made once.
QBrush background_of(std::string_view tag) {
  // These are function-local statics: the four brushes are built on the first call and reused by
  // every later data() call.
  static const QBrush complete(colour(tag_background("complete")));
  static const QBrush partial(colour(tag_background("partial")));
  static const QBrush neutral(colour(tag_background("neutral")));
  static const QBrush problem(colour(tag_background("problem")));
  // Group and detail tags share these brushes: "OK" maps like "complete" and "AUDIO_UNSICHER" like
  // "partial". Any tag not listed here, including an empty one, gets the problem colour.
  if (tag == "complete" || tag == "OK") return complete;
  if (tag == "partial" || tag == "AUDIO_UNSICHER") return partial;
  if (tag == "neutral") return neutral;
  return problem;
}

// One entry per group column: true centres the cell and false left-aligns it. Traced against the
// headings, only "WAV file" and "Status" (columns 3 and 4) are left-aligned.
constexpr std::array<bool, GroupTableModel::kColumnCount> kGroupCentred = {true,  true, true, false,
                                                                           false, true, true, true};

}  // namespace

// Draws on a transparent 16 x 16 ARGB image. Each listed square becomes a 2 x 2 block in the
// check-mark colour, with the listed point as its top-left pixel.
QPixmap _create_group_confirmed_icon() {
  QImage image(16, 16, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  const QRgb mark = colour(CHECK_MARK_COLOR).rgba();
  for (const auto& [x, y] : CHECK_MARK_SQUARES)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx) image.setPixel(x + dx, y + dy, mark);
  return QPixmap::fromImage(image);
}

// ------------------------------------------------------------------ both tables

ReviewTableModel::ReviewTableModel(QStringList headings, QObject* parent)
    : QAbstractTableModel(parent), headings_(std::move(headings)) {}

// The table is flat: only the invisible root has children, so any valid parent reports zero rows.
// The count is the value stored by the last reset_rows.
int ReviewTableModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : row_count_; }

int ReviewTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(headings_.size());
}

// Only horizontal display-role headings exist; vertical headers, other roles and sections outside
// the heading list get an empty QVariant.
QVariant ReviewTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= headings_.size())
    return {};
  return headings_[section];
}

// The fill step runs between beginResetModel and endResetModel, so attached views drop their
// indexes before the backing vectors change.
void ReviewTableModel::reset_rows(const std::function<int()>& fill) {
  beginResetModel();
  row_count_ = fill();
  endResetModel();
}

// ------------------------------------------------------------------ group table

const std::array<ColumnWidth, GroupTableModel::kColumnCount> GroupTableModel::kWidths = {
    {{34, 34}, {105, 60}, {135, 60}, {190, 60}, {170, 60}, {75, 60}, {75, 60}, {110, 60}}};

GroupTableModel::GroupTableModel(QObject* parent)
    : ReviewTableModel(
          {"\u2713", "QTC group", "WAV time", "WAV file", "Status", "Decoded", "Expected", "Completeness"},
          parent) {}

// groups_ and rows_ stay index-aligned, so table row i shows groups_[i].
void GroupTableModel::set_groups(std::vector<GroupRecordPtr> groups) {
  reset_rows([&] {
    groups_ = std::move(groups);
    rows_.clear();
    rows_.reserve(groups_.size());
    for (const auto& group : groups_) {
      Row row;
      const auto texts = group_row_texts(*group);
      // group_row_texts supplies the texts of columns 1 to 7; column 0 has no text of its own.
      for (size_t i = 0; i < texts.size(); ++i) row.texts[i] = qs(std::string_view(texts[i]));
      row.tag = group_row_tag(group->status);
      row.confirmed = group->fully_confirmed();
      rows_.push_back(std::move(row));
    }
    return static_cast<int>(rows_.size());
  });
}

// Out-of-range rows, including -1, give nullptr instead of throwing.
GroupRecordPtr GroupTableModel::group_at(int row) const {
  if (row < 0 || row >= static_cast<int>(groups_.size())) return nullptr;
  return groups_[row];
}

// Linear scan in table order; if two shown groups share a key, the first one wins.
int GroupTableModel::row_of_key(std::string_view key) const {
  for (size_t i = 0; i < groups_.size(); ++i)
    if (groups_[i]->key == key) return static_cast<int>(i);
  return -1;
}

QVariant GroupTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& row = rows_[index.row()];
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      // Texts are shifted by one: column 3 (WAV file) shows texts[2].
      return column == 0 ? QVariant() : QVariant(row.texts[column - 1]);
    case Qt::DecorationRole:
      // The check mark appears only in column 0, and only for rows whose group was fully confirmed
      // at the last refill.
      return column == 0 && row.confirmed ? QVariant(check_mark_) : QVariant();
    case Qt::BackgroundRole:
      return background_of(row.tag);
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(
          Qt::Alignment(kGroupCentred[column] ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter));
    default:
      return {};
  }
}

// ------------------------------------------------------------------ detail table

const std::array<ColumnWidth, DetailTableModel::kColumnCount> DetailTableModel::kWidths = {
    {{36, 36}, {160, 130}, {160, 130}, {180, 150}, {150, 130}, {95, 90}, {180, 130}}};

DetailTableModel::DetailTableModel(QObject* parent)
    : ReviewTableModel({"No.", "AUDIO", "original QTC", "CORRECTED", "COMPARISON", "REVIEW STATUS", "NOTE"},
                       parent) {
  // Built once so data() hands out the same font for every edited cell: the application font at
  // EDITED_POINT_SIZE, in italics.
  edited_font_ = QApplication::font();
  edited_font_.setPointSize(EDITED_POINT_SIZE);
  edited_font_.setItalic(true);
}

void DetailTableModel::set_rows(std::vector<DetailRowPtr> rows, const std::vector<int>& numbers) {
  reset_rows([&] {
    rows_ = std::move(rows);
    views_.clear();
    views_.reserve(rows_.size());
    for (size_t i = 0; i < rows_.size(); ++i) {
      const DetailRow& row = *rows_[i];
      View view;
      // numbers needs an entry for each row, because at() throws std::out_of_range when it is
      // shorter.
      const auto texts = detail_row_texts(row, numbers.at(i));
      for (size_t c = 0; c < texts.size(); ++c) view.texts[c] = qs(std::string_view(texts[c]));
      view.tag = detail_row_tag(row.status);
      view.edited = row.is_edited();
      view.tooltip = qs(invalid_time_warnings(row));
      views_.push_back(std::move(view));
    }
    return static_cast<int>(views_.size());
  });
}

DetailRowPtr DetailTableModel::row_at(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return rows_[row];
}

QVariant DetailTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(views_.size())) return {};
  const View& view = views_[index.row()];
  switch (role) {
    case Qt::DisplayRole:
      // Display columns map one to one onto the seven texts, unlike in the group table.
      return view.texts[index.column()];
    case Qt::BackgroundRole:
      return background_of(view.tag);
    case Qt::ForegroundRole:
      // Edited rows get the edited foreground colour and the italic font; other rows fall back to
      // the view's defaults.
      return view.edited ? QVariant(QBrush(colour(EDITED_FOREGROUND))) : QVariant();
    case Qt::FontRole:
      return view.edited ? QVariant(edited_font_) : QVariant();
    case Qt::ToolTipRole:
      return view.tooltip.isEmpty() ? QVariant() : QVariant(view.tooltip);
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    default:
      return {};
  }
}

// ------------------------------------------------------------------ delegate

void CentredDecorationDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) const {
  // Works on a copy so the caller's option is left as it was; initStyleOption loads the cell's
  // data, icon included, into it.
  QStyleOptionViewItem plain = option;
  initStyleOption(&plain, index);
  const QPixmap pixmap = index.data(Qt::DecorationRole).value<QPixmap>();
  // With the icon and the decoration flag dropped, the style draws background, selection and focus
  // without the icon at its usual leading position.
  plain.icon = QIcon();
  plain.features &= ~QStyleOptionViewItem::HasDecoration;
  QStyle* style = plain.widget ? plain.widget->style() : QApplication::style();
  style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, plain.widget);
  // Cells without a decoration, such as unconfirmed groups, stop after the plain item.
  if (pixmap.isNull()) return;
  // The device-independent size keeps a high-DPI pixmap from being drawn larger than its logical
  // size. alignedRect then centres it in the cell.
  const QRect target(QPoint(0, 0), pixmap.deviceIndependentSize().toSize());
  painter->drawPixmap(QStyle::alignedRect(option.direction, Qt::AlignCenter, target.size(), option.rect),
                      pixmap);
}

}  // namespace brimvale::gui
