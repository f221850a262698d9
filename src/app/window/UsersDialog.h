// "Users and access...": the users of secrets.ini and the [ACCESS] rules, edited and applied at once.
#pragma once

#include <QDialog>

class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;

namespace httpserver {

class TMainController;

/// Users: add one (name and the password twice), change a password, remove one; each is written to
/// secrets.ini at once. Access: rows of folder (below the web root), who and rights, written as
/// [ACCESS] of IP_A.INI by "Save rules". Every change is applied to the running server for its next
/// request. A refusal (a bad name, differing passwords, rules that cannot be read, a file that cannot
/// be written) shows a message box and changes nothing.
class TUsersDialog : public QDialog {
  Q_OBJECT

 public:
  TUsersDialog(TMainController& controller, QWidget* parent = nullptr);

  /// The last refusal shown, for tests (the box is window-modal and not waited for).
  QString LastMessage() const { return lastMessage_; }

  void AddOrChangeUser();
  void RemoveSelectedUser();
  /// Asks for a folder below the web root and adds a row for it (anyone may read).
  void AddFolderRow();
  void RemoveSelectedRow();
  void SaveRules();

 private:
  void LoadUsers();
  void LoadRules();
  void Refuse(const QString& text);

  TMainController& controller_;
  QListWidget* users_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* again_ = nullptr;
  QTableWidget* rules_ = nullptr;
  QString lastMessage_;
};

}  // namespace httpserver
