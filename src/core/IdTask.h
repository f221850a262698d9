// A task: the work one yarn runs, in a prepare step, repeated steps and a finish step.
#pragma once

#include <memory>

namespace httpserver {

class TIdYarn;

/// Base of data that a thread or task owns on behalf of an application and destroys with itself.
class TIdOwnedData {
 public:
  virtual ~TIdOwnedData() = default;
};

/// One piece of work run by a yarn's thread. Owned by that thread; its steps run on it.
class TIdTask {
 public:
  explicit TIdTask(TIdYarn* yarn) : yarn_(yarn) {}
  virtual ~TIdTask() = default;
  TIdTask(const TIdTask&) = delete;
  TIdTask& operator=(const TIdTask&) = delete;

  /// The yarn the task was made for. It is destroyed when its thread's run phase ends, before the task.
  TIdYarn* Yarn() const { return yarn_; }

  /// Runs once after the task's steps, also when a step failed.
  virtual void TaskFinish() {}
  /// Runs once before the first step.
  virtual void TaskPrepare() {}
  /// One step; answering false ends the run.
  virtual bool TaskStep() = 0;

  /// Free for the application; destroyed with the task.
  std::unique_ptr<TIdOwnedData> OwnedData;

 private:
  TIdYarn* yarn_;
};

}  // namespace httpserver
