// The texts of the connections table, shared by the window's Connections view and the headless
// `connections` command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/IdConnectionStatus.h"

namespace httpserver {

/// The columns of the connections table, in order.
enum class TConnectionColumn { Peer, Security, User, Session, Request, Sent, Received, Speed, Connected };
inline constexpr int kConnectionColumnCount = 9;

/// The title of a column.
const char* ConnectionColumnTitle(TConnectionColumn column);
/// The text of one cell. Request lines come from clients: control characters are escaped.
std::string ConnectionCellText(const TIdConnectionInfo& info, TConnectionColumn column);

/// "512 B", "1.5 KiB", "8.0 MiB", "2.3 GiB".
std::string ByteCountText(std::int64_t bytes);
/// "m:ss" below an hour, "h:mm:ss" from then on.
std::string DurationText(double seconds);
/// The peer as "IP:PORT", as the log lines write it.
std::string PeerText(const TIdConnectionInfo& info);

/// The whole table as lines of text: the titles, then one row a connection, columns padded to
/// their widest cell.
std::vector<std::string> ConnectionTableLines(const std::vector<TIdConnectionInfo>& connections);

}  // namespace httpserver
