#pragma once
// Runs blocking work (a GLPI request) on another executor and resumes the awaiting coroutine on
// its own, so the io threads never block.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

// Temporaries are kept out of the co_await expressions on purpose: g++ 12 destroys some of them
// twice there.
template <typename Executor, typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> offload(Executor executor, Work work) {
  using result = std::invoke_result_t<Work&>;
  auto task = [work = std::move(work)]() mutable -> boost::asio::awaitable<result> {
    co_return work();
  };
  auto running = boost::asio::co_spawn(executor, std::move(task), boost::asio::use_awaitable);
  result done = co_await std::move(running);
  co_return done;
}

}  // namespace tarnwick
