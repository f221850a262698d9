// The "Connections" window: who is connected, what each one fetches and how fast, a way to cut one
// off, the bandwidth limits, and the URLs (with QR codes) at which other devices reach the server.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QGridLayout;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableView;
class QTimer;

namespace httpserver {

class TConnectionListModel;
class TMainController;

/// A window of its own beside the main window. Pulls the controller's snapshot of the connections
/// at most four times a second while it is shown; the connection threads never wait for it.
/// GUI thread only.
class TConnectionsWindow : public QWidget {
  Q_OBJECT

 public:
  /// How often the table catches up with the connections while the window is shown.
  static constexpr int kRefreshIntervalMs = 250;

  /// Borrows the controller, which outlives the window.
  explicit TConnectionsWindow(TMainController& controller, QWidget* parent = nullptr);
  ~TConnectionsWindow() override;

  TConnectionListModel& Model() { return *model_; }
  /// Brings the table, the limits and the URLs up to date; the refresh timer calls it.
  void Refresh();
  /// "Disconnect": closes the selected connections; their rows go when their threads have ended.
  void btDisconnectClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void CreateControls();
  /// Takes the spin boxes' values (KiB/s) as the controller's limits (bytes/s).
  void seMaxRateChange();
  void ShowLimits();
  void ShowUrls(const std::vector<std::string>& urls);
  void ShowQrCode(const std::string& url);

  TMainController& controller_;
  std::unique_ptr<TConnectionListModel> model_;
  std::vector<std::string> shownUrls_;
  bool urlsShown_ = false;

  // Widgets are owned by their Qt parents.
  QTableView* tvConnections = nullptr;
  QPushButton* btDisconnect = nullptr;
  QSpinBox* seMaxRate = nullptr;
  QSpinBox* seMaxRatePerConnection = nullptr;
  QWidget* pnUrls = nullptr;
  QGridLayout* urlsLayout_ = nullptr;
  QTimer* refreshTimer_ = nullptr;
};

}  // namespace httpserver
