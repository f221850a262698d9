// Setting the server up from the window: the root and the port written into IP_A.INI without
// touching its other bytes, and the "Users and access" dialog whose changes the running server obeys.
#include <sys/stat.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "app/MainController.h"
#include "app/window/Main.h"
#include "app/window/UsersDialog.h"
#include "support/LoopbackClient.h"
#include "support/RawHTTPClient.h"

using namespace httpserver;
using httpserver::testing::FindFreeLoopbackPort;
using httpserver::testing::RawHTTPClient;

namespace {

// A file that cannot be opened reads as empty, so a missing file and an empty one look the same to
// the callers.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first, which lets init name nested files directly. A failed open is
// silent and shows only in later checks.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(bytes);
}

// Looks a widget up by its object name and gives null when none matches. Most callers use the
// result unchecked, so renaming a widget in the window or the dialog means changing the names here
// as well.
template <class T>
T* Child(QWidget& parent, const char* name) {
  return parent.findChild<T*>(QString::fromLatin1(name));
}

/// The status line of a GET of `path` with Basic credentials ("user:password", or none).
int Status(int port, const std::string& path, const QByteArray& credentials = {}) {
  RawHTTPClient client;
  if (!client.Connect(port)) return -1;
  // An HTTP/1.0 request without keep-alive leaves the connection to be closed after the reply.
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: x\r\n";
  // Empty credentials send no Authorization header at all, which is how the tests ask as an
  // anonymous visitor.
  if (!credentials.isEmpty())
    request += "Authorization: Basic " + credentials.toBase64().toStdString() + "\r\n";
  client.Send(request + "\r\n");
  const std::string response = client.ReadResponse();
  return response.size() > 12 ? std::atoi(response.c_str() + 9) : -1;
}

}  // namespace

class SetUpTest : public QObject {
  Q_OBJECT

 private slots:
  // Each test gets its own folder and port, so nothing written by one reaches the next. The folder
  // shared lies beside www, so other.txt can be served only once the root has been changed.
  void init() {
    home_ = std::make_unique<QTemporaryDir>();
    port_ = FindFreeLoopbackPort();
    WriteFile(Path("www/index.html"), "<p>index</p>");
    WriteFile(Path("www/inbox/note.txt"), "note");
    WriteFile(Path("shared/other.txt"), "other");
    // The comment line, the CRLF endings, the unknown key X-MINE and the empty RSAKEY are there to
    // be preserved: a writer that normalised any of them would fail the byte comparisons.
    config_ = "; my server\r\n[SERVER]\r\nHOST=127.0.0.1\r\nPORT=" + QByteArray::number(port_) +
              "\r\nWEBROOT=www\r\nX-MINE=keep me\r\n\r\n[CERT]\r\nRSAKEY=\r\n";
    WriteFile(Path("IP_A.INI"), config_);
  }
  void cleanup() { home_.reset(); }

  void chosenRootAndPortChangeOnlyTheirValues() {
    TfmHTTPServerMain window(home_->path().toStdString());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* choose = Child<QPushButton>(window, "btChooseRoot");
    QVERIFY(choose != nullptr && choose->isEnabled());
    QVERIFY(!choose->geometry().intersects(Child<QLineEdit>(window, "edRoot")->geometry()));
    QVERIFY(!Child<QPushButton>(window, "btUsers")
                 ->geometry()
                 .intersects(Child<QCheckBox>(window, "cbWebDav")->geometry()));

    const QString shared = Path("shared");
    // Called directly with a path, so no folder chooser has to be operated.
    window.ChooseRoot(shared);
    // The expected bytes build up: first the root is replaced, later the port on top of it, so the
    // second comparison also proves that writing the port kept the new root.
    QByteArray expected = config_;
    expected.replace("WEBROOT=www", "WEBROOT=" + shared.toUtf8());
    QCOMPARE(ReadFile(Path("IP_A.INI")), expected);
    QCOMPARE(Child<QLineEdit>(window, "edRoot")->text(), shared);

    const int newPort = FindFreeLoopbackPort();
    auto* edPort = Child<QLineEdit>(window, "edPort");
    edPort->setFocus();
    // The selection makes the typed digits replace the old port instead of being added to it.
    edPort->selectAll();
    QTest::keyClicks(edPort, QString::number(newPort));
    // Return is not pressed, so it is leaving the field that gets the port written; the file is
    // read only after the focus has gone.
    Child<QLineEdit>(window, "edRoot")->setFocus();
    QTRY_VERIFY(!edPort->hasFocus());
    expected.replace("PORT=" + QByteArray::number(port_), "PORT=" + QByteArray::number(newPort));
    QCOMPARE(ReadFile(Path("IP_A.INI")), expected);

    // The next start serves the chosen folder (an absolute WEBROOT) on the chosen port.
    QTest::mouseClick(Child<QCheckBox>(window, "cbActive"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 8));
    QVERIFY(window.Controller().HTTPServer().Active());
    // Only shared holds other.txt, so 200 on the new port confirms both settings at once.
    QCOMPARE(Status(newPort, "/other.txt"), 200);
  }

  void readOnlyConfigurationGivesTheMessageAndChangesNothing() {
    ::chmod(Path("IP_A.INI").toLocal8Bit().constData(), 0444);
    TfmHTTPServerMain window(home_->path().toStdString());
    window.ChooseRoot(Path("shared"));
    QVERIFY(!window.LastWriteFailure().isEmpty());
    // The box must be a child of the window and still exist after ChooseRoot has returned, so it
    // cannot be one that blocks until somebody closes it.
    QVERIFY(window.findChild<QMessageBox*>(QStringLiteral("writeFailure")) != nullptr);
    QCOMPARE(ReadFile(Path("IP_A.INI")), config_);
    // IP_A.INI is the only file directly in the folder, as www and shared are directories and not
    // counted. Hidden files are included so that a leftover temporary file would show.
    QCOMPARE(QDir(home_->path()).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // The dialog saves rules into the same read-only file and has to report the failure through
    // its own message.
    TUsersDialog dialog(window.Controller());
    AddRule(dialog, "/inbox", "*", "r");
    Child<QPushButton>(dialog, "btSaveRules")->click();
    QVERIFY(!dialog.LastMessage().isEmpty());
    QCOMPARE(ReadFile(Path("IP_A.INI")), config_);
  }

  void usersAndRightsFromTheDialogApplyToTheRunningServer() {
    TfmHTTPServerMain window(home_->path().toStdString());
    QTest::mouseClick(Child<QCheckBox>(window, "cbActive"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 8));
    QVERIFY(window.Controller().HTTPServer().Active());
    // Open to everyone before any rule exists, so the 401 further down comes from the rule.
    QCOMPARE(Status(port_, "/inbox/note.txt"), 200);

    TUsersDialog dialog(window.Controller());
    // A wrong second password is refused and writes nothing.
    Fill(dialog, "alice", "s3cret pass", "s3cret pasS");
    QVERIFY(dialog.LastMessage().contains("differ"));
    QVERIFY(!QFile::exists(Path("secrets.ini")));
    // The password is cleared after a refusal too.
    QVERIFY(Child<QLineEdit>(dialog, "edPassword")->text().isEmpty());
    // A name that cannot be written is refused too.
    Fill(dialog, "al ice", "x", "x");
    QVERIFY(!dialog.LastMessage().isEmpty());

    Fill(dialog, "alice", "s3cret pass", "s3cret pass");
    // An empty message means success, so the text of the earlier refusals must have been cleared.
    QVERIFY2(dialog.LastMessage().isEmpty(), qPrintable(dialog.LastMessage()));
    QCOMPARE(Child<QListWidget>(dialog, "lbUsers")->count(), 1);
    // $y$ is the crypt prefix of a yescrypt hash, so what follows the name is not the password
    // itself.
    QVERIFY(ReadFile(Path("secrets.ini")).contains("alice=$y$"));
    // Qt keeps permissions as one hex digit per class, and 0x0077 covers group and others. Mode
    // 0600 leaves 0 under the mask, while 0644 would leave 0x0044 and fail.
    QCOMPARE(QFile::permissions(Path("secrets.ini")) & 0x0077, QFileDevice::Permissions());

    // Only alice may read the inbox: written as [ACCESS] and obeyed by the next request.
    AddRule(dialog, "/inbox", "alice", "r");
    Child<QPushButton>(dialog, "btSaveRules")->click();
    QVERIFY2(dialog.LastMessage().isEmpty(), qPrintable(dialog.LastMessage()));
    // The table row becomes /inbox=alice:r in a new section at the end, after a blank line and
    // with the CRLF endings of the rest.
    QVERIFY(ReadFile(Path("IP_A.INI")).endsWith("[CERT]\r\nRSAKEY=\r\n\r\n[ACCESS]\r\n/inbox=alice:r\r\n"));
    QCOMPARE(Status(port_, "/inbox/note.txt"), 401);
    QCOMPARE(Status(port_, "/inbox/note.txt", "alice:s3cret pass"), 200);
    QCOMPARE(Status(port_, "/inbox/note.txt", "alice:wrong"), 401);
    // The rule covers /inbox only, so the index stays open without credentials.
    QCOMPARE(Status(port_, "/index.html"), 200);

    // Removed, alice can no longer log in.
    Child<QListWidget>(dialog, "lbUsers")->setCurrentRow(0);
    // Removal acts on the selected row, hence the selection just before it.
    Child<QPushButton>(dialog, "btRemoveUser")->click();
    QCOMPARE(Child<QListWidget>(dialog, "lbUsers")->count(), 0);
    // The rule still names alice and the password is the one accepted above, so the refusal comes
    // from the missing user.
    QCOMPARE(Status(port_, "/inbox/note.txt", "alice:s3cret pass"), 401);
  }

 private:
  // Usable only between init and cleanup, while home_ holds a folder.
  QString Path(const QString& relative) const { return home_->filePath(relative); }
  // Sets all three fields on every call, since the dialog may have cleared some. click() runs the
  // handlers before it returns, so callers can check LastMessage at once.
  static void Fill(TUsersDialog& dialog, const QString& name, const QString& password, const QString& again) {
    Child<QLineEdit>(dialog, "edUserName")->setText(name);
    Child<QLineEdit>(dialog, "edPassword")->setText(password);
    Child<QLineEdit>(dialog, "edPasswordAgain")->setText(again);
    Child<QPushButton>(dialog, "btAddUser")->click();
  }
  // Appends a row to the table and nothing more; the rules reach the file when btSaveRules is
  // clicked. The columns are folder, who and rights, and the table takes ownership of the items.
  static void AddRule(TUsersDialog& dialog, const QString& folder, const QString& who,
                      const QString& rights) {
    auto* table = Child<QTableWidget>(dialog, "tbAccess");
    const int row = table->rowCount();
    table->insertRow(row);
    table->setItem(row, 0, new QTableWidgetItem(folder));
    table->setItem(row, 1, new QTableWidgetItem(who));
    table->setItem(row, 2, new QTableWidgetItem(rights));
  }

  std::unique_ptr<QTemporaryDir> home_;
  int port_ = 0;
  // The exact bytes init wrote to IP_A.INI, the baseline for the comparisons.
  QByteArray config_;
};

QTEST_MAIN(SetUpTest)
#include "SetUp_test.moc"
