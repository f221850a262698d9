/*
 * Builds a window that shows the live connections, two bandwidth limits and the server's URLs, all
 * polled from the controller. While the window is visible a timer calls Refresh, which hands the
 * connections to the model, updates the limit boxes and rebuilds the URL rows if the list changed.
 * The operator's actions go the other way, as calls on the controller: disconnects by connection
 * id, and both limits together.
 */
#include "app/window/ConnectionsWindow.h"

#include <QAction>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <limits>
#include <set>

#include "app/ConnectionTable.h"
#include "app/MainController.h"
#include "app/window/ConnectionListModel.h"
#include "app/window/QrCodeDialog.h"

namespace httpserver {

namespace {

constexpr std::int64_t kKiB = 1024;

/// A limit in bytes per second as the spin boxes show it: whole KiB/s, rounded up so that a small
/// limit does not read as none.
int KiBPerSecond(std::int64_t bytesPerSecond) {
  // Adding 1023 before the division rounds up: 1 gives 1024 / 1024 = 1, 1025 gives 2048 / 1024 =
  // 2, and 0 stays 0.
  const std::int64_t kib = (bytesPerSecond + kKiB - 1) / kKiB;
  // The clamp comes before the cast, because a huge limit would not fit an int.
  return static_cast<int>(std::min<std::int64_t>(kib, std::numeric_limits<int>::max()));
}

QSpinBox* MakeRateBox(QWidget* parent, const char* name) {
  auto* box = new QSpinBox(parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setRange(0, std::numeric_limits<int>::max());
  box->setSuffix(QStringLiteral(" KiB/s"));
  // Qt shows this text in place of the box's minimum, here 0.
  box->setSpecialValueText(QObject::tr("unlimited"));
  box->setSingleStep(64);
  box->setAccelerated(true);
  // Only a finished entry counts, not every digit on the way.
  box->setKeyboardTracking(false);
  return box;
}

}  // namespace

TConnectionsWindow::TConnectionsWindow(TMainController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller), model_(std::make_unique<TConnectionListModel>()) {
  setObjectName(QStringLiteral("fmConnections"));
  setWindowTitle(QStringLiteral("Connections"));
  CreateControls();
  resize(900, 420);

  refreshTimer_ = new QTimer(this);
  refreshTimer_->setInterval(kRefreshIntervalMs);
  // The timer is only prepared here; showEvent starts it.
  connect(refreshTimer_, &QTimer::timeout, this, &TConnectionsWindow::Refresh);
}

TConnectionsWindow::~TConnectionsWindow() {
  // The view is a child that the QWidget base destroys after this class's members, so the model
  // goes first. Detaching it keeps the view from outliving a model it still uses.
  tvConnections->setModel(nullptr);
}

void TConnectionsWindow::CreateControls() {
  auto* layout = new QVBoxLayout(this);

  tvConnections = new QTableView(this);
  tvConnections->setObjectName(QStringLiteral("tvConnections"));
  tvConnections->setModel(model_.get());
  tvConnections->setSelectionBehavior(QAbstractItemView::SelectRows);
  tvConnections->setSelectionMode(QAbstractItemView::ExtendedSelection);
  tvConnections->setWordWrap(false);
  tvConnections->verticalHeader()->hide();
  tvConnections->horizontalHeader()->setStretchLastSection(false);
  // This sets every section, so it has to come before the call that gives one column its own mode.
  tvConnections->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // The request line takes what the window gains.
  tvConnections->horizontalHeader()->setSectionResizeMode(static_cast<int>(TConnectionColumn::Request),
                                                          QHeaderView::Stretch);
  layout->addWidget(tvConnections, 1);

  // Delete in the table closes the selected connections, as the button does.
  auto* acDisconnect = new QAction(tr("Disconnect"), tvConnections);
  acDisconnect->setShortcut(QKeySequence::Delete);
  // The shortcut works only while the table itself has the focus, so Delete typed in a limit box
  // still edits the number.
  acDisconnect->setShortcutContext(Qt::WidgetShortcut);
  tvConnections->addAction(acDisconnect);
  connect(acDisconnect, &QAction::triggered, this, &TConnectionsWindow::btDisconnectClick);

  auto* controls = new QHBoxLayout();
  btDisconnect = new QPushButton(tr("Disconnect"), this);
  btDisconnect->setObjectName(QStringLiteral("btDisconnect"));
  connect(btDisconnect, &QPushButton::clicked, this, &TConnectionsWindow::btDisconnectClick);
  controls->addWidget(btDisconnect);
  controls->addStretch(1);
  controls->addWidget(new QLabel(tr("Bandwidth limit, whole server:"), this));
  seMaxRate = MakeRateBox(this, "seMaxRate");
  controls->addWidget(seMaxRate);
  controls->addWidget(new QLabel(tr("each connection:"), this));
  seMaxRatePerConnection = MakeRateBox(this, "seMaxRatePerConnection");
  controls->addWidget(seMaxRatePerConnection);
  layout->addLayout(controls);
  // Both boxes lead to one slot that reads the two values itself, so the lambda drops the signal's
  // argument.
  connect(seMaxRate, &QSpinBox::valueChanged, this, [this] { seMaxRateChange(); });
  connect(seMaxRatePerConnection, &QSpinBox::valueChanged, this, [this] { seMaxRateChange(); });

  auto* urlsBox = new QGroupBox(tr("Reach this server from another device"), this);
  urlsBox->setObjectName(QStringLiteral("gbUrls"));
  auto* urlsBoxLayout = new QVBoxLayout(urlsBox);
  pnUrls = new QWidget(urlsBox);
  pnUrls->setObjectName(QStringLiteral("pnUrls"));
  urlsLayout_ = new QGridLayout(pnUrls);
  urlsLayout_->setContentsMargins(0, 0, 0, 0);
  urlsBoxLayout->addWidget(pnUrls);
  layout->addWidget(urlsBox);
}

void TConnectionsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Filling the window at once avoids showing old rows until the first timer tick.
  Refresh();
  refreshTimer_->start();
}

void TConnectionsWindow::hideEvent(QHideEvent* event) {
  // A hidden window needs no polling; showEvent refreshes and starts the timer again.
  refreshTimer_->stop();
  QWidget::hideEvent(event);
}

void TConnectionsWindow::Refresh() {
  model_->Refresh(controller_.Connections());
  ShowLimits();
  ShowUrls(controller_.ServerUrls());
}

void TConnectionsWindow::btDisconnectClick() {
  // The ids are gathered before anything is disconnected, because row numbers hold only until the
  // model next changes while an id stays with its connection.
  std::set<std::uint64_t> ids;
  for (const QModelIndex& index : tvConnections->selectionModel()->selectedRows()) {
    ids.insert(model_->Info(index.row()).Id);
  }
  for (const std::uint64_t id : ids) controller_.DisconnectConnection(id);
  Refresh();
}

void TConnectionsWindow::seMaxRateChange() {
  // kKiB is 64 bits wide, so even the largest box value is multiplied without overflow. A box
  // reading "unlimited" sends 0.
  controller_.SetBandwidthLimits(seMaxRate->value() * kKiB, seMaxRatePerConnection->value() * kKiB);
}

void TConnectionsWindow::ShowLimits() {
  // Limits set elsewhere (a start reads them from IP_A.INI) show, unless the operator is typing one.
  const auto show = [](QSpinBox* box, std::int64_t bytesPerSecond) {
    const int value = KiBPerSecond(bytesPerSecond);
    if (box->hasFocus() || box->value() == value) return;
    // Without the block, setValue would emit valueChanged and send the rounded figure back as a
    // new limit: 1500 bytes per second shows as 2 KiB/s and would become 2048.
    const QSignalBlocker block(box);
    box->setValue(value);
  };
  show(seMaxRate, controller_.MaxRate());
  show(seMaxRatePerConnection, controller_.MaxRatePerConnection());
}

void TConnectionsWindow::ShowUrls(const std::vector<std::string>& urls) {
  // An unchanged list keeps its widgets, so a text selection in a URL field survives the timer.
  // The flag is needed for the first call: an empty list equals the initial shownUrls_, and the
  // "None" label would never appear.
  if (urlsShown_ && urls == shownUrls_) return;
  urlsShown_ = true;
  shownUrls_ = urls;
  // takeAt hands over the layout item but leaves its widget a child of pnUrls, so the two are
  // deleted separately.
  while (QLayoutItem* item = urlsLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  if (urls.empty()) {
    auto* none =
        new QLabel(tr("None: the server is stopped, or it listens on a loopback address only."), pnUrls);
    none->setObjectName(QStringLiteral("lbNoUrls"));
    urlsLayout_->addWidget(none, 0, 0);
    return;
  }
  int row = 0;
  for (const std::string& url : urls) {
    auto* text = new QLineEdit(QString::fromStdString(url), pnUrls);
    text->setReadOnly(true);
    urlsLayout_->addWidget(text, row, 0);
    auto* button = new QPushButton(tr("QR code..."), pnUrls);
    button->setObjectName(QStringLiteral("btQrCode%1").arg(row));
    // The lambda copies the URL, because the click comes long after the caller's list may be gone.
    connect(button, &QPushButton::clicked, this, [this, url] { ShowQrCode(url); });
    urlsLayout_->addWidget(button, row, 1);
    ++row;
  }
}

void TConnectionsWindow::ShowQrCode(const std::string& url) {
  auto* dialog = new TQrCodeDialog(url, this);
  // The dialog is a child of this window, so without this attribute each closed one would stay in
  // memory until the window goes. show() returns at once, and the window keeps refreshing behind
  // it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->show();
}

}  // namespace httpserver
