#include "app/window/DesktopNotifier.h"

#ifdef HTTPSERVER_WITH_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#endif

namespace httpserver {

bool TDesktopNotifier::Notify(const QString& summary) {
#ifdef HTTPSERVER_WITH_DBUS
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  const QString service = QString::fromLatin1(kService);
  QDBusConnectionInterface* names = bus.interface();
  if (names == nullptr || !names->isServiceRegistered(service).value()) return false;
  QDBusMessage call =
      QDBusMessage::createMethodCall(service, QString::fromLatin1(kPath), service, QStringLiteral("Notify"));
  // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout (server default)
  call << QStringLiteral("httpserver") << 0u << QStringLiteral("httpserver") << summary << QString()
       << QStringList() << QVariantMap() << -1;
  // Not waited for: the window goes on while the service shows it.
  return bus.send(call);
#else
  (void)summary;
  return false;
#endif
}

}  // namespace httpserver
