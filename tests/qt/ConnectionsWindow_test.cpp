// The "Connections" window against a real server on loopback: live rows with growing byte counts,
// "Disconnect", the bandwidth limits (from IP_A.INI and changed while a download runs) and the QR
// code of a URL read back by a barcode reader.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "app/MainController.h"
#include "app/window/ConnectionListModel.h"
#include "app/window/ConnectionsWindow.h"
#include "app/window/Main.h"
#include "app/window/QrCodeDialog.h"
#include "support/LoopbackClient.h"
#include "support/RawHTTPClient.h"

using namespace httpserver;
using httpserver::testing::FindFreeLoopbackPort;
using httpserver::testing::RawHTTPClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;
// Download sends this line and BigDownloadRow compares whole request lines with it, so both have
// to use the same constant.
const std::string kBigRequestLine = "GET /big.bin HTTP/1.0";

/// A home folder with an 8 MiB file and a small one, served on 127.0.0.1 with `limits` added to
/// [SERVER].
class TempHome {
 public:
  explicit TempHome(const std::string& limits) {
    Write("www/index.html", "<p>index</p>");
    Write("www/big.bin", std::string(8 * kMiB, 'b'));
    port_ = FindFreeLoopbackPort();
    // `limits` goes last so that its keys still fall under [SERVER]. It holds whole KEY=value
    // lines, each with its line break, or nothing for a server without limits.
    Write("IP_A.INI", "[SERVER]\nHOST=127.0.0.1\nPORT=" + std::to_string(port_) + "\nWEBROOT=www\n" + limits);
  }
  std::string PathText() const { return dir_.path().toStdString(); }
  int Port() const { return port_; }

 private:
  void Write(const QString& name, const std::string& text) {
    const QString path = dir_.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
  }

  // Deletes the folder when it is destroyed. Tests declare the home before the window, so the
  // window and its server go first.
  QTemporaryDir dir_;
  int port_ = 0;
};

/// A download of /big.bin on a thread of its own, timed from the request to the server's close.
class Download {
 public:
  explicit Download(int port)
      : thread_([this, port] {
          RawHTTPClient client;
          const auto start = Clock::now();
          // Leaves done_ false when there is no connection, so a test waiting for Done() times out
          // instead of judging a download of zero bytes.
          if (!client.Connect(port)) return;
          client.Send(kBigRequestLine + "\r\nHost: x\r\n\r\n");
          bytes_ = client.ReadUntilClose(nullptr, std::chrono::seconds(60)).size();
          seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
          // Set last: the atomic store publishes bytes_ and seconds_, which are plain fields
          // written by this thread. A test may read Bytes() and Seconds() only after Done() has
          // answered true.
          done_ = true;
        }) {}
  // Blocks until the server closes the connection. Tests declare the download after the window, so
  // the server is still there to finish it when a failed check leaves the test early.
  ~Download() { thread_.join(); }

  bool Done() const { return done_.load(); }
  std::size_t Bytes() const { return bytes_; }
  double Seconds() const { return seconds_; }

 private:
  std::atomic<bool> done_{false};
  std::size_t bytes_ = 0;
  double seconds_ = 0;
  // Declared last because members are initialised in this order: the thread starts at once and
  // writes to the fields above, which must exist by then.
  std::thread thread_;
};

/// The row of the big download in the window's table, if it shows.
std::optional<TIdConnectionInfo> BigDownloadRow(TConnectionsWindow& connections) {
  // The row found is handed out as a copy, so a test can keep old figures and compare them with a
  // later look at the live model.
  TConnectionListModel& model = connections.Model();
  for (int row = 0; row < model.rowCount(); ++row) {
    if (model.Info(row).RequestLine == kBigRequestLine) return model.Info(row);
  }
  return std::nullopt;
}

/// Starts the server of the window and opens the Connections window with Ctrl+K.
TConnectionsWindow* StartAndOpenConnections(TfmHTTPServerMain& window) {
  window.show();
  // Failures are answered with nullptr because QVERIFY returns without a value and cannot stand in
  // a function that returns a pointer; the caller checks the result.
  if (!QTest::qWaitForWindowExposed(&window)) return nullptr;
  window.acActivate()->trigger();
  if (!window.Controller().HTTPServer().Active()) return nullptr;
  QTest::keyClick(&window, Qt::Key_K, Qt::ControlModifier);
  TConnectionsWindow* connections = window.ConnectionsWindow();
  if (connections == nullptr || !QTest::qWaitForWindowExposed(connections)) return nullptr;
  return connections;
}

/// Milliseconds for the fastest of three fetches of the small page, each on a new connection.
double FastestSmallFetchMilliseconds(int port) {
  // Stays in place when no attempt succeeds, so the caller's limit of 100 ms fails instead of
  // passing without a measurement.
  double fastest = 1e9;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = Clock::now();
    RawHTTPClient client;
    if (!client.Connect(port)) continue;
    client.Send("GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n");
    const std::string response = client.ReadUntilClose();
    // An answer without the page's text does not count, or a quick error response could pass for a
    // quick fetch.
    if (response.find("<p>index</p>") == std::string::npos) continue;
    fastest = std::min(fastest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return fastest;
}

}  // namespace

// QtTest runs each private slot as a test. The four that need a server build their own home, port
// and window, so none depends on what another left behind.
class ConnectionsWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void buttonAndShortcutOpenTheWindow();
  void slowDownloadShowsGrowingBytesAndDisconnectEndsIt();
  void serverRateHoldsADownloadWhileOthersGetThrough();
  void aRateChangeReachesARunningDownload();
  void qrCodeReadsBackAsTheUrl();
};

void ConnectionsWindowTest::buttonAndShortcutOpenTheWindow() {
  TempHome home("");
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  auto* button = window.findChild<QPushButton*>(QStringLiteral("btConnections"));
  QVERIFY(button != nullptr);
  QCOMPARE(button->text(), QString("Connections..."));
  // In free space: no other control of the options area is under it.
  for (QWidget* other : window.centralWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (other != button && other->isVisible())
      QVERIFY2(!other->geometry().intersects(button->geometry()), qPrintable(other->objectName()));
  }
  QCOMPARE(window.acConnections()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_K));
  QTest::mouseClick(button, Qt::LeftButton);
  QVERIFY(window.ConnectionsWindow() != nullptr);
  QTRY_VERIFY(window.ConnectionsWindow()->isVisible());
  QCOMPARE(window.ConnectionsWindow()->windowTitle(), QString("Connections"));
  // Closed first, because the check after Ctrl+K would otherwise pass on the window that the
  // button had opened.
  window.ConnectionsWindow()->close();
  QTest::keyClick(&window, Qt::Key_K, Qt::ControlModifier);
  QTRY_VERIFY(window.ConnectionsWindow()->isVisible());
  // Stopped, or listening on loopback only: no address for other devices.
  QVERIFY(window.ConnectionsWindow()->findChild<QWidget*>(QStringLiteral("lbNoUrls")) != nullptr);
}

void ConnectionsWindowTest::slowDownloadShowsGrowingBytesAndDisconnectEndsIt() {
  TempHome home("MAXRATEPERCONNECTION=1048576\n");  // eight seconds for the file
  TfmHTTPServerMain window(home.PathText());
  TConnectionsWindow* connections = StartAndOpenConnections(window);
  QVERIFY(connections != nullptr);
  auto* perConnection = connections->findChild<QSpinBox*>(QStringLiteral("seMaxRatePerConnection"));
  // The INI counts bytes per second and the field counts KiB: 1048576 / 1024 = 1024.
  QTRY_COMPARE(perConnection->value(), 1024);

  Download download(home.Port());
  std::optional<TIdConnectionInfo> first;
  // The condition is evaluated again on each try, so `first` ends up as the copy that met it: the
  // row shows and some bytes are out.
  QTRY_VERIFY_WITH_TIMEOUT((first = BigDownloadRow(*connections)) && first->ResponseSent > 0, 10000);
  QCOMPARE(first->ResponseTotal, 8 * kMiB);
  std::optional<TIdConnectionInfo> later;
  // Half a MiB more than in the first copy takes about half a second at 1 MiB/s, well inside the
  // timeout and long before the file ends.
  QTRY_VERIFY_WITH_TIMEOUT(
      (later = BigDownloadRow(*connections)) && later->ResponseSent >= first->ResponseSent + kMiB / 2, 10000);
  QVERIFY(later->BytesPerSecond > 0);
  // Looked up by id, since a row number is only good until the list next changes.
  const int row = connections->Model().RowOf(later->Id);
  // Taken before the disconnect: the row goes away with the connection, and the log line checked
  // at the end names this peer.
  const QString peer = connections->Model().data(connections->Model().index(row, 0)).toString();
  QVERIFY(peer.startsWith("127.0.0.1:"));
  QVERIFY(connections->Model().data(connections->Model().index(row, 5)).toString().endsWith(" of 8.0 MiB"));

  auto* table = connections->findChild<QTableView*>(QStringLiteral("tvConnections"));
  table->selectRow(row);
  QTest::mouseClick(connections->findChild<QPushButton*>(QStringLiteral("btDisconnect")), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(download.Done(), 5000);
  // Bytes() includes the response header, so a complete transfer would exceed 8 MiB. Fewer bytes
  // prove that the button cut it short.
  QVERIFY(download.Bytes() < static_cast<std::size_t>(8 * kMiB));
  QTRY_COMPARE(connections->Model().rowCount(), 0);
  const std::vector<std::string> lines = window.Controller().Log().Lines();
  QVERIFY(std::find(lines.begin(), lines.end(), "Disconnected " + peer.toStdString() + " by the operator") !=
          lines.end());
}

void ConnectionsWindowTest::serverRateHoldsADownloadWhileOthersGetThrough() {
  TempHome home("MAXRATE=2097152\n");
  TfmHTTPServerMain window(home.PathText());
  TConnectionsWindow* connections = StartAndOpenConnections(window);
  QVERIFY(connections != nullptr);
  QCOMPARE(connections->findChild<QSpinBox*>(QStringLiteral("seMaxRate"))->value(), 2048);

  // Both figures outlive the block below, whose end joins the download's thread before they are
  // judged.
  double smallFetch = 0;
  double seconds = 0;
  {
    Download download(home.Port());
    // With just over 1 MiB sent, almost 7 MiB or about 3.5 seconds remain, so the small fetches
    // compete with a download that is already held at the limit.
    QTRY_VERIFY_WITH_TIMEOUT(
        BigDownloadRow(*connections) && BigDownloadRow(*connections)->ResponseSent > kMiB, 10000);
    smallFetch = FastestSmallFetchMilliseconds(home.Port());
    QTRY_VERIFY_WITH_TIMEOUT(download.Done(), 20000);
    QVERIFY(download.Bytes() > static_cast<std::size_t>(8 * kMiB));  // header and the whole file
    seconds = download.Seconds();
  }
  // 8 MiB at 2 MiB/s take 4 seconds; half a second either way is allowed. Faster means the limit
  // leaks, slower that bandwidth is wasted.
  QVERIFY2(seconds >= 3.5 && seconds <= 4.5, qPrintable(QString("8 MiB took %1 s").arg(seconds)));
  QVERIFY2(smallFetch < 100, qPrintable(QString("the small file took %1 ms").arg(smallFetch)));
}

void ConnectionsWindowTest::aRateChangeReachesARunningDownload() {
  TempHome home("MAXRATEPERCONNECTION=524288\n");  // sixteen seconds for the file
  TfmHTTPServerMain window(home.PathText());
  TConnectionsWindow* connections = StartAndOpenConnections(window);
  QVERIFY(connections != nullptr);
  auto* perConnection = connections->findChild<QSpinBox*>(QStringLiteral("seMaxRatePerConnection"));
  QCOMPARE(perConnection->value(), 512);

  Download download(home.Port());
  QTRY_VERIFY_WITH_TIMEOUT(BigDownloadRow(*connections) && BigDownloadRow(*connections)->ResponseSent > 0,
                           10000);
  // Changes the field while the transfer runs, as an operator would; the controller must hold 0 as
  // soon as the call returns.
  perConnection->setValue(0);  // unlimited
  QCOMPARE(perConnection->text(), QString("unlimited"));
  QCOMPARE(window.Controller().MaxRatePerConnection(), 0);
  QTRY_VERIFY_WITH_TIMEOUT(download.Done(), 20000);
  // At the old rate the file needs 16 seconds, so less than 6 is possible only if the open
  // connection took up the new limit.
  QVERIFY2(download.Seconds() < 6, qPrintable(QString("8 MiB took %1 s").arg(download.Seconds())));
}

void ConnectionsWindowTest::qrCodeReadsBackAsTheUrl() {
  const QString reader = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
  if (reader.isEmpty()) QSKIP("zbarimg (Debian: zbar-tools) is not installed");
  const std::string url = "http://192.0.2.10:8080/";
  // The dialog is never shown: its image is ready after construction.
  TQrCodeDialog dialog(url);
  QVERIFY(!dialog.Image().isNull());
  QVERIFY(dialog.Image().width() >= TQrCodeDialog::kMinimumSide);
  QTemporaryDir dir;
  const QString file = dir.filePath(QStringLiteral("code.png"));
  QVERIFY(dialog.Image().save(file));
  QProcess process;
  // With --raw the reader prints the decoded text without the name of the code type in front;
  // trimmed() below removes the line break at the end.
  process.start(reader, {QStringLiteral("--quiet"), QStringLiteral("--raw"), file});
  QVERIFY(process.waitForFinished(30000));
  QCOMPARE(process.readAllStandardOutput().trimmed().toStdString(), url);
}

QTEST_MAIN(ConnectionsWindowTest)
#include "ConnectionsWindow_test.moc"
