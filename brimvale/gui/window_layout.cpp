// The main window's menus, styles and layout, and its stored geometry.
#include <fmt/format.h>

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include "brimvale/gui/app.h"
#include "brimvale/gui/constants.h"
#include "brimvale/gui/playback_controls.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/gui/review_screens.h"
#include "brimvale/gui/signal_views.h"
#include "brimvale/manual/manual.h"

namespace brimvale::gui {
namespace {

// The result files offered in "Open individual result file", in menu order.
constexpr std::string_view kResultMenuFiles[] = {
    "qtc_compare.txt", "qtc_compare.csv",       "qtc_decode.txt",   "qtc_decode.csv",
    "qtc_groups.csv",  "audio_diagnostics.csv", FINAL_QTC_FILENAME,
};

// The page is created without a parent; the notebook that it is added to takes ownership. The
// horizontal margin goes on the left and right, the vertical one on the top and bottom.
QWidget* page(const char* object_name, int horizontal_margin, int vertical_margin) {
  auto* widget = new QWidget;
  widget->setObjectName(object_name);
  widget->setContentsMargins(horizontal_margin, vertical_margin, horizontal_margin, vertical_margin);
  return widget;
}

// The object name is what findChild and the "#name" selectors of style sheets match.
QPushButton* button(const char* text, const char* object_name) {
  auto* widget = new QPushButton(QString::fromUtf8(text));
  widget->setObjectName(object_name);
  return widget;
}

}  // namespace

// ------------------------------------------------------------------ menus

void BrimvaleApp::_build_menu() {
  QMenuBar* bar = menuBar();
  // A generic lambda lets each handler be a lambda of a different type. It returns the action so
  // callers can chain setShortcut. Because the window is the connection's context, the handlers
  // are disconnected when the window is destroyed.
  auto add = [this](QMenu* menu, const char* text, auto action) {
    QAction* entry = menu->addAction(QString::fromUtf8(text));
    connect(entry, &QAction::triggered, this, action);
    return entry;
  };

  // The "&" makes Alt+F open this menu.
  QMenu* file = bar->addMenu(QStringLiteral("&File"));
  file->setObjectName("file_menu");
  add(file, "Select folder…", [this] { choose_folder(); });
  QMenu* examples = file->addMenu(QStringLiteral("Example data"));
  examples->setObjectName("example_data_menu");
  add(examples, "Download and install example data…", [this] { install_example_data(); });
  add(examples, "Start example analysis", [this] { start_example_analysis(); });
  add(examples, "Open example data folder", [this] { open_example_data_folder(); });
  add(examples, "Remove example data…", [this] { remove_example_data(); });
  // A shortcut on a menu action works anywhere in the window, so F5 starts a run even while a
  // table has the focus.
  add(file, "Start analysis", [this] { start_analysis(); })->setShortcut(QKeySequence(Qt::Key_F5));
  // Escape stops a run (or the example download) from anywhere in the window.
  add(file, "Cancel analysis", [this] {
    // Escape goes through the same handler as the Cancel button, so the key and the button always
    // act alike.
    _cancel_button_clicked();
  })->setShortcut(QKeySequence(Qt::Key_Escape));
  // review_screens_ is dereferenced only when the action fires, so it only has to exist by then
  // and not while the menu is built.
  add(file, "Export CSV", [this] { review_screens_->export_reviews(); });
  add(file, "Export final QTC", [this] {
    review_screens_->export_final_qtc();
  })->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
  file->addSeparator();
  add(file, "Open results folder", [this] { open_result_folder(); });
  QMenu* results = file->addMenu(QStringLiteral("Open individual result file"));
  results->setObjectName("result_file_menu");
  // The submenu is filled once, here; its entries do not depend on the folder that is selected.
  _populate_result_menu(results);
  file->addSeparator();
  add(file, "Exit", [this] { on_close(); });

  QMenu* view = bar->addMenu(QStringLiteral("&View"));
  view->setObjectName("view_menu");
  add(view, "Overview", [this] { show_tab(Tab::Overview); });
  add(view, "QTC groups", [this] { show_tab(Tab::Groups); });
  add(view, "QTC rows", [this] { show_tab(Tab::Rows); });
  add(view, "Diagnostics", [this] { show_tab(Tab::Diagnostics); });
  view->addSeparator();
  add(view, "Next row to check", [this] {
    // F8 jumps to the next row that needs checking, whichever tab is shown.
    review_screens_->select_next_row_to_check();
  })->setShortcut(QKeySequence(Qt::Key_F8));

  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  help->setObjectName("help_menu");
  add(help, "Quick guide", [this] { show_quick_help(); });
  add(help, "Check for updates…", [this] { check_for_updates(); });
  add(help, "About", [this] { show_about(); });
  help->addSeparator();
  add(help, "☕ Support this project…", [this] { open_support_page(); });
}

void BrimvaleApp::_populate_result_menu(QMenu* menu) {
  // Each name is copied into a std::string, so every lambda owns its own file name.
  for (std::string_view name : kResultMenuFiles) {
    const std::string file(name);
    QAction* entry = menu->addAction(qs(name));
    connect(entry, &QAction::triggered, this, [this, file] { open_result(file); });
  }
  menu->addSeparator();
  // "diagnostics" is a folder name, passed to open_result just like the file names above it.
  connect(menu->addAction(QStringLiteral("Diagnostics folder")), &QAction::triggered, this,
          [this] { open_result("diagnostics"); });
  // The lambda captures only this, so log_path_ is read at click time and not when the menu is
  // built.
  connect(menu->addAction(QStringLiteral("Log file")), &QAction::triggered, this,
          [this] { _open_path(log_path_); });
}

// ------------------------------------------------------------------ styles

void BrimvaleApp::_configure_styles() {
  // Tab labels bold with generous inner space; the selected tab is tinted and grows by one
  // pixel to the left, top and right.
  setStyleSheet(QStringLiteral("QTabWidget#notebook > QTabBar::tab {"
                               "  font-family: \"%1\"; font-size: 10pt; font-weight: bold;"
                               "  padding: 10px 20px; margin: 5px 2px 0px 2px;"
                               "  border: 1px solid #b9c3cc; border-bottom: none; background: #eef1f4;"
                               "  color: #222222; }"
                               "QTabWidget#notebook > QTabBar::tab:selected {"
                               "  background: #dbeaf7; color: #123f64; margin: 4px 1px 0px 1px; }")
                    .arg(ui_font_family()));
}

// ------------------------------------------------------------------ layout

void BrimvaleApp::_build_layout() {
  auto* frame = new QWidget;
  frame->setObjectName("main_frame");
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(10, 10, 10, 10);
  // Column 1, the folder field, takes all the spare width, and row 3, the notebook, takes all the
  // spare height.
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(3, 1);
  setCentralWidget(frame);

  // Row 0: the working folder.
  grid->addWidget(new QLabel(QStringLiteral("Working folder:")), 0, 0);
  folder_field_ = new QLineEdit;
  folder_field_->setObjectName("folder_field");
  // The field is read-only, so the folder changes only through the chooser and by selection.
  folder_field_->setReadOnly(true);
  grid->addWidget(folder_field_, 0, 1);
  auto* select_button = button("Select folder", "select_folder_button");
  connect(select_button, &QPushButton::clicked, this, &BrimvaleApp::choose_folder);
  grid->addWidget(select_button, 0, 2);

  // Row 1: the action bar.
  auto* actions = new QHBoxLayout;
  start_button_ = button("Start analysis", "start_button");
  connect(start_button_, &QPushButton::clicked, this, &BrimvaleApp::start_analysis);
  extended_decoding_check_ = new QCheckBox(QStringLiteral("Extended decoding"));
  extended_decoding_check_->setObjectName("extended_decoding_check");
  extended_decoding_check_->setToolTip(QStringLiteral(
      "Adds a weak-signal decoder to every recording; the analysis takes about 1.5 times as long."));
  // The box starts from the stored analysis options; any change is passed on to
  // _extended_decoding_toggled.
  extended_decoding_check_->setChecked(analysis_options(settings_).extended_decoding);
  connect(extended_decoding_check_, &QCheckBox::toggled, this, &BrimvaleApp::_extended_decoding_toggled);
  cancel_button_ = button("Cancel", "cancel_button");
  // Cancel starts disabled because no run or download is active when the window opens.
  cancel_button_->setEnabled(false);
  connect(cancel_button_, &QPushButton::clicked, this, &BrimvaleApp::_cancel_button_clicked);
  auto* results_button = button("Open results folder", "open_results_button");
  connect(results_button, &QPushButton::clicked, this, &BrimvaleApp::open_result_folder);
  folder_info_label_ = new QLabel(QStringLiteral("No working folder selected."));
  folder_info_label_->setObjectName("folder_info_label");
  example_data_button_ = button("Install example data…", "example_data_button");
  connect(example_data_button_, &QPushButton::clicked, this, &BrimvaleApp::install_example_data);
  actions->addWidget(start_button_);
  actions->addWidget(extended_decoding_check_);
  actions->addWidget(cancel_button_);
  actions->addWidget(results_button);
  actions->addSpacing(18);
  // Stretch 1 lets the label take all the spare width, which pushes the example data button to the
  // right edge.
  actions->addWidget(folder_info_label_, 1);
  actions->addWidget(example_data_button_);
  grid->addLayout(actions, 1, 0, 1, 3);

  // Row 2: progress.
  auto* progress = new QHBoxLayout;
  progress_bar_ = new QProgressBar;
  progress_bar_->setObjectName("progress_bar");
  // A range of 0 to 1 at 0 draws an empty bar; with a range of 0 to 0, Qt would draw its moving
  // busy indicator instead.
  progress_bar_->setRange(0, 1);
  progress_bar_->setValue(0);
  progress_bar_->setTextVisible(false);
  current_file_label_ = new QLabel;
  current_file_label_->setObjectName("current_file_label");
  // The label is fixed at the width of 34 digits, so long or short file names never resize the
  // progress bar; for example, at 7 px per digit it is 238 px wide.
  current_file_label_->setFixedWidth(34 * fontMetrics().horizontalAdvance(QLatin1Char('0')));
  progress->addWidget(progress_bar_, 1);
  progress->addWidget(current_file_label_);
  grid->addLayout(progress, 2, 0, 1, 3);

  // Row 3: the notebook.
  notebook_ = new QTabWidget;
  notebook_->setObjectName("notebook");
  notebook_->addTab(_build_overview_tab(), QStringLiteral("Overview"));
  // The groups and rows pages start out empty; ReviewScreens fills them below.
  QWidget* groups_page = page("groups_page", 8, 8);
  QWidget* rows_page = page("rows_page", 8, 4);
  notebook_->addTab(groups_page, QStringLiteral("QTC groups"));
  notebook_->addTab(rows_page, QStringLiteral("QTC rows"));
  notebook_->addTab(_build_diagnostics_tab(), QStringLiteral("Diagnostics"));
  grid->addWidget(notebook_, 3, 0, 1, 3);
  // These three helpers are created only after the notebook and all four tabs exist, and
  // ReviewScreens receives the two pages it fills.
  review_screens_ = std::make_unique<ReviewScreens>(*this, groups_page, rows_page);
  playback_controls_ = std::make_unique<PlaybackControls>(*this);
  signal_views_ = std::make_unique<SignalViews>(*this);

  // Row 4: status and footer.
  auto* footer = new QHBoxLayout;
  footer->setSpacing(12);
  status_label_ = new QLabel(QStringLiteral("Ready"));
  status_label_->setObjectName("status_label");
  status_label_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The footer keeps its natural width; the status label, with stretch 1, takes the rest of the
  // row.
  auto* footer_label = new QLabel(qs(footer_text()));
  footer_label->setObjectName("footer_label");
  footer_label->setStyleSheet(QStringLiteral("color: #666666;"));
  footer->addWidget(status_label_, 1);
  footer->addWidget(footer_label);
  grid->addLayout(footer, 4, 0, 1, 3);
}

QWidget* BrimvaleApp::_build_overview_tab() {
  QWidget* tab = page("overview_page", 12, 12);
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 0, 0, 0);
  auto* heading = new QLabel(QStringLiteral("Results overview"));
  // Starting from the application font keeps the font family of the interface; only the size and
  // the weight change.
  QFont heading_font = QApplication::font();
  heading_font.setPointSize(14);
  heading_font.setBold(true);
  heading->setFont(heading_font);
  column->addWidget(heading);
  overview_text_ = new QTextEdit;
  overview_text_->setObjectName("overview_text");
  overview_text_->setReadOnly(true);
  overview_text_->setLineWrapMode(QTextEdit::WidgetWidth);
  overview_text_->setFrameShape(QFrame::NoFrame);
  // Giving the text area's base the window colour makes it blend into the page, like a label
  // rather than an input field.
  QPalette palette = overview_text_->palette();
  palette.setColor(QPalette::Base, palette.color(QPalette::Window));
  overview_text_->setPalette(palette);
  overview_text_->setPlainText(QStringLiteral("No results loaded yet."));
  column->addWidget(overview_text_, 1);
  auto* copy_button = button("Copy summary", "copy_summary_button");
  connect(copy_button, &QPushButton::clicked, this, &BrimvaleApp::copy_summary);
  column->addWidget(copy_button, 0, Qt::AlignLeft);
  return tab;
}

QWidget* BrimvaleApp::_build_diagnostics_tab() {
  QWidget* tab = page("diagnostics_page", 8, 8);
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(0, 0, 0, 0);
  diagnostics_text_ = new QTextEdit;
  diagnostics_text_->setObjectName("diagnostics_text");
  diagnostics_text_->setReadOnly(true);
  diagnostics_text_->setLineWrapMode(QTextEdit::WidgetWidth);
  // A scroll bar that is always shown keeps the wrapping width fixed, so the text does not reflow
  // when its length crosses one screenful.
  diagnostics_text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  diagnostics_text_->setPlaceholderText(
      QStringLiteral("Select a QTC group to see how its recording was decoded."));
  column->addWidget(diagnostics_text_);
  return tab;
}

// ------------------------------------------------------------------ geometry

// "WxH" or "WxH+X+Y" (a position may be negative: "+-8"); anything else keeps the default.
void BrimvaleApp::_apply_geometry(const std::string& text) {
  // The pattern is static, so it is compiled only once. Captures 1 and 2 are the width and height;
  // 3 and 4 are the offsets, each "+N", "+-N" or "-N" with at most five digits.
  static const QRegularExpression pattern(
      QStringLiteral(R"(^(\d{1,5})x(\d{1,5})(?:(\+-?\d{1,5}|-\d{1,5})(\+-?\d{1,5}|-\d{1,5}))?$)"));
  QRegularExpressionMatch match = pattern.match(qs(text));
  // Text that does not match falls back to 1200x750 with no position, so the window system places
  // the window.
  if (!match.hasMatch()) match = pattern.match(QStringLiteral("1200x750"));
  // The size never goes below the window's minimum size. Example: "800x600+-8+20" resizes to 800
  // by 600 (or the minimum) and then moves the window to (-8, 20).
  resize(std::max(match.captured(1).toInt(), minimumWidth()),
         std::max(match.captured(2).toInt(), minimumHeight()));
  if (match.hasCaptured(3)) {
    // "+X" and "+-X" are coordinates; "-X" (from the far edge in some window systems) is
    // taken as the coordinate -X.
    auto offset = [](const QString& part) {
      // Example: "+30" gives 30 through mid(1); "+-8" gives -8 through mid(1); "-12" starts with
      // '-' and toInt gives -12.
      return part.startsWith('-') ? part.toInt() : part.mid(1).toInt();
    };
    move(offset(match.captured(3)), offset(match.captured(4)));
  }
}

std::string BrimvaleApp::_geometry_text() const {
  // The position is always written, and a negative x comes out as "+-8", a form that
  // _apply_geometry's pattern reads back.
  return fmt::format("{}x{}+{}+{}", width(), height(), x(), y());
}

}  // namespace brimvale::gui
