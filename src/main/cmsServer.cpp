#include "cmsServer.h"

#include <memory>

#include "messageMgr.h"

namespace korven {
namespace {

std::unique_ptr<MessageManager> g_system_msg;

}  // namespace

MessageManager* SystemMsg() { return g_system_msg.get(); }

void Init_cms_obj() {
  // The message list comes first: the account store announces the initial
  // administrator in it.
  if (!g_system_msg) g_system_msg = std::make_unique<MessageManager>();
}

void Persistence_cms_obj() {
  // The stores register here as they arrive; the message list is not saved.
}

}  // namespace korven
