// A list view for very long lists of one-line items of one height, such as the activity log.
#pragma once

#include <QAbstractItemView>

namespace httpserver {

/// Shows a flat list model with every row one text line high.
///
/// Because every row has the same height, the position of any row is a multiplication: adding rows,
/// changing them or scrolling costs the same with ten rows as with a million, and only the visible
/// rows are ever asked for their text. (A general list view lays out every row again when rows are
/// added, which takes tens of milliseconds per batch at a million rows.) The vertical scroll bar moves
/// by rows; the horizontal one covers the widest line shown so far. GUI thread only.
class TLogListView : public QAbstractItemView {
  Q_OBJECT

 public:
  explicit TLogListView(QWidget* parent = nullptr);

  /// The height of every row in pixels.
  int RowHeight() const { return rowHeight_; }
  /// The first row shown at the top.
  int TopRow() const;
  /// How many whole rows fit into the viewport (at least 1).
  int VisibleRows() const;

  void setModel(QAbstractItemModel* model) override;
  QRect visualRect(const QModelIndex& index) const override;
  void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
  QModelIndex indexAt(const QPoint& point) const override;

 protected:
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  int horizontalOffset() const override;
  int verticalOffset() const override;
  bool isIndexHidden(const QModelIndex& index) const override;
  void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
  QRegion visualRegionForSelection(const QItemSelection& selection) const override;
  void updateGeometries() override;
  void rowsInserted(const QModelIndex& parent, int start, int end) override;
  void scrollContentsBy(int dx, int dy) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  int Rows() const;
  int RowAt(int y) const;
  void UpdateRowHeight();

  int rowHeight_ = 13;
  int contentWidth_ = 0;
};

}  // namespace httpserver
