// The live connections as a Qt table model: one row a connection, refreshed from the controller's
// snapshots.
#pragma once

#include <QAbstractTableModel>
#include <cstdint>
#include <vector>

#include "core/IdConnectionStatus.h"

namespace httpserver {

/// Shows copies of the connections' statuses. Rows keep their place while their connection lives,
/// so a selection stays on its connection across refreshes; new connections are added at the end.
/// GUI thread only; it never touches the engine, it is handed the snapshots.
class TConnectionListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit TConnectionListModel(QObject* parent = nullptr);

  /// Shows `snapshot`: rows of connections that are gone leave, new ones are appended, the rest
  /// are redrawn.
  void Refresh(const std::vector<TIdConnectionInfo>& snapshot);
  /// The status shown in `row` (0 <= row < rowCount()).
  const TIdConnectionInfo& Info(int row) const { return rows_[static_cast<std::size_t>(row)]; }
  /// The row that shows the connection with that id, or -1.
  int RowOf(std::uint64_t connectionId) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

 private:
  std::vector<TIdConnectionInfo> rows_;
};

}  // namespace httpserver
