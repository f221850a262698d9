// Desktop notifications of received files, on a private session bus with a stand-in for the
// notification service.
#include <QCheckBox>
#include <QDBusConnection>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "app/MainController.h"
#include "app/window/Main.h"
#include "support/LoopbackClient.h"
#include "support/RawHTTPClient.h"

using namespace httpserver;
using httpserver::testing::FindFreeLoopbackPort;
using httpserver::testing::RawHTTPClient;

/// Records the summaries it is asked to show.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList Summaries;

 public slots:
  // The object path, interface and argument order follow the desktop notification standard, in
  // which the fourth argument is the summary. The count after appending serves as the returned id,
  // so the first notice gets 1 and the reserved id 0 is not given out.
  uint Notify(const QString&, uint, const QString&, const QString& summary, const QString&,
              const QStringList&, const QVariantMap&, int) {
    Summaries << summary;
    return static_cast<uint>(Summaries.size());
  }
};

class NotificationsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // With --nofork the daemon stays the direct child of bus_, so killing that process ends the
    // bus; --print-address writes the address to the output read below.
    bus_.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--print-address"});
    QVERIFY(bus_.waitForStarted(5000));
    QVERIFY(bus_.waitForReadyRead(5000));
    const QByteArray address = bus_.readLine().trimmed();
    QVERIFY(!address.isEmpty());
    // Before anything opens the session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    // Kept so that the fake service can join the same bus through a connection of its own.
    address_ = QString::fromUtf8(address);
  }
  void cleanupTestCase() {
    bus_.kill();
    bus_.waitForFinished(5000);
  }

  void receivedFilesAreNotifiedAtMostOnceASecondAndNothingWithoutAService() {
    QTemporaryDir home;
    const int port = FindFreeLoopbackPort();
    Write(home.filePath("IP_A.INI"),
          "[SERVER]\nHOST=127.0.0.1\nPORT=" + QByteArray::number(port) + "\nWEBROOT=www\n");
    QDir(home.path()).mkpath("www");
    TfmHTTPServerMain window(home.path().toStdString());
    window.findChild<QCheckBox*>("cbAllowUploads")->setChecked(true);
    QTest::mouseClick(window.findChild<QCheckBox*>("cbActive"), Qt::LeftButton, Qt::NoModifier, QPoint(6, 8));
    QVERIFY(window.Controller().HTTPServer().Active());

    // No service on the bus: the file arrives and nothing else happens.
    QCOMPARE(Put(port, "/first.txt"), 201);
    // Running the event loop here lets the window deal with the first upload while nobody owns the
    // service name. Otherwise its notice could reach the fake and spoil the counts below.
    QTest::qWait(200);

    QDBusConnection service = QDBusConnection::connectToBus(address_, QStringLiteral("notifications"));
    QVERIFY(service.isConnected());
    FakeNotifications fake;
    // The object goes up before the name is claimed, so a caller that sees the name can already
    // reach Notify.
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.Notifications")));

    QTest::qWait(1100);  // past the interval of the notice that had nowhere to go
    QCOMPARE(Put(port, "/photo.jpg"), 201);
    // The fake lives in this thread, so Notify runs only while the event loop turns, which the
    // waiting macro takes care of.
    QTRY_COMPARE_WITH_TIMEOUT(fake.Summaries.size(), 1, 5000);
    QCOMPARE(fake.Summaries[0], QStringLiteral("Received photo.jpg, 3 B, from 127.0.0.1"));
    // These three arrive within a second of the photo.jpg notice, so they are gathered into one: 3
    // files of 3 bytes make the 9 B expected below, with c.txt as the last.
    for (const char* name : {"/a.txt", "/b.txt", "/c.txt"}) QCOMPARE(Put(port, name), 201);
    QTRY_COMPARE_WITH_TIMEOUT(fake.Summaries.size(), 2, 5000);
    QCOMPARE(fake.Summaries[1], QStringLiteral("Received 3 files, 9 B, the last c.txt from 127.0.0.1"));
    // Time for a surplus notice to turn up before the count is checked again.
    QTest::qWait(300);
    QCOMPARE(fake.Summaries.size(), 2);
    QDBusConnection::disconnectFromBus(QStringLiteral("notifications"));
  }

 private:
  static void Write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  static int Put(int port, const std::string& path) {
    RawHTTPClient client;
    if (!client.Connect(port)) return -1;
    // The body is three bytes, which the expected sizes in the summaries depend on.
    client.Send("PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    const std::string response = client.ReadResponse();
    // In "HTTP/1.1 201 Created" the code starts at index 9, and atoi stops at the space after it.
    // A reply of 12 characters or fewer gives -1, as a failed connection does.
    return response.size() > 12 ? std::atoi(response.c_str() + 9) : -1;
  }

  QProcess bus_;
  QString address_;
};

QTEST_MAIN(NotificationsTest)
#include "Notifications_test.moc"
