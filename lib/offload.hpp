#pragma once
// Runs blocking work (a GLPI request) on another executor, or waits for another thread to hand
// over a result, and resumes the awaiting coroutine on its own executor, so the io threads
// never block.

#include <chrono>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick {

namespace offloading {

// Runs the work where it was posted, then posts the awaiting coroutine's resumption to that
// coroutine's own executor. Nothing after the work is queued on the work's executor: a
// coroutine spawned there (co_spawn) posts its completion behind every job queued meanwhile, so
// with one incident thread each answer waited for all the incidents that came after it.
template <typename Handler, typename Work>
struct job {
  using result = std::invoke_result_t<Work&>;
  // Tracked work keeps the coroutine's io_context running until the resumption is in.
  using resumeExecutor = std::decay_t<decltype(boost::asio::prefer(
      boost::asio::get_associated_executor(std::declval<Handler&>()),
      boost::asio::execution::outstanding_work.tracked))>;

  job(Handler h, Work w)
      : resumeOn(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                     boost::asio::execution::outstanding_work.tracked)),
        handler(std::move(h)),
        work(std::move(w)) {}

  resumeExecutor resumeOn;
  Handler handler;
  Work work;

  void operator()() {
    std::exception_ptr failed;
    result done{};
    try {
      done = work();
    } catch (...) {
      failed = std::current_exception();
    }
    boost::asio::post(resumeOn,
                      [handler = std::move(handler), failed, done = std::move(done)]() mutable {
                        std::move(handler)(failed, std::move(done));
                      });
  }
};

}  // namespace offloading

// Temporaries are kept out of the co_await expressions on purpose: g++ 12 destroys some of them
// twice there.
template <typename Executor, typename Work>
requires std::default_initializable<std::invoke_result_t<Work&>>
    boost::asio::awaitable<std::invoke_result_t<Work&>> offload(Executor executor, Work work) {
  using result = std::invoke_result_t<Work&>;
  auto start = [executor](auto handler, Work w) {
    boost::asio::post(executor,
                      offloading::job<decltype(handler), Work>{std::move(handler), std::move(w)});
  };
  auto running = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                             void(std::exception_ptr, result)>(
      std::move(start), boost::asio::use_awaitable, std::move(work));
  result done = co_await std::move(running);
  co_return done;
}

// A callback that hands a result over from any thread, called once.
template <typename T>
using resultCallback = std::move_only_function<void(T)>;

// Waits until `start`, called at once with a callback, or whoever it hands the callback to,
// calls it with the result, from any thread; or, once `limit` has passed without it, resumes
// with `late`, and a callback that comes after that is taken and dropped.
template <typename T, typename Start>
boost::asio::awaitable<T> whenCalledBackWithin(Start start, std::chrono::milliseconds limit,
                                               T late) {
  auto initiate = [limit, late](auto handler, Start begin) {
    using handlerType = decltype(handler);
    // The callback and the timer race for the one handler; whoever takes it resumes the
    // coroutine.
    struct race {
      explicit race(const boost::asio::any_io_executor& executor) : timer(executor) {}
      std::mutex mu;
      std::optional<handlerType> waiting;
      boost::asio::steady_timer timer;
    };
    auto resumeOn = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
    auto shared = std::make_shared<race>(boost::asio::get_associated_executor(handler));
    shared->waiting.emplace(std::move(handler));
    const auto settle = [shared, resumeOn](T value) {
      std::optional<handlerType> taken;
      {
        const std::lock_guard lock(shared->mu);
        if (!shared->waiting) return false;
        taken.emplace(std::move(*shared->waiting));
        shared->waiting.reset();
      }
      boost::asio::post(resumeOn,
                        [handler = std::move(*taken), value = std::move(value)]() mutable {
                          std::move(handler)(std::move(value));
                        });
      return true;
    };
    shared->timer.expires_after(limit);
    shared->timer.async_wait([settle, late](const boost::system::error_code& ec) {
      if (!ec) settle(late);
    });
    begin(resultCallback<T>([settle, shared](T value) {
      // The timer is the coroutine's executor's to touch.
      if (settle(std::move(value))) {
        boost::asio::post(shared->timer.get_executor(), [shared] { shared->timer.cancel(); });
      }
    }));
  };
  auto waiting = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(start));
  T done = co_await std::move(waiting);
  co_return done;
}

}  // namespace tarnwick
