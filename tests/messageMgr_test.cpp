#include "messageMgr.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace korven {
namespace {

TEST(MessageManagerTest, AutomaticIdsAndReplacement) {
  MessageManager m;
  EXPECT_TRUE(m.GetAllMessagesList().empty());
  m.AddMessage("", "first");
  m.AddMessage("", "second");
  m.AddMessage("id_1", "replaced");
  m.AddMessage("", "third");  // the counter is not disturbed by explicit ids
  auto list = m.GetAllMessagesList();
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"replaced", "second", "third"}));
}

}  // namespace
}  // namespace korven
