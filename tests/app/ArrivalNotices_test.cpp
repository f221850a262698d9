#include "app/ArrivalNotices.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

using namespace std::chrono_literals;

TEST(ArrivalNotices, OneNoticeAnIntervalWithACountForSeveral) {
  TArrivalNotices notices(1s);
  const auto start = std::chrono::steady_clock::time_point(1h);
  EXPECT_FALSE(notices.Take(start));
  notices.Add("/pictures/photo.jpg", 3355443, "192.168.1.20");
  EXPECT_EQ(notices.Take(start), "Received photo.jpg, 3.2 MiB, from 192.168.1.20");
  EXPECT_FALSE(notices.Take(start + 2s));  // nothing new
  notices.Add("/a.txt", 1024, "10.0.0.1");
  notices.Add("/b.txt", 2048, "10.0.0.2");
  EXPECT_FALSE(notices.Take(start + 999ms));  // within the interval of the last notice
  EXPECT_EQ(notices.Take(start + 2s), "Received 2 files, 3.0 KiB, the last b.txt from 10.0.0.2");
  notices.Add("c.txt", 5, "");
  EXPECT_FALSE(notices.Take(start + 2s + 500ms));
  EXPECT_EQ(notices.Take(start + 3s), "Received c.txt, 5 B");
}

}  // namespace
}  // namespace httpserver
