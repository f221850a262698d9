// The log list model: batches of appended lines, lines that leave the bounded log, the order of a
// million lines appended from four threads while the GUI thread refreshes, and line texts.
#include <QAbstractItemModelTester>
#include <QtTest>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/ActivityLog.h"
#include "app/window/LogListModel.h"
#include "app/window/LogListView.h"

using namespace httpserver;

namespace {

std::string Row(const TLogListModel& model, int row) {
  return model.data(model.index(row)).toString().toStdString();
}

}  // namespace

class LogListModelTest : public QObject {
  Q_OBJECT

 private slots:
  void rowsFollowTheLogInBatches();
  void linesLeavingTheBoundedLogLeaveTheModel();
  void millionLinesFromFourThreadsKeepTheirOrder();
  void lineTexts_data();
  void lineTexts();
};

void LogListModelTest::rowsFollowTheLogInBatches() {
  TActivityLog log;
  log.SetLogEnabled(true);
  TLogListModel model(log);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

  QVERIFY(!model.Refresh());
  log.AppendLog("one");
  log.AppendLog("two");
  // Nothing shows before the GUI thread refreshes; then both lines come as one batch.
  QCOMPARE(model.rowCount(), 0);
  QVERIFY(model.Refresh());
  QCOMPARE(model.rowCount(), 2);
  QCOMPARE(inserted.count(), 1);
  QCOMPARE(Row(model, 0), std::string("one"));
  QCOMPARE(Row(model, 1), std::string("two"));
  QVERIFY(!model.Refresh());
  QCOMPARE(inserted.count(), 1);

  log.AppendLog("three");
  QVERIFY(model.Refresh());
  QCOMPARE(Row(model, 2), std::string("three"));
  QCOMPARE(model.data(model.index(2), Qt::ToolTipRole).toString(), QString("three"));
  QVERIFY(!model.data(model.index(3)).isValid());
}

void LogListModelTest::linesLeavingTheBoundedLogLeaveTheModel() {
  TActivityLog log(true, 100);
  log.SetLogEnabled(true);
  TLogListModel model(log);
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

  for (int i = 0; i < 80; ++i) log.AppendLog("line " + std::to_string(i));
  QVERIFY(model.Refresh());
  QCOMPARE(model.rowCount(), 80);

  // 50 more: the oldest 30 leave the log and the model.
  for (int i = 80; i < 130; ++i) log.AppendLog("line " + std::to_string(i));
  QVERIFY(model.Refresh());
  QCOMPARE(model.rowCount(), 100);
  QCOMPARE(Row(model, 0), std::string("line 30"));
  QCOMPARE(Row(model, 99), std::string("line 129"));

  // More than the whole log between two refreshes: no shown line is left.
  for (int i = 130; i < 400; ++i) log.AppendLog("line " + std::to_string(i));
  QVERIFY(model.Refresh());
  QCOMPARE(model.rowCount(), 100);
  QCOMPARE(Row(model, 0), std::string("line 300"));
  QCOMPARE(Row(model, 99), std::string("line 399"));
  QCOMPARE(model.LineNumber(0), 300u);
}

void LogListModelTest::millionLinesFromFourThreadsKeepTheirOrder() {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 250000;
  TActivityLog log;
  log.SetLogEnabled(true);
  TLogListModel model(log);
  TLogListView view;
  view.setModel(&model);
  view.resize(600, 300);
  view.show();

  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, &running, t] {
      for (int i = 0; i < kLinesEach; ++i) log.AppendLog(std::to_string(t) + " " + std::to_string(i));
      --running;
    });
  }
  // The GUI thread keeps refreshing and selecting the newest line while the threads append.
  while (running.load() > 0) {
    if (model.Refresh()) {
      const QModelIndex newest = model.index(model.rowCount() - 1);
      view.selectionModel()->setCurrentIndex(newest, QItemSelectionModel::ClearAndSelect);
      view.scrollTo(newest);
    }
    QCoreApplication::processEvents();
  }
  for (std::thread& thread : threads) thread.join();
  model.Refresh();

  QCOMPARE(model.rowCount(), kThreads * kLinesEach);
  std::vector<int> next(kThreads, 0);
  for (int row = 0; row < model.rowCount(); ++row) {
    const std::string line = Row(model, row);
    const auto blank = line.find(' ');
    QVERIFY2(blank != std::string::npos, line.c_str());
    const int thread = std::stoi(line.substr(0, blank));
    const int index = std::stoi(line.substr(blank + 1));
    QVERIFY2(thread >= 0 && thread < kThreads, line.c_str());
    // Each thread's lines appear whole, once, in the order that thread appended them.
    if (index != next[thread]) QFAIL(("out of order at row " + std::to_string(row) + ": " + line).c_str());
    ++next[thread];
  }
  for (int t = 0; t < kThreads; ++t) QCOMPARE(next[t], kLinesEach);
}

void LogListModelTest::lineTexts_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("shown");
  QTest::newRow("ascii") << QByteArray("GET /index.html") << QString("GET /index.html");
  QTest::newRow("utf-8") << QByteArray("/caf\xC3\xA9") << QString::fromUtf8("/caf\xC3\xA9");
  // Not UTF-8: one character per byte, nothing dropped.
  QTest::newRow("latin-1") << QByteArray("/caf\xE9") << QString::fromLatin1("/caf\xE9");
  QTest::newRow("nul byte") << QByteArray("a\0b", 3) << QString::fromLatin1("a\0b", 3);
}

void LogListModelTest::lineTexts() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, shown);
  QCOMPARE(TLogListModel::LineText(bytes.toStdString()), shown);
}

QTEST_MAIN(LogListModelTest)
#include "LogListModel_test.moc"
