// Where the configuration lives: --home, the executable's folder when it holds IP_A.INI, or else the
// user's configuration folder ($XDG_CONFIG_HOME/httpserver), made with a first configuration on the
// first start there.
#pragma once

#include <string>
#include <vector>

namespace httpserver {

/// What the first start writes into IP_A.INI.
inline constexpr int kFirstStartPort = 8080;
inline constexpr int kFirstStartSSLPort = 8443;

/// The home folder chosen for this run.
struct THomeChoice {
  /// The folder of IP_A.INI and secrets.ini (with a trailing separator when it is the executable's).
  std::string Folder;
  /// Lines for the log: where the configuration is and what the first start made.
  std::vector<std::string> Notes;
  /// Why the user's configuration folder could not be prepared; empty on success.
  std::string Error;
};

/// The user's home folder: $HOME when it is an absolute path, else the password database's entry.
std::string UserHomeFolder();

/// $XDG_CONFIG_HOME/httpserver, or <userHome>/.config/httpserver when `xdgConfigHome` is empty or
/// not absolute (a relative base folder is ignored, as XDG base folders are). No trailing separator.
std::string UserConfigFolder(const std::string& xdgConfigHome, const std::string& userHome);

/// Makes what is missing of a first configuration in `configFolder` (made with mode 0700 when
/// missing): IP_A.INI with the web root <userHome>/Public (made when missing; written relative to
/// the folder, since WEBROOT is appended to it), PORT 8080 and SSLPORT 8443 and empty [CERT] keys;
/// secrets.ini with mode 0600 and no credentials. An existing file is never changed. Answers the
/// log lines for what was made; raises std::runtime_error when the folder or a file cannot be made.
std::vector<std::string> PrepareUserConfigFolder(const std::string& configFolder,
                                                 const std::string& userHome);

/// The home for a run: `homeOption` when given (as it is, nothing is made), else
/// `executableFolder` when it holds IP_A.INI, else the user's configuration folder of
/// `xdgConfigHome` and `userHome`, prepared with PrepareUserConfigFolder.
THomeChoice ChooseHome(const std::string& homeOption, const std::string& executableFolder,
                       const std::string& xdgConfigHome, const std::string& userHome);

/// ChooseHome with the executable's folder and the process's environment.
THomeChoice ChooseHome(const std::string& homeOption);

}  // namespace httpserver
