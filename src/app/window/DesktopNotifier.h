// Desktop notifications through the freedesktop notification service on the session bus.
#pragma once

#include <QString>

namespace httpserver {

/// Sends notices to org.freedesktop.Notifications. Without a session bus, or with no service
/// registered on it, nothing is shown and nothing waits.
class TDesktopNotifier {
 public:
  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  /// Shows `summary`; answers whether a service took it.
  bool Notify(const QString& summary);
};

}  // namespace httpserver
