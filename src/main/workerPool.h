// The bounded pool for slow work (devices, remote services, files): request
// coroutines hand such work over and resume when it is done, so an I/O
// thread never waits on it.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace korven {

boost::asio::thread_pool& WorkerPool();

// Runs `f()` on the worker pool; awaiting the result resumes the caller on
// its own executor. Not a coroutine itself: g++ 12 mishandles by-value
// parameters of coroutines that are class objects. For the same compiler,
// name the work first (`auto work = [..] {..}; co_await OnWorker(std::move(
// work));`): a lambda with captures made inside the co_await expression
// freed memory it did not own once it resumed ("free(): invalid size").
template <class F>
auto OnWorker(F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [](auto handler, F fn) {
        asio::post(WorkerPool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
          std::exception_ptr error;
          R result{};
          try {
            result = fn();
          } catch (...) {
            error = std::current_exception();
          }
          auto home = asio::get_associated_executor(handler);
          asio::dispatch(home, [h = std::move(handler), error, r = std::move(result)]() mutable {
            std::move(h)(error, std::move(r));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace korven
