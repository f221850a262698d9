/*
 * Exercises what TIdComponent tells others: work progress, status texts and its own destruction.
 * Work calls nest and are counted per mode, and WorkLog turns the resulting events into texts so
 * that order and values are compared in one step. Holder watches another component through
 * FreeNotification and clears its pointer when the removal notice arrives. Such a link has to be
 * undone by whichever side goes first, which the last cases check on one thread and then across
 * several.
 */
#include "core/IdComponent.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/SysUtils.h"

namespace httpserver {
namespace {

// Records every work event as a short text.
struct WorkLog {
  std::vector<std::string> events;

  // The handlers keep a pointer to this log, so it must still exist whenever the component fires a
  // work event. The casts to long long match %lld whatever type std::int64_t is on the platform.
  void Attach(TIdComponent& component) {
    component.OnWorkBegin = [this](TIdComponent&, TWorkMode mode, std::int64_t max) {
      events.push_back(
          Format("begin %c %lld", mode == TWorkMode::wmRead ? 'r' : 'w', static_cast<long long>(max)));
    };
    component.OnWork = [this](TIdComponent&, TWorkMode mode, std::int64_t count) {
      events.push_back(
          Format("work %c %lld", mode == TWorkMode::wmRead ? 'r' : 'w', static_cast<long long>(count)));
    };
    component.OnWorkEnd = [this](TIdComponent&, TWorkMode mode) {
      events.push_back(Format("end %c", mode == TWorkMode::wmRead ? 'r' : 'w'));
    };
  }
};

TEST(IdComponentWork, NestedCallsFireOnlyAtTheOutermostLevel) {
  TIdComponent component;
  WorkLog log;
  log.Attach(component);

  component.BeginWork(TWorkMode::wmRead, 100);
  component.DoWork(TWorkMode::wmRead, 10);
  component.BeginWork(TWorkMode::wmRead, 5);  // nested: no event, expected count unchanged
  // Both levels share one running count, so this reports 10 + 20 = 30 and not 20.
  component.DoWork(TWorkMode::wmRead, 20);
  component.EndWork(TWorkMode::wmRead);  // inner end: no event
  EXPECT_EQ(component.WorkLevel(TWorkMode::wmRead), 1);
  EXPECT_EQ(component.WorkCountMax(TWorkMode::wmRead), 100);
  component.EndWork(TWorkMode::wmRead);

  EXPECT_EQ(log.events, (std::vector<std::string>{"begin r 100", "work r 10", "work r 30", "end r"}));
  EXPECT_EQ(component.WorkLevel(TWorkMode::wmRead), 0);
}

TEST(IdComponentWork, ModesAreIndependentAndWorkOutsideAPairIsIgnored) {
  TIdComponent component;
  WorkLog log;
  log.Attach(component);

  component.DoWork(TWorkMode::wmWrite, 7);  // outside any pair
  component.BeginWork(TWorkMode::wmWrite);
  component.DoWork(TWorkMode::wmRead, 3);  // read is not open
  component.DoWork(TWorkMode::wmWrite, 4);
  component.EndWork(TWorkMode::wmWrite);
  component.EndWork(TWorkMode::wmWrite);  // unmatched: ignored, the level stays at 0
  component.BeginWork(TWorkMode::wmWrite, 9);

  EXPECT_EQ(log.events, (std::vector<std::string>{"begin w 0", "work w 4", "end w", "begin w 9"}));
  // The second outermost begin starts the count anew; the 4 from the first pair is gone.
  EXPECT_EQ(component.WorkCount(TWorkMode::wmWrite), 0);
  EXPECT_EQ(component.WorkCount(TWorkMode::wmRead), 0);
}

TEST(IdComponentWork, ForwardedNotificationsReachOnlyTheTarget) {
  TIdComponent source;
  TIdComponent target;
  WorkLog sourceLog;
  WorkLog targetLog;
  sourceLog.Attach(source);
  targetLog.Attach(target);
  // Set before the first begin, so that the begin and its end reach the same component and the
  // target's level returns to 0.
  source.SetWorkForwardTo(&target);

  source.BeginWork(TWorkMode::wmRead, 8);
  source.DoWork(TWorkMode::wmRead, 8);
  source.EndWork(TWorkMode::wmRead);

  EXPECT_TRUE(sourceLog.events.empty());
  EXPECT_EQ(source.WorkLevel(TWorkMode::wmRead), 0);
  EXPECT_EQ(targetLog.events, (std::vector<std::string>{"begin r 8", "work r 8", "end r"}));
}

TEST(IdComponentStatus, TextsByKind) {
  struct Case {
    TIdStatus status;
    const char* argument;
    const char* text;
  };
  // A missing argument is formatted as empty text, which leaves "Resolving hostname ." with its
  // blank. For hsStatusText the argument is the whole text and is passed on as it stands, so a
  // percent sign in it is not taken for a format.
  const Case cases[] = {
      {TIdStatus::hsResolving, nullptr, "Resolving hostname ."},
      {TIdStatus::hsResolving, "example", "Resolving hostname example."},
      {TIdStatus::hsConnecting, "10.0.0.1", "Connecting to 10.0.0.1."},
      {TIdStatus::hsConnected, nullptr, "Connected."},
      {TIdStatus::hsDisconnecting, nullptr, "Disconnecting."},
      {TIdStatus::hsDisconnected, nullptr, "Disconnected."},
      {TIdStatus::hsStatusText, "any 100% text", "any 100% text"},
      {TIdStatus::hsStatusText, nullptr, ""},
  };
  for (const Case& c : cases) {
    TIdComponent component;
    TIdComponent* sender = nullptr;
    // A status that none of the cases raises, so a handler that never ran cannot pass for one that
    // did.
    TIdStatus seen = TIdStatus::ftpAborted;
    std::string text = "unset";
    component.OnStatus = [&](TIdComponent& s, TIdStatus status, const std::string& statusText) {
      sender = &s;
      seen = status;
      text = statusText;
    };
    // A null argument in the table stands for the call without an argument.
    if (c.argument == nullptr) {
      component.RaiseStatus(c.status);
    } else {
      component.RaiseStatus(c.status, c.argument);
    }
    EXPECT_EQ(sender, &component);
    EXPECT_EQ(seen, c.status);
    EXPECT_EQ(text, c.text) << c.text;
  }
}

TEST(IdComponentStatus, WithoutAHandlerNothingHappens) {
  TIdComponent component;
  EXPECT_NO_THROW(component.RaiseStatus(TIdStatus::hsConnected));
}

// A component that remembers another and forgets it when told that it is destroyed.
class Holder : public TIdComponent {
 public:
  // Unlinks while the object is still a Holder. After this body the members are gone, and a notice
  // would no longer reach the override below.
  ~Holder() override { DetachFreeNotifications(); }
  // Holding another component does not withdraw the request made to the earlier one, so notices
  // from both can arrive. Null only clears the pointer.
  void Hold(TIdComponent* other) {
    held = other;
    if (other != nullptr) other->FreeNotification(*this);
  }
  TIdComponent* held = nullptr;
  int notices = 0;

 protected:
  // Counts before it compares, so a notice about a component that is no longer held shows up too.
  // The comparison keeps such a notice from clearing the pointer to the current one.
  void Notification(TIdBaseComponent& component, TOperation operation) override {
    ++notices;
    if (operation == TOperation::opRemove && &component == held) held = nullptr;
  }
};

TEST(IdComponentDestructionNotice, HolderForgetsADestroyedComponent) {
  Holder first;
  Holder second;
  auto component = std::make_unique<TIdComponent>();
  first.Hold(component.get());
  second.Hold(component.get());
  component->FreeNotification(first);  // a second request adds no second notice

  component.reset();
  EXPECT_EQ(first.held, nullptr);
  EXPECT_EQ(second.held, nullptr);
  EXPECT_EQ(first.notices, 1);
  EXPECT_EQ(second.notices, 1);
}

TEST(IdComponentDestructionNotice, RemovedOrDestroyedWatchersAreNotTold) {
  auto component = std::make_unique<TIdComponent>();
  Holder removed;
  removed.Hold(component.get());
  component->RemoveFreeNotification(removed);
  {
    Holder shortLived;  // destroyed first: it must unlink itself
    shortLived.Hold(component.get());
  }
  component.reset();  // would touch the destroyed watcher if it were still linked
  EXPECT_EQ(removed.notices, 0);
  // With no notice the old address stays in place; it is only compared with null here, never
  // followed.
  EXPECT_NE(removed.held, nullptr);
}

TEST(IdComponentDestructionNotice, LinksChangeSafelyAcrossThreads) {
  // Handlers are made on one thread and destroyed on another while their holders come and go.
  auto shared = std::make_unique<TIdComponent>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared] {
      for (int i = 0; i < 500; ++i) {
        Holder holder;
        // Each holder watches two components at once: the shared one, whose links all four threads
        // change, and its own. Destroying its own must clear the pointer, and the holder's
        // destructor then unlinks it from the shared one.
        holder.Hold(shared.get());
        auto own = std::make_unique<TIdComponent>();
        holder.Hold(own.get());
        own.reset();
        EXPECT_EQ(holder.held, nullptr);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Holder last;
  last.Hold(shared.get());
  // By now 4 * 500 = 2000 holders have come and gone. Had one stayed linked, this destruction
  // would call into a destroyed object; only the last holder may be told.
  shared.reset();
  EXPECT_EQ(last.held, nullptr);
  EXPECT_EQ(last.notices, 1);
}

}  // namespace
}  // namespace httpserver
