// The uniform-row list view: row places, hits, scrolling, selection by mouse and keys, and a model
// of a million rows.
#include <QAbstractListModel>
#include <QScrollBar>
#include <QStringListModel>
#include <QtTest>

#include "app/window/LogListView.h"

using namespace httpserver;

namespace {

/// `count` rows named by their number, without storing them.
class TCountingModel : public QAbstractListModel {
 public:
  explicit TCountingModel(int count) : count_(count) {}
  // A flat list: a valid parent is one of the rows, and rows have no children.
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : count_;
  }
  QVariant data(const QModelIndex& index, int role) const override {
    // Counts calls for any role, not just the text, so the last test sees the full cost of a
    // repaint.
    ++asked_;
    return role == Qt::DisplayRole ? QVariant(QStringLiteral("row %1").arg(index.row())) : QVariant();
  }
  void Append(int count) {
    // Both row numbers are inclusive: 10 rows plus 1000000 announce rows 10 to 1000009. The count
    // may change only between the begin and end calls, or the view's idea of the model breaks.
    beginInsertRows(QModelIndex(), count_, count_ + count - 1);
    count_ += count;
    endInsertRows();
  }
  int Asked() const { return asked_; }

 private:
  int count_;
  // Mutable because data() is const, yet has to count.
  mutable int asked_ = 0;
};

}  // namespace

// Each test shows a view of 300 x 200 pixels. Expected positions are derived from RowHeight() and
// VisibleRows(), so they hold for any font.
class LogListViewTest : public QObject {
  Q_OBJECT

 private slots:
  void rowsHaveOneHeightAndAreHitByPosition();
  void scrollToEveryHint_data();
  void scrollToEveryHint();
  void mouseAndKeysSelect();
  void millionRowsAskOnlyForVisibleRows();
};

void LogListViewTest::rowsHaveOneHeightAndAreHitByPosition() {
  QStringListModel model(QStringList{"a", "b", "c"});
  TLogListView view;
  view.setModel(&model);
  view.resize(300, 200);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  const int height = view.RowHeight();
  QVERIFY(height >= view.fontMetrics().height());
  for (int row = 0; row < 3; ++row) {
    const QRect rect = view.visualRect(model.index(row));
    // The view is not scrolled, so row 2 starts two row heights below the top, with no gap between
    // rows.
    QCOMPARE(rect.top(), row * height);
    QCOMPARE(rect.height(), height);
    QCOMPARE(view.indexAt(rect.center()), model.index(row));
  }
  // Below the last row nothing is hit.
  QVERIFY(!view.indexAt(QPoint(5, 3 * height + 2)).isValid());
  // Three rows fit into the view, which leaves nothing to scroll.
  QCOMPARE(view.verticalScrollBar()->maximum(), 0);
}

void LogListViewTest::scrollToEveryHint_data() {
  QTest::addColumn<int>("hint");
  QTest::addColumn<int>("row");
  QTest::addColumn<int>("topOffsetFromRow");  // expected top row = row + this (visible rows: v)
  QTest::newRow("top") << int(QAbstractItemView::PositionAtTop) << 500 << 0;
  QTest::newRow("bottom") << int(QAbstractItemView::PositionAtBottom) << 500 << 1;  // row - v + 1
  // The view starts at row 0, so row 500 lies below it; EnsureVisible scrolls just far enough to
  // make it the bottom row.
  QTest::newRow("ensure below") << int(QAbstractItemView::EnsureVisible) << 500 << 1;
}

void LogListViewTest::scrollToEveryHint() {
  QFETCH(int, hint);
  QFETCH(int, row);
  QFETCH(int, topOffsetFromRow);
  TCountingModel model(1000);
  TLogListView view;
  view.setModel(&model);
  view.resize(300, 200);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  const int visible = view.VisibleRows();
  view.scrollTo(model.index(row), QAbstractItemView::ScrollHint(hint));
  // The column works as a switch: 0 expects the row itself at the top, anything else expects it at
  // the bottom. With 10 visible rows, row 500 at the bottom puts row 491 at the top.
  const int expected = topOffsetFromRow == 0 ? row : row - visible + 1;
  QCOMPARE(view.TopRow(), expected);
  QVERIFY(view.viewport()->rect().contains(view.visualRect(model.index(row))));

  // A row already in sight does not move the view.
  view.scrollTo(model.index(view.TopRow() + 1), QAbstractItemView::EnsureVisible);
  QCOMPARE(view.TopRow(), expected);
  // The last row at the bottom is as far as the view goes.
  view.scrollTo(model.index(999), QAbstractItemView::PositionAtTop);
  // Row 999 cannot reach the top without blank space below it. With 10 visible rows the view stops
  // at 990.
  QCOMPARE(view.TopRow(), 1000 - visible);
}

void LogListViewTest::mouseAndKeysSelect() {
  TCountingModel model(100);
  TLogListView view;
  view.setModel(&model);
  view.resize(300, 200);
  view.show();
  view.activateWindow();
  // Key events go to the active window, so the test waits for activation and not just for
  // exposure.
  QVERIFY(QTest::qWaitForWindowActive(&view));

  // Goes to the viewport, because visualRect() answers in its coordinates and the viewport
  // receives the mouse events of an item view.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                    view.visualRect(model.index(2)).center());
  QCOMPARE(view.currentIndex().row(), 2);
  QVERIFY(view.selectionModel()->isSelected(model.index(2)));

  QTest::keyClick(&view, Qt::Key_Down);
  QCOMPARE(view.currentIndex().row(), 3);
  QVERIFY(view.selectionModel()->isSelected(model.index(3)));
  // Moving by key replaces the selection instead of extending it.
  QVERIFY(!view.selectionModel()->isSelected(model.index(2)));
  QTest::keyClick(&view, Qt::Key_End);
  QCOMPARE(view.currentIndex().row(), 99);
  QCOMPARE(view.TopRow(), 100 - view.VisibleRows());
  QTest::keyClick(&view, Qt::Key_Home);
  QCOMPARE(view.currentIndex().row(), 0);
  QCOMPARE(view.TopRow(), 0);
}

void LogListViewTest::millionRowsAskOnlyForVisibleRows() {
  // Starts small so that the million rows arrive as an insertion into a view already on screen.
  TCountingModel model(10);
  TLogListView view;
  view.setModel(&model);
  view.resize(300, 200);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));

  model.Append(1000000);
  const QModelIndex newest = model.index(model.rowCount() - 1);
  view.selectionModel()->setCurrentIndex(newest, QItemSelectionModel::ClearAndSelect);
  view.scrollTo(newest, QAbstractItemView::PositionAtBottom);
  // Read after selecting and scrolling, so the difference covers the repaint alone.
  const int before = model.Asked();
  // Unlike update(), repaint() paints before it returns, so the count on the next line is
  // complete.
  view.repaint();
  const int asked = model.Asked() - before;
  // Painting asks the visible rows (each for its text and its size), never the whole model.
  QVERIFY2(asked > 0 && asked < 20 * (view.VisibleRows() + 1), QByteArray::number(asked));
  // The scroll bar counts rows, not pixels: its maximum is the top row that puts the last of the
  // 1000010 rows at the bottom.
  QCOMPARE(view.verticalScrollBar()->maximum(), 1000010 - view.VisibleRows());
  QVERIFY(view.viewport()->rect().contains(view.visualRect(newest)));
  QCOMPARE(view.indexAt(view.visualRect(newest).center()), newest);
}

QTEST_MAIN(LogListViewTest)
#include "LogListView_test.moc"
