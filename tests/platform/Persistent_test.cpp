/*
 * Checks how one object is assigned to another of a different class. The destination's Assign
 * tries the types it knows, then falls back to the base, which asks the source's AssignTo; if that
 * also reaches the base, EConvertError is thrown.
 */
#include "platform/Persistent.h"

#include <gtest/gtest.h>

#include "platform/SysUtils.h"

namespace httpserver {
namespace {

class Point : public TPersistent {
 public:
  const char* ClassName() const override { return "Point"; }
  void Assign(const TPersistent& source) override {
    if (const auto* point = dynamic_cast<const Point*>(&source)) {
      x = point->x;
      return;
    }
    // Passing unknown sources on is what lets a Label fill a Point, giving x = 4 for "four".
    TPersistent::Assign(source);
  }
  int x = 0;
};

class Label : public TPersistent {
 public:
  const char* ClassName() const override { return "Label"; }
  std::string text;

 protected:
  // A label knows how to put itself into a point.
  void AssignTo(TPersistent& destination) const override {
    if (auto* point = dynamic_cast<Point*>(&destination)) {
      point->x = static_cast<int>(text.size());
      return;
    }
    TPersistent::AssignTo(destination);
  }
};

TEST(PersistentTest, AssignAsksTheDestinationThenTheSourceThenFails) {
  Point a, b;
  b.x = 7;
  a.Assign(b);
  EXPECT_EQ(a.x, 7);

  Label label;
  label.text = "four";
  a.Assign(label);  // through the source's AssignTo
  EXPECT_EQ(a.x, 4);

  try {
    // Label has no Assign of its own and Point no AssignTo, so both steps end in the base.
    label.Assign(a);
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a Point to a Label");
  }
}

}  // namespace
}  // namespace httpserver
