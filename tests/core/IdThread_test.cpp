/*
 * Checks the life cycle of worker threads and a locked list by recording what their hooks do and
 * comparing the record afterwards. The thread tests configure a thread while it is still
 * suspended, start it, then poll with a time limit until it has finished or parked. Shared results
 * live in a mutex-guarded journal or in atomics, because the worker writes them while the test
 * thread reads. These objects are declared before the thread that refers to them, so that they
 * outlive it.
 */
#include "core/IdThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "support/WaitUntil.h"

namespace httpserver {
namespace {

using testing::WaitUntil;

/// Thread-safe record of what happened, in order.
class Journal {
 public:
  void Add(std::string entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a caller can compare it while another thread goes on
  // adding entries.
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

/// Writes an entry when destroyed.
class NoticeYarn : public TIdYarn {
 public:
  NoticeYarn(Journal& journal) : journal_(journal) {}
  ~NoticeYarn() override { journal_.Add("yarn gone"); }

 private:
  Journal& journal_;
};

class NoticeData : public TIdOwnedData {
 public:
  NoticeData(Journal& journal) : journal_(journal) {}
  ~NoticeData() override { journal_.Add("data gone"); }

 private:
  Journal& journal_;
};

/// A task that records its steps; answers false after `steps` steps and can raise at one point.
class RecordingTask : public TIdTask {
 public:
  enum class FailAt { none, prepare, step, finish };
  RecordingTask(Journal& journal, int steps, FailAt failAt = FailAt::none)
      : TIdTask(nullptr), journal_(journal), steps_(steps), failAt_(failAt) {}
  ~RecordingTask() override { journal_.Add("task gone"); }

  void TaskPrepare() override {
    journal_.Add("prepare");
    if (failAt_ == FailAt::prepare) throw EIdException("prepare failed");
  }
  bool TaskStep() override {
    journal_.Add("step");
    // The entry is written before the throw, so a failing hook still shows in the journal.
    if (failAt_ == FailAt::step) throw EIdException("step failed");
    // Counts down before comparing: with 3 steps the answers are true, true, false, which makes
    // exactly three "step" entries. With 1 the first step already answers false.
    return --steps_ > 0;
  }
  void TaskFinish() override {
    journal_.Add("finish");
    if (failAt_ == FailAt::finish) throw EIdException("finish failed");
  }

 private:
  Journal& journal_;
  int steps_;
  FailAt failAt_;
};

// Builds a suspended thread whose task, yarn, owned data and error handler all report to the same
// journal, so one list shows their relative order. The journal is held by reference and must
// outlive the returned thread.
std::unique_ptr<TIdThreadWithTask> MakeTaskThread(
    Journal& journal, int steps, RecordingTask::FailAt failAt = RecordingTask::FailAt::none) {
  auto thread = std::make_unique<TIdThreadWithTask>(std::make_unique<RecordingTask>(journal, steps, failAt),
                                                    "Test Task");
  thread->SetYarn(std::make_unique<NoticeYarn>(journal));
  thread->OwnedData = std::make_unique<NoticeData>(journal);
  thread->OnThreadException = [&journal](TIdThread&, const Exception& error) {
    journal.Add(std::string("reported ") + error.ClassName() + ": " + error.Message());
  };
  return thread;
}

TEST(IdThread, TaskRunsItsStepsInOrderAndReleasesItsRunData) {
  Journal journal;
  auto thread = MakeTaskThread(journal, 3);
  EXPECT_TRUE(thread->IsStopped());
  thread->StartThread();
  ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }));
  // The yarn and the data must be gone by the time the thread counts as finished, while the task
  // lives on until the thread object itself is destroyed.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"prepare", "step", "step", "step", "finish",
                                                         "yarn gone", "data gone"}));
  EXPECT_EQ(thread->Yarn(), nullptr);
  EXPECT_TRUE(thread->Terminated())
      << "a task that answers false stops its thread with the terminate behaviour";
  thread.reset();
  EXPECT_EQ(journal.Entries().back(), "task gone");
}

TEST(IdThread, ErrorInAStepEndsTheThreadThroughItsReportOnly) {
  using FailAt = RecordingTask::FailAt;
  struct Case {
    FailAt failAt;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // A failing prepare step skips the steps and the finish step.
      {FailAt::prepare, {"prepare", "yarn gone", "data gone", "reported EIdException: prepare failed"}},
      // A failing step still runs the finish step.
      {FailAt::step,
       {"prepare", "step", "finish", "yarn gone", "data gone", "reported EIdException: step failed"}},
      {FailAt::finish,
       {"prepare", "step", "finish", "yarn gone", "data gone", "reported EIdException: finish failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.failAt));
    Journal journal;
    // One step is enough here: a step that does not throw answers false at once, so each case
    // differs just by where the error is raised.
    auto thread = MakeTaskThread(journal, 1, c.failAt);
    thread->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }));
    // The report comes last in each case, after the yarn and the data have been released.
    EXPECT_EQ(journal.Entries(), c.expected);
    EXPECT_TRUE(thread->Terminated());
  }
}

TEST(IdThread, DestroyedBeforeStartItRunsNothing) {
  const int before = TThread::LiveThreadCount();
  Journal journal;
  auto thread = MakeTaskThread(journal, 1);
  thread->SetFreeOnTerminate(true);  // even a self-destroying thread is simply destroyed here
  thread.reset();
  // Without a run the task goes first, before the yarn and the data. There is no "prepare" or
  // "finish" entry because the body was not entered.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"task gone", "yarn gone", "data gone"}));
  EXPECT_EQ(TThread::LiveThreadCount(), before);
}

/// A self-destroying thread whose task steps until released; tells when its task is gone.
class EndlessTask : public TIdTask {
 public:
  EndlessTask(std::atomic<bool>& gone, std::atomic<int>& steps)
      : TIdTask(nullptr), gone_(gone), steps_(steps) {}
  ~EndlessTask() override { gone_ = true; }
  bool TaskStep() override {
    ++steps_;
    // A short sleep keeps the endless loop from using a whole processor while the test polls.
    usleep(200);
    return true;
  }

 private:
  std::atomic<bool>& gone_;
  std::atomic<int>& steps_;
};

TEST(IdThread, SelfDestroyingThreadRefusesTerminateAndWaitForAndGoesWhenStopped) {
  const int before = TThread::LiveThreadCount();
  std::atomic<bool> gone{false};
  std::atomic<int> steps{0};
  auto owned = std::make_unique<TIdThreadWithTask>(std::make_unique<EndlessTask>(gone, steps), "Endless");
  owned->SetFreeOnTerminate(true);
  // Ownership must leave the unique_ptr before the start, or the object would be destroyed twice:
  // once by itself and once at the end of the scope.
  TIdThreadWithTask* thread = owned.release();  // it owns itself once started
  thread->StartThread();
  ASSERT_TRUE(WaitUntil([&] { return steps > 0; }));
  try {
    thread->TerminateAndWaitFor();
    FAIL() << "expected EIdThreadTerminateAndWaitFor";
  } catch (const EIdThreadTerminateAndWaitFor& error) {
    EXPECT_STREQ(error.what(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  // Remembers the count after the refused call. A later, higher count proves that the refusal did
  // not stop the loop.
  const int seen = steps;
  ASSERT_TRUE(WaitUntil([&] { return steps > seen; })) << "the thread keeps running";
  EXPECT_FALSE(gone);
  thread->StopThread();
  // After StopThread the object may delete itself at any moment, so the pointer is not used again.
  // The waits read just the local flag and the static thread count.
  ASSERT_TRUE(WaitUntil([&] { return gone.load(); }));
  ASSERT_TRUE(WaitUntil([&] { return TThread::LiveThreadCount() == before; }));
}

/// A plain looping thread for the protocol tests: records phases, can absorb errors.
class ProbeThread : public TIdThread {
 public:
  explicit ProbeThread(bool createSuspended, std::string name = "")
      : TIdThread(createSuspended, true, name) {}
  // EndBody is called here because Step, Absorb and the overrides below still exist. Once the base
  // destructor runs, they are gone and a running body could no longer use them.
  ~ProbeThread() override { EndBody(); }

  std::function<void(ProbeThread&)> Step;
  std::function<bool(const Exception&)> Absorb;
  std::atomic<int> phases{0};
  std::atomic<int> stopsNoticed{0};

 protected:
  void PrepareRun() override { ++phases; }
  void NotifyStopped() override { ++stopsNoticed; }
  // An unset Absorb answers false, so the error counts as not absorbed. Calling an empty
  // std::function would throw instead.
  bool AbsorbRunException(const Exception& error) override { return Absorb ? Absorb(error) : false; }
  // Step is called without a check, so a test that lets the loop run must set it before
  // StartThread.
  void RunStep() override { Step(*this); }
};

TEST(IdThread, AbsorbedStepErrorsKeepTheLoopGoing) {
  std::atomic<int> calls{0};
  std::atomic<int> absorbed{0};
  ProbeThread thread(true);
  thread.Step = [&](ProbeThread& self) {
    // Calls 1 to 3 throw and are absorbed; call 4 gets past this line and stops the thread, which
    // gives 4 calls and 3 absorbed errors.
    if (++calls <= 3) throw EIdException("again");
    self.StopThread();
  };
  thread.Absorb = [&](const Exception& error) {
    ++absorbed;
    return error.Message() == "again";
  };
  thread.StartThread();
  ASSERT_TRUE(WaitUntil([&] { return thread.Finished(); }));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(absorbed, 3);
}

TEST(IdThread, SuspendBehaviourParksTheThreadUntilStartedAgain) {
  std::atomic<int> calls{0};
  ProbeThread thread(true);
  thread.SetStopBehaviour(TIdThreadStopMode::smSuspend);
  thread.Step = [&](ProbeThread& self) {
    ++calls;
    self.StopThread();
  };
  thread.StartThread();
  // Both conditions are needed: the thread is also suspended before its first step, and the
  // counter rises before the thread has parked again.
  ASSERT_TRUE(WaitUntil([&] { return thread.Suspended() && calls == 1; }));
  EXPECT_EQ(thread.stopsNoticed, 1);
  EXPECT_FALSE(thread.Terminated());
  thread.StartThread();
  ASSERT_TRUE(WaitUntil([&] { return thread.Suspended() && calls == 2; }));
  // The prepare hook runs once for each start, not once for the life of the thread.
  EXPECT_EQ(thread.phases, 2);
  // Ends the parked thread without waking it for another step, so the call count stays at 2.
  thread.TerminateAndWaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(calls, 2);
}

TEST(IdThread, TerminateAndWaitForOnAnUnstartedThreadRunsNoStep) {
  std::atomic<int> calls{0};
  ProbeThread thread(true);
  thread.Step = [&](ProbeThread&) { ++calls; };
  thread.TerminateAndWaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(thread.phases, 0);
}

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(IdThread, RunningThreadStartsAfterConstructionWithItsDebugName) {
  struct Case {
    std::string given;
    std::string seen;
  };
  // Linux keeps at most 15 characters of a thread name, so longer names are seen cut, while
  // DebugName still answers the full text.
  const Case cases[] = {
      {"", "IdThread (unkno"}, {"Short", "Short"}, {"A very long thread name", "A very long thr"}};
  // A thread made running runs without StartThread.
  for (const Case& c : cases) {
    std::atomic<bool> ran{false};
    std::string seen;
    class Named : public TIdThread {
     public:
      Named(std::string name, std::atomic<bool>& ran, std::string& seen)
          : TIdThread(false, false, std::move(name)), ran_(ran), seen_(seen) {}
      ~Named() override { EndBody(); }

     protected:
      void RunStep() override {
        seen_ = CurrentThreadName();
        ran_ = true;
        StopThread();
      }

     private:
      std::atomic<bool>& ran_;
      std::string& seen_;
    };
    // The thread is created running and may finish before this line returns, so the flag and the
    // string it writes must already exist.
    auto thread = MakeThread<Named>(c.given, ran, seen);
    ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(thread->DebugName(), c.given.empty() ? "IdThread (unknown)" : c.given);
  }
}

TEST(IdThread, LowerPriorityBecomesAHigherNiceValue) {
  // getpriority can return -1 as a valid nice value, so an error shows only in errno, which has to
  // be cleared first.
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // Starts outside the nice range of -20 to 19, so a step that did not run cannot pass for a
  // result.
  std::atomic<int> nice{-100};
  ProbeThread thread(true);
  thread.SetPriority(TThreadPriority::tpLowest);
  thread.Step = [&](ProbeThread& self) {
    // Linux keeps a nice value per thread, so the step asks for its own thread id.
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    self.StopThread();
  };
  thread.StartThread();
  ASSERT_TRUE(WaitUntil([&] { return thread.Finished(); }));
  // The expected value is 10 above the base, capped at the maximum: base 0 gives 10, base 15 gives
  // 19.
  EXPECT_EQ(nice, std::min(19, base + 10));
}

TEST(IdThreadSafeList, CountTestsAndRemovalUnderTheLock) {
  TIdThreadSafeList<int> list;
  int a = 1, b = 2;
  EXPECT_TRUE(list.IsCountLessThan(1));
  list.Add(&a);
  list.Add(&b);
  EXPECT_FALSE(list.IsCountLessThan(2));
  EXPECT_TRUE(list.IsCountLessThan(3));
  {
    // Holds the lock to the end of the inner block. The removal on the same thread shows through
    // this view, whose size drops from 2 to 1.
    auto locked = list.LockList();
    list.Remove(&a);  // the lock is re-entrant
    EXPECT_EQ(locked->size(), 1u);
  }
  EXPECT_FALSE(list.Contains(&a));
  EXPECT_TRUE(list.Contains(&b));
}

}  // namespace
}  // namespace httpserver
