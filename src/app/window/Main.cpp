#include "app/window/Main.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QThread>
#include <QTimer>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/MainController.h"
#include "app/WebRoot.h"
#include "app/window/ConnectionsWindow.h"
#include "app/window/LogListModel.h"
#include "app/window/LogListView.h"
#include "app/window/UsersDialog.h"

namespace httpserver {

namespace {

// Designed client area; the controls below keep their designed places in it.
constexpr int kClientWidth = 809;
constexpr int kPanelTop = 109;
constexpr int kRootLeft = 36;
constexpr int kRootTop = 80;
constexpr int kRootHeight = 21;
// edRoot keeps its distance to the right edge when the window grows.
constexpr int kRootRightGap = kClientWidth - (kRootLeft + 626);
constexpr int kSessionListWidth = 145;
constexpr int kSplitterWidth = 3;

/// A GUI timer that calls back on the GUI thread until it is destroyed.
class TQtPollTimer : public TPollTimer {
 public:
  TQtPollTimer(int intervalMs, std::function<void()> onTick) {
    timer_.setInterval(intervalMs);
    QObject::connect(&timer_, &QTimer::timeout, [tick = std::move(onTick)] { tick(); });
    timer_.start();
  }

 private:
  QTimer timer_;
};

/// A list box that reports a double-click after its own handling, so that the line under the
/// pointer is the selected one by then (as for a press followed by a double-click).
class TDblClickListWidget : public QListWidget {
 public:
  using QListWidget::QListWidget;
  std::function<void()> OnDblClick;

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override {
    QListWidget::mouseDoubleClickEvent(event);
    if (OnDblClick) OnDblClick();
  }
};

QString Text(const std::string& text) {
  return QString::fromStdString(text);
}

std::string Text(const QString& text) {
  return text.toStdString();
}

QCheckBox* MakeCheckBox(QWidget* parent, const char* name, const char* caption, QRect geometry,
                        bool checked) {
  auto* box = new QCheckBox(QString::fromLatin1(caption), parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setGeometry(geometry);
  box->setChecked(checked);
  return box;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, QPoint position) {
  auto* label = new QLabel(QString::fromLatin1(caption), parent);
  label->setObjectName(QString::fromLatin1(name));
  // Labels size themselves to their text from their designed place, whatever the font.
  label->move(position);
  label->adjustSize();
  return label;
}

}  // namespace

TfmHTTPServerMain::TfmHTTPServerMain(const std::string& homeFolder, QWidget* parent)
    : QMainWindow(parent), controller_(std::make_unique<TMainController>(homeFolder)) {
  setObjectName(QStringLiteral("fmHTTPServerMain"));
  setWindowTitle(QString::fromLatin1(TMainController::kCaption));
  // System menu and minimise only: the window is not meant to be maximised.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFont(WindowFont());

  controller_->PollTimerFactory = [](int intervalMs,
                                     std::function<void()> onTick) -> std::unique_ptr<TPollTimer> {
    return std::make_unique<TQtPollTimer>(intervalMs, std::move(onTick));
  };
  controller_->OnAskKeyPassPhrase = [this](std::string& passPhrase) { return AskKeyPassPhrase(passPhrase); };

  CreateControls();
  WireEvents();

  // FormCreate: the controller's part, then the outer size.
  controller_->FormCreate();
  resize(kOuterWidth, kOuterHeight);
  ShowControllerState();

  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(kRefreshIntervalMs);
  connect(refreshTimer_, &QTimer::timeout, this, &TfmHTTPServerMain::RefreshLists);
  refreshTimer_->start();
}

TfmHTTPServerMain::~TfmHTTPServerMain() {
  refreshTimer_->stop();
  // The connections window reads the controller: it goes first.
  connectionsWindow_.reset();
  try {
    // Blocks until the connection threads have ended; their last lines go to the log, which never
    // waits for this thread.
    controller_->FormDestroy();
  } catch (const std::exception&) {
    // The controller's own destructor stops what is left.
  }
  lbLog->setModel(nullptr);
  logModel_.reset();
  controller_.reset();
}

QFont TfmHTTPServerMain::WindowFont() const {
  QFont font(QStringLiteral("MS Sans Serif"));
  if (!QFontInfo(font).exactMatch()) font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  font.setPixelSize(11);
  return font;
}

void TfmHTTPServerMain::CreateControls() {
  client_ = new QWidget(this);
  client_->setObjectName(QStringLiteral("client"));
  setCentralWidget(client_);
  client_->installEventFilter(this);

  Label1 = MakeLabel(client_, "Label1", "Port:", {3, 10});
  edPort = new QLineEdit(QStringLiteral("80"), client_);
  edPort->setObjectName(QStringLiteral("edPort"));
  edPort->setGeometry(32, 8, 41, 21);
  edPort->setReadOnly(true);
  edPort->installEventFilter(this);

  acActivate_ = new QAction(QStringLiteral("&Activate"), this);
  acActivate_->setObjectName(QStringLiteral("acActivate"));
  acActivate_->setCheckable(true);
  addAction(acActivate_);
  cbActive = MakeCheckBox(client_, "cbActive", "", {32, 32, 73, 17}, false);
  cbActive->setText(acActivate_->text());

  cbAuthentication = MakeCheckBox(client_, "cbAuthentication", "Require authentication", {136, 8, 177, 17},
                                  controller_->cbAuthentication.Checked());
  cbManageSessions = MakeCheckBox(client_, "cbManageSessions", "Manage user sessions", {136, 24, 177, 17},
                                  controller_->cbManageSessions.Checked());
  cbEnableLog = MakeCheckBox(client_, "cbEnableLog", "Enable log", {136, 40, 177, 17},
                             controller_->cbEnableLog.Checked());
  cbSSL = MakeCheckBox(client_, "cbSSL", "OpenSSL", {136, 56, 97, 17}, controller_->cbSSL.Checked());
  // In the free space right of "OpenSSL", below "Enable log" and above the root field: no designed
  // control moves.
  btMakeCert = new QPushButton(QStringLiteral("Make certificate..."), client_);
  btMakeCert->setObjectName(QStringLiteral("btMakeCert"));
  btMakeCert->setGeometry(236, 57, 121, 21);
  cbtimeron =
      MakeCheckBox(client_, "cbtimeron", "TestTimer on", {392, 8, 97, 17}, controller_->cbtimeron.Checked());
  cbsslMode = MakeCheckBox(client_, "cbsslMode", "SSLMethod v3", {392, 24, 129, 17},
                           controller_->cbsslMode.Checked());
  // In the free row below "SSLMethod v3", on the line of "Enable log": one pixel lower and shorter
  // than the designed rows, so that it shares no pixel with the box above.
  cbListFolders = MakeCheckBox(client_, "cbListFolders", "List folders", {392, 41, 129, 16},
                               controller_->cbListFolders.Checked());
  // The row below, beside "Make certificate...": the same column of switches for what visitors get.
  cbAllowUploads = MakeCheckBox(client_, "cbAllowUploads", "Allow uploads", {392, 58, 129, 16},
                                controller_->cbAllowUploads.Checked());
  // Below "Connections...": the share as a drive for file managers and sync tools.
  cbWebDav = MakeCheckBox(client_, "cbWebDav", "WebDAV", {532, 41, 105, 16}, controller_->cbWebDav.Checked());
  cbWebDav->setToolTip(
      QStringLiteral("File managers, rclone and davfs2 mount the share as a drive (dav://host:port/)"));
  cbAllowUploads->setToolTip(QStringLiteral(
      "Visitors may send files (the folder page's form, PUT) and, where [ACCESS] allows, delete them"));

  // In the free space of the options area, right of the second column of boxes.
  acConnections_ = new QAction(QStringLiteral("Connections..."), this);
  acConnections_->setObjectName(QStringLiteral("acConnections"));
  acConnections_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
  addAction(acConnections_);
  btConnections = new QPushButton(acConnections_->text(), client_);
  btConnections->setObjectName(QStringLiteral("btConnections"));
  btConnections->setGeometry(532, 8, 105, 23);
  btConnections->setToolTip(
      QStringLiteral("Who is connected, bandwidth limits, addresses for other devices (Ctrl+K)"));

  lbMark = MakeLabel(client_, "lbMark", "KPZ", {661, 8});
  QFont markFont(QStringLiteral("Arial"));
  markFont.setPixelSize(48);
  markFont.setBold(true);
  markFont.setItalic(true);
  lbMark->setFont(markFont);
  lbMark->adjustSize();
  QPalette markPalette = lbMark->palette();
  markPalette.setColor(QPalette::WindowText, QColor(0x80, 0x00, 0x80));
  lbMark->setPalette(markPalette);

  LabelRoot = MakeLabel(client_, "LabelRoot", "Root:", {3, 85});
  edRoot = new QLineEdit(Text(controller_->edRoot.Text()), client_);
  edRoot->setObjectName(QStringLiteral("edRoot"));

  // In the free space right of the root field, which keeps its size.
  btChooseRoot = new QPushButton(QStringLiteral("Choose..."), client_);
  btChooseRoot->setObjectName(QStringLiteral("btChooseRoot"));
  btChooseRoot->setToolTip(QStringLiteral("Pick the shared folder; the next start serves it"));
  // Below "WebDAV", above the root field, left of the mark.
  btUsers = new QPushButton(QStringLiteral("Users and access..."), client_);
  btUsers->setObjectName(QStringLiteral("btUsers"));
  btUsers->setGeometry(532, 58, 121, 21);
  btUsers->setToolTip(QStringLiteral("Who may log in, and who may read, add or delete where"));

  Panel1 = new QFrame(client_);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameShape(QFrame::NoFrame);
  auto* panelLayout = new QHBoxLayout(Panel1);
  panelLayout->setContentsMargins(0, 0, 0, 0);
  Splitter1 = new QSplitter(Qt::Horizontal, Panel1);
  Splitter1->setObjectName(QStringLiteral("Splitter1"));
  Splitter1->setHandleWidth(kSplitterWidth);
  Splitter1->setChildrenCollapsible(false);
  panelLayout->addWidget(Splitter1);

  logModel_ = std::make_unique<TLogListModel>(controller_->Log());
  // Every row has the same height, so a million lines cost no more to show than a few.
  lbLog = new TLogListView(Splitter1);
  lbLog->setObjectName(QStringLiteral("lbLog"));
  lbLog->setModel(logModel_.get());

  auto* sessionList = new TDblClickListWidget(Splitter1);
  sessionList->OnDblClick = [this] { lbSessionListDblClick(); };
  lbSessionList = sessionList;
  lbSessionList->setObjectName(QStringLiteral("lbSessionList"));
  lbSessionList->setUniformItemSizes(true);
  lbSessionList->setSelectionMode(QAbstractItemView::SingleSelection);

  Splitter1->addWidget(lbLog);
  Splitter1->addWidget(lbSessionList);
  // The session list keeps its width; the log takes what the window gains.
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 0);
  Splitter1->setSizes({kClientWidth - kSessionListWidth - kSplitterWidth, kSessionListWidth});

  StatusBar1 = new QStatusBar(this);
  StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
  StatusBar1->setSizeGripEnabled(false);
  setStatusBar(StatusBar1);
}

void TfmHTTPServerMain::WireEvents() {
  connect(acActivate_, &QAction::triggered, this, &TfmHTTPServerMain::acActivateExecute);
  connect(cbActive, &QCheckBox::clicked, acActivate_, [this] { acActivate_->trigger(); });

  connect(acConnections_, &QAction::triggered, this, &TfmHTTPServerMain::acConnectionsExecute);
  connect(btConnections, &QPushButton::clicked, acConnections_, &QAction::trigger);

  connect(edPort, &QLineEdit::textChanged, this, &TfmHTTPServerMain::edPortChange);
  connect(edPort, &QLineEdit::textEdited, this, [this] { portEdited_ = true; });
  connect(edRoot, &QLineEdit::textEdited, this,
          [this](const QString& text) { controller_->edRoot.SetText(Text(text)); });

  connect(cbAuthentication, &QCheckBox::toggled, this,
          [this](bool checked) { controller_->cbAuthentication.SetChecked(checked); });
  connect(cbManageSessions, &QCheckBox::toggled, this,
          [this](bool checked) { controller_->cbManageSessions.SetChecked(checked); });
  connect(cbEnableLog, &QCheckBox::toggled, this,
          [this](bool checked) { controller_->cbEnableLog.SetChecked(checked); });
  connect(cbSSL, &QCheckBox::toggled, this, [this](bool checked) {
    controller_->cbSSL.SetChecked(checked);
    controller_->cbSSLClick();
    RefreshLists();
  });
  connect(cbtimeron, &QCheckBox::toggled, this, [this](bool checked) {
    controller_->cbtimeron.SetChecked(checked);
    controller_->cbtimeronClick();
  });
  connect(cbsslMode, &QCheckBox::toggled, this, [this](bool checked) {
    controller_->cbsslMode.SetChecked(checked);
    controller_->cbsslModeClick();
  });
  connect(cbListFolders, &QCheckBox::toggled, this,
          [this](bool checked) { controller_->cbListFolders.SetChecked(checked); });
  connect(cbAllowUploads, &QCheckBox::toggled, this,
          [this](bool checked) { controller_->cbAllowUploads.SetChecked(checked); });
  connect(cbWebDav, &QCheckBox::toggled, this,
          [this](bool checked) { controller_->cbWebDav.SetChecked(checked); });
  connect(btMakeCert, &QPushButton::clicked, this, &TfmHTTPServerMain::btMakeCertClick);
  connect(btChooseRoot, &QPushButton::clicked, this, &TfmHTTPServerMain::btChooseRootClick);
  connect(btUsers, &QPushButton::clicked, this, &TfmHTTPServerMain::btUsersClick);
}

void TfmHTTPServerMain::LayoutClient() {
  const int width = client_->width();
  const int height = client_->height();
  const int rootWidth = std::max(0, width - kRootLeft - kRootRightGap);
  edRoot->setGeometry(kRootLeft, kRootTop, rootWidth, kRootHeight);
  btChooseRoot->setGeometry(kRootLeft + rootWidth + 6, kRootTop, 75, kRootHeight);
  Panel1->setGeometry(0, kPanelTop, width, std::max(0, height - kPanelTop));
}

void TfmHTTPServerMain::ShowControllerState() {
  const TMainController& c = *controller_;
  {
    const QSignalBlocker blockAction(acActivate_);
    acActivate_->setChecked(c.acActivateChecked());
  }
  cbActive->setChecked(c.acActivateChecked());

  const QString port = Text(c.edPort.Text());
  if (edPort->text() != port) {
    const QSignalBlocker block(edPort);
    edPort->setText(port);
  }
  edPort->setEnabled(c.edPort.Enabled());
  edPort->setReadOnly(c.edPort.ReadOnly());
  const QString root = Text(c.edRoot.Text());
  if (edRoot->text() != root) edRoot->setText(root);
  edRoot->setEnabled(c.edRoot.Enabled());
  btChooseRoot->setEnabled(c.edRoot.Enabled());

  cbAuthentication->setEnabled(c.cbAuthentication.Enabled());
  cbManageSessions->setEnabled(c.cbManageSessions.Enabled());
  cbEnableLog->setEnabled(c.cbEnableLog.Enabled());
  cbsslMode->setEnabled(c.cbsslMode.Enabled());
  cbSSL->setEnabled(c.cbSSL.Enabled());
  cbtimeron->setEnabled(c.cbtimeron.Enabled());
  cbListFolders->setEnabled(c.cbListFolders.Enabled());
  cbAllowUploads->setEnabled(c.cbAllowUploads.Enabled());
  cbWebDav->setEnabled(c.cbWebDav.Enabled());

  const QString status = Text(c.StatusBarText());
  if (StatusBar1->currentMessage() != status) StatusBar1->showMessage(status);
}

void TfmHTTPServerMain::acActivateExecute() {
  try {
    controller_->acActivateExecute();
  } catch (const std::exception& error) {
    ShowStopFailure(error);
  }
  ShowControllerState();
  RefreshLists();
}

void TfmHTTPServerMain::ShowStopFailure(const std::exception& error) {
  // Failures of a start are logged by the controller; only a failed stop arrives here.
  ShowControllerState();
  QMessageBox::critical(this, windowTitle(),
                        tr("The server could not be stopped: %1").arg(QString::fromLocal8Bit(error.what())));
}

bool TfmHTTPServerMain::edPortKeyPress(const QKeyEvent& event) {
  if (event.key() == Qt::Key_Backspace) return false;
  const QString text = event.text();
  if (text.isEmpty()) return false;  // keys without a character (arrows, Tab, ...) move as usual
  for (const QChar ch : text) {
    const char16_t code = ch.unicode();
    char key = code < 128 ? static_cast<char>(code) : '\0';
    controller_->edPortKeyPress(key);
    if (key == '\0') return true;
  }
  return false;
}

void TfmHTTPServerMain::edPortChange(const QString& text) {
  controller_->edPort.SetText(Text(text));
  controller_->edPortChange();
  const QString shown = Text(controller_->edPort.Text());
  if (shown != text) {
    const QSignalBlocker block(edPort);
    const int cursor = edPort->cursorPosition();
    edPort->setText(shown);
    edPort->setCursorPosition(std::min(cursor, static_cast<int>(shown.size())));
  }
}

void TfmHTTPServerMain::edPortExit() {
  controller_->edPort.SetText(Text(edPort->text()));
  controller_->edPortExit();
  // Only what the operator typed is written: the field shows a default until the first start.
  if (std::exchange(portEdited_, false)) {
    try {
      controller_->SavePort();
    } catch (const Exception& error) {
      ShowWriteFailure(Text(error.Message()));
    }
    RefreshLists();
  }
  const QString shown = Text(controller_->edPort.Text());
  if (edPort->text() != shown) edPort->setText(shown);
}

void TfmHTTPServerMain::btChooseRootClick() {
  const QString folder = QFileDialog::getExistingDirectory(this, tr("Shared folder"), edRoot->text());
  if (!folder.isEmpty()) ChooseRoot(folder);
}

void TfmHTTPServerMain::ChooseRoot(const QString& folder) {
  try {
    controller_->SaveWebRoot(ExpandFileName(Text(folder)));
  } catch (const Exception& error) {
    ShowWriteFailure(Text(error.Message()));
    return;
  }
  lastWriteFailure_.clear();
  ShowControllerState();
  RefreshLists();
}

void TfmHTTPServerMain::ShowWriteFailure(const QString& text) {
  lastWriteFailure_ = text;
  // Window-modal without a nested event loop, as the other boxes of the window.
  auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), tr("Nothing was changed. %1").arg(text),
                              QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("writeFailure"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

void TfmHTTPServerMain::btUsersClick() {
  if (usersDialog_ == nullptr) usersDialog_ = new TUsersDialog(*controller_, this);
  usersDialog_->show();
  usersDialog_->raise();
  usersDialog_->activateWindow();
}

void TfmHTTPServerMain::lbSessionListDblClick() {
  std::optional<std::string> selected;
  const QList<QListWidgetItem*> items = lbSessionList->selectedItems();
  if (!items.isEmpty()) selected = Text(items.first()->text());
  controller_->lbSessionListDblClick(selected);
  RefreshLists();
}

void TfmHTTPServerMain::btMakeCertClick() {
  std::vector<std::string> lines;
  const bool made = controller_->MakeCertificateExecute(&lines);
  RefreshLists();
  QString text;
  for (const std::string& line : lines) text += Text(line) + QStringLiteral("\n\n");
  // Window-modal without a nested event loop: the log and the server go on while it shows.
  auto* box = new QMessageBox(made ? QMessageBox::Information : QMessageBox::Warning, tr("Make certificate"),
                              text.trimmed(), QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("makeCertResult"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->open();
}

void TfmHTTPServerMain::acConnectionsExecute() {
  if (!connectionsWindow_) connectionsWindow_ = std::make_unique<TConnectionsWindow>(*controller_, this);
  connectionsWindow_->show();
  connectionsWindow_->raise();
  connectionsWindow_->activateWindow();
}

void TfmHTTPServerMain::RefreshLists() {
  if (logModel_->Refresh()) {
    // The newest line is the selected one, and the list shows it.
    const QModelIndex newest = logModel_->index(logModel_->rowCount() - 1);
    lbLog->selectionModel()->setCurrentIndex(newest, QItemSelectionModel::ClearAndSelect);
    lbLog->scrollTo(newest, QAbstractItemView::PositionAtBottom);
  }
  RefreshSessionList();
  // Files that arrived since the last notice: one desktop notification a second at most.
  if (const std::optional<std::string> notice = controller_->TakeArrivalNotice()) {
    notifier_.Notify(Text(*notice));
  }
}

void TfmHTTPServerMain::RefreshSessionList() {
  const std::uint64_t generation = controller_->Log().SessionListGeneration();
  if (generation == shownSessionGeneration_) return;
  shownSessionGeneration_ = generation;
  QString selected;
  if (QListWidgetItem* item = lbSessionList->currentItem(); item && item->isSelected())
    selected = item->text();
  lbSessionList->clear();
  for (const std::string& id : controller_->Log().SessionList()) {
    auto* item = new QListWidgetItem(Text(id), lbSessionList);
    if (!selected.isEmpty() && item->text() == selected) lbSessionList->setCurrentItem(item);
  }
}

bool TfmHTTPServerMain::AskKeyPassPhrase(std::string& passPhrase) {
  // The dialog belongs to the GUI thread; a request from anywhere else gets no answer.
  if (QThread::currentThread() != thread()) return false;
  bool ok = false;
  QString answer = QInputDialog::getText(this, tr("Key pass phrase"),
                                         tr("The private key of the server certificate is protected.\n"
                                            "Pass phrase (kept in memory until the program ends):"),
                                         QLineEdit::Password, QString(), &ok);
  if (ok) passPhrase = Text(answer);
  answer.fill(QChar(u'\0'));
  return ok;
}

void TfmHTTPServerMain::ApplyOuterSize() {
  // The frame is the window system's: the client area gets what is left of the outer size.
  const QSize frame = frameGeometry().size() - geometry().size();
  if (frame.isValid() && !frame.isEmpty()) resize(kOuterWidth - frame.width(), kOuterHeight - frame.height());
}

void TfmHTTPServerMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!outerSizeApplied_) {
    outerSizeApplied_ = true;
    // The window manager reports the frame only after the window is mapped.
    QTimer::singleShot(0, this, &TfmHTTPServerMain::ApplyOuterSize);
  }
}

void TfmHTTPServerMain::closeEvent(QCloseEvent* event) {
  // FormCloseQuery: a ticked box stops the server first; closing is always allowed.
  try {
    controller_->FormCloseQuery();
  } catch (const std::exception& error) {
    ShowStopFailure(error);
  }
  ShowControllerState();
  RefreshLists();
  event->accept();
}

bool TfmHTTPServerMain::eventFilter(QObject* watched, QEvent* event) {
  if (watched == client_ && event->type() == QEvent::Resize) {
    LayoutClient();
  } else if (watched == edPort && event->type() == QEvent::KeyPress) {
    return edPortKeyPress(static_cast<const QKeyEvent&>(*event));
  } else if (watched == edPort && event->type() == QEvent::FocusOut) {
    edPortExit();
  }
  return QMainWindow::eventFilter(watched, event);
}

}  // namespace httpserver
