// The terminal manager: the node tree of every registered device, the
// operators' device groups, the search cache and the address index that keeps
// board and core addresses unique.
//
// Thread-safety: the members are themselves thread-safe and never replaced
// after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cacheMgr.h"
#include "error.h"
#include "groupMgr.h"
#include "nodeMgr.h"
#include "syncMap.h"
#include "yamlStore.h"

namespace korven {

// A cached search result (its records are shared with the tree).
using SearchResult = std::shared_ptr<const std::vector<BaseInfoPtr>>;

inline constexpr std::chrono::seconds kSearchCacheLifetime{600};

class TermManager {
 public:
  TermManager(std::unique_ptr<NodeManager> tree, std::unique_ptr<NodeGroupManager> groups,
              std::chrono::nanoseconds search_lifetime = kSearchCacheLifetime);
  ~TermManager();

  // Declared in this order so that the groups go before the tree they refer to.
  const std::unique_ptr<NodeManager> TermRootMgr;
  const std::unique_ptr<NodeGroupManager> TermGroup;
  Cache<SearchResult> SearchCache;
  // Address -> the board or core holding it. Not persisted.
  SyncMap<std::string, NodePtr> AllIp;
};

// The node type for an operator's type text (lower-cased first); 0 when the
// text names no type.
int32_t Trans_ttype_to_ntype(const std::string& ttype);

// Opens the tree ("Terms") and the operators' groups ("TGroup") in `dir`.
Result<std::unique_ptr<TermManager>> NewTermManager(const std::string& dir,
                                                    StoreOptions options = {});

}  // namespace korven
