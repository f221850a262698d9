/*
 * Runs the server without a window and reads its command line. One table of options drives the
 * parser, the option list and the option part of the help text. RunHeadless sets up a
 * TMainController as the options say, starts it, and then stays in a single poll loop that waits
 * for a stop signal, a line on standard input or the next timer. Commands and timer callbacks
 * therefore run one after another on the main thread. Printed lines go through the shared gOutput,
 * which a timer of the same loop flushes.
 */
#include "app/Headless.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include "app/ActivityLog.h"
#include "app/CertificateMaker.h"
#include "app/ConnectionTable.h"
#include "app/LineOutput.h"
#include "app/MainController.h"
#include "app/QrCode.h"
#include "app/WebRoot.h"
#include "platform/SysUtils.h"
#include "ssl/IdSSLOpenSSLHeaders.h"

namespace httpserver {

namespace {

using Clock = std::chrono::steady_clock;

/// Most time a line printed to a file waits in the output buffer: the main loop flushes it this often.
constexpr int kOutputFlushMilliseconds = 50;

/// Standard output. When it is a file, lines gather in memory (a system call per line costs a busy
/// server a tenth of its requests) and the main loop writes them out; a terminal or a pipe has
/// someone watching, and each line goes at once. Destroyed at exit, after everything that prints.
TLineOutput gOutput(STDOUT_FILENO);

/// Writes one line to standard output with control characters escaped.
void PrintLine(std::string_view line) {
  gOutput.Print(line);
}

/// The timers of the main loop: the headless stand-in for the window's GUI timers. Every callback
/// runs on the main thread, between two waits of the loop.
class TMainLoopTimers {
 public:
  /// A registered timer; unregisters itself when destroyed.
  class TLoopPollTimer : public TPollTimer {
   public:
    TLoopPollTimer(TMainLoopTimers& owner, int id) : owner_(owner), id_(id) {}
    // Erasing an id that is no longer in the map does nothing.
    ~TLoopPollTimer() override { owner_.timers_.erase(id_); }

   private:
    // The owner must outlive its timers, as the destructor erases through this reference.
    // RunHeadless declares the TMainLoopTimers before the flush timer and the controller, so it is
    // destroyed after both.
    TMainLoopTimers& owner_;
    int id_;
  };

  // The factory returned keeps a pointer to this object and must not be called after it is gone.
  TPollTimerFactory Factory() {
    return [this](int intervalMs, std::function<void()> onTick) -> std::unique_ptr<TPollTimer> {
      const int id = nextId_++;
      // An interval of zero or less becomes 1 ms. With zero the timer would be due on every pass
      // and the loop would never sleep.
      const auto interval = std::chrono::milliseconds(intervalMs > 0 ? intervalMs : 1);
      // The first tick comes one full interval after the timer is made, not at once.
      timers_[id] = Entry{interval, Clock::now() + interval, std::move(onTick)};
      return std::make_unique<TLoopPollTimer>(*this, id);
    };
  }

  /// Milliseconds until the next timer is due (-1: no timer).
  int WaitMilliseconds() const {
    // poll takes -1 as "wait without a limit".
    if (timers_.empty()) return -1;
    auto next = Clock::time_point::max();
    for (const auto& [id, entry] : timers_) next = std::min(next, entry.due);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // The cast drops the fraction, so 1 is added: with 12.7 ms left the loop waits 13 ms. Waiting
    // 12 would wake it too early, and it would then spin on waits of 0 until the timer is due. A
    // timer already overdue by a millisecond or more gives 0.
    return wait < 0 ? 0 : static_cast<int>(wait) + 1;
  }

  /// Runs every timer that is due. A callback may add or remove timers.
  void RunDue() {
    const auto now = Clock::now();
    // The due ids are collected first, because a callback that adds or removes timers would
    // disturb a walk over the map itself.
    std::vector<int> due;
    for (const auto& [id, entry] : timers_) {
      if (entry.due <= now) due.push_back(id);
    }
    for (const int id : due) {
      auto it = timers_.find(id);
      // A callback earlier in this round may have destroyed this timer.
      if (it == timers_.end()) continue;
      // Counted from now and not from the old due time, so missed ticks are not made up: a 500 ms
      // timer served 1200 ms late runs once, and next in 500 ms. It is set before the callback,
      // after which the entry may no longer exist.
      it->second.due = now + it->second.interval;
      const std::function<void()> tick = it->second.onTick;  // the callback may destroy the timer
      tick();
    }
  }

 private:
  struct Entry {
    std::chrono::milliseconds interval;
    Clock::time_point due;
    std::function<void()> onTick;
  };
  std::map<int, Entry> timers_;
  // Ids only go up and are not reused, so an id waiting in RunDue's list cannot come to mean a
  // timer made by a callback of the same round.
  int nextId_ = 1;
};

/// Standard input split into lines.
class TLineReader {
 public:
  /// Reads what is there; false at the end of the input (or on a read error).
  bool ReadAvailable(std::vector<std::string>& lines) {
    // One read per call. Input beyond 4096 bytes stays in the descriptor, and the next poll
    // reports it at once.
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // An interrupted read or one with nothing to give is not the end of the input.
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (count <= 0) {
      // A last line without a newline still counts as a line.
      if (!pending_.empty()) lines.push_back(std::move(pending_));
      // A moved-from string has unspecified contents, so it is emptied explicitly.
      pending_.clear();
      return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(count));
    std::size_t start = 0;
    // Takes each finished line without its newline and leaves the rest for the next read. After
    // "sess" and then "ions\nqu", the line is "sessions" and "qu" stays pending.
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(pending_.substr(start, end - start));
    }
    pending_.erase(0, start);
    return true;
  }

 private:
  // The start of a line whose newline has not been read yet.
  std::string pending_;
};

/// Prints the ids of the live sessions as one block.
void PrintSessions(TMainController& controller) {
  // The list is fetched before Locked, so the locked part does nothing but print.
  const auto sessions = controller.HTTPServer().SessionStore().Sessions();
  controller.Log().Locked([&] {
    for (const auto& session : sessions) PrintLine("Live session: " + session->SessionID());
    PrintLine(Format("Live sessions: %d", static_cast<int>(sessions.size())));
  });
}

/// Prints the live connections as a table.
void PrintConnections(TMainController& controller) {
  const std::vector<TIdConnectionInfo> connections = controller.Connections();
  controller.Log().Locked([&] {
    for (const std::string& line : ConnectionTableLines(connections)) PrintLine(line);
    PrintLine(Format("Live connections: %d", static_cast<int>(connections.size())));
    if (const std::int64_t received = controller.FilesReceived(); received > 0) {
      PrintLine(Format("Files received: %lld", static_cast<long long>(received)));
    }
  });
}

/// `disconnect IP:PORT`; an IPv6 address may be written in brackets.
void Disconnect(TMainController& controller, const std::string& peer) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed to give "::1".
  const auto colon = peer.rfind(':');
  std::int64_t port = 0;
  std::string ip = colon == std::string::npos ? std::string() : peer.substr(0, colon);
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // Without a colon `ip` is empty and the test ends there, before `colon + 1` is used. Port 0 and
  // numbers above 65535 are refused, so the cast to int below loses nothing.
  if (ip.empty() || !TryStrToInt64(peer.substr(colon + 1), port) || port <= 0 || port > 65535) {
    std::fprintf(stderr, "disconnect needs IP:PORT, as `connections` shows it\n");
  } else if (!controller.DisconnectPeer(ip, static_cast<int>(port))) {
    std::fprintf(stderr, "No live connection from %s\n", EscapeControlCharacters(peer).c_str());
  }
}

/// `rate TOTAL PERCONN`: the bandwidth limits in bytes per second, 0 for unlimited.
void SetRates(TMainController& controller, const std::string& arguments) {
  const std::string trimmed = Trim(arguments);
  // Splits at the first blank and trims the rest, so several blanks between the numbers do no
  // harm: "1000000   200000" gives 1000000 in all and 200000 per connection.
  const auto blank = trimmed.find(' ');
  std::int64_t total = 0;
  std::int64_t perConnection = 0;
  // Both numbers are checked before either is applied, so a bad second one leaves the current
  // limits as they were.
  if (blank == std::string::npos || !TryStrToInt64(trimmed.substr(0, blank), total) ||
      !TryStrToInt64(Trim(std::string_view(trimmed).substr(blank + 1)), perConnection) || total < 0 ||
      perConnection < 0) {
    std::fprintf(stderr, "rate needs two byte counts a second, TOTAL and PERCONN (0: unlimited)\n");
    return;
  }
  controller.SetBandwidthLimits(total, perConnection);
  controller.Log().Locked([&] {
    // The limits are read back from the controller, so the line shows what it holds and not what
    // was typed.
    PrintLine(Format("Bandwidth limits: %lld bytes/s in all, %lld bytes/s per connection (0: unlimited)",
                     static_cast<long long>(controller.MaxRate()),
                     static_cast<long long>(controller.MaxRatePerConnection())));
  });
}

/// After a start: the URLs for other devices and, when asked for, the first one as a QR code.
void PrintReachableUrls(TMainController& controller, bool qr) {
  const std::vector<std::string> urls = controller.ServerUrls();
  controller.Log().Locked([&] {
    for (const std::string& url : urls) PrintLine("Reachable at " + url);
    if (!qr) return;
    // An empty list is tested first, as front() needs at least one URL.
    const std::optional<TQrCode> code = urls.empty() ? std::nullopt : TQrCode::Encode(urls.front());
    if (!code) {
      std::fprintf(stderr, "httpserver: no address but loopback to show as a QR code\n");
      return;
    }
    const std::string text = QrTerminalText(*code);
    std::size_t start = 0;
    // PrintLine takes a single line and escapes control characters, so the text is cut at its
    // newlines and goes out row by row.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      PrintLine(text.substr(start, end - start));
    }
  });
}

// Tells the loop of RunHeadless whether to go on after a command.
enum class TCommandResult { Continue, Quit };

// Runs one input line. The line is trimmed before it is matched, so "end " without an id becomes
// "end", fits no prefix and is answered as an unknown command. A bad command only prints a
// message; `quit` alone ends the loop.
TCommandResult RunCommand(TMainController& controller, const std::string& line, bool qr) {
  const std::string command = Trim(line);
  if (command.empty()) return TCommandResult::Continue;
  if (command == "quit") return TCommandResult::Quit;
  if (command == "activate") {
    controller.acActivateExecute();
    if (controller.acActivateChecked()) {
      // The same command stops a running server, so the URLs are printed only if it is active
      // afterwards.
      PrintReachableUrls(controller, qr);
    } else if (!controller.LastActivateFailure().empty() && !controller.Log().LogEnabled()) {
      // Being inactive can also mean an ordinary stop; a non-empty failure text tells a failed
      // start from that. With the log on, nothing is repeated here.
      std::fprintf(stderr, "%s\n", EscapeControlCharacters(controller.LastActivateFailure()).c_str());
    }
  } else if (command == "sessions") {
    PrintSessions(controller);
  } else if (command.rfind("end ", 0) == 0) {
    // The 4 here, and the 11 and 5 below, are the lengths of the prefixes including their blank,
    // and must change with them.
    controller.lbSessionListDblClick(Trim(std::string_view(command).substr(4)));
  } else if (command == "connections") {
    PrintConnections(controller);
  } else if (command.rfind("disconnect ", 0) == 0) {
    Disconnect(controller, Trim(std::string_view(command).substr(11)));
  } else if (command.rfind("rate ", 0) == 0) {
    SetRates(controller, command.substr(5));
  } else {
    std::fprintf(
        stderr,
        "Unknown command: %s (commands: activate, end ID, sessions, connections, disconnect IP:PORT, "
        "rate TOTAL PERCONN, quit)\n",
        EscapeControlCharacters(command).c_str());
  }
  return TCommandResult::Continue;
}

/// Blocks SIGINT and SIGTERM in this thread (and in every thread started later) and answers a
/// descriptor that becomes readable when one arrives.
int OpenStopSignals() {
  // Must run before the first other thread is started. A thread with these signals unblocked could
  // receive one, and its default action would end the process without the orderly stop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The loop only looks at whether the descriptor is readable and never reads the signal from it.
  return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

namespace {

/// An option with what it sets.
struct TOptionRule {
  // Its Argument is nullptr for an option that takes no value; otherwise it is the word the help
  // shows for the value.
  TCommandLineOption Option;
  /// The short spelling, or nullptr.
  const char* ShortName;
  // A plain function pointer, so the lambdas in the table cannot capture anything. `value` is
  // empty for options without an argument.
  void (*Apply)(TCommandLine& options, const std::string& value);
};

// The one table behind ParseCommandLine, CommandLineOptions and the option part of UsageText; its
// order is the order of the help. A new option also needs a place in the hand-written "Usage:"
// lines and, if it makes no sense beside --make-cert or the user commands, in the `ownCommand`
// test of ParseCommandLine.
const std::vector<TOptionRule>& OptionRules() {
  using O = TCommandLine;
  static const std::vector<TOptionRule> rules = {
      {{"--headless", nullptr, "run without a window: every log line goes to standard output"},
       nullptr,
       [](O& o, const std::string&) { o.Headless = true; }},
      {{"--home", "DIR",
        "folder of IP_A.INI and secrets.ini (default: the executable's folder when it holds\n"
        "IP_A.INI, else $XDG_CONFIG_HOME/httpserver, that is ~/.config/httpserver)"},
       nullptr,
       [](O& o, const std::string& value) { o.Home = value; }},
      {{"--auth", nullptr, "require authentication (credentials from secrets.ini)"},
       nullptr,
       [](O& o, const std::string&) { o.Auth = true; }},
      {{"--sessions", nullptr, "manage user sessions (cookie IDHTTPSESSIONID, page /sessions)"},
       nullptr,
       [](O& o, const std::string&) { o.Sessions = true; }},
      {{"--no-log", nullptr, "do not log (\"Enable log\" not ticked)"},
       nullptr,
       [](O& o, const std::string&) { o.NoLog = true; }},
      {{"--ssl", nullptr, "serve HTTPS on SSLPORT with the certificate files of [CERT]"},
       nullptr,
       [](O& o, const std::string&) { o.SSL = true; }},
      {{"--ssl-v3", nullptr, "tick \"SSLMethod v3\""},
       nullptr,
       [](O& o, const std::string&) { o.SSLv3 = true; }},
      {{"--test-timer", nullptr, "log the time at every quarter minute"},
       nullptr,
       [](O& o, const std::string&) { o.TestTimer = true; }},
      {{"--listing", nullptr, "list the entries of folders without index.html (\"List folders\")"},
       nullptr,
       [](O& o, const std::string&) { o.Listing = true; }},
      {{"--hidden", nullptr,
        "serve and list names starting with a dot (.git, .env); without it they are answered\n"
        "as missing, except /.well-known/"},
       nullptr,
       [](O& o, const std::string&) { o.Hidden = true; }},
      {{"--upload", nullptr,
        "take files by PUT and through the folder page's form, and delete by DELETE, as the\n"
        "rights of [ACCESS] allow (\"Allow uploads\")"},
       nullptr,
       [](O& o, const std::string&) { o.Upload = true; }},
      {{"--webdav", nullptr,
        "answer WebDAV, so that file managers, rclone and davfs2 mount the share as a drive;\n"
        "changes through it need --upload (\"WebDAV\")"},
       nullptr,
       [](O& o, const std::string&) { o.WebDav = true; }},
      {{"--qr", nullptr, "after each start, print the first URL for other devices as a QR code"},
       nullptr,
       [](O& o, const std::string&) { o.Qr = true; }},
      {{"--make-cert", nullptr,
        "make a local CA and a server certificate for this host's names and addresses in the\n"
        "home folder (certs/), fill the empty [CERT] keys of IP_A.INI, log the CA's SHA-256\n"
        "fingerprint and end"},
       nullptr,
       [](O& o, const std::string&) { o.Action = O::TAction::MakeCert; }},
      {{"--add-user", "NAME",
        "add the user NAME to secrets.ini or change its password, and end; the\n"
        "password is asked twice on a terminal, else read as one line from standard input"},
       nullptr,
       [](O& o, const std::string& value) {
         o.Action = O::TAction::AddUser;
         o.UserName = value;
       }},
      {{"--remove-user", "NAME", "remove the user NAME from secrets.ini and end"},
       nullptr,
       [](O& o, const std::string& value) {
         o.Action = O::TAction::RemoveUser;
         o.UserName = value;
       }},
      {{"--help", nullptr, "print this text and end"},
       "-h",
       [](O& o, const std::string&) { o.Action = O::TAction::Help; }},
      {{"--version", nullptr, "print the version and the OpenSSL version that would be loaded, and end"},
       nullptr,
       [](O& o, const std::string&) { o.Action = O::TAction::Version; }},
  };
  return rules;
}

}  // namespace

const std::vector<TCommandLineOption>& CommandLineOptions() {
  // Copied from the table on the first call and kept, so the reference stays valid for callers.
  static const std::vector<TCommandLineOption> options = [] {
    std::vector<TCommandLineOption> list;
    for (const TOptionRule& rule : OptionRules()) list.push_back(rule.Option);
    return list;
  }();
  return options;
}

// Reads the arguments from left to right and applies each matching rule to `options`. It stops at
// the first error, or at --help or --version; the check of combinations that depends on all
// arguments comes after the loop.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  TCommandLine options;
  // Answers a copy of what has been read so far, marked as an error; callers must look at Action
  // before using the rest.
  const auto refuse = [&options](std::string why) {
    options.Action = TCommandLine::TAction::Error;
    options.Error = std::move(why);
    return options;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const TOptionRule* match = nullptr;
    std::string value;
    for (const TOptionRule& rule : OptionRules()) {
      const std::string name = rule.Option.Name;
      if (argument == name || (rule.ShortName != nullptr && argument == rule.ShortName)) {
        match = &rule;
        if (rule.Option.Argument != nullptr) {
          // The value is the next argument, which must exist and not be empty; `++i` below keeps
          // it from being read as an option itself.
          if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
            return refuse(name + (name == "--home" ? " needs a folder" : " needs a name"));
          }
          value = arguments[++i];
        }
        break;
      }
      // The joined spelling: "--home=/srv/www" has a name of 6 characters, so the value starts at
      // 7 and is "/srv/www". "--home=" without a value does not match and is refused as unknown.
      if (rule.Option.Argument != nullptr && argument.rfind(name + "=", 0) == 0 &&
          argument.size() > name.size() + 1) {
        match = &rule;
        value = argument.substr(name.size() + 1);
        break;
      }
    }
    if (match == nullptr) return refuse("unknown argument: " + argument);
    // Kept to see whether this argument replaces an action chosen by an earlier one.
    const TCommandLine::TAction before = options.Action;
    match->Apply(options, value);
    // "--make-cert --add-user bob" is refused here, as AddUser would replace MakeCert. Options
    // that leave the action alone pass, and so does the same action given twice, where the later
    // name counts.
    if (before != TCommandLine::TAction::Run && before != options.Action &&
        options.Action != TCommandLine::TAction::Help && options.Action != TCommandLine::TAction::Version) {
      return refuse("--make-cert, --add-user and --remove-user go alone");
    }
    // --help and --version answer at once, whatever follows.
    if (options.Action == TCommandLine::TAction::Help || options.Action == TCommandLine::TAction::Version)
      return options;
  }
  // Tested after the loop, so "--ssl --make-cert" and "--make-cert --ssl" are refused alike. Home
  // is missing from the list below because these commands accept it.
  const bool ownCommand = options.Action == TCommandLine::TAction::MakeCert ||
                          options.Action == TCommandLine::TAction::AddUser ||
                          options.Action == TCommandLine::TAction::RemoveUser;
  if (ownCommand && (options.Headless || options.Auth || options.Sessions || options.NoLog || options.SSL ||
                     options.SSLv3 || options.TestTimer || options.Listing || options.Hidden ||
                     options.Upload || options.WebDav || options.Qr)) {
    return refuse(options.Action == TCommandLine::TAction::MakeCert
                      ? "--make-cert takes no other option than --home"
                      : "--add-user and --remove-user take no other option than --home");
  }
  return options;
}

std::string UsageText() {
  std::string text =
      "Usage: httpserver --headless [--home DIR] [--auth] [--sessions] [--no-log] [--ssl] [--ssl-v3]\n"
      "                  [--test-timer] [--listing] [--hidden] [--upload] [--webdav]\n"
      "                  [--qr]\n"
      "       httpserver --make-cert [--home DIR]\n"
      "       httpserver --add-user NAME [--home DIR] | --remove-user NAME [--home DIR]\n"
      "       httpserver --help | --version\n"
      "\n"
      "Serves the files of the web root named in IP_A.INI of the home folder over HTTP or HTTPS.\n"
      "The first start in ~/.config/httpserver makes IP_A.INI there (web root ~/Public, PORT 8080,\n"
      "SSLPORT 8443) and a private secrets.ini without credentials; it never overwrites a file.\n"
      "\n"
      "Options:\n";
  for (const TOptionRule& rule : OptionRules()) {
    std::string name = rule.ShortName != nullptr ? std::string(rule.ShortName) + ", " : std::string();
    name += rule.Option.Name;
    if (rule.Option.Argument != nullptr) name += std::string(" ") + rule.Option.Argument;
    // The column where the help texts start, counting the two blanks in front of the name.
    constexpr std::size_t kColumn = 16;
    std::string line = "  " + name;
    // "-h, --help" has 10 characters and gets 4 blanks to reach column 16. "--remove-user NAME"
    // has 18, too many for the column, and gets a single blank.
    line += name.size() + 2 < kColumn ? std::string(kColumn - 2 - name.size(), ' ') : std::string(" ");
    std::string help = rule.Option.Help;
    // Prints each help line that ends in a newline; from the second on, the name is replaced by 16
    // blanks. The last piece has no newline and is added after the loop.
    for (std::size_t pos; (pos = help.find('\n')) != std::string::npos;) {
      text += line + help.substr(0, pos) + "\n";
      help.erase(0, pos + 1);
      line = std::string(kColumn, ' ');
    }
    text += line + help + "\n";
  }
  text +=
      "\n"
      "After each start the URLs at which other devices reach the server follow the listening line.\n"
      "\n"
      "Commands on standard input, one a line:\n"
      "  activate            stop the server if it runs, start it if it does not\n"
      "  end ID              end the session with this id\n"
      "  sessions            print the ids of the live sessions\n"
      "  connections         print the live connections: peer, TLS, user, session, request,\n"
      "                      bytes sent and received, speed and time connected (and the count\n"
      "                      of files received, once there are any)\n"
      "  disconnect IP:PORT  close the connection from that peer\n"
      "  rate TOTAL PERCONN  bandwidth limits in bytes per second, for the whole server and for\n"
      "                      each connection (0: unlimited)\n"
      "  quit                stop the server and end\n"
      "\n"
      "SIGINT and SIGTERM stop the server and end. Exit status: 0 after a clean stop, 1 when the\n"
      "first start failed (or making the certificates failed, or a user could not be added or\n"
      "removed), 2 for bad arguments.\n";
  return text;
}

std::string ExecutableFolder() {
  std::string path(4096, '\0');
  // readlink adds no terminating NUL; its result is the length, to which the string is cut below.
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  // Without a readable link the current folder stands in.
  if (length <= 0) return ExpandFileName(".") + "/";
  path.resize(static_cast<std::size_t>(length));
  const auto slash = path.rfind('/');
  // The slash is kept: "/usr/bin/httpserver" gives "/usr/bin/".
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// RunMakeCertificate and RunHeadless call this before their other work, so the names are set ahead
// of anything there that needs OpenSSL. Only the exact value "1" has an effect.
void HonourOpenSSLTestSwitch() {
  // For the tests of a machine without OpenSSL: the libraries are looked for where none can be.
  if (const char* unavailable = std::getenv("HTTPSERVER_TEST_OPENSSL_UNAVAILABLE");
      unavailable != nullptr && std::string(unavailable) == "1") {
    SetOpenSSLLibraryNames({"/dev/null/libcrypto.so.3"}, {"/dev/null/libssl.so.3"});
  }
}

// The result is meant as the exit status: 0 when the certificates were made, 1 when not.
int RunMakeCertificate(const std::string& home, const std::vector<std::string>& homeNotes) {
  HonourOpenSSLTestSwitch();
  for (const std::string& note : homeNotes) PrintLine(note);
  const bool made = MakeHomeCertificates(home, PrintLine);
  gOutput.Flush();
  return made ? 0 : 1;
}

// Sets up, starts, serves until told to stop, and answers the exit status. The order of the setup
// matters: signals are blocked before the controller exists, and the timers are declared before
// everything that registers one.
int RunHeadless(const TCommandLine& options) {
  HonourOpenSSLTestSwitch();
  struct stat output {};
  // Lines are held back only for a regular file; if fstat fails, output stays unbuffered.
  gOutput.SetBuffered(::fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode));
  const int signalDescriptor = OpenStopSignals();
  TMainLoopTimers timers;
  // This timer lives as long as the loop, so poll never waits much beyond 50 ms even when nothing
  // else is due.
  const std::unique_ptr<TPollTimer> outputFlush =
      timers.Factory()(kOutputFlushMilliseconds, [] { gOutput.Flush(); });
  TMainController controller(options.Home.empty() ? ExecutableFolder() : options.Home, false);
  // The line sink and the timer factory are set before FormCreate, so that they are in place for
  // whatever it logs or sets up.
  controller.Log().OnLine = PrintLine;
  controller.PollTimerFactory = timers.Factory();
  controller.FormCreate();
  if (!options.NoLog) {
    for (const std::string& note : options.HomeNotes) controller.Log().AppendNote(note);
  }

  // The boxes are set before acActivateExecute, so the first start already finds the chosen
  // options.
  controller.cbAuthentication.SetChecked(options.Auth);
  controller.cbManageSessions.SetChecked(options.Sessions);
  controller.cbEnableLog.SetChecked(!options.NoLog);
  controller.cbSSL.SetChecked(options.SSL);
  controller.cbListFolders.SetChecked(options.Listing);
  controller.cbAllowUploads.SetChecked(options.Upload);
  controller.cbWebDav.SetChecked(options.WebDav);
  controller.cbServeHidden.SetChecked(options.Hidden);
  if (options.SSLv3) {
    // Here and for the test timer the box is set first and its click handler called after, so that
    // the handler sees the new state.
    controller.cbsslMode.SetChecked(true);
    controller.cbsslModeClick();
  }
  if (options.TestTimer) {
    controller.cbtimeron.SetChecked(true);
    controller.cbtimeronClick();
  }

  controller.acActivateExecute();
  if (!controller.acActivateChecked()) {
    // A failure that the log did not show (logging was not on yet, or is off) goes to stderr.
    if (!controller.Log().LogEnabled()) {
      std::fprintf(stderr, "httpserver: %s\n",
                   EscapeControlCharacters(controller.LastActivateFailure()).c_str());
    }
    // The controller was created even though the start failed, so it is taken down before leaving.
    controller.FormDestroy();
    if (signalDescriptor >= 0) ::close(signalDescriptor);
    return 1;
  }
  PrintReachableUrls(controller, options.Qr);

  TLineReader input;
  bool inputOpen = true;
  bool running = true;
  while (running) {
    // poll skips a negative descriptor, which is how standard input is dropped after its end. Left
    // in, it would be reported as ready every time and the loop would never sleep.
    pollfd waits[2] = {{signalDescriptor, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    const int ready = ::poll(waits, 2, timers.WaitMilliseconds());
    // An interrupted wait is no failure: the pass goes on to the timers. `revents` is read only
    // when `ready` is positive.
    if (ready < 0 && errno != EINTR) break;
    // A stop signal comes before any input that arrived with it; those commands are not run.
    if (ready > 0 && (waits[0].revents & POLLIN) != 0) break;
    // The process may have been started with standard input closed. That is reported on every
    // call, so the descriptor is given up here.
    if (ready > 0 && (waits[1].revents & POLLNVAL) != 0) inputOpen = false;
    // A hang-up or an error also leads to a read, which hands over what is left and then reports
    // the end.
    if (ready > 0 && (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::vector<std::string> lines;
      // At the end of the input the server keeps running: it is stopped by a signal or `quit`.
      inputOpen = input.ReadAvailable(lines);
      for (const std::string& line : lines) {
        // Lines that follow `quit` in the same read are not run.
        if (RunCommand(controller, line, options.Qr) == TCommandResult::Quit) {
          running = false;
          break;
        }
      }
      gOutput.Flush();  // a command's answer shows at once
    }
    // Reached after input as well as after a timeout, so a steady stream of commands does not hold
    // the timers up.
    timers.RunDue();
  }

  int status = 0;
  // An exception during the stop is turned into exit status 1, so the descriptor is still closed
  // and the output still flushed. If FormCloseQuery throws, FormDestroy is not called.
  try {
    controller.FormCloseQuery();
    controller.FormDestroy();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "httpserver: the stop failed: %s\n", error.what());
    status = 1;
  }
  if (signalDescriptor >= 0) ::close(signalDescriptor);
  // The loop has ended and with it the flush timer, so lines printed during the stop are written
  // out here.
  gOutput.Flush();
  return status;
}

}  // namespace httpserver
