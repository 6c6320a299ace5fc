// One real analysis from the window: a generated recording and its log, started with
// "Start analysis", watched through its progress to the end; the overview then reads exactly
// as "veltrane-cli summary" prints the same folder. Run once as it is and once with
// "Extended decoding" ticked, whose extra candidates must reach the result files then only.
#include <QCheckBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextEdit>
#include <fstream>

#include "brimvale/gui/qt_text.h"
#include "brimvale/util/atomic_file.h"
#include "tests/gui/support/window_fixture.h"
#include "tools/synth/synth.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::WindowFixture;
namespace fs = std::filesystem;

class ShellEndToEndTest : public QObject {
  Q_OBJECT

 private slots:
  void aRealAnalysisFromTheWindowMatchesTheCommandLineSummary_data() {
    QTest::addColumn<bool>("extended");
    QTest::newRow("standard decoding") << false;
    QTest::newRow("extended decoding") << true;
  }
  void aRealAnalysisFromTheWindowMatchesTheCommandLineSummary() {
    QFETCH(bool, extended);
    WindowFixture fixture;
    const fs::path folder = fixture.folder("contest");
    synth::SynthOptions options;
    options.text = "QTC 12/3 1234 DL1ABC 056 1236 DK2XY 123 1240 OK1AB 045";
    options.wpm = 26.0;
    options.tone_hz = 650.0;
    options.snr_db = 30.0;
    options.seed = 3;
    synth::write_wav(folder / "240810_142000.wav", synth::synthesize(options));
    std::ofstream(folder / "contest.qtc", std::ios::binary)
        << "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1234 DL1ABC 056\n"
           "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1236 DK2XX 123\n"
           "QTC: 14 CW 2024-08-10 1421 OK1ABC 12/3 1240 OK1AB 045\n";

    BrimvaleApp& window = fixture.open();
    std::vector<std::string> statuses;
    QObject::connect(&window, &BrimvaleApp::event_handled, &window, [&](const QString& tag) {
      if (tag == "progress") statuses.push_back(window.status_text());
    });
    window.select_folder(folder);
    if (extended) fixture.widget<QCheckBox>("extended_decoding_check")->click();
    fixture.widget<QPushButton>("start_button")->click();
    QVERIFY(window.analysis_running());
    QVERIFY(fixture.wait_for_event("complete", 300000));
    QVERIFY(fixture.messages().shown.empty());
    QVERIFY(!statuses.empty());
    QCOMPARE(statuses.front(), std::string("Analyzing WAV 1/1: 240810_142000.wav"));
    QCOMPARE(statuses.back(), std::string("Safely installing results …"));
    QVERIFY(window.status_text().starts_with("Analysis complete – processed 1 recorded QTC groups in "));
    const std::string decode = brimvale::read_file_bytes(folder / "qtc_decode.json");
    QCOMPARE(decode.find("\"threshold_mode\": \"extra\"") != std::string::npos, extended);
    QVERIFY(decode.find("\"threshold_mode\": \"global\"") != std::string::npos);

    QProcess cli;
    // Text mode: Windows' console line ends become plain ones, as the window's text has them.
    cli.start(QStringLiteral(VELTRANE_CLI), {QStringLiteral("summary"), qs_path(folder)},
              QIODevice::ReadOnly | QIODevice::Text);
    QVERIFY(cli.waitForFinished(120000));
    QCOMPARE(cli.exitCode(), 0);
    const QString printed = QString::fromUtf8(cli.readAllStandardOutput());
    // The same figures; the window names the compared rows and adds the logged rows of groups
    // without recording.
    QString overview = fixture.widget<QTextEdit>("overview_text")->toPlainText();
    overview.remove(QStringLiteral("Compared QTC rows (groups with a recording):\n"));
    overview.remove(
        QRegularExpression(QStringLiteral("\nLogged QTC rows of groups without a recording: \\d+ [^\n]*")));
    QCOMPARE(overview + "\n", printed);
  }
};

QTEST_MAIN(ShellEndToEndTest)
#include "shell_end_to_end_test.moc"
