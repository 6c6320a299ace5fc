// The practice-package commands and the update check, against a loopback HTTP server.
#include <QCheckBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <regex>

#include "brimvale/gui/constants.h"
#include "brimvale/gui/qt_text.h"
#include "brimvale/util/atomic_file.h"
#include "tests/example_data/local_http_server.h"
#include "tests/gui/support/scripted_run.h"
#include "tests/gui/support/window_fixture.h"

using namespace brimvale;
using namespace brimvale::gui;
using brimvale::gui::testing::Gate;
using brimvale::gui::testing::ScriptedRun;
using brimvale::gui::testing::WindowFixture;
using brimvale::testing::HttpConnection;
using brimvale::testing::LocalHttpServer;
using brimvale::testing::SeenRequest;
namespace fs = std::filesystem;

namespace {

// The practice package on disk, as given by the build.
const fs::path kPackage = BRIMVALE_EXAMPLE_PACKAGE;

// Read anew on each call, so every served response carries the whole file.
std::string package_bytes() { return read_file_bytes(kPackage); }

// Serves the practice package at /package (with its length), at /unannounced (without), a
// stalled transfer at /stall and a failure anywhere else.
void serve_package(const SeenRequest& request, HttpConnection& connection) {
  // http_response supplies the length header, so the client knows the total size and can show "x
  // of 4.2 MB".
  if (request.target == "/package") {
    connection.send(brimvale::testing::http_response(200, "OK", package_bytes()));
  } else if (request.target == "/unannounced") {
    // Headers without Content-Length and with Connection: close. The client can only read until
    // the server closes, so it never learns the total size.
    connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    connection.send(package_bytes());
  } else if (request.target == "/stall") {
    // Announces 4,000,000 bytes but sends none, then keeps the connection open until the client
    // leaves. The transfer ends only through the client's own cancel or time-out.
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\nConnection: close\r\n\r\n");
    connection.wait_for_client_to_leave();
  } else {
    // Every other target gets an HTTP 500, whose status text the failure test expects word for
    // word in the error message.
    connection.send(brimvale::testing::http_response(500, "Internal Server Error", ""));
  }
}

// Opens the window with the package served from `path` of `server` and a scripted analysis.
BrimvaleApp& open_with(WindowFixture& fixture, const LocalHttpServer& server, const std::string& path,
                       ScriptedRun* run = nullptr) {
  // The package comes from `path` on the loopback server, and the update information from
  // /latest.json on the same server. Without a ScriptedRun, the window keeps the analysis service
  // that fixture.open() provides.
  return fixture.open([&](BrimvaleApp::Options& options) {
    options.example_source = brimvale::detail::ExamplePackageSource{server.url(path)};
    options.update_info_url = server.url("/latest.json");
    if (run) options.service = std::make_shared<AnalysisService>(run->runner());
  });
}

fs::path example_folder(const WindowFixture& fixture) {
  // The install location inside the fixture's home folder; the tests create, fill and check it
  // there.
  return fixture.home() / "Documents" / "Veltrane" / "Example Data";
}

// The labels the progress reports left, in order.
std::vector<std::string> progress_labels(WindowFixture& fixture, std::vector<std::string>& labels) {
  // The lambda holds labels and fixture by reference, so the caller's vector keeps being filled
  // after this returns; both must outlive the window's signal connection.
  QObject::connect(&fixture.window(), &BrimvaleApp::event_handled, &fixture.window(),
                   [&](const QString& tag) {
                     if (tag == "example_progress") labels.push_back(fixture.text_of("current_file_label"));
                   });
  return labels;
}

// True only when the download, start and extended-decoding controls are enabled again, Cancel is
// disabled, and the progress bar is back to maximum 1 and value 0.
bool controls_idle(WindowFixture& fixture) {
  return fixture.widget<QPushButton>("example_data_button")->isEnabled() &&
         fixture.widget<QPushButton>("start_button")->isEnabled() &&
         fixture.widget<QCheckBox>("extended_decoding_check")->isEnabled() &&
         !fixture.widget<QPushButton>("cancel_button")->isEnabled() &&
         fixture.widget<QProgressBar>("progress_bar")->maximum() == 1 &&
         fixture.widget<QProgressBar>("progress_bar")->value() == 0;
}

}  // namespace

class ShellExampleTest : public QObject {
  Q_OBJECT

 private slots:
  void installSelectsTheFolderAndOffersTheAnalysis() {
    WindowFixture fixture;
    LocalHttpServer server(serve_package);
    // Four recording names for the scripted analysis. release_all() opens its gate from the start,
    // so the example analysis offered after the install runs straight through.
    ScriptedRun run({"250809_142310.wav", "250809_153544.wav", "250810_021205.wav", "250810_103020.wav"});
    run.gate.release_all();
    BrimvaleApp& window = open_with(fixture, server, "/package", &run);
    std::vector<std::string> labels;
    progress_labels(fixture, labels);
    // Queued answer "Yes" for the question asked after a successful install.
    fixture.messages().yes_no.push_back(true);

    // With no Example Data folder yet, the download starts without a question, and the controls
    // switch to their busy state at once.
    window.install_example_data();
    QVERIFY(fixture.messages().shown.empty());  // no folder yet: no question
    QCOMPARE(window.status_text(), std::string("Downloading and verifying example data …"));
    QCOMPARE(fixture.text_of("current_file_label"), std::string("Downloading example data…"));
    QVERIFY(!fixture.widget<QPushButton>("example_data_button")->isEnabled());
    QVERIFY(!fixture.widget<QPushButton>("start_button")->isEnabled());
    QVERIFY(!fixture.widget<QCheckBox>("extended_decoding_check")->isEnabled());
    QVERIFY(fixture.widget<QPushButton>("cancel_button")->isEnabled());
    // A second install while one runs is ignored. Starting an analysis is refused with a request
    // to wait.
    window.install_example_data();  // a second request is ignored
    window.start_analysis();
    QCOMPARE(fixture.messages().last().text,
             std::string("Please wait for the example data download to finish."));

    QVERIFY(fixture.wait_for_event("example_complete"));
    QVERIFY(!labels.empty());
    // Every progress label must read "<n.n> of 4.2 MB", and the last one must reach the full size.
    for (const auto& label : labels)
      QVERIFY2(std::regex_match(label, std::regex(R"(Example data: \d+\.\d of 4\.2 MB)")), label.c_str());
    QCOMPARE(labels.back(), std::string("Example data: 4.2 of 4.2 MB"));
    // canonical() because the folder field shows the resolved path of the installed folder.
    const fs::path installed = fs::canonical(example_folder(fixture));
    QCOMPARE(fixture.text_of("folder_field"), path_text(installed));
    QCOMPARE(window.status_text(), std::string("Example data installed and selected as the working folder."));
    QCOMPARE(fixture.text_of("current_file_label"), std::string("Example data installed"));
    QCOMPARE(fixture.messages().last().kind, std::string("yes_no"));
    QCOMPARE(fixture.messages().last().text,
             "The verified example data was installed successfully.\n\nFolder:\n" + path_text(installed) +
                 "\n\nThe downloaded ZIP file was removed automatically.\n\nStart the example analysis now?");
    // "Yes": the example analysis starts a moment later.
    QVERIFY(fixture.wait_for_event("complete"));
    QVERIFY(window.bundle() != nullptr);
  }

  // One queued answer per call, in order: no value (Cancel), true (Yes: use the folder), false
  // (No: replace).
  void anExistingFolderIsUsedReplacedOrLeftAlone() {
    WindowFixture fixture;
    LocalHttpServer server(serve_package);
    BrimvaleApp& window = open_with(fixture, server, "/package");
    const fs::path folder = example_folder(fixture);
    fs::create_directories(folder);
    std::ofstream(folder / "mine.txt") << "keep me";

    fixture.messages().yes_no_cancel.push_back(std::nullopt);  // Cancel
    window.install_example_data();
    QCOMPARE(fixture.messages().last().text,
             std::string("The Example Data folder already exists.\n\nYes: use the existing folder\n"
                         "No: download the verified package and replace its example files\n"
                         "Cancel: make no changes\n\nUnrelated files in the folder are always preserved."));
    // Cancel starts no download and selects no folder.
    QVERIFY(!window.example_download_running());
    QCOMPARE(fixture.text_of("folder_field"), std::string());

    fixture.messages().yes_no_cancel.push_back(true);  // Yes
    window.install_example_data();
    QVERIFY(!window.example_download_running());
    QCOMPARE(fixture.text_of("folder_field"), path_text(fs::canonical(folder)));
    QCOMPARE(window.status_text(), std::string("Existing example data selected as the working folder."));
    // Yes selects the existing folder without a single request to the server.
    QVERIFY(server.requests().empty());

    // No downloads and replaces. The package's README.txt appears, while the user's mine.txt keeps
    // its contents.
    fixture.messages().yes_no_cancel.push_back(false);  // No: replace
    window.install_example_data();
    QVERIFY(fixture.wait_for_event("example_complete"));
    QVERIFY(fs::exists(folder / "README.txt"));
    QCOMPARE(read_file_bytes(folder / "mine.txt"), std::string("keep me"));
  }

  // Without a length header, each progress event must show only the megabytes received, with the
  // bar at maximum 100 and value 0.
  void aServerWithoutLengthShowsOnlyMegabytes() {
    WindowFixture fixture;
    LocalHttpServer server(serve_package);
    BrimvaleApp& window = open_with(fixture, server, "/unannounced");
    std::vector<std::string> labels;
    std::vector<int> maxima;
    QObject::connect(&window, &BrimvaleApp::event_handled, &window, [&](const QString& tag) {
      if (tag != "example_progress") return;
      labels.push_back(fixture.text_of("current_file_label"));
      // Each progress event records the label and the bar's maximum, and checks that the value
      // stays at 0.
      maxima.push_back(fixture.widget<QProgressBar>("progress_bar")->maximum());
      QCOMPARE(fixture.widget<QProgressBar>("progress_bar")->value(), 0);
    });
    window.install_example_data();
    QVERIFY(fixture.wait_for_event("example_complete"));
    QVERIFY(!labels.empty());
    QCOMPARE(labels.back(), std::string("Example data: 4.2 MB"));
    for (int maximum : maxima) QCOMPARE(maximum, 100);
    // After completion, the controls and the progress bar must be back at rest.
    QVERIFY(controls_idle(fixture));
  }

  void aFailedDownloadNamesTheManualPlace() {
    WindowFixture fixture;
    LocalHttpServer server(serve_package);
    // "/broken" falls through to the server's 500 answer.
    BrimvaleApp& window = open_with(fixture, server, "/broken");
    window.install_example_data();
    QVERIFY(fixture.wait_for_event("example_error"));
    QCOMPARE(window.status_text(), std::string("Example data installation failed."));
    QCOMPARE(fixture.text_of("current_file_label"), std::string());
    QCOMPARE(fixture.messages().last().kind, std::string("error"));
    // The error names the HTTP failure and then the manual download address from
    // example_data_url().
    QCOMPARE(fixture.messages().last().text,
             "The example data could not be installed:\n\nThe example data could not be downloaded: HTTP "
             "Error 500: "
             "Internal Server Error\n\nYou can still download it manually from:\n" +
                 std::string(example_data_url()));
    QVERIFY(controls_idle(fixture));
    QCOMPARE(fixture.text_of("folder_field"), std::string());
  }

  // Closing during a download is refused until it ends, and Cancel must end even a transfer that
  // has stalled.
  void closingWaitsForTheDownloadWhichCancelStops() {
    WindowFixture fixture;
    LocalHttpServer server(serve_package);
    BrimvaleApp& window = open_with(fixture, server, "/stall");
    window.install_example_data();
    // Waits until the server has seen the request, so the close below comes while the download is
    // under way.
    QVERIFY(fixture.wait_until([&] { return server.requests().size() == 1; }));
    window.close();  // the window's close control
    QVERIFY(fixture.wait_until([&] { return !fixture.messages().shown.empty(); }));
    QCOMPARE(fixture.messages().last().kind, std::string("information"));
    QCOMPARE(fixture.messages().last().text,
             std::string("The example data download is still running. Please wait for it to finish."));
    QVERIFY(!window.closed());
    // The refused close writes no settings file.
    QVERIFY(!fs::exists(fixture.settings_path()));

    // The stalled transfer ends at "Cancel", well before its time-out.
    fixture.widget<QPushButton>("cancel_button")->click();
    // Cancel disables itself at once, before the download has actually stopped.
    QVERIFY(!fixture.widget<QPushButton>("cancel_button")->isEnabled());
    QVERIFY(fixture.wait_for_event("example_cancelled", 20000));
    QCOMPARE(window.status_text(), std::string("Example data download cancelled."));
    QCOMPARE(fixture.text_of("current_file_label"), std::string());
    QVERIFY(controls_idle(fixture));
    QVERIFY(fixture.messages().texts("error").empty());
    // With the download over, a close now goes through.
    window.on_close();
    QVERIFY(window.closed());
  }

  // With a user file present the folder is kept and named; otherwise the emptied folder is removed
  // as well.
  void removalClearsTheWorkingFolderAndNamesWhatIsKept_data() {
    QTest::addColumn<bool>("user_file");
    QTest::addColumn<QString>("ending");
    QTest::newRow("a user file stays")
        << true << "\n\nThe folder was kept because it still contains: mine.txt";
    QTest::newRow("nothing else") << false << "\n\nThe now-empty Example Data folder was also removed.";
  }
  void removalClearsTheWorkingFolderAndNamesWhatIsKept() {
    QFETCH(bool, user_file);
    QFETCH(QString, ending);
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    const fs::path folder = example_folder(fixture);
    // Before any install, removal only reports that nothing is installed.
    window.remove_example_data();
    QCOMPARE(fixture.messages().last().text,
             std::string("The Example Data folder has not been installed yet."));

    // Installs the package straight from disk, checked against EXAMPLE_ARCHIVE_SHA256, without
    // going through the window.
    brimvale::detail::install_example_archive(kPackage, folder, false, EXAMPLE_ARCHIVE_SHA256);
    if (user_file) std::ofstream(folder / "mine.txt") << "mine";
    window.select_folder(folder);
    QCOMPARE(window.status_text(), std::string("Working folder checked."));

    // "No" leaves the installed files in place; "Yes" below removes them.
    fixture.messages().yes_no.push_back(false);
    window.remove_example_data();
    QCOMPARE(fixture.messages().last().text, std::string("Remove the installed Veltrane example files?\n\n"
                                                         "Unrelated files in the Example Data folder will be "
                                                         "preserved."));
    QVERIFY(fs::exists(folder / "README.txt"));

    fixture.messages().yes_no.push_back(true);
    window.remove_example_data();
    QCOMPARE(fixture.messages().last().kind, std::string("information"));
    // The seven files come from the package. mine.txt is not among them, so its presence decides
    // whether the folder itself survives.
    QCOMPARE(fixture.messages().last().text,
             "Removed 7 installed example-data files." + ending.toStdString());
    QCOMPARE(window.status_text(), std::string("Installed example data removed."));
    QCOMPARE(fixture.text_of("folder_field"), std::string());
    QCOMPARE(fixture.text_of("folder_info_label"), std::string("No working folder selected."));
    // The folder remains only when the user's file kept it from being empty.
    QCOMPARE(fs::exists(folder), user_file);
  }

  void startingAndOpeningBeforeInstallationAsk() {
    WindowFixture fixture;
    BrimvaleApp& window = fixture.open();
    // Before installation, starting the example analysis asks whether to download. The answer
    // queue is empty here, and no download must be running afterwards.
    window.start_example_analysis();
    QCOMPARE(fixture.messages().last().kind, std::string("yes_no"));
    QCOMPARE(
        fixture.messages().last().text,
        std::string("The Example Data folder has not been installed yet.\n\nDownload and install it now?"));
    QVERIFY(!window.example_download_running());
    window.open_example_data_folder();
    QCOMPARE(fixture.messages().last().text,
             std::string("The Example Data folder has not been installed yet."));

    // Once the folder exists, opening it is handed over as a "show_folder" request instead of a
    // message.
    fs::create_directories(example_folder(fixture));
    window.open_example_data_folder();
    QCOMPARE(fixture.messages().hand_overs.size(), size_t(1));
    QCOMPARE(fixture.messages().hand_overs[0].kind, std::string("show_folder"));
  }

  // Each row gives the served update document, the expected status line, message kind and text,
  // and whether the download page is opened. A newer version asks and opens the page; the same
  // version only informs; any download page other than the official one is an error and opens
  // nothing.
  void theUpdateCheckReportsAndOpensOnlyTheDownloadPage_data() {
    QTest::addColumn<QString>("document");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("opens");
    // The official page as a QString, so the "newer" and "same" rows name exactly the page the
    // code accepts.
    const QString page = qs(OFFICIAL_DOWNLOAD_PAGE);
    QTest::newRow("newer")
        << "{\"version\": \"1.10.0\", \"download_page\": \"" + page + "\"}"
        << "Veltrane 1.10.0 is available."
        << "yes_no"
        << "Veltrane 1.10.0 is available.\n\nInstalled version: 1.5.0\n\nOpen the official download "
           "page?"
        << true;
    QTest::newRow("same") << "{\"version\": \"1.5.0\", \"download_page\": \"" + page + "\"}"
                          << "Veltrane is up to date."
                          << "information"
                          << "Veltrane 1.5.0 is up to date." << false;
    QTest::newRow("another page")
        << "{\"version\": \"9.0.0\", \"download_page\": \"https://elsewhere.example/\"}"
        << "The update check could not be completed."
        << "error"
        << "The update check could not be completed:\n\nThe update information contains an "
           "unexpected download page."
        << false;
  }
  void theUpdateCheckReportsAndOpensOnlyTheDownloadPage() {
    QFETCH(QString, document);
    QFETCH(QString, status);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(bool, opens);
    WindowFixture fixture;
    // The handler signals each request's arrival and then holds its response until the gate is
    // released, so the first check is still pending when the second is made.
    Gate answer;
    const std::string body = document.toStdString();
    LocalHttpServer server([&](const SeenRequest&, HttpConnection& connection) {
      answer.arrive();
      connection.send(brimvale::testing::http_response(200, "OK", body));
    });
    BrimvaleApp& window = open_with(fixture, server, "/package");
    fixture.messages().yes_no.push_back(true);
    window.check_for_updates();
    QCOMPARE(window.status_text(), std::string("Checking for updates …"));
    // Waits until the first request has reached the server before trying the second check.
    answer.wait_arrivals(1);
    window.check_for_updates();  // while the first runs: ignored
    answer.release_all();
    QVERIFY(fixture.wait_for_event(kind == "error" ? "update_error" : "update_complete"));
    // The ignored second check must not have sent a request.
    QCOMPARE(server.requests().size(), size_t(1));
    QCOMPARE(window.status_text(), status.toStdString());
    QCOMPARE(fixture.messages().last().kind, kind.toStdString());
    QCOMPARE(fixture.messages().last().text, text.toStdString());
    if (opens) {
      QCOMPARE(fixture.messages().hand_overs.size(), size_t(1));
      QCOMPARE(fixture.messages().hand_overs[0].target, std::string(OFFICIAL_DOWNLOAD_PAGE));
    } else {
      QVERIFY(fixture.messages().hand_overs.empty());
    }
  }
};

QTEST_MAIN(ShellExampleTest)
#include "shell_example_test.moc"
