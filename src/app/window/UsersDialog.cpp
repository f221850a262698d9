/*
 * Edits two things through the controller: the user list, where each add or removal is sent at
 * once, and the access table, which is only a draft until SaveRules sends all its rows together.
 * The controller holds the data; the widgets are filled from it on construction and again after
 * each successful change. Errors thrown by the saving and deleting calls are caught here and shown
 * by Refuse, which also records the text in lastMessage_; a successful save or removal clears that
 * text.
 */
#include "app/window/UsersDialog.h"

#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/MainController.h"
#include "app/UserAccounts.h"
#include "app/WebRoot.h"

namespace httpserver {
namespace {

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

/// Overwrites the field's text in memory before it is cleared.
void WipeField(QLineEdit* field) {
  QString text = field->text();
  text.fill(QChar(u'\0'));
  field->setText(text);
  field->clear();
}

}  // namespace

// Keeps a reference to the controller, which must therefore outlive the dialog. The lists are
// loaded last, once the widgets they fill exist.
TUsersDialog::TUsersDialog(TMainController& controller, QWidget* parent)
    : QDialog(parent), controller_(controller) {
  setObjectName(QStringLiteral("usersDialog"));
  setWindowTitle(tr("Users and access"));

  auto* usersBox = new QGroupBox(tr("Users (secrets.ini)"), this);
  users_ = new QListWidget(usersBox);
  users_->setObjectName(QStringLiteral("lbUsers"));
  name_ = new QLineEdit(usersBox);
  name_->setObjectName(QStringLiteral("edUserName"));
  name_->setPlaceholderText(tr("Name"));
  password_ = new QLineEdit(usersBox);
  password_->setObjectName(QStringLiteral("edPassword"));
  password_->setEchoMode(QLineEdit::Password);
  password_->setPlaceholderText(tr("Password"));
  again_ = new QLineEdit(usersBox);
  again_->setObjectName(QStringLiteral("edPasswordAgain"));
  again_->setEchoMode(QLineEdit::Password);
  again_->setPlaceholderText(tr("Password again"));
  QPushButton* add = MakeButton(usersBox, "btAddUser", tr("Add or change password"));
  QPushButton* remove = MakeButton(usersBox, "btRemoveUser", tr("Remove user"));
  auto* usersLayout = new QVBoxLayout(usersBox);
  usersLayout->addWidget(users_);
  usersLayout->addWidget(name_);
  usersLayout->addWidget(password_);
  usersLayout->addWidget(again_);
  auto* userButtons = new QHBoxLayout();
  userButtons->addWidget(add);
  userButtons->addWidget(remove);
  usersLayout->addLayout(userButtons);

  auto* rulesBox = new QGroupBox(tr("Access ([ACCESS] of IP_A.INI)"), this);
  // The column order folder, who, rights is relied on by LoadRules, AddFolderRow and SaveRules,
  // which address the cells by number; change them together.
  rules_ = new QTableWidget(0, 3, rulesBox);
  rules_->setObjectName(QStringLiteral("tbAccess"));
  rules_->setHorizontalHeaderLabels({tr("Folder"), tr("Who"), tr("Rights")});
  rules_->horizontalHeader()->setStretchLastSection(true);
  rules_->setSelectionBehavior(QAbstractItemView::SelectRows);
  auto* hint =
      new QLabel(tr("+ is any user who logged in, * is anyone; r reads, w adds files, d deletes."), rulesBox);
  hint->setWordWrap(true);
  QPushButton* addFolder = MakeButton(rulesBox, "btAddFolder", tr("Add folder..."));
  QPushButton* removeRow = MakeButton(rulesBox, "btRemoveRule", tr("Remove row"));
  QPushButton* save = MakeButton(rulesBox, "btSaveRules", tr("Save rules"));
  auto* rulesLayout = new QVBoxLayout(rulesBox);
  rulesLayout->addWidget(rules_);
  rulesLayout->addWidget(hint);
  auto* ruleButtons = new QHBoxLayout();
  ruleButtons->addWidget(addFolder);
  ruleButtons->addWidget(removeRow);
  ruleButtons->addStretch();
  ruleButtons->addWidget(save);
  rulesLayout->addLayout(ruleButtons);

  QPushButton* close = MakeButton(this, "btClose", tr("Close"));
  auto* layout = new QHBoxLayout();
  layout->addWidget(usersBox, 2);
  layout->addWidget(rulesBox, 3);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(layout);
  auto* bottom = new QHBoxLayout();
  bottom->addStretch();
  bottom->addWidget(close);
  outer->addLayout(bottom);

  connect(add, &QPushButton::clicked, this, &TUsersDialog::AddOrChangeUser);
  connect(remove, &QPushButton::clicked, this, &TUsersDialog::RemoveSelectedUser);
  connect(addFolder, &QPushButton::clicked, this, &TUsersDialog::AddFolderRow);
  connect(removeRow, &QPushButton::clicked, this, &TUsersDialog::RemoveSelectedRow);
  connect(save, &QPushButton::clicked, this, &TUsersDialog::SaveRules);
  // Closing does not save the table: rows edited since the last "Save rules" never reach the
  // controller.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  // Picking a user copies the name into the field, so changing a password needs only the two
  // password entries.
  connect(users_, &QListWidget::currentTextChanged, name_, &QLineEdit::setText);

  LoadUsers();
  LoadRules();
  resize(760, 380);
}

void TUsersDialog::LoadUsers() {
  users_->clear();
  for (const std::string& name : controller_.UserNames()) users_->addItem(QString::fromStdString(name));
}

// Replaces the whole table with the controller's rows, dropping unsaved edits. Setting the row
// count first matters because setItem ignores rows that do not exist; it also cuts surplus rows.
// The table owns the items and deletes those it replaces.
void TUsersDialog::LoadRules() {
  const std::vector<TAccessRow> rows = controller_.AccessRows();
  rules_->setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const TAccessRow& row = rows[static_cast<std::size_t>(i)];
    rules_->setItem(i, 0, new QTableWidgetItem(QString::fromStdString(row.Folder)));
    rules_->setItem(i, 1, new QTableWidgetItem(QString::fromStdString(row.Who)));
    rules_->setItem(i, 2, new QTableWidgetItem(QString::fromStdString(row.Rights)));
  }
}

// Returns without waiting for the operator, because open() does not block. Callers must therefore
// return by themselves after a refusal. The box deletes itself when closed.
void TUsersDialog::Refuse(const QString& text) {
  lastMessage_ = text;
  auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
  box->setObjectName(QStringLiteral("usersDialogRefusal"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// One path serves both new and existing users, as the controller gets just a name and a password.
// The name is trimmed, but the password is passed on exactly as typed, spaces included.
void TUsersDialog::AddOrChangeUser() {
  const std::string name = name_->text().trimmed().toStdString();
  std::string password = password_->text().toStdString();
  std::string again = again_->text().toStdString();
  // Compared before the second copy is wiped. Both fields are then emptied whatever the outcome,
  // so after a refusal the operator types the password twice again, while the name stays.
  const bool same = password == again;
  WipeText(again);
  WipeField(password_);
  WipeField(again_);
  if (!same) {
    WipeText(password);
    Refuse(tr("The two passwords differ; nothing was changed."));
    return;
  }
  try {
    controller_.SaveUser(name, password);
  } catch (const Exception& error) {
    WipeText(password);
    Refuse(QString::fromStdString(error.Message()));
    return;
  }
  WipeText(password);
  lastMessage_.clear();
  LoadUsers();
}

void TUsersDialog::RemoveSelectedUser() {
  const QListWidgetItem* item = users_->currentItem();
  // The list's current item wins over the name field; the typed name counts only when no item is
  // current.
  const std::string name =
      item != nullptr ? item->text().toStdString() : name_->text().trimmed().toStdString();
  try {
    if (!controller_.DeleteUser(name)) {
      Refuse(tr("There is no user %1.").arg(QString::fromStdString(name)));
      return;
    }
  } catch (const Exception& error) {
    Refuse(QString::fromStdString(error.Message()));
    return;
  }
  lastMessage_.clear();
  name_->clear();
  LoadUsers();
}

void TUsersDialog::AddFolderRow() {
  // The root is expanded in the same way as the chosen folder below, so that the two can be
  // compared and cut by length.
  const QString root = QString::fromStdString(ExpandFileName(controller_.edRoot.Text()));
  const QString folder = QFileDialog::getExistingDirectory(this, tr("Folder below the web root"), root);
  // An empty result means the operator cancelled, which is not a refusal and leaves lastMessage_
  // as it was.
  if (folder.isEmpty()) return;
  const std::string expanded = ExpandFileName(folder.toStdString());
  const std::string rootText = root.toStdString();
  if (!IsInsideFolder(expanded, rootText)) {
    Refuse(tr("Choose a folder below the web root %1.").arg(root));
    return;
  }
  // Makes the path relative to the web root but keeps its leading slash. With root /srv/www, the
  // folder /srv/www/docs loses 8 characters and becomes /docs, and the root itself becomes /. When
  // the root is /, nothing is cut, or /home would turn into home.
  const std::string below =
      expanded.size() == rootText.size() ? "/" : expanded.substr(rootText == "/" ? 0 : rootText.size());
  const int row = rules_->rowCount();
  rules_->insertRow(row);
  rules_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(below)));
  // The new row starts with read access for anyone and takes effect only after SaveRules.
  rules_->setItem(row, 1, new QTableWidgetItem(QStringLiteral("*")));
  rules_->setItem(row, 2, new QTableWidgetItem(QStringLiteral("r")));
}

void TUsersDialog::RemoveSelectedRow() {
  const int row = rules_->currentRow();
  // currentRow is -1 when no cell is current, and then nothing is removed.
  if (row >= 0) rules_->removeRow(row);
}

void TUsersDialog::SaveRules() {
  std::vector<TAccessRow> rows;
  const auto cell = [this](int row, int column) {
    const QTableWidgetItem* item = rules_->item(row, column);
    // A cell that was never filled has no item and is read as empty text, so an incomplete row is
    // still passed on for the controller to judge.
    return item != nullptr ? item->text().trimmed().toStdString() : std::string();
  };
  for (int row = 0; row < rules_->rowCount(); ++row)
    rows.push_back({cell(row, 0), cell(row, 1), cell(row, 2)});
  try {
    controller_.SaveAccessRows(rows);
  } catch (const Exception& error) {
    // The table is left as it is, so the operator can correct the rows and save again.
    Refuse(QString::fromStdString(error.Message()));
    return;
  }
  lastMessage_.clear();
  // Reads the rows back, so the table shows what the controller now holds and not the text as
  // typed.
  LoadRules();
}

}  // namespace httpserver
