#include "termMgr.h"

#include "Util.h"

namespace korven {

TermManager::TermManager(std::unique_ptr<NodeManager> tree,
                         std::unique_ptr<NodeGroupManager> groups,
                         std::chrono::nanoseconds search_lifetime)
    : TermRootMgr(std::move(tree)), TermGroup(std::move(groups)), SearchCache(search_lifetime) {}

TermManager::~TermManager() = default;

int32_t Trans_ttype_to_ntype(const std::string& ttype) {
  const std::string t = ToLower(ttype);
  if (t == "z36") return 0x0102;
  if (t == "single") return 0x0203;
  if (t == "cluster") return 0x0100;
  if (t == "coreboard") return 0x0200;
  if (t == "android") return 0x0400;
  if (!t.empty() && t[0] == 'z') return 0x0102;
  if (!t.empty() && t[0] == 's') return 0x0203;
  return 0;
}

Result<std::unique_ptr<TermManager>> NewTermManager(const std::string& dir, StoreOptions options) {
  auto tree = NewNodeManager(dir, "Terms", options);
  if (!tree.ok()) return tree.error();
  auto groups = NewNodeGroupManager(dir, "TGroup", tree->get(), options);
  if (!groups.ok()) return groups.error();
  return std::make_unique<TermManager>(std::move(*tree), std::move(*groups));
}

}  // namespace korven
