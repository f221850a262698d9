#include "app/window/LogListView.h"

#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <algorithm>
#include <limits>

namespace httpserver {

TLogListView::TLogListView(QWidget* parent) : QAbstractItemView(parent) {
  setSelectionMode(SingleSelection);
  setEditTriggers(NoEditTriggers);
  UpdateRowHeight();
}

void TLogListView::setModel(QAbstractItemModel* model) {
  if (QAbstractItemModel* old = this->model()) disconnect(old, nullptr, this, nullptr);
  QAbstractItemView::setModel(model);
  if (model == nullptr) return;
  // Removals and resets change the row count without a virtual hook of the base class.
  const auto refit = [this] {
    updateGeometries();
    viewport()->update();
  };
  connect(model, &QAbstractItemModel::rowsRemoved, this, refit);
  connect(model, &QAbstractItemModel::modelReset, this, refit);
  connect(model, &QAbstractItemModel::layoutChanged, this, refit);
  refit();
}

int TLogListView::Rows() const {
  return model() != nullptr ? model()->rowCount(rootIndex()) : 0;
}

int TLogListView::TopRow() const {
  return verticalScrollBar()->value();
}

int TLogListView::VisibleRows() const {
  return std::max(1, viewport()->height() / rowHeight_);
}

int TLogListView::RowAt(int y) const {
  if (y < 0) return -1;
  return TopRow() + y / rowHeight_;
}

void TLogListView::UpdateRowHeight() {
  QStyleOptionViewItem option;
  initViewItemOption(&option);
  option.features |= QStyleOptionViewItem::HasDisplay;
  option.text = QStringLiteral("Xg");
  const QSize size = style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this);
  rowHeight_ = std::max({1, size.height(), fontMetrics().height()});
}

QRect TLogListView::visualRect(const QModelIndex& index) const {
  if (!index.isValid() || index.parent() != rootIndex()) return {};
  // Rows far off screen are placed just outside the viewport: their exact place is never drawn.
  const long long offset = static_cast<long long>(index.row()) - TopRow();
  const long long y = std::clamp<long long>(offset * rowHeight_, -2LL * rowHeight_,
                                            static_cast<long long>(viewport()->height()) + rowHeight_);
  return QRect(-horizontalOffset(), static_cast<int>(y), std::max(viewport()->width(), contentWidth_),
               rowHeight_);
}

void TLogListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
  if (!index.isValid() || index.parent() != rootIndex()) return;
  const int row = index.row();
  const int top = TopRow();
  const int visible = VisibleRows();
  int newTop = top;
  switch (hint) {
    case EnsureVisible:
      if (row < top) {
        newTop = row;
      } else if (row >= top + visible) {
        newTop = row - visible + 1;
      }
      break;
    case PositionAtTop:
      newTop = row;
      break;
    case PositionAtBottom:
      newTop = row - visible + 1;
      break;
    case PositionAtCenter:
      newTop = row - visible / 2;
      break;
  }
  verticalScrollBar()->setValue(newTop);  // the scroll bar keeps it within its range
}

QModelIndex TLogListView::indexAt(const QPoint& point) const {
  const int row = RowAt(point.y());
  if (row < 0 || row >= Rows()) return {};
  return model()->index(row, 0, rootIndex());
}

QModelIndex TLogListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers /*modifiers*/) {
  const int rows = Rows();
  if (rows == 0) return {};
  const QModelIndex current = currentIndex();
  int row = current.isValid() ? current.row() : -1;
  switch (cursorAction) {
    case MoveUp:
    case MovePrevious:
      --row;
      break;
    case MoveDown:
    case MoveNext:
      ++row;
      break;
    case MovePageUp:
      row -= VisibleRows();
      break;
    case MovePageDown:
      row += VisibleRows();
      break;
    case MoveHome:
      row = 0;
      break;
    case MoveEnd:
      row = rows - 1;
      break;
    case MoveLeft:
    case MoveRight:
      return current;
  }
  return model()->index(std::clamp(row, 0, rows - 1), 0, rootIndex());
}

int TLogListView::horizontalOffset() const {
  return horizontalScrollBar()->value();
}

int TLogListView::verticalOffset() const {
  const long long offset = static_cast<long long>(TopRow()) * rowHeight_;
  return static_cast<int>(std::min<long long>(offset, std::numeric_limits<int>::max()));
}

bool TLogListView::isIndexHidden(const QModelIndex& /*index*/) const {
  return false;
}

void TLogListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
  const int rows = Rows();
  const QRect area = rect.normalized();
  const int first = std::max(0, RowAt(area.top()));
  const int last = std::min(rows - 1, RowAt(area.bottom()));
  if (first > last) {
    // Below the last row: nothing is hit (a click there clears a single selection).
    selectionModel()->select(QItemSelection(), command);
    return;
  }
  selectionModel()->select(
      QItemSelection(model()->index(first, 0, rootIndex()), model()->index(last, 0, rootIndex())), command);
}

QRegion TLogListView::visualRegionForSelection(const QItemSelection& selection) const {
  QRegion region;
  const int top = TopRow();
  const int bottom = top + VisibleRows();  // one more for a partly visible row
  for (const QItemSelectionRange& range : selection) {
    if (range.parent() != rootIndex()) continue;
    const int first = std::max(range.top(), top);
    const int last = std::min(range.bottom(), bottom);
    if (first > last) continue;
    region += QRect(0, (first - top) * rowHeight_, viewport()->width(), (last - first + 1) * rowHeight_);
  }
  return region;
}

void TLogListView::updateGeometries() {
  const int visible = VisibleRows();
  QScrollBar* vertical = verticalScrollBar();
  vertical->setRange(0, std::max(0, Rows() - visible));
  vertical->setPageStep(visible);
  vertical->setSingleStep(1);
  QScrollBar* horizontal = horizontalScrollBar();
  horizontal->setRange(0, std::max(0, contentWidth_ - viewport()->width()));
  horizontal->setPageStep(viewport()->width());
  horizontal->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
  QAbstractItemView::updateGeometries();
}

void TLogListView::rowsInserted(const QModelIndex& parent, int start, int end) {
  QAbstractItemView::rowsInserted(parent, start, end);
  updateGeometries();
  viewport()->update();
}

void TLogListView::scrollContentsBy(int /*dx*/, int /*dy*/) {
  viewport()->update();
}

void TLogListView::paintEvent(QPaintEvent* /*event*/) {
  if (model() == nullptr) return;
  QPainter painter(viewport());
  QStyleOptionViewItem base;
  initViewItemOption(&base);
  const int rows = Rows();
  const int top = TopRow();
  const int last = std::min(rows - 1, top + VisibleRows());  // with a partly visible row
  const QModelIndex current = currentIndex();
  int widest = contentWidth_;
  for (int row = top; row <= last; ++row) {
    const QModelIndex index = model()->index(row, 0, rootIndex());
    QStyleOptionViewItem option = base;
    option.rect = visualRect(index);
    if (selectionModel() != nullptr && selectionModel()->isSelected(index))
      option.state |= QStyle::State_Selected;
    if (index == current && hasFocus()) option.state |= QStyle::State_HasFocus;
    QAbstractItemDelegate* delegate = itemDelegateForIndex(index);
    delegate->paint(&painter, option, index);
    widest = std::max(widest, delegate->sizeHint(option, index).width());
  }
  if (widest > contentWidth_) {
    // The horizontal range grows to the widest line seen; set after this paint, not during it.
    contentWidth_ = widest;
    QMetaObject::invokeMethod(
        this, [this] { updateGeometries(); }, Qt::QueuedConnection);
  }
}

void TLogListView::resizeEvent(QResizeEvent* event) {
  QAbstractItemView::resizeEvent(event);
  updateGeometries();
}

void TLogListView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
    UpdateRowHeight();
    updateGeometries();
  }
  QAbstractItemView::changeEvent(event);
}

}  // namespace httpserver
