#include "workerPool.h"

#include <algorithm>
#include <thread>

namespace korven {

boost::asio::thread_pool& WorkerPool() {
  // Device work mostly waits on the network, so the pool is wider than the
  // machine; it is never destroyed because tasks may run until _exit.
  static auto* pool = new boost::asio::thread_pool(
      std::max<size_t>(16, 4 * std::max(1u, std::thread::hardware_concurrency())));
  return *pool;
}

}  // namespace korven
