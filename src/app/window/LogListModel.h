// The activity log as a Qt list model: the window's view of the lines the controller keeps.
#pragma once

#include <QAbstractListModel>
#include <QString>
#include <cstdint>
#include <string>

namespace httpserver {

class TActivityLog;

/// Shows the lines of an activity log, one row per line, oldest first.
///
/// Lines are appended on any thread without waiting for the GUI thread; this model only catches up
/// when Refresh() runs on the GUI thread (the window calls it from a timer), so the rows change in
/// batches and a view never sees a row count that moved under it. Borrows the log, which must
/// outlive the model. GUI thread only.
class TLogListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  explicit TLogListModel(TActivityLog& log, QObject* parent = nullptr);

  /// Takes over the lines appended since the last call and drops the rows of the lines that the
  /// log no longer keeps. Answers true when rows were added.
  bool Refresh();

  /// Number of the log line shown in `row`.
  std::uint64_t LineNumber(int row) const { return firstShown_ + static_cast<std::uint64_t>(row); }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  /// Without the generic checks of the base class: a view asks for every row when it lays out.
  QModelIndex index(int row, int column = 0, const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  /// A log line for the screen: UTF-8 where the bytes are valid UTF-8, otherwise one character per
  /// byte, so that every line shows something readable and nothing is dropped.
  static QString LineText(const std::string& bytes);

 private:
  TActivityLog& log_;
  int Rows() const { return static_cast<int>(endShown_ - firstShown_); }

  // The rows show the lines numbered [firstShown_, endShown_).
  std::uint64_t firstShown_ = 0;
  std::uint64_t endShown_ = 0;
};

}  // namespace httpserver
