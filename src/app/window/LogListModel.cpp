#include "app/window/LogListModel.h"

#include <QStringDecoder>
#include <algorithm>
#include <limits>

#include "app/ActivityLog.h"

namespace httpserver {

TLogListModel::TLogListModel(TActivityLog& log, QObject* parent) : QAbstractListModel(parent), log_(log) {}

bool TLogListModel::Refresh() {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  // One lock for both numbers, so that they describe the same moment.
  log_.Locked([&] {
    first = log_.FirstLineNumber();
    end = log_.EndLineNumber();
  });
  // A view counts rows in int: never show more lines than that, the newest ones.
  constexpr std::uint64_t kMaxRows = std::numeric_limits<int>::max();
  if (end - first > kMaxRows) first = end - kMaxRows;

  // Rows of lines that the bounded log no longer keeps leave first.
  if (first > firstShown_) {
    const std::uint64_t goneEnd = std::min(first, endShown_);
    if (goneEnd > firstShown_) {
      beginRemoveRows(QModelIndex(), 0, static_cast<int>(goneEnd - firstShown_ - 1));
      firstShown_ = goneEnd;
      endRemoveRows();
    }
    // Every shown line has gone, and more besides: go on at the oldest kept line.
    if (firstShown_ < first) firstShown_ = endShown_ = first;
  }
  if (end <= endShown_) return false;
  const int firstNewRow = Rows();
  beginInsertRows(QModelIndex(), firstNewRow, firstNewRow + static_cast<int>(end - endShown_) - 1);
  endShown_ = end;
  endInsertRows();
  return true;
}

int TLogListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : Rows();
}

QModelIndex TLogListModel::index(int row, int column, const QModelIndex& parent) const {
  if (parent.isValid() || column != 0 || row < 0 || row >= Rows()) return {};
  return createIndex(row, 0);
}

QVariant TLogListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= Rows()) return {};
  if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
  std::string line;
  // A line that left the log since the last refresh shows as empty until its row goes too.
  if (!log_.Line(LineNumber(index.row()), line)) return QString();
  return LineText(line);
}

QString TLogListModel::LineText(const std::string& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  if (!decoder.hasError()) return text;
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace httpserver
