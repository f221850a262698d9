/*
 * Turns connection snapshots into display text. ConnectionCellText picks a formatter by column,
 * and ConnectionTableLines calls it for each connection, then pads the cells into aligned lines.
 * Nothing is kept between calls, so the result depends only on the arguments. A new column needs
 * its enumerator, the column count and a case in both switches.
 */
#include "app/ConnectionTable.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "app/ActivityLog.h"
#include "platform/SysUtils.h"

namespace httpserver {

const char* ConnectionColumnTitle(TConnectionColumn column) {
  switch (column) {
    case TConnectionColumn::Peer:
      return "Peer";
    case TConnectionColumn::Security:
      return "Security";
    case TConnectionColumn::User:
      return "User";
    case TConnectionColumn::Session:
      return "Session";
    case TConnectionColumn::Request:
      return "Request";
    case TConnectionColumn::Sent:
      return "Sent";
    case TConnectionColumn::Received:
      return "Received";
    case TConnectionColumn::Speed:
      return "Speed";
    case TConnectionColumn::Connected:
      return "Connected";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "";
}

// Divides by 1024 until the value is below 1024 or the units run out: 1572864 becomes 1536 KiB,
// then "1.5 MiB". From 1024 TiB on the number just grows, as in "2048.0 TiB".
std::string ByteCountText(std::int64_t bytes) {
  if (bytes < 1024) return Format("%lld B", static_cast<long long>(bytes));
  static constexpr std::array<const char*, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return Format("%.1f %s", value, kUnits[unit]);
}

// Fractions are dropped and negative times count as zero. 3725.9 becomes 3725, which splits into 1
// hour, 62 % 60 = 2 minutes and 5 seconds: "1:02:05".
std::string DurationText(double seconds) {
  const auto whole = static_cast<long long>(std::max(0.0, std::floor(seconds)));
  const long long hours = whole / 3600;
  const long long minutes = whole / 60 % 60;
  const long long rest = whole % 60;
  if (hours > 0) return Format("%lld:%02lld:%02lld", hours, minutes, rest);
  return Format("%lld:%02lld", minutes, rest);
}

std::string PeerText(const TIdConnectionInfo& info) {
  return info.PeerIP + Format(":%d", info.PeerPort);
}

namespace {

// A secure connection with no protocol name yet reads "TLS"; the cipher is added only when known.
std::string SecurityText(const TIdConnectionInfo& info) {
  if (!info.Secure) return "plain";
  std::string text = "TLS";
  if (!info.TlsProtocol.empty()) text = info.TlsProtocol;
  if (!info.TlsCipher.empty()) text += " " + info.TlsCipher;
  return text;
}

/// "1.5 MiB of 8.0 MiB", "700 B" without a total, nothing when no body is under way.
std::string ProgressText(std::int64_t done, std::int64_t total) {
  if (done < 0) return {};
  if (total < 0) return ByteCountText(done);
  return ByteCountText(done) + " of " + ByteCountText(total);
}

}  // namespace

std::string ConnectionCellText(const TIdConnectionInfo& info, TConnectionColumn column) {
  switch (column) {
    case TConnectionColumn::Peer:
      return PeerText(info);
    case TConnectionColumn::Security:
      return SecurityText(info);
    case TConnectionColumn::User:
      // The name is escaped like the request line, since a line break in it would split the table
      // row.
      return EscapeControlCharacters(info.UserName);
    case TConnectionColumn::Session:
      return info.SessionID;
    case TConnectionColumn::Request:
      return info.RequestLine.empty() ? std::string("idle") : EscapeControlCharacters(info.RequestLine);
    case TConnectionColumn::Sent:
      return ProgressText(info.ResponseSent, info.ResponseTotal);
    case TConnectionColumn::Received:
      return ProgressText(info.RequestReceived, info.RequestTotal);
    case TConnectionColumn::Speed:
      return ByteCountText(static_cast<std::int64_t>(info.BytesPerSecond)) + "/s";
    case TConnectionColumn::Connected:
      return DurationText(info.SecondsConnected);
  }
  return {};
}

std::vector<std::string> ConnectionTableLines(const std::vector<TIdConnectionInfo>& connections) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> titles;
  // The cast relies on the enumerators running from 0 without gaps up to the column count.
  for (int column = 0; column < kConnectionColumnCount; ++column) {
    titles.emplace_back(ConnectionColumnTitle(static_cast<TConnectionColumn>(column)));
  }
  rows.push_back(std::move(titles));
  for (const TIdConnectionInfo& info : connections) {
    std::vector<std::string> cells;
    for (int column = 0; column < kConnectionColumnCount; ++column) {
      cells.push_back(ConnectionCellText(info, static_cast<TConnectionColumn>(column)));
    }
    rows.push_back(std::move(cells));
  }
  // Widths need every row first, titles included, so the lines are built in a second pass.
  std::vector<std::size_t> widths(kConnectionColumnCount, 0);
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], row[column].size());
    }
  }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      line += row[column];
      // Two blanks separate columns beyond the widest cell: "Peer" in a column 14 wide gets 14 - 4
      // + 2 = 12. The last cell is not padded.
      if (column + 1 < row.size()) line.append(widths[column] - row[column].size() + 2, ' ');
    }
    // For a line without any visible character the search gives npos, and npos + 1 wraps to 0,
    // leaving an empty line.
    lines.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
  }
  return lines;
}

}  // namespace httpserver
