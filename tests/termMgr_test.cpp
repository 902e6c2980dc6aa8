#include "termMgr.h"

#include <gtest/gtest.h>

#include "stores_testing.h"

namespace korven {
namespace {

using stores_testing::FakeClock;
using stores_testing::ManualOptions;
using stores_testing::ReadText;
using stores_testing::ScratchDir;

TEST(TermManagerTest, TypeTextsBecomeNodeTypes) {
  struct Case {
    const char* text;
    int32_t type;
  };
  const Case cases[] = {{"z36", 0x0102},     {"Z36", 0x0102},
                        {"single", 0x0203},  {"SINGLE", 0x0203},
                        {"cluster", 0x0100}, {"coreboard", 0x0200},
                        {"android", 0x0400}, {"zeta", 0x0102},
                        {"s9", 0x0203},      {"", 0},
                        {"board", 0},        {"Android9", 0}};
  for (const auto& c : cases) EXPECT_EQ(Trans_ttype_to_ntype(c.text), c.type) << c.text;
}

TEST(TermManagerTest, FirstStartCreatesTreeAndGroupFiles) {
  ScratchDir dir;
  FakeClock clock;
  auto term = NewTermManager(dir.path(), ManualOptions(clock));
  ASSERT_TRUE(term.ok());
  EXPECT_EQ(ReadText(dir / "Terms.yaml"), "nodes: []\n");
  EXPECT_EQ(ReadText(dir / "TGroup.yaml"), "groups: []\n");
  auto node =
      (*term)->TermRootMgr->CreateNode(CreateInfo(0x2203, "s", "10.0.0.1", "", ""), nullptr);
  (*term)->AllIp.Store("10.0.0.1", node);
  EXPECT_EQ((*term)->AllIp.Load("10.0.0.1").value(), node);
  (*term)->SearchCache.Set("k", std::make_shared<const std::vector<BaseInfoPtr>>(1, node->Info));
  EXPECT_EQ((*(*term)->SearchCache.Get("k"))->at(0), node->Info);
}

}  // namespace
}  // namespace korven
