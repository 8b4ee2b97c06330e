#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

// An io_context run by one thread for the length of a test, and a way to run a coroutine on it to the end.
namespace quorv::scrape::testing {

class TestExecutor {
 public:
  TestExecutor() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~TestExecutor() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  boost::asio::io_context& io() { return io_; }

  template <class T>
  T Run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace quorv::scrape::testing
