// The application's log handler in place of the console.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_core::LoggerManager;
using qorv_core::LogLevel;
using qorv_core::LogRecord;

// Restores the console at the default level when the test ends.
struct ConsoleRestore {
  ~ConsoleRestore() {
    LoggerManager::set_handler({});
    LoggerManager::set_level(LogLevel::warning);
  }
};

TEST(LoggerManagerHandler, TakesEveryRecordAtOrAboveTheLevelInsteadOfTheConsole) {
  ConsoleRestore restore;
  auto records = std::make_shared<std::vector<LogRecord>>();
  LoggerManager::set_level(LogLevel::info);
  LoggerManager::set_handler([records](const LogRecord& record) { records->push_back(record); });
  auto logger = LoggerManager().get_logger("app.handler");

  testing::internal::CaptureStderr();
  logger->debug("below the level");
  logger->info("Invoking 'openai/gpt-4o-mini'");
  logger->error("The call failed", std::make_exception_ptr(std::runtime_error("socket closed")));
  const std::string console_with_handler = testing::internal::GetCapturedStderr();

  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].logger, "app.handler");
  EXPECT_EQ((*records)[0].level, LogLevel::info);
  EXPECT_EQ((*records)[0].message, "Invoking 'openai/gpt-4o-mini'");
  EXPECT_EQ((*records)[0].exception, "");
  EXPECT_EQ((*records)[1].level, LogLevel::error);
  EXPECT_EQ((*records)[1].exception, "std::runtime_error: socket closed");
  EXPECT_EQ(console_with_handler, "");

  // An empty function gives the records back to the console.
  LoggerManager::set_handler({});
  testing::internal::CaptureStderr();
  logger->warning("back on the console");
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("app.handler - back on the console"), std::string::npos) << console;
  EXPECT_EQ(records->size(), 2u);

  // A handler that throws costs the record, not the caller's call.
  LoggerManager::set_handler([](const LogRecord&) { throw std::runtime_error("sink down"); });
  EXPECT_NO_THROW(logger->warning("dropped"));
}

TEST(LoggerManagerHandler, ReplacedWhileOtherThreadsLog) {
  std::atomic<int> first{0}, second{0};
  ConsoleRestore restore;
  LoggerManager::set_handler([&first](const LogRecord&) { ++first; });
  constexpr int kThreads = 4, kRecords = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      auto logger = LoggerManager().get_logger("app.threads");
      for (int i = 0; i < kRecords; ++i) logger->warning("record");
    });
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0)
      LoggerManager::set_handler([&second](const LogRecord&) { ++second; });
    else
      LoggerManager::set_handler([&first](const LogRecord&) { ++first; });
  }
  for (auto& thread : threads) thread.join();
  // Every record went to exactly one of the two functions.
  EXPECT_EQ(first + second, kThreads * kRecords);
}

}  // namespace

}  // namespace QORV_UNITY_ID
