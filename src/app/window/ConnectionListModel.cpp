/*
 * Keeps copies of connection records as table rows and matches them to each new snapshot by
 * connection id. Refresh removes, then updates, then appends, and announces each step to the
 * attached views, which is how they keep selections on the right rows. Cell texts are not stored;
 * they are made from the copied record whenever a view asks.
 */
#include "app/window/ConnectionListModel.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "app/ConnectionTable.h"
#include "app/window/LogListModel.h"

namespace httpserver {

TConnectionListModel::TConnectionListModel(QObject* parent) : QAbstractTableModel(parent) {}

int TConnectionListModel::RowOf(std::uint64_t connectionId) const {
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    if (rows_[row].Id == connectionId) return static_cast<int>(row);
  }
  return -1;
}

// With rows 5, 7, 9 and a snapshot of 7, 11, rows 2 and 0 leave, 7 is overwritten in place as row
// 0, and 11 is appended as row 1.
void TConnectionListModel::Refresh(const std::vector<TIdConnectionInfo>& snapshot) {
  std::unordered_map<std::uint64_t, const TIdConnectionInfo*> live;
  // The map points into `snapshot` and is good only during this call.
  for (const TIdConnectionInfo& info : snapshot) live.emplace(info.Id, &info);

  // Gone connections leave from the bottom up, so the rows above keep their numbers meanwhile.
  for (int row = rowCount() - 1; row >= 0; --row) {
    if (live.count(rows_[static_cast<std::size_t>(row)].Id) != 0) continue;
    beginRemoveRows(QModelIndex(), row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
  }
  std::unordered_set<std::uint64_t> shown;
  for (TIdConnectionInfo& info : rows_) {
    // The lookup cannot throw: the loop above left only rows whose id is in `live`.
    info = *live.at(info.Id);
    shown.insert(info.Id);
  }
  // An empty table has no last row to build an index from.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));

  std::vector<const TIdConnectionInfo*> added;
  for (const TIdConnectionInfo& info : snapshot) {
    if (shown.count(info.Id) == 0) added.push_back(&info);
  }
  if (added.empty()) return;
  // Qt wants the first and last new row, both inclusive: 3 rows and 2 added give 3 to 4. With
  // nothing added the last would fall below the first, hence the return above.
  beginInsertRows(QModelIndex(), rowCount(), rowCount() + static_cast<int>(added.size()) - 1);
  for (const TIdConnectionInfo* info : added) rows_.push_back(*info);
  endInsertRows();
}

int TConnectionListModel::rowCount(const QModelIndex& parent) const {
  // A valid parent is a cell, and cells in a flat table have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TConnectionListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kConnectionColumnCount;
}

QVariant TConnectionListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= kConnectionColumnCount) return {};
  const auto column = static_cast<TConnectionColumn>(index.column());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
      return TLogListModel::LineText(ConnectionCellText(Info(index.row()), column));
    case Qt::TextAlignmentRole:
      if (column == TConnectionColumn::Sent || column == TConnectionColumn::Received ||
          column == TConnectionColumn::Speed || column == TConnectionColumn::Connected) {
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
      }
      return QVariant::fromValue(Qt::AlignLeft | Qt::AlignVCenter);
    default:
      return {};
  }
}

QVariant TConnectionListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
      section >= kConnectionColumnCount) {
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  return QString::fromLatin1(ConnectionColumnTitle(static_cast<TConnectionColumn>(section)));
}

}  // namespace httpserver
