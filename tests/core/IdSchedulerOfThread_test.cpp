/*
 * Runs the one-thread-per-yarn scheduler with real threads: a yarn is claimed with a suspended
 * thread, LaunchYarn gives it a task, and the task, StopYarn or StopAllYarns ends it. ProbeTask
 * records its progress in a TaskState that the fixture owns, because the worker and its task are
 * gone once the work is done. The tests poll that state instead of touching the yarn. The fixture
 * compares the live thread count before and after each test, so a worker left behind fails the
 * test that started it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/IdSchedulerOfThreadDefault.h"
#include "support/WaitUntil.h"

namespace httpserver {
namespace {

using testing::WaitUntil;

/// Shared view of one task's life, outliving the task.
struct TaskState {
  // The atomics let the test thread poll while the worker runs; the string below is the one field
  // that needs the mutex.
  std::atomic<int> steps{0};
  std::atomic<bool> prepared{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> release{false};  // the step answers false once set
  std::mutex mutex;
  std::string threadName;
};

class ProbeTask : public TIdTask {
 public:
  ProbeTask(TIdYarn* yarn, TaskState& state) : TIdTask(yarn), state_(state) {}
  // Tests wait for this flag and then read `finished` at once, which relies on TaskFinish having
  // run before the task is destroyed.
  ~ProbeTask() override { state_.destroyed = true; }
  void TaskPrepare() override {
    // Linux limits a thread name to 16 bytes with its terminator, so the name cannot be cut off
    // here.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.threadName = name;
    state_.prepared = true;
  }
  bool TaskStep() override {
    // Counted before the release check, so a step that ends the task at once is counted too.
    ++state_.steps;
    if (state_.release) return false;
    // Keeps the task from spinning, yet returns often enough for a stop to be noticed between
    // steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  void TaskFinish() override { state_.finished = true; }

 private:
  TaskState& state_;
};

/// A worker that notes, as its destruction begins, how many yarns its scheduler still lists.
class ListCountingThread : public TIdThreadWithTask {
 public:
  ListCountingThread(const std::string& name, TIdScheduler& scheduler, std::atomic<int>& listed)
      : TIdThreadWithTask(nullptr, name), scheduler_(scheduler), listed_(listed) {}
  // A derived destructor's body runs before those of its bases, so the count is taken while the
  // thread object is still complete.
  ~ListCountingThread() override { listed_ = static_cast<int>(scheduler_.LiveYarns().Count()); }

 private:
  TIdScheduler& scheduler_;
  std::atomic<int>& listed_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the scheduler exists, so that TearDown sees just the threads this test added.
    baseline_ = TThread::LiveThreadCount();
    scheduler_ = std::make_unique<TIdSchedulerOfThreadDefault>();
    scheduler_->SetName("Probe");
  }
  void TearDown() override {
    // As a server does before it lets its scheduler go: a thread that ends calls into the scheduler
    // (ForgetYarn), which must not have begun its destruction by then.
    if (scheduler_) scheduler_->StopAllYarns();
    scheduler_.reset();
    // Polled rather than read once, since a thread that frees itself may still be counted for a
    // moment.
    EXPECT_TRUE(WaitUntil([&] { return TThread::LiveThreadCount() == baseline_; }));
  }

  /// A task state that outlives every thread of the test (checked in TearDown).
  TaskState& NewState() { return states_.emplace_back(); }

  // The returned pointer is good only until the task ends, because the yarn goes away with its
  // thread.
  TIdYarn* Launch(TaskState& state) {
    TIdYarn* yarn = scheduler_->ClaimYarn();
    scheduler_->LaunchYarn(yarn, std::make_unique<ProbeTask>(yarn, state));
    return yarn;
  }

  int baseline_ = 0;
  // A deque keeps references to its elements valid as it grows, and running tasks hold such
  // references. Declared before scheduler_, it is also destroyed after it.
  std::deque<TaskState> states_;
  std::unique_ptr<TIdSchedulerOfThreadDefault> scheduler_;
};

TEST_F(SchedulerTest, LaunchedTaskRunsOnItsOwnThreadAndTakesEverythingWithItWhenDone) {
  TaskState& state = NewState();
  TIdYarn* yarn = scheduler_->ClaimYarn();
  auto* threadYarn = dynamic_cast<TIdYarnOfThread*>(yarn);
  ASSERT_NE(threadYarn, nullptr);
  EXPECT_TRUE(threadYarn->Thread()->Suspended()) << "claimed threads wait to be launched";
  EXPECT_TRUE(threadYarn->Thread()->FreeOnTerminate());
  EXPECT_EQ(threadYarn->Thread()->Yarn(), yarn);
  EXPECT_TRUE(scheduler_->LiveYarns().Contains(yarn));
  scheduler_->LaunchYarn(yarn, std::make_unique<ProbeTask>(yarn, state));
  ASSERT_TRUE(WaitUntil([&] { return state.steps > 0; }));
  // From here the thread may end and free itself together with `yarn`, so neither pointer may be
  // used below.
  state.release = true;
  ASSERT_TRUE(WaitUntil([&] { return state.destroyed.load(); }));
  EXPECT_TRUE(state.finished);
  // Read without polling: the yarn must have left the list by the time its task is destroyed.
  EXPECT_TRUE(scheduler_->LiveYarns().IsEmpty());
  std::lock_guard<std::mutex> lock(state.mutex);
  // The scheduler's name from SetUp, "Probe", followed by " User": 10 characters, within the 15
  // that Linux keeps.
  EXPECT_EQ(state.threadName, "Probe User");
}

TEST_F(SchedulerTest, StopYarnOnAnUnstartedThreadDestroysItWithoutRunningAnything) {
  TIdYarn* yarn = scheduler_->ClaimYarn();
  ASSERT_EQ(scheduler_->LiveYarns().Count(), 1u);
  scheduler_->StopYarn(yarn);
  EXPECT_TRUE(scheduler_->LiveYarns().IsEmpty());
  EXPECT_EQ(TThread::LiveThreadCount(), baseline_) << "the thread was ended and joined at once";
}

TEST_F(SchedulerTest, StopYarnOnARunningThreadEndsItAfterItsStep) {
  TaskState& state = NewState();
  TIdYarn* yarn = Launch(state);
  ASSERT_TRUE(WaitUntil([&] { return state.steps > 0; }));
  scheduler_->StopYarn(yarn);  // `yarn` is in LiveYarns until its thread lets go, so this is safe
  ASSERT_TRUE(WaitUntil([&] { return state.destroyed.load(); }));
  EXPECT_TRUE(state.finished);
  EXPECT_TRUE(scheduler_->LiveYarns().IsEmpty());
}

TEST_F(SchedulerTest, AThreadStoppedBeforeItsFirstStepIsUnlistedBeforeItsDestructionBegins) {
  // A stop pass reaches threads through the live yarns while they end on their own: one still
  // listed in its destructor would be called half-destroyed.
  std::atomic<int> listed{-1};
  // Has to be set before ClaimYarn, which builds the thread through this function.
  scheduler_->WorkerThreadKind = [&](const std::string& name) {
    return std::make_unique<ListCountingThread>(name, *scheduler_, listed);
  };
  TaskState& state = NewState();
  TIdYarn* yarn = scheduler_->ClaimYarn();
  // The thread is still suspended, so it finds the stop request as soon as LaunchYarn lets it run
  // and takes no step.
  dynamic_cast<TIdYarnOfThread&>(*yarn).Thread()->RequestTerminate();
  scheduler_->LaunchYarn(yarn, std::make_unique<ProbeTask>(yarn, state));
  // The start value of -1 means that the destructor has not run; 0 or more is the count it found.
  ASSERT_TRUE(WaitUntil([&] { return listed.load() >= 0; }));
  EXPECT_EQ(listed.load(), 0);
  EXPECT_EQ(state.steps.load(), 0);
}

TEST_F(SchedulerTest, MaxThreadsAllowsOneYarnMoreThanTheLimit) {
  // With a limit of 2, the three claims that pass find 0, 1 and 2 yarns listed. The fourth finds
  // 3, which is above the limit, and raises.
  scheduler_->SetMaxThreads(2);
  TaskState* states[3] = {&NewState(), &NewState(), &NewState()};
  for (TaskState* state : states) Launch(*state);
  try {
    scheduler_->ClaimYarn();
    FAIL() << "expected EIdSchedulerMaxThreadsExceeded";
  } catch (const EIdSchedulerMaxThreadsExceeded& error) {
    EXPECT_STREQ(error.what(), "The maximum number of threads for this scheduler is exceeded.");
    EXPECT_STREQ(error.ClassName(), "EIdSchedulerMaxThreadsExceeded");
  }
  // The refused claim must leave no entry behind.
  EXPECT_EQ(scheduler_->LiveYarns().Count(), 3u);
  states[0]->release = true;
  // One finished task brings the list back to 2 yarns, the same state in which the third claim
  // passed.
  ASSERT_TRUE(WaitUntil([&] { return scheduler_->LiveYarns().Count() == 2; }));
  TIdYarn* next = scheduler_->ClaimYarn();
  scheduler_->StopYarn(next);
  for (TaskState* state : states) state->release = true;
}

TEST_F(SchedulerTest, StopAllYarnsStopsRunningAndUnstartedThreads) {
  TaskState* states[4] = {&NewState(), &NewState(), &NewState(), &NewState()};
  for (TaskState* state : states) Launch(*state);
  scheduler_->ClaimYarn();  // never launched
  // Waits for a step from each task, so the stop meets four threads that are really running
  // besides the suspended one.
  ASSERT_TRUE(WaitUntil([&] {
    for (TaskState* state : states)
      if (state->steps == 0) return false;
    return true;
  }));
  scheduler_->StopAllYarns();
  EXPECT_TRUE(scheduler_->LiveYarns().IsEmpty());
  // The list can be empty slightly before the last task object is destroyed, hence the polling.
  for (TaskState* state : states) EXPECT_TRUE(WaitUntil([&] { return state->destroyed.load(); }));
}

TEST_F(SchedulerTest, StopAllYarnsWithNoYarnsReturnsWithoutWaiting) {
  const auto start = std::chrono::steady_clock::now();
  scheduler_->StopAllYarns();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(SchedulerTest, DestroyingTheSchedulerWaitsForItsThreads) {
  TaskState& state = NewState();
  Launch(state);
  ASSERT_TRUE(WaitUntil([&] { return state.steps > 0; }));
  // `release` is never set, so the destructor itself has to end the task, and `finished` is read
  // right after it without a wait.
  scheduler_.reset();
  EXPECT_TRUE(state.finished);
}

TEST_F(SchedulerTest, ClaimWithoutAThreadKindFails) {
  scheduler_->WorkerThreadKind = nullptr;
  EXPECT_THROW(scheduler_->ClaimYarn(), EIdException);
  // A function that yields no thread is refused just like a missing function.
  scheduler_->WorkerThreadKind = [](const std::string&) { return std::unique_ptr<TIdThreadWithTask>(); };
  try {
    scheduler_->ClaimYarn();
    FAIL() << "expected EIdException";
  } catch (const EIdException& error) {
    EXPECT_STREQ(error.what(), "Thread must be specified for the scheduler.");
  }
  // Neither failed claim may leave a yarn in the list, since it would have no thread to remove it.
  EXPECT_TRUE(scheduler_->LiveYarns().IsEmpty());
}

}  // namespace
}  // namespace httpserver
