// The engine driven by a real client: curl against the small engine test server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

/// Output of a finished child process.
struct RunResult {
  // Stays -1 when the pipes cannot be made or a signal ended the child; 127 means that the program
  // could not be executed.
  int exitCode = -1;
  std::string out;
  std::string err;
};

/// Runs `arguments` (no shell) with stdin from /dev/null and collects both outputs; the child is
/// killed if it runs past `timeout`.
RunResult RunProcess(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = 30s) {
  RunResult result;
  int out[2];
  int err[2];
  // Close-on-exec keeps the original pipe ends out of the executed program. The copies made by
  // dup2 do not inherit the flag, so the program holds just descriptors 0 to 2, and end of file
  // arrives once they are closed.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  // execvp wants pointers to non-const char. They point into `arguments`, which outlives the call.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Reading from /dev/null gives end of file at once, so the child can never block waiting for
    // input.
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  // Number of pipes that have not reached end of file. Both are read in one loop, because a child
  // blocked on a full error pipe would never finish its output.
  int open = 2;
  while (open > 0) {
    // Worked out anew on each turn, so a child that keeps writing small pieces cannot stretch the
    // time limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    // Both a timeout (0) and an interrupted call (-1) go back to the deadline check above.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a bare hang-up, for which read returns 0 and the pipe
      // is closed below.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
        // loop while the other stays open.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  // Closes what is left open after a timeout; after a normal end both entries are already -1.
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal, as on timeout, has no exit status of its own and is reported as
  // -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

/// The engine test server as a child process; it stops when its standard input closes.
class EngineServer {
 public:
  // Starts the server and returns once it has printed its port. Any failure on the way leaves
  // `port_` at 0, so each test asserts that Port() is positive before it sends a request.
  explicit EngineServer(const std::vector<std::string>& options) {
    int in[2];
    int out[2];
    // Close-on-exec matters beyond this child: curl processes started later would otherwise
    // inherit the write end of the server's input, and closing it here would not give the server
    // end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> arguments{ENGINE_TEST_SERVER};
    arguments.insert(arguments.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so `arguments` must not change after this
    // loop.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Held open for the life of the object, since closing it is the signal to stop.
    stdin_ = in[1];
    stdout_ = out[0];
    // Wait for "PORT <n>" with a deadline.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The line may arrive in several pieces, so reading goes on until a newline has come.
    while (text.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fd{stdout_, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[64];
      const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
      // End of file before a full line means that the server ended early. `pid_` is already set,
      // so the destructor still reaps it.
      if (n <= 0) return;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    std::smatch match;
    if (std::regex_search(text, match, std::regex("PORT (\\d+)"))) port_ = std::stoi(match[1].str());
  }

  ~EngineServer() {
    // Covers both a failed pipe and a failed fork, where `pid_` is -1 and there is no child to
    // wait for.
    if (pid_ <= 0) return;
    ::close(stdin_);  // asks the server to stop
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    // With WNOHANG, 0 means still running. The child is polled every 10 ms for up to 20 seconds,
    // then killed and reaped with a blocking wait, so that neither a hung server nor a zombie
    // remains.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::close(stdout_);
  }

  int Port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

/// curl with headers in the output, a time limit and no proxy from the environment.
RunResult Curl(std::vector<std::string> arguments) {
  // The options go in front of the caller's, with curl itself as the program name. No shell is
  // involved, so the "*" reaches curl literally and turns the proxy off for every host.
  arguments.insert(arguments.begin(), {"curl", "-sS", "-i", "--max-time", "20", "--noproxy", "*"});
  return RunProcess(arguments);
}

std::string BodyOf(const std::string& response) {
  // Searching from the end skips the header of an interim "100 Continue" response. It relies on
  // the body itself holding no blank CRLF line; a response without a header end gives an empty
  // string.
  const std::size_t at = response.rfind("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class EngineCurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If curl is missing, execvp fails and the child exits with 127, which skips the test.
    if (RunProcess({"curl", "--version"}).exitCode != 0) GTEST_SKIP() << "curl is not installed";
    // The process id keeps the folders of test processes running at the same time apart.
    folder_ = std::filesystem::temp_directory_path() / ("EngineCurl_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no folder has been made and the path is still
    // empty.
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  std::filesystem::path folder_;
};

TEST_F(EngineCurlTest, GetWithQueryAndPostedFormInOrder) {
  EngineServer server({});
  ASSERT_GT(server.Port(), 0);
  RunResult get = Curl({server.Url("/a%20b/c.html?x=1&y=2")});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  // rfind with position 0 checks the start of the response only; the length value that follows is
  // left open.
  EXPECT_EQ(get.out.rfind(
                "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: ", 0),
            0u)
      << get.out;
  EXPECT_NE(get.out.find("\r\nServer: HTTPServer/10.1.5\r\n"), std::string::npos);
  EXPECT_EQ(BodyOf(get.out),
            "command: GET\npath: /a b/c.html\nversion: HTTP/1.1\npeer: 127.0.0.1\nparam: x=1\nparam: y=2\n"
            "body-bytes: 0\n");

  RunResult post = Curl({"--data", "a=3&b=4+5", server.Url("/form?x=1")});
  ASSERT_EQ(post.exitCode, 0) << post.err;
  // Posted fields come before the query's, and "+" decodes to a space. The body count is of the
  // raw text: "a=3&b=4+5" has 9 bytes.
  EXPECT_EQ(BodyOf(post.out),
            "command: POST\npath: /form\nversion: HTTP/1.1\npeer: 127.0.0.1\nparam: a=3\nparam: b=4 5\n"
            "param: x=1\nbody-bytes: 9\n");
}

TEST_F(EngineCurlTest, SessionCookieIssuedOnceThenSentBackByTheCookieJar) {
  EngineServer server({"--sessions", "60000"});
  ASSERT_GT(server.Port(), 0);
  const std::string jar = (folder_ / "jar.txt").string();
  // -b reads the jar and -c writes it back. Each call is a new curl process, so the file is what
  // carries the cookie from one request to the next.
  RunResult first = Curl({"-c", jar, "-b", jar, server.Url("/")});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      first.out, match,
      std::regex("Set-Cookie: IDHTTPSESSIONID=([A-Za-z0-9]{15}); path=/; HttpOnly; SameSite=Lax\r\n")))
      << first.out;
  // Copied out because `match` is used again for the third response.
  const std::string id = match[1].str();

  RunResult second = Curl({"-c", jar, "-b", jar, server.Url("/")});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(BodyOf(second.out).find("cookie: IDHTTPSESSIONID=" + id + "\nsession: " + id + "\n"),
            std::string::npos)
      << second.out;

  // Ending the session makes the cookie stale: the next request gets a new one.
  ASSERT_EQ(Curl({"-c", jar, "-b", jar, server.Url("/end")}).exitCode, 0);
  RunResult third = Curl({"-c", jar, "-b", jar, server.Url("/")});
  ASSERT_TRUE(
      std::regex_search(third.out, match, std::regex("Set-Cookie: IDHTTPSESSIONID=([A-Za-z0-9]{15})")));
  EXPECT_NE(match[1].str(), id);
}

TEST_F(EngineCurlTest, BasicCredentialsWithAColonInThePassword) {
  EngineServer server({});
  ASSERT_GT(server.Port(), 0);
  RunResult denied = Curl({server.Url("/auth")});
  ASSERT_EQ(denied.exitCode, 0) << denied.err;
  // The Date header changes between runs, so it is removed before the rest is compared byte for
  // byte. The length of 49 is that of the HTML line at the end.
  EXPECT_EQ(
      std::regex_replace(denied.out, std::regex("Date: [^\r]*\r\n"), ""),
      "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: 49\r\n"
      "Server: HTTPServer/10.1.5\r\nWWW-Authenticate: Basic realm=\"engine test\"\r\n\r\n"
      "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
  // curl splits the credentials at the first colon, so the user is "ann" and the password
  // "se:cret", which the server must split the same way.
  RunResult allowed = Curl({"-u", "ann:se:cret", server.Url("/auth")});
  ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_EQ(allowed.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(BodyOf(allowed.out).find("user: ann\npassword: se:cret\n"), std::string::npos);
}

TEST_F(EngineCurlTest, KeepAliveReusesTheConnectionUnlessAskedToClose) {
  EngineServer server({"--keep-alive"});
  ASSERT_GT(server.Port(), 0);
  // Both URLs go to one curl process, since a connection can only be reused within it; -v makes
  // curl report the reuse on standard error.
  RunResult kept = Curl({"-v", server.Url("/1"), server.Url("/2")});
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  // This is curl's own wording, so the check depends on the installed curl using the same phrase.
  EXPECT_NE(kept.err.find("Re-using existing connection"), std::string::npos) << kept.err;
  EXPECT_NE(kept.out.find("Connection: keep-alive\r\n"), std::string::npos);

  RunResult closed = Curl({"-v", "-H", "Connection: close", server.Url("/1"), server.Url("/2")});
  ASSERT_EQ(closed.exitCode, 0) << closed.err;
  EXPECT_EQ(closed.err.find("Re-using existing connection"), std::string::npos) << closed.err;
}

// Uploads as curl sends them: PUT of a file and a chunked POST, both after "100 Continue" (without
// which curl waits a second before it sends the body), and a 2 MB body on a kept connection.
TEST_F(EngineCurlTest, UploadsAreReadWholeAndAnsweredWithoutWaiting) {
  EngineServer server({"--keep-alive"});
  ASSERT_GT(server.Port(), 0);
  const std::string file = (folder_ / "upload.bin").string();
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  std::ofstream(file, std::ios::binary) << std::string(kSize, 'u');
  const std::string bytes = "body-bytes: " + std::to_string(kSize) + "\n";

  // In turn: a PUT of the file, a POST in chunks, and a POST with its length given in advance.
  const std::vector<std::vector<std::string>> uploads = {
      {"-T", file},
      {"--data-binary", "@" + file, "-H", "Transfer-Encoding: chunked"},
      {"--data-binary", "@" + file},
  };
  for (const std::vector<std::string>& upload : uploads) {
    // -w prints the total time after the body, where the test picks it up from the same output.
    std::vector<std::string> arguments = {"-v", "-w", "\ntime %{time_total}\n"};
    arguments.insert(arguments.end(), upload.begin(), upload.end());
    arguments.push_back(server.Url("/upload"));
    const RunResult result = Curl(arguments);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << result.out.substr(0, 200);
    EXPECT_NE(result.out.find("\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos) << result.out.substr(0, 400);
    EXPECT_NE(result.out.find(bytes), std::string::npos) << upload[0];
    // Takes the last "time " in the output and skips its five characters, so "time 0.012" is
    // parsed as 0.012.
    const double seconds = std::stod(result.out.substr(result.out.rfind("time ") + 5));
    // Waiting in vain for "100 Continue" would alone cost curl a second, so a shorter total shows
    // that the interim answer came promptly.
    EXPECT_LT(seconds, 1.0) << upload[0];
  }
}

TEST_F(EngineCurlTest, HandlerErrorAndOversizedBody) {
  EngineServer server({"--max-body", "1000"});
  ASSERT_GT(server.Port(), 0);
  RunResult failed = Curl({server.Url("/fail")});
  ASSERT_EQ(failed.exitCode, 0) << failed.err;
  EXPECT_EQ(failed.out.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
  EXPECT_EQ(BodyOf(failed.out), "<HTML><BODY><B>500 Internal Server Error</B></BODY></HTML>");

  const std::string big = (folder_ / "big.bin").string();
  std::ofstream(big, std::ios::binary) << std::string(5000, 'x');
  // The 5000 bytes exceed the limit of 1000. Only the answer is checked, because curl may end with
  // an error if the connection closes while it is still sending.
  RunResult refused = Curl({"--data-binary", "@" + big, server.Url("/upload")});
  EXPECT_EQ(refused.out.rfind("HTTP/1.1 413 Request Entity To Long\r\nConnection: close\r\n", 0), 0u)
      << refused.out << refused.err;
}

TEST_F(EngineCurlTest, FileResponseArrivesWhole) {
  const std::string path = (folder_ / "data.txt").string();
  std::string contents;
  // Repeats the alphabet, so lost or shifted bytes show up in the comparison: index 26 is 'a'
  // again, and the last, 19999, is 'f'.
  for (int i = 0; i < 20000; ++i) contents += static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << contents;
  EngineServer server({"--file", path});
  ASSERT_GT(server.Port(), 0);
  const std::string saved = (folder_ / "saved.txt").string();
  // Runs curl without the Curl helper, as the body must go to a file: -o saves it there, while "-D
  // -" writes just the headers to the captured output.
  RunResult result = RunProcess(
      {"curl", "-sS", "--max-time", "20", "--noproxy", "*", "-o", saved, "-D", "-", server.Url("/file")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.out.find("Content-Type: text/plain\r\nContent-Length: 20000\r\n"), std::string::npos)
      << result.out;
  std::ifstream in(saved, std::ios::binary);
  const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(received, contents);
}

}  // namespace
