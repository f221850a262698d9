// The main window on the offscreen platform: controls, activation against a temporary home, the
// port field, the "OpenSSL" box, ending a session from the list, closing while connections are open
// and the key pass phrase dialog.
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <thread>

#include "app/MainController.h"
#include "app/window/LogListModel.h"
#include "app/window/LogListView.h"
#include "app/window/Main.h"
#include "support/LoopbackClient.h"
#include "support/RawHTTPClient.h"

using namespace httpserver;
using httpserver::testing::FindFreeLoopbackPort;
using httpserver::testing::RawHTTPClient;

namespace {

/// A home folder with IP_A.INI (HOST 127.0.0.1, a port, WEBROOT www) and a small web root.
class TempHome {
 public:
  TempHome() {
    Write("www/index.html", "<p>index</p>");
    SetPort(FindFreeLoopbackPort());
  }
  QString Path() const { return dir_.path(); }
  std::string PathText() const { return dir_.path().toStdString(); }
  int Port() const { return port_; }
  // Replaces the whole IP_A.INI, so any text set through WriteConfig is lost. The window picks up
  // the new port at its next start.
  void SetPort(int port) {
    port_ = port;
    WriteConfig("[SERVER]\nHOST=127.0.0.1\nPORT=" + std::to_string(port) + "\nWEBROOT=www\n");
  }
  void WriteConfig(const std::string& text) { Write("IP_A.INI", text); }
  void Write(const QString& name, const std::string& text) {
    const QString path = dir_.filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.data(), static_cast<qint64>(text.size()));
  }

 private:
  // Deletes the folder when it is destroyed. Each test declares the home before its window, so the
  // files outlast the server that uses them.
  QTemporaryDir dir_;
  int port_ = 0;
};

// Finds a control by object name and type. The answer is nullptr when no child has both, so a
// renamed control shows up as a null pointer here.
template <class T>
T* Child(QWidget& window, const char* name) {
  return window.findChild<T*>(QString::fromLatin1(name));
}

/// Clicks a check box on its indicator, as the operator does.
void Click(QCheckBox* box) {
  // A click on the middle of the widget could miss: a box 177 pixels wide has its centre at x =
  // 88, which may lie beyond the end of a short caption, where a check box does not react.
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(6, box->height() / 2));
}

std::vector<std::string> LogLines(TfmHTTPServerMain& window) {
  // Brings new log lines into the model at once, so callers need not wait for the window's refresh
  // timer. The texts are then read through the model, as the list shows them.
  window.RefreshLists();
  std::vector<std::string> lines;
  const TLogListModel& model = window.LogModel();
  for (int row = 0; row < model.rowCount(); ++row) {
    lines.push_back(model.data(model.index(row)).toString().toStdString());
  }
  return lines;
}

bool HasLineStartingWith(TfmHTTPServerMain& window, const std::string& start) {
  for (const std::string& line : LogLines(window)) {
    // rfind with position 0 can match only at the start of the line, so it is a prefix test that
    // does not search the rest.
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

int CountLinesEndingWith(TfmHTTPServerMain& window, const std::string& end) {
  int count = 0;
  for (const std::string& line : LogLines(window)) {
    // The length is compared first: the sizes are unsigned, and for a line shorter than `end` the
    // subtraction would wrap around to a huge offset.
    if (line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0) ++count;
  }
  return count;
}

/// Clicks "Activate" and answers whether the server now runs. When another process took the port
/// in the meantime, moves to a fresh one and clicks again.
bool ClickActivateToStart(TfmHTTPServerMain& window, TempHome& home) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A failed start clears the box again, so the click in the next round is another attempt to
    // start and not a stop.
    Click(Child<QCheckBox>(window, "cbActive"));
    if (window.Controller().HTTPServer().Active()) return true;
    // Rewrites the INI, which the next click reads again; the window itself needs no change. After
    // five failed rounds the caller gets false.
    home.SetPort(FindFreeLoopbackPort());
  }
  return false;
}

// Makes one request on a connection of its own. The answer is empty when the connection fails, so
// the caller's checks on the text fail too. Each line in `extraHeaders` must bring its own CRLF,
// since the blank line that ends the header follows directly.
std::string Get(int port, const std::string& path, const std::string& extraHeaders = "") {
  RawHTTPClient client;
  if (!client.Connect(port)) return {};
  client.Send("GET " + path + " HTTP/1.0\r\nHost: x\r\n" + extraHeaders + "\r\n");
  return client.ReadResponse();
}

}  // namespace

// Each test works on its own temporary home and window, so the tests share no server, port or log.
// Slots ending in _data fill the table for the test of the same name, which then runs once per row
// with a fresh window.
class MainWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void controlsCaptionsAndInitialStates_data();
  void controlsCaptionsAndInitialStates();
  void windowFrameListsAndStatusBar();
  void activateStartsAndSecondClickStops();
  void failedStartLeavesBoxClearAndControlsEnabled();
  void portFieldRules_data();
  void portFieldRules();
  void portFieldKeyFilter();
  void openSSLBoxLogsOnlyAfterAStart();
  void testTimerBoxMakesAndFreesTheTimer();
  void listFoldersBoxSitsInFreeSpaceAndIsTakenAtTheStart();
  void doubleClickOnSessionIdEndsThatSession();
  void closingWhileRunningStopsWithOpenKeepAliveConnections();
  void stopWithVanishedWebRootStopsTheServer();
  void keyPassPhraseDialog();
  void keyPassPhraseFromSecretsFileAsksNobody();
  void makeCertificateButtonBesideOpenSSLMakesTheCertificates();
};

// The rectangles are x, y, width and height in pixels within the parent. "Enable log" is the one
// box that starts ticked.
void MainWindowTest::controlsCaptionsAndInitialStates_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("caption");
  QTest::addColumn<bool>("checked");
  QTest::addColumn<QRect>("geometry");
  QTest::newRow("cbActive") << "cbActive"
                            << "&Activate" << false << QRect(32, 32, 73, 17);
  QTest::newRow("cbAuthentication") << "cbAuthentication"
                                    << "Require authentication" << false << QRect(136, 8, 177, 17);
  QTest::newRow("cbManageSessions") << "cbManageSessions"
                                    << "Manage user sessions" << false << QRect(136, 24, 177, 17);
  QTest::newRow("cbEnableLog") << "cbEnableLog"
                               << "Enable log" << true << QRect(136, 40, 177, 17);
  QTest::newRow("cbSSL") << "cbSSL"
                         << "OpenSSL" << false << QRect(136, 56, 97, 17);
  QTest::newRow("cbtimeron") << "cbtimeron"
                             << "TestTimer on" << false << QRect(392, 8, 97, 17);
  QTest::newRow("cbsslMode") << "cbsslMode"
                             << "SSLMethod v3" << false << QRect(392, 24, 129, 17);
  QTest::newRow("cbListFolders") << "cbListFolders"
                                 << "List folders" << false << QRect(392, 41, 129, 16);
  QTest::newRow("cbAllowUploads") << "cbAllowUploads"
                                  << "Allow uploads" << false << QRect(392, 58, 129, 16);
  QTest::newRow("cbWebDav") << "cbWebDav"
                            << "WebDAV" << false << QRect(532, 41, 105, 16);
}

void MainWindowTest::controlsCaptionsAndInitialStates() {
  QFETCH(QString, name);
  QFETCH(QString, caption);
  QFETCH(bool, checked);
  QFETCH(QRect, geometry);
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  auto* box = window.findChild<QCheckBox*>(name);
  QVERIFY(box != nullptr);
  QCOMPARE(box->text(), caption);
  QCOMPARE(box->isChecked(), checked);
  // All the boxes can be changed before the first start; most are locked while the server runs.
  QVERIFY(box->isEnabled());
  QCOMPARE(box->geometry(), geometry);
}

void MainWindowTest::windowFrameListsAndStatusBar() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  QCOMPARE(window.objectName(), QString("fmHTTPServerMain"));
  QCOMPARE(window.windowTitle(), QString("HTTPServer OpenSSL Tovik 2008"));
  QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
  QVERIFY(window.windowFlags() & Qt::WindowMinimizeButtonHint);
  // Retried because the size includes the frame, which the window system may settle some time
  // after the window is exposed.
  QTRY_COMPARE(window.frameGeometry().size(), QSize(817, 441));

  QLabel* port = Child<QLabel>(window, "Label1");
  QCOMPARE(port->text(), QString("Port:"));
  QCOMPARE(port->pos(), QPoint(3, 10));
  QVERIFY(port->width() >= port->fontMetrics().horizontalAdvance("Port:"));
  QCOMPARE(Child<QLabel>(window, "LabelRoot")->text(), QString("Root:"));
  QLabel* mark = Child<QLabel>(window, "lbMark");
  QCOMPARE(mark->text(), QString("KPZ"));
  QCOMPARE(mark->pos(), QPoint(661, 8));
  QVERIFY(mark->font().bold() && mark->font().italic());
  QCOMPARE(mark->font().pixelSize(), 48);
  QCOMPARE(mark->palette().color(QPalette::WindowText), QColor(128, 0, 128));

  QLineEdit* edPort = Child<QLineEdit>(window, "edPort");
  // The INI already names another port, but the field keeps its built-in 80: the file's values
  // appear once a start has read it. The same goes for the root below.
  QCOMPARE(edPort->text(), QString("80"));
  QVERIFY(!edPort->isReadOnly());  // editable while the server is stopped
  QCOMPARE(edPort->geometry(), QRect(32, 8, 41, 21));
  QLineEdit* edRoot = Child<QLineEdit>(window, "edRoot");
  QCOMPARE(edRoot->text(), QString("c:\\"));
  QCOMPARE(edRoot->x(), 36);
  // edRoot keeps its gap to the right edge: it widens with the window.
  const int rootGap = window.centralWidget()->width() - edRoot->geometry().right();
  window.resize(window.width() + 100, window.height());
  // Compares distances to the right edge rather than widths. right() is the last pixel inside the
  // field, one less than x + width, but it is used on both sides, so the difference cancels out.
  QTRY_COMPARE(window.centralWidget()->width() - edRoot->geometry().right(), rootGap);

  QAction* action = window.acActivate();
  QCOMPARE(action->text(), QString("&Activate"));
  QVERIFY(action->isCheckable() && !action->isChecked());

  // The two lists side by side in the splitter; the panel below the controls fills the rest.
  auto* splitter = Child<QSplitter>(window, "Splitter1");
  QCOMPARE(splitter->count(), 2);
  // The cast gives nullptr for a widget of another type, so the check below covers the order of
  // the two lists as well as their kinds.
  auto* log = qobject_cast<TLogListView*>(splitter->widget(0));
  auto* sessions = qobject_cast<QListWidget*>(splitter->widget(1));
  QVERIFY(log && sessions);
  QCOMPARE(log->objectName(), QString("lbLog"));
  QCOMPARE(sessions->objectName(), QString("lbSessionList"));
  QVERIFY(log->RowHeight() > 0);
  QCOMPARE(log->model()->rowCount(), 0);
  QCOMPARE(sessions->count(), 0);
  QCOMPARE(sessions->width(), 145);
  auto* panel = Child<QWidget>(window, "Panel1");
  QCOMPARE(panel->y(), 109);
  // bottom() names the last pixel row inside the panel, hence the - 1: in an area 300 high, a
  // panel that fills it ends at 299.
  QCOMPARE(panel->geometry().bottom(), window.centralWidget()->height() - 1);

  // The text before any start. After a stop the bar reads "http server inactive" instead, so the
  // two states can be told apart.
  QCOMPARE(window.statusBar()->currentMessage(), QString("server inactive"));
}

void MainWindowTest::activateStartsAndSecondClickStops() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  auto* cbActive = Child<QCheckBox>(window, "cbActive");

  // From here on the port must be read from `home`, because the helper may have moved to another
  // one while starting.
  QVERIFY(ClickActivateToStart(window, home));
  const QString port = QString::number(home.Port());
  QVERIFY(cbActive->isChecked());
  QVERIFY(window.acActivate()->isChecked());
  QCOMPARE(Child<QLineEdit>(window, "edPort")->text(), port);
  // WEBROOT is the relative "www" in the INI; the field shows it resolved against the home folder.
  QCOMPARE(Child<QLineEdit>(window, "edRoot")->text(), home.Path() + "/www");
  QCOMPARE(window.statusBar()->currentMessage(), QString("http active on v1.9"));
  // Settings of the running server are locked. The same names are checked again after the stop, so
  // a control added to one list belongs in the other too.
  for (const char* name : {"edPort", "edRoot", "cbAuthentication", "cbEnableLog", "cbManageSessions",
                           "cbsslMode", "cbListFolders", "cbAllowUploads", "cbWebDav"}) {
    QVERIFY2(!Child<QWidget>(window, name)->isEnabled(), name);
  }
  // "Activate" has to stay usable, or the server could not be stopped from the window.
  for (const char* name : {"cbActive", "cbSSL", "cbtimeron"})
    QVERIFY2(Child<QWidget>(window, name)->isEnabled(), name);
  const std::string listening = "Listening for HTTP connections on 127.0.0.1:" + port.toStdString() + ".";
  QCOMPARE(LogLines(window).back(), listening);

  const std::string response = Get(home.Port(), "/index.html");
  // The request is HTTP/1.0, yet the status line carries the server's own version, 1.1.
  QVERIFY2(response.rfind("HTTP/1.1 200", 0) == 0, response.c_str());
  QVERIFY(response.find("<p>index</p>") != std::string::npos);
  // Lines from the connection thread reach the list through the refresh timer, newest selected.
  QTRY_VERIFY(CountLinesEndingWith(window, "User logged out") == 1);
  QVERIFY(HasLineStartingWith(window, "Command GET /index.html at "));
  auto* log = Child<TLogListView>(window, "lbLog");
  // Retried because the selection follows the newest line when the lists are refreshed, not at the
  // moment the line is logged.
  QTRY_COMPARE(log->currentIndex().row(), log->model()->rowCount() - 1);
  QVERIFY(log->selectionModel()->isSelected(log->currentIndex()));

  // The same box stops the server. The checks that follow use no retries, so everything must be
  // done when the click returns.
  Click(cbActive);
  QVERIFY(!window.Controller().HTTPServer().Active());
  QVERIFY(!cbActive->isChecked());
  QVERIFY(!window.acActivate()->isChecked());
  QCOMPARE(window.statusBar()->currentMessage(), QString("http server inactive"));
  QCOMPARE(LogLines(window).back(), std::string("Stop http listening."));
  for (const char* name : {"edPort", "edRoot", "cbAuthentication", "cbEnableLog", "cbManageSessions",
                           "cbsslMode", "cbListFolders", "cbAllowUploads", "cbWebDav"}) {
    QVERIFY2(Child<QWidget>(window, name)->isEnabled(), name);
  }
  // The status text alone would not prove that the listening socket is closed; a refused
  // connection does.
  RawHTTPClient refused;
  QVERIFY(!refused.Connect(home.Port()));
}

void MainWindowTest::failedStartLeavesBoxClearAndControlsEnabled() {
  TempHome home;
  // The letters o in the port make it no number. The file is read when the box is clicked, so
  // making the window still succeeds.
  home.WriteConfig("[SERVER]\nHOST=127.0.0.1\nPORT=8o8o\nWEBROOT=www\n");
  TfmHTTPServerMain window(home.PathText());
  Click(Child<QCheckBox>(window, "cbActive"));
  QVERIFY(!window.Controller().HTTPServer().Active());
  QVERIFY(!Child<QCheckBox>(window, "cbActive")->isChecked());
  QVERIFY(Child<QWidget>(window, "edPort")->isEnabled());
  // The exception does not leave the click: its class name and message end up in one log line, and
  // the box falls back to clear.
  QCOMPARE(
      LogLines(window).back(),
      std::string("Exception EConvertError in Activate. Error is:\"'8o8o' is not a valid integer value\"."));
  QCOMPARE(window.statusBar()->currentMessage(), QString("server inactive"));
}

// `set` is put into the field, `shown` must appear at once, and `afterLeaving` is the text once
// the focus has moved on. A field left empty falls back to 80, so a row without digits has
// different values in the last two columns.
void MainWindowTest::portFieldRules_data() {
  QTest::addColumn<QString>("set");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<QString>("afterLeaving");
  QTest::newRow("letters dropped") << "8a0"
                                   << "80"
                                   << "80";
  QTest::newRow("only digits kept") << " 4-4.3 "
                                    << "443"
                                    << "443";
  QTest::newRow("emptied") << ""
                           << ""
                           << "80";
  QTest::newRow("only blanks") << "   "
                               << ""
                               << "80";
}

void MainWindowTest::portFieldRules() {
  QFETCH(QString, set);
  QFETCH(QString, shown);
  QFETCH(QString, afterLeaving);
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  window.activateWindow();
  // A widget gets the keyboard focus only in an active window, and the rule for an empty field
  // depends on losing that focus.
  QVERIFY(QTest::qWaitForWindowActive(&window));
  QLineEdit* edPort = Child<QLineEdit>(window, "edPort");
  edPort->setFocus();
  QTRY_VERIFY(edPort->hasFocus());

  edPort->setText(set);
  QCOMPARE(edPort->text(), shown);
  // The controller holds its own copy of the text, which has to follow the filtered field and not
  // the raw input.
  QCOMPARE(QString::fromStdString(window.Controller().edPort.Text()), shown);

  // Moving the focus to another field is what triggers the fallback to 80.
  Child<QLineEdit>(window, "edRoot")->setFocus();
  QTRY_VERIFY(!edPort->hasFocus());
  QCOMPARE(edPort->text(), afterLeaving);
  QCOMPARE(QString::fromStdString(window.Controller().edPort.Text()), afterLeaving);
}

void MainWindowTest::portFieldKeyFilter() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window));
  QLineEdit* edPort = Child<QLineEdit>(window, "edPort");
  edPort->setFocus();
  QTRY_VERIFY(edPort->hasFocus());

  // Only digits and backspace pass the filter.
  edPort->end(false);
  // The field holds "80" with the cursor at its end. Of the five keys the 1 and the 2 pass, and
  // the letter, the minus and the blank are dropped, which gives 8012.
  QTest::keyClicks(edPort, "1a-2 ");
  QCOMPARE(edPort->text(), QString("8012"));
  QTest::keyClick(edPort, Qt::Key_Backspace);
  QCOMPARE(edPort->text(), QString("801"));
}

void MainWindowTest::openSSLBoxLogsOnlyAfterAStart() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  auto* cbSSL = Child<QCheckBox>(window, "cbSSL");

  // Before the first start logging is off: no line at all.
  Click(cbSSL);
  // The second click clears the box again, so the start further down is a plain HTTP one and needs
  // no certificate.
  Click(cbSSL);
  QVERIFY(!cbSSL->isChecked());
  QVERIFY(LogLines(window).empty());
  // Asks the log itself as well, since an empty list alone could also mean that lines had not been
  // shown yet.
  QCOMPARE(window.Controller().Log().EndLineNumber(), 0u);

  QVERIFY(ClickActivateToStart(window, home));
  Click(cbSSL);
  QCOMPARE(LogLines(window).back(), std::string("https on"));
  // The box in the window and its counterpart in the controller must agree after each click.
  QVERIFY(window.Controller().cbSSL.Checked());
  Click(cbSSL);
  QCOMPARE(LogLines(window).back(), std::string("http on"));
  QVERIFY(!window.Controller().cbSSL.Checked());
  // The box is read at the next start only: the running server still serves plain HTTP.
  QVERIFY(window.Controller().HTTPServer().Active());
}

void MainWindowTest::testTimerBoxMakesAndFreesTheTimer() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  auto* cbtimeron = Child<QCheckBox>(window, "cbtimeron");
  Click(cbtimeron);
  // The controller owns this timer and lets go of it on the second click, so the pointer must not
  // be used after that.
  THalfMinute* timer = window.Controller().TestTimer();
  QVERIFY(timer != nullptr);
  // It polls on a GUI timer of the window.
  QVERIFY(timer->HasPollTimer());
  // The interval a new timer starts with, before anything has changed it.
  QCOMPARE(timer->timeInterval(), TTimeSetting::quartminute);
  Click(cbtimeron);
  // Asks the controller again instead of looking at the old pointer, which no longer refers to a
  // live timer.
  QVERIFY(window.Controller().TestTimer() == nullptr);
}

void MainWindowTest::listFoldersBoxSitsInFreeSpaceAndIsTakenAtTheStart() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // "List folders" and "Allow uploads": each in free space, each taken by the next start.
  const std::pair<const char*, bool TStaticFileSite::*> boxes[] = {
      {"cbListFolders", &TStaticFileSite::ListFolders}, {"cbAllowUploads", &TStaticFileSite::Uploads}};
  for (const auto& [name, setting] : boxes) {
    auto* box = Child<QCheckBox>(window, name);
    QVERIFY2(box != nullptr, name);
    // No other control of the options area shares a pixel with it.
    for (QWidget* other : window.centralWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (other == box || !other->isVisible()) continue;
      QVERIFY2(!other->geometry().intersects(box->geometry()), qPrintable(other->objectName()));
    }
    // Each box goes through two rounds: ticked, started and read as true, then stopped, cleared,
    // started and read as false. The second round shows that a start takes the box as it stands
    // and keeps nothing from the previous one.
    Click(box);
    QVERIFY(ClickActivateToStart(window, home));
    // get() yields the plain pointer that ->* needs to reach the member.
    QVERIFY2(window.Controller().StaticFileSite().get()->*setting, name);
    // The server must stop before the next click on the box, which is disabled while it runs and
    // would ignore the mouse.
    Click(Child<QCheckBox>(window, "cbActive"));
    Click(box);
    QVERIFY(ClickActivateToStart(window, home));
    QVERIFY2(!(window.Controller().StaticFileSite().get()->*setting), name);
    // Leaves the server stopped, so that the next box in the table can be clicked.
    Click(Child<QCheckBox>(window, "cbActive"));
  }
}

void MainWindowTest::doubleClickOnSessionIdEndsThatSession() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  // Ticked before the start, because this box is locked while the server runs.
  Click(Child<QCheckBox>(window, "cbManageSessions"));
  QVERIFY(window.Controller().cbManageSessions.Checked());
  QVERIFY(ClickActivateToStart(window, home));

  const std::string response = Get(home.Port(), "/index.html");
  // The request brought no cookie, so the server opened a session and handed out its id in the
  // response.
  QVERIFY2(response.find("IDHTTPSESSIONID=") != std::string::npos, response.c_str());
  auto* sessions = Child<QListWidget>(window, "lbSessionList");
  // Retried because the id reaches the list with a refresh, after the response has already
  // arrived.
  QTRY_COMPARE(sessions->count(), 1);
  // Copied as text, since the list item is removed when the session ends and the log check at the
  // end still needs the id.
  const QString id = sessions->item(0)->text();
  QCOMPARE(window.Controller().HTTPServer().SessionStore().Count(), 1);

  // A double-click below the last id selects nothing and ends nothing.
  sessions->clearSelection();
  // Kept for both double-clicks: the first lands 40 pixels below this rectangle, the second in its
  // centre.
  const QRect itemRect = sessions->visualItemRect(sessions->item(0));
  QTest::mouseDClick(sessions->viewport(), Qt::LeftButton, Qt::NoModifier,
                     QPoint(itemRect.center().x(), itemRect.bottom() + 40));
  QVERIFY(sessions->selectedItems().isEmpty());
  QCOMPARE(window.Controller().HTTPServer().SessionStore().Count(), 1);
  QCOMPARE(sessions->count(), 1);

  // A double-click on the id ends that session; its end removes the id from the list.
  QTest::mouseDClick(sessions->viewport(), Qt::LeftButton, Qt::NoModifier, itemRect.center());
  // Checked without a retry: the session must be gone when the click returns. The list follows
  // later, so the next check waits for it.
  QCOMPARE(window.Controller().HTTPServer().SessionStore().Count(), 0);
  QTRY_COMPARE(sessions->count(), 0);
  QVERIFY(HasLineStartingWith(window, "Ending session " + id.toStdString() + " at "));
}

void MainWindowTest::closingWhileRunningStopsWithOpenKeepAliveConnections() {
  TempHome home;
  // Held by a pointer so that the test can destroy the window itself at the end, while the client
  // sockets still exist.
  auto window = std::make_unique<TfmHTTPServerMain>(home.PathText());
  window->show();
  QVERIFY(QTest::qWaitForWindowExposed(window.get()));
  // The window's server closes after each response; with keep-alive on, connections stay open
  // between requests, with their threads waiting for the next request line.
  window->Controller().HTTPServer().SetKeepAlive(true);
  QVERIFY(ClickActivateToStart(*window, home));

  constexpr int kConnections = 3;
  // Three clients that finish a request and one that never does, so the stop has to deal with both
  // kinds of waiting thread.
  RawHTTPClient clients[kConnections + 1];
  for (int i = 0; i < kConnections; ++i) {
    QVERIFY(clients[i].Connect(home.Port()));
    QVERIFY(clients[i].Send("GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"));
    // Has to return at the end of the response body, because with keep-alive no close marks it.
    const std::string response = clients[i].ReadResponse();
    QVERIFY2(response.rfind("HTTP/1.1 200", 0) == 0, response.c_str());
  }
  // And one that has sent only half a request line.
  QVERIFY(clients[kConnections].Connect(home.Port()));
  // No line end follows, so the server's thread is still waiting for the rest of the request line
  // when the window closes.
  QVERIFY(clients[kConnections].Send("GET /ind"));
  // All four must be known to the server first; a client still on its way in would not test the
  // closing of open connections.
  QTRY_COMPARE(CountLinesEndingWith(*window, "User logged in"), kConnections + 1);
  // Proves that the connections are open at this point, the finished requests included. Otherwise
  // the closing below would have nothing to do.
  QCOMPARE(CountLinesEndingWith(*window, "User logged out"), 0);

  // FormCloseQuery: the ticked box stops the server, which closes every open connection first.
  QVERIFY(window->close());
  QVERIFY(!window->Controller().HTTPServer().Active());
  QVERIFY(!window->acActivate()->isChecked());
  // No retry here: by the time close() has returned, all four connection threads must have logged
  // their end.
  QCOMPARE(CountLinesEndingWith(*window, "User logged out"), kConnections + 1);
  // The stop line comes last, after the four lines of the connections that were closed.
  QCOMPARE(LogLines(*window).back(), std::string("Stop http listening."));
  for (RawHTTPClient& client : clients) {
    // Starts as false, so that only a close seen by ReadUntilClose can turn it into true.
    bool closed = false;
    client.ReadUntilClose(&closed);
    QVERIFY(closed);
  }
  // Destroys the window after its server has stopped and before the home folder goes away.
  window.reset();
}

void MainWindowTest::stopWithVanishedWebRootStopsTheServer() {
  TempHome home;
  auto window = std::make_unique<TfmHTTPServerMain>(home.PathText());
  QVERIFY(ClickActivateToStart(*window, home));
  // A client that connects and sends nothing, to show that this stop also ends open connections.
  RawHTTPClient idle;
  QVERIFY(idle.Connect(home.Port()));

  // The web root is checked only when starting: a stop after it has gone stops all the same.
  QVERIFY(QDir(home.Path() + "/www").removeRecursively());
  // The box is ticked, so this click is a stop, now with the root folder gone.
  Click(Child<QCheckBox>(*window, "cbActive"));
  QVERIFY(!Child<QCheckBox>(*window, "cbActive")->isChecked());
  QVERIFY(!window->Controller().HTTPServer().Active());
  QCOMPARE(LogLines(*window).back(), std::string("Stop http listening."));
  // The message about a missing root belongs to the start; its absence shows that the stop did not
  // run that check.
  QVERIFY(!HasLineStartingWith(*window, "Web root folder ("));
  bool closed = false;
  idle.ReadUntilClose(&closed);
  QVERIFY(closed);
  RawHTTPClient refused;
  QVERIFY(!refused.Connect(home.Port()));
  window.reset();
}

void MainWindowTest::keyPassPhraseDialog() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  TMainController& controller = window.Controller();
  int asked = 0;
  // Keeps the window's own handler, which shows the real dialog. The wrapper below counts the
  // calls and passes them on, so the controller still goes through that dialog.
  auto ask = controller.OnAskKeyPassPhrase;
  controller.OnAskKeyPassPhrase = [&](std::string& passPhrase) {
    ++asked;
    return ask(passPhrase);
  };
  // Answers the next modal password dialog with `answer`, or cancels it.
  auto answerDialog = [](std::optional<QString> answer) {
    // SupplyKeyPassword blocks while the dialog is open, so the answer has to be queued before the
    // call. The timer fires inside the dialog's own event loop, when it is the active modal
    // widget.
    QTimer::singleShot(0, [answer] {
      auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
      QVERIFY(dialog != nullptr);
      QCOMPARE(dialog->textEchoMode(), QLineEdit::Password);
      if (answer) {
        dialog->setTextValue(*answer);
        dialog->accept();
      } else {
        dialog->reject();
      }
    });
  };

  // A value of its own shows that a cancelled dialog leaves the caller's string alone, rather than
  // clearing it.
  std::string password = "unchanged";
  answerDialog(std::nullopt);
  controller.SupplyKeyPassword(password);
  QCOMPARE(password, std::string("unchanged"));
  QCOMPARE(asked, 1);

  answerDialog(QString("s3cret phrase"));
  // A cancelled dialog is not remembered as an answer, so this call asks again and the count goes
  // to 2.
  controller.SupplyKeyPassword(password);
  QCOMPARE(password, std::string("s3cret phrase"));
  QCOMPARE(asked, 2);

  // Kept in memory for this process: asked once only.
  password.clear();
  // No answer is queued for this call. If a dialog did open here, nothing would close it and the
  // test would hang.
  controller.SupplyKeyPassword(password);
  QCOMPARE(password, std::string("s3cret phrase"));
  QCOMPARE(asked, 2);

  // Never from another thread: the dialog belongs to the GUI thread.
  std::string fromThread;
  // Starts as true so that the false checked below must come from the handler.
  bool answered = true;
  // Calls the saved handler directly, past the counting wrapper, so `asked` stays at 2. The join
  // makes both variables readable again on this thread.
  std::thread([&] { answered = ask(fromThread); }).join();
  QVERIFY(!answered);
  QVERIFY(fromThread.empty());

  // A failed start forgets the answer, which may have been the cause: the next start asks again.
  home.WriteConfig("[SERVER]\nPORT=none\nWEBROOT=www\n");
  // "none" is no port number, so this start fails before anything listens, and the remembered
  // phrase is dropped with it.
  Click(Child<QCheckBox>(window, "cbActive"));
  QVERIFY(!window.Controller().HTTPServer().Active());
  answerDialog(QString("second try"));
  controller.SupplyKeyPassword(password);
  QCOMPARE(password, std::string("second try"));
  // The third question is the proof: with the old answer still in memory the count would have
  // stayed at 2.
  QCOMPARE(asked, 3);
}

void MainWindowTest::keyPassPhraseFromSecretsFileAsksNobody() {
  TempHome home;
  home.Write("secrets.ini", "[CERT]\nKEYPASSPHRASE=from the file\n");
  // Readable and writable by the owner alone, and set before the start that reads the file.
  QVERIFY(::chmod((home.PathText() + "/secrets.ini").c_str(), 0600) == 0);
  TfmHTTPServerMain window(home.PathText());
  int asked = 0;
  // Counts the call and answers false, as a cancelled dialog would. The comma expression does both
  // in one return.
  window.Controller().OnAskKeyPassPhrase = [&](std::string&) { return ++asked, false; };
  QVERIFY(ClickActivateToStart(window, home));  // secrets.ini is read at the start
  std::string password;
  // Must come after the start: until then the controller has not read the phrase from the file and
  // would turn to the handler.
  window.Controller().SupplyKeyPassword(password);
  QCOMPARE(password, std::string("from the file"));
  QCOMPARE(asked, 0);
}

void MainWindowTest::makeCertificateButtonBesideOpenSSLMakesTheCertificates() {
  TempHome home;
  TfmHTTPServerMain window(home.PathText());
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));
  auto* button = Child<QPushButton>(window, "btMakeCert");
  QVERIFY(button != nullptr);
  QCOMPARE(button->text(), QString("Make certificate..."));
  // Right of "OpenSSL" on its row, in free space: it shares no pixel with any other control.
  const QRect ssl = Child<QCheckBox>(window, "cbSSL")->geometry();
  QVERIFY(button->geometry().left() > ssl.right());
  // On the same row means that the button's centre lies between the box's top and bottom pixel
  // rows. With the box at y = 56 and 17 high, that is 56 to 72.
  QVERIFY(button->geometry().center().y() >= ssl.top() && button->geometry().center().y() <= ssl.bottom());
  for (QWidget* other : window.centralWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    if (other == button || !other->isVisible()) continue;
    QVERIFY2(!other->geometry().intersects(button->geometry()), qPrintable(other->objectName()));
  }

  QTest::mouseClick(button, Qt::LeftButton);
  QMessageBox* box = nullptr;
  // The click returns before the result is there, so the test waits for the message box, which it
  // finds by its object name among the window's children.
  QTRY_VERIFY((box = window.findChild<QMessageBox*>("makeCertResult")) != nullptr);
  QVERIFY2(box->text().contains("CA SHA-256 fingerprint: "), qPrintable(box->text()));
  QCOMPARE(box->icon(), QMessageBox::Information);
  box->accept();  // closed and deleted
  // The old box has to be gone before the second click, or the search by name further down could
  // find it again and judge the first result.
  QTRY_VERIFY(window.findChild<QMessageBox*>("makeCertResult") == nullptr);
  QVERIFY(HasLineStartingWith(window, "CA SHA-256 fingerprint: "));
  const QString key = home.Path() + "/certs/server.key";
  QVERIFY(QFile::exists(home.Path() + "/certs/ca.pem"));
  QVERIFY(QFile::exists(home.Path() + "/certs/server.pem"));
  // Keeps just the bits that would let the group or others read the key, or others write it; the
  // comparison expects none of them to be set.
  QCOMPARE(QFile::permissions(key) & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
           QFileDevice::Permissions());

  // The next start with "OpenSSL" serves with them: IP_A.INI names them now.
  QFile config(home.Path() + "/IP_A.INI");
  QVERIFY(config.open(QIODevice::ReadOnly));
  // The path is stored relative to the home folder, like WEBROOT.
  QVERIFY(config.readAll().contains("RSAKEY=certs/server.key"));

  // A second click overwrites nothing and says why.
  QTest::mouseClick(button, Qt::LeftButton);
  QTRY_VERIFY((box = window.findChild<QMessageBox*>("makeCertResult")) != nullptr);
  // The icon separates the two outcomes: Information for certificates just made, Warning for a
  // refusal. The text then gives the reason.
  QCOMPARE(box->icon(), QMessageBox::Warning);
  QVERIFY2(box->text().contains("exists already"), qPrintable(box->text()));
  box->accept();
}

QTEST_MAIN(MainWindowTest)
#include "Main_test.moc"
