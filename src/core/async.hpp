// Fan-out helpers for coroutines on one event loop: run many tasks at once and wait for
// all of them (Boost 1.74 has no parallel_group).
#pragma once

#include "core/net.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <vector>

namespace korvane {

// Counts outstanding tasks; wait() resumes once done() was called for each of them.
class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void add(std::size_t n = 1) { pending_ += n; }
  void done() {
    if (pending_ > 0 && --pending_ == 0) timer_.cancel();
  }
  awaitable<void> wait() {
    while (pending_ > 0) {
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer timer_;
  std::size_t pending_ = 0;
};

// Runs every task concurrently and returns their results in the tasks' order. A task
// that throws leaves fallback(i) in its place.
template <class T>
awaitable<std::vector<T>> gather(std::vector<awaitable<T>> tasks, std::function<T(std::size_t)> fallback) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<T>>(tasks.size());
  auto group = std::make_shared<WaitGroup>(ex);
  group->add(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(ex, std::move(tasks[i]), [results, group, fallback, i](std::exception_ptr e, T value) {
      (*results)[i] = e ? fallback(i) : std::move(value);
      group->done();
    });
  }
  co_await group->wait();
  co_return std::move(*results);
}

}  // namespace korvane
