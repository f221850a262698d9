/*
 * Exercises the life and the steps of a TIdContext. The context enters its list on construction,
 * leaves it before its connection is destroyed, and destroys the connection only while
 * ConnectionOwned is set. WatchedConnection makes that order visible: its destructor looks the
 * context up in the list and writes the answer into flags of the test.
 */
#include "core/IdContext.h"

#include <gtest/gtest.h>

#include <memory>

namespace httpserver {
namespace {

/// A connection that checks, as it is destroyed, whether its context is still listed.
class WatchedConnection : public TIdTCPConnection {
 public:
  // Takes the context pointer by reference because the connection is built before its context; the
  // test fills the pointer in afterwards.
  WatchedConnection(TIdContextThreadList& list, TIdContext*& context, bool& listedAtDestruction,
                    bool& destroyed)
      : list_(list), context_(context), listedAtDestruction_(listedAtDestruction), destroyed_(destroyed) {}
  ~WatchedConnection() override {
    listedAtDestruction_ = list_.Contains(context_);
    destroyed_ = true;
  }

 private:
  TIdContextThreadList& list_;
  TIdContext*& context_;
  bool& listedAtDestruction_;
  bool& destroyed_;
};

TEST(IdContext, RegistersItselfAndLeavesTheListBeforeItsConnectionGoes) {
  TIdContextThreadList list;
  TIdContext* context = nullptr;
  // Starts as true, so only the connection's destructor can have made it false.
  bool listed = true;
  bool destroyed = false;
  auto owned = std::make_unique<TIdContext>(
      std::make_unique<WatchedConnection>(list, context, listed, destroyed), nullptr, &list);
  context = owned.get();
  EXPECT_TRUE(list.Contains(context));
  EXPECT_TRUE(context->ConnectionOwned);
  owned.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(listed) << "the context left its list before destroying the connection";
  EXPECT_TRUE(list.IsEmpty());
}

TEST(IdContext, ConnectionNotOwnedOutlivesTheContext) {
  TIdContextThreadList list;
  TIdContext* context = nullptr;
  bool listed = false;
  bool destroyed = false;
  auto connection = std::make_unique<WatchedConnection>(list, context, listed, destroyed);
  // Taken before the move below leaves the owning pointer empty.
  WatchedConnection* raw = connection.get();
  {
    TIdContext scoped(std::move(connection), nullptr, nullptr);
    scoped.ConnectionOwned = false;
  }
  EXPECT_FALSE(destroyed);
  // Takes the connection back, so it is destroyed here, before the list and flags that its
  // destructor uses.
  std::unique_ptr<WatchedConnection> reclaimed(raw);
}

TEST(IdContext, StepsCallTheirCallbacks) {
  TIdContext context(std::make_unique<TIdTCPConnection>(), nullptr, nullptr);
  EXPECT_TRUE(context.TaskStep()) << "without a run callback the step goes on";
  int prepared = 0;
  int finished = 0;
  context.BeforeRunCallback = [&](TIdContext& c) {
    EXPECT_EQ(&c, &context);
    ++prepared;
  };
  // TaskStep hands this result on to its caller.
  context.RunCallback = [](TIdContext&) { return false; };
  context.AfterRunCallback = [&](TIdContext&) { ++finished; };
  context.TaskPrepare();
  EXPECT_FALSE(context.TaskStep());
  context.TaskFinish();
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace httpserver
