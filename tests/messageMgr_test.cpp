/*
 * Checks that messages added without an id get id_1, id_2 and so on, that adding under a known id
 * replaces the text, and that removal takes out one message. Each test has its own manager, so
 * counting starts at 1.
 */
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
  // The list's order is not part of what is tested.
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"replaced", "second", "third"}));
}

TEST(MessageManagerTest, AMessageCanBeWithdrawnByItsId) {
  MessageManager m;
  const std::string first = m.AddMessage("", "first");
  EXPECT_EQ(first, "id_1");
  EXPECT_EQ(m.AddMessage("", "second"), "id_2");
  m.RemoveMessage(first);
  m.RemoveMessage("id_9");  // unknown ids change nothing
  EXPECT_EQ(m.GetAllMessagesList(), std::vector<std::string>{"second"});
  EXPECT_EQ(m.AddMessage("", "third"), "id_3") << "ids are not reused";
}

}  // namespace
}  // namespace korven
