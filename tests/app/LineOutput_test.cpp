#include "app/LineOutput.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace httpserver {
namespace {

/// A pipe whose read end does not block; both ends are closed when it goes.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() {
    if (::pipe(ends) == 0) ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    for (const int end : ends)
      if (end >= 0) ::close(end);
  }
  /// Everything written so far.
  std::string Drain() const {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
};

TEST(LineOutputTest, UnbufferedLinesGoAtOnceAndBufferedOnesWithFlush) {
  Pipe pipe;
  {
    TLineOutput output(pipe.ends[1]);
    output.Print("now");
    EXPECT_EQ(pipe.Drain(), "now\n");

    output.SetBuffered(true);
    output.Print("later\x1b[2J");
    output.Print("");
    EXPECT_EQ(pipe.Drain(), "");
    output.Flush();
    EXPECT_EQ(pipe.Drain(), "later\\x1B[2J\n\n");
    output.Flush();  // nothing gathered: nothing written
    EXPECT_EQ(pipe.Drain(), "");

    output.Print("left at the end");
  }
  EXPECT_EQ(pipe.Drain(), "left at the end\n");
}

TEST(LineOutputTest, LinesOfManyThreadsStayWholeAndInEachThreadsOrder) {
  // A file, so that the writes of the printing threads (past kFlushAt) and of Flush never block.
  char name[] = "/tmp/httpserver-lines-XXXXXX";
  const int file = ::mkstemp(name);
  ASSERT_GE(file, 0);
  ::unlink(name);
  constexpr int kThreads = 4;
  constexpr int kLines = 20000;  // enough for several buffers to fill while others print
  {
    TLineOutput output(file);
    output.SetBuffered(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&output, t] {
        for (int i = 0; i < kLines; ++i)
          output.Print("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    std::thread flusher([&output] {
      for (int i = 0; i < 50; ++i) output.Flush();
    });
    for (auto& thread : threads) thread.join();
    flusher.join();
  }
  std::string text(static_cast<std::size_t>(::lseek(file, 0, SEEK_END)), '\0');
  ASSERT_EQ(::pread(file, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(file);

  std::map<int, int> next;  // thread -> the line it must print next
  std::istringstream lines(text);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int thread = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &thread, &number), 2) << line;
    ASSERT_EQ(number, next[thread]++) << "thread " << thread;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace httpserver
