/*
 * Decides which folder holds the configuration of a run and, when the choice falls on the user's
 * own folder, fills in what is missing there. ChooseHome tries the option, then the executable's
 * folder, then the user's configuration folder; only the last is passed to
 * PrepareUserConfigFolder. The helpers below it raise std::runtime_error on failure, which
 * ChooseHome turns into the Error text of its result, while the notes collected on the way become
 * log lines.
 */
#include "app/UserHome.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/Headless.h"
#include "app/MainController.h"
#include "app/Secrets.h"
#include "app/WebRoot.h"
#include "platform/Classes.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// Never returns, so callers can go on as if the error number were zero.
[[noreturn]] void Fail(const std::string& what, int errorNumber) {
  throw std::runtime_error(what + ": " + SysErrorMessage(errorNumber));
}

/// Makes `folder` and its missing parents with `mode`; true when `folder` itself was made.
bool MadeFolder(const std::string& folder, mode_t mode) {
  bool made = false;
  if (const int error = MakeFolders(folder, mode, &made); error != 0) {
    Fail("cannot make the folder " + folder, error);
  }
  return made;
}

/// Writes a new file with exactly `mode`; false (and nothing written) when the name exists already.
bool MadeNewFile(const std::string& fileName, std::string_view contents, mode_t mode) {
  const int error = WriteNewFile(fileName, contents, mode);
  // A file that appeared after the caller's FileExists check, made by a second start for example,
  // is kept and not treated as a failure.
  if (error == EEXIST) return false;
  if (error != 0) Fail("cannot make " + fileName, error);
  return true;
}

// `webRoot` becomes the WEBROOT value and is relative to the configuration folder; `shownWebRoot`
// is the full path and appears only in the explanatory comment.
std::string FirstConfiguration(const std::string& webRoot, const std::string& shownWebRoot) {
  return "; Configuration of httpserver, made on its first start; read afresh at every start.\n"
         "; Paths are relative to this file's folder.\n"
         "[SERVER]\n"
         "; Folder of the documents, appended to this file's folder: " +
         shownWebRoot +
         "\n"
         "WEBROOT=" +
         webRoot +
         "\n"
         "; Local address to listen on; empty listens on every local address.\n"
         "HOST=\n"
         "; Port for plain HTTP.\n"
         "PORT=" +
         IntToStr(kFirstStartPort) +
         "\n"
         "; Port for HTTPS, used instead of PORT when \"OpenSSL\" is ticked (--ssl).\n"
         "SSLPORT=" +
         IntToStr(kFirstStartSSLPort) +
         "\n"
         "; 1 lists folders without index.html.\n"
         "LISTING=\n"
         "; 1 serves and lists names starting with a dot (.git, .env); /.well-known/ is served always.\n"
         "HIDDEN=\n"
         "\n"
         "[CERT]\n"
         "; CA certificates, server certificate and its private key (PEM). httpserver --make-cert (or\n"
         "; \"Make certificate...\" in the window) makes them and fills in these keys while they are empty.\n"
         "ROOTCERT=\n"
         "SCERT=\n"
         "RSAKEY=\n";
}

constexpr const char* kFirstSecrets =
    "; Credentials of httpserver: readable by you alone (mode 0600); never served, logged or written.\n"
    "[AUTH]\n"
    "; The user name that \"Require authentication\" (--auth) asks for.\n"
    "USERNAME=\n"
    "; crypt(3) hash of the password, for example the output of:  openssl passwd -6\n"
    "; While it is empty, authentication rejects every request.\n"
    "PASSWORDHASH=\n"
    "\n"
    "[CERT]\n"
    "; Pass phrase of the private key (RSAKEY in IP_A.INI), if the key is encrypted.\n"
    "KEYPASSPHRASE=\n"
    "; Client certificates are requested and checked when either of these is set.\n"
    "EXPECTEDISSUER=\n"
    "EXPECTEDSUBJECTHOST=\n";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::string UserHomeFolder() {
  const std::string home = Environment("HOME");
  if (!home.empty() && home[0] == '/') return home;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::string buffer(16384, '\0');
  // getpwuid_r can return 0 and still find no entry, so `found` is checked as well. pw_dir points
  // into `buffer`; returning it copies the text into a string before the buffer goes away. An
  // entry too large for the buffer counts as no home folder.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

std::string UserConfigFolder(const std::string& xdgConfigHome, const std::string& userHome) {
  // With `userHome` "/home/u", an empty or relative `xdgConfigHome` gives
  // "/home/u/.config/httpserver", while "/srv/cfg" gives "/srv/cfg/httpserver" and leaves
  // `userHome` unused.
  const std::string base =
      !xdgConfigHome.empty() && xdgConfigHome[0] == '/' ? xdgConfigHome : userHome + "/.config";
  return ExpandFileName(base + "/httpserver");
}

std::vector<std::string> PrepareUserConfigFolder(const std::string& configFolder,
                                                 const std::string& userHome) {
  std::vector<std::string> notes;
  const std::string folder = ExpandFileName(configFolder);
  if (MadeFolder(folder, 0700)) notes.push_back("Made the configuration folder " + folder + ".");

  const std::string config = folder + "/" + std::string(TMainController::kConfigFileName);
  bool madeConfig = false;
  // The home folder is needed only to place the web root, so an existing configuration works
  // without one.
  if (!FileExists(config)) {
    if (userHome.empty()) throw std::runtime_error("no home folder for the web root (HOME is not set)");
    const std::string webRoot = ExpandFileName(userHome + "/Public");
    // Computed from the path texts alone, without looking at the disk, so the web root need not
    // exist yet. From "/home/u/.config/httpserver" to "/home/u/Public" it gives "../../Public".
    const std::string relative =
        std::filesystem::path(webRoot).lexically_relative(std::filesystem::path(folder)).string();
    // The web root is made before the file that names it: if this raises, no configuration is left
    // behind and the next start tries the whole step again.
    const bool madeWebRoot = MadeFolder(webRoot, 0755);
    if (MadeNewFile(config, FirstConfiguration(relative.empty() ? "." : relative, webRoot), 0644)) {
      notes.push_back("Made " + config + ": web root " + webRoot + ", PORT " + IntToStr(kFirstStartPort) +
                      ", SSLPORT " + IntToStr(kFirstStartSSLPort) + ".");
      if (madeWebRoot) notes.push_back("Made the web root folder " + webRoot + ".");
      madeConfig = true;
    }
  }

  const std::string secrets = folder + "/" + std::string(TSecrets::kFileName);
  // Checked apart from the configuration, so a missing secrets file is made again even beside an
  // existing IP_A.INI.
  if (!FileExists(secrets) && MadeNewFile(secrets, kFirstSecrets, 0600)) {
    notes.push_back("Made " + secrets + " (readable by you alone, no credentials).");
  }
  if (madeConfig) notes.push_back("For HTTPS, make a certificate with: httpserver --make-cert");
  return notes;
}

THomeChoice ChooseHome(const std::string& homeOption, const std::string& executableFolder,
                       const std::string& xdgConfigHome, const std::string& userHome) {
  THomeChoice choice;
  if (!homeOption.empty()) {
    choice.Folder = homeOption;
    return choice;
  }
  std::string besideExecutable = executableFolder;
  // The slash is added only to the copy used for the lookup; the folder handed back is
  // `executableFolder` as it came.
  if (!besideExecutable.empty() && besideExecutable.back() != '/') besideExecutable += '/';
  if (FileExists(besideExecutable + std::string(TMainController::kConfigFileName))) {
    choice.Folder = executableFolder;
    return choice;
  }
  // An absolute `xdgConfigHome` is enough to get past this point without a home folder.
  // Preparation then fails only if the configuration file is still to be made, since that needs a
  // place for the web root.
  if (userHome.empty() && (xdgConfigHome.empty() || xdgConfigHome[0] != '/')) {
    choice.Error = "no configuration folder: HOME is not set and the executable's folder holds no IP_A.INI";
    return choice;
  }
  choice.Folder = UserConfigFolder(xdgConfigHome, userHome);
  try {
    // When this raises, Notes stays empty, even if some folders or files were already made; Folder
    // is set beforehand and so appears in the error text.
    choice.Notes = PrepareUserConfigFolder(choice.Folder, userHome);
  } catch (const std::exception& error) {
    choice.Error = "cannot prepare the configuration folder " + choice.Folder + ": " + error.what();
    return choice;
  }
  choice.Notes.push_back("Home folder: " + choice.Folder + " (IP_A.INI and secrets.ini).");
  return choice;
}

THomeChoice ChooseHome(const std::string& homeOption) {
  // With the option given, the other sources are never consulted, so neither the environment nor
  // the password database is read.
  if (!homeOption.empty()) return ChooseHome(homeOption, {}, {}, {});
  return ChooseHome(homeOption, ExecutableFolder(), Environment("XDG_CONFIG_HOME"), UserHomeFolder());
}

}  // namespace httpserver
