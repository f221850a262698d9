// The main window: draws the controller's state with Qt 6 Widgets and hands the operator's actions
// to the controller.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "app/window/DesktopNotifier.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSplitter;
class QStatusBar;
class QTimer;

namespace httpserver {

class TConnectionsWindow;
class TUsersDialog;
class TMainController;
class TLogListModel;
class TLogListView;

/// The operator's window: port and root fields, the option boxes, the activate action with its
/// check box, the activity log beside the session list, and the status bar.
///
/// Owns the controller (and through it the log, the HTTP server and the test timer). Runs on the GUI
/// thread only. Connection threads never reach a widget: they append to the controller's log, and a
/// GUI timer brings new lines and session ids to the screen in batches.
class TfmHTTPServerMain : public QMainWindow {
  Q_OBJECT

 public:
  /// The window's outer size on creation.
  static constexpr int kOuterWidth = 817;
  static constexpr int kOuterHeight = 441;
  /// How often the lists catch up with the controller.
  static constexpr int kRefreshIntervalMs = 50;

  /// `homeFolder` holds IP_A.INI and secrets.ini. Runs the window's creation (FormCreate).
  explicit TfmHTTPServerMain(const std::string& homeFolder, QWidget* parent = nullptr);
  /// FormDestroy: stops a still active server (waiting for its connection threads), then frees the
  /// controller and with it the log.
  ~TfmHTTPServerMain() override;

  TfmHTTPServerMain(const TfmHTTPServerMain&) = delete;
  TfmHTTPServerMain& operator=(const TfmHTTPServerMain&) = delete;

  TMainController& Controller() { return *controller_; }
  TLogListModel& LogModel() { return *logModel_; }
  QAction* acActivate() const { return acActivate_; }
  /// Opens the "Connections" window (Ctrl+K).
  QAction* acConnections() const { return acConnections_; }
  /// The "Users and access" dialog, once it has been opened.
  TUsersDialog* UsersDialog() const { return usersDialog_; }
  /// The text of the last write failure shown, for tests (the box is not waited for).
  QString LastWriteFailure() const { return lastWriteFailure_; }
  /// Writes `folder` as the web root, or shows why it cannot be (the "Choose..." dialog's result).
  void ChooseRoot(const QString& folder);
  /// The "Connections" window, once it has been opened.
  TConnectionsWindow* ConnectionsWindow() const { return connectionsWindow_.get(); }

  /// Brings the log and the session list up to date with the controller; the refresh timer calls it.
  void RefreshLists();

 protected:
  /// FormCloseQuery: a running server is stopped through the action before the window closes.
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  void WireEvents();
  /// The operator's font at the designed pixel height, so that the designed positions fit.
  QFont WindowFont() const;
  /// Places the controls that follow the window's width and height.
  void LayoutClient();
  /// Shows the controller's state: action mark, fields, enabled options, status bar.
  void ShowControllerState();
  void acActivateExecute();
  /// Tells the operator that stopping the server failed.
  void ShowStopFailure(const std::exception& error);
  /// Key filter of the port field: answers true when the key is dropped.
  bool edPortKeyPress(const QKeyEvent& event);
  void edPortChange(const QString& text);
  void edPortExit();
  void lbSessionListDblClick();
  /// "Make certificate...": makes the certificates through the controller and shows its lines.
  void btMakeCertClick();
  /// "Choose...": a folder dialog for the web root, written to IP_A.INI at once.
  void btChooseRootClick();
  /// "Users and access...": the dialog of the users and the rights (made on first use).
  void btUsersClick();
  /// Tells the operator that IP_A.INI or secrets.ini could not be written.
  void ShowWriteFailure(const QString& text);
  /// Shows the "Connections" window (made on first use) and brings it to the front.
  void acConnectionsExecute();
  void RefreshSessionList();
  /// Shows a modal password dialog; false when the operator cancels. GUI thread only.
  bool AskKeyPassPhrase(std::string& passPhrase);
  /// Sets the size to the outer size, once the window system reports the frame.
  void ApplyOuterSize();

  std::unique_ptr<TMainController> controller_;
  std::unique_ptr<TLogListModel> logModel_;
  std::uint64_t shownSessionGeneration_ = 0;
  bool outerSizeApplied_ = false;

  // Widgets are owned by their Qt parents.
  QWidget* client_ = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* edPort = nullptr;
  QCheckBox* cbActive = nullptr;
  QCheckBox* cbAuthentication = nullptr;
  QCheckBox* cbManageSessions = nullptr;
  QCheckBox* cbEnableLog = nullptr;
  QCheckBox* cbSSL = nullptr;
  QPushButton* btMakeCert = nullptr;
  QCheckBox* cbtimeron = nullptr;
  QCheckBox* cbsslMode = nullptr;
  QCheckBox* cbListFolders = nullptr;
  QCheckBox* cbAllowUploads = nullptr;
  QCheckBox* cbWebDav = nullptr;
  QPushButton* btConnections = nullptr;
  QLabel* lbMark = nullptr;
  QLabel* LabelRoot = nullptr;
  QLineEdit* edRoot = nullptr;
  QPushButton* btChooseRoot = nullptr;
  QPushButton* btUsers = nullptr;
  QFrame* Panel1 = nullptr;
  QSplitter* Splitter1 = nullptr;
  TLogListView* lbLog = nullptr;
  QListWidget* lbSessionList = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QAction* acActivate_ = nullptr;
  QAction* acConnections_ = nullptr;
  std::unique_ptr<TConnectionsWindow> connectionsWindow_;  // a child window, made on first use
  QTimer* refreshTimer_ = nullptr;
  TUsersDialog* usersDialog_ = nullptr;  // owned by the window as its Qt parent
  QString lastWriteFailure_;
  TDesktopNotifier notifier_;
  bool portEdited_ = false;  // the operator typed in the port field since it was last saved
};

}  // namespace httpserver
