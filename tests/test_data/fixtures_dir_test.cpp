// Where the tests find their data: tests/fixtures of the source tree, or the folder named by
// QORV_TEST_FIXTURES, read when a fixture is opened (no rebuild); a missing file is an error.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/env_guard.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace fs = std::filesystem;

TEST(TestFixtures, DefaultFolderHoldsTheDataWithItsLicences) {
  qorv_test::EnvGuard env("QORV_TEST_FIXTURES", std::nullopt);
  EXPECT_EQ(fs::path(qorv_test::fixtures_dir()), fs::path(QORV_SOURCE_DIR) / "tests" / "fixtures");
  for (const char* file : {"recorded/LICENSE", "aws-sigv4/LICENSE", "aws-sigv4/NOTICE", "jose-cookbook/README.md",
                           "openai-openapi/LICENSE", "provider-schemas/anthropic/LICENSE",
                           "provider-schemas/bedrock/NOTICE", "provider-schemas/gemini/LICENSE"})
    EXPECT_NO_THROW(qorv_test::fixture_path(file)) << file;
  EXPECT_FALSE(qorv_test::load_recorded("chat_completions").empty());
}

TEST(TestFixtures, EnvironmentNamesAnotherSetAtRunTime) {
  const fs::path dir = fs::temp_directory_path() / ("qorv_fixtures_" + std::to_string(::getpid()));
  fs::create_directories(dir / "recorded");
  std::ofstream(dir / "recorded" / "chat_completions.jsonl")
      << R"({"source":"mine#0","api":"chat_completions","method":"POST","path":"/v1/chat/completions",)"
      << R"("request_body":null,"status":200,"content_type":"application/json","body_encoding":"text","body":"{}"})"
      << "\n";
  {
    qorv_test::EnvGuard env("QORV_TEST_FIXTURES", dir.string());
    EXPECT_EQ(qorv_test::fixtures_dir(), dir.string());
    const auto exchanges = qorv_test::load_recorded("chat_completions");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].source, "mine#0");
    // A file the other set lacks fails, naming where it was looked for; it never falls back.
    try {
      qorv_test::load_recorded("anthropic_messages");
      ADD_FAILURE() << "no error for a missing fixture";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find((dir / "recorded" / "anthropic_messages.jsonl").string()),
                std::string::npos)
          << e.what();
    }
  }
  fs::remove_all(dir);
}

}  // namespace QORV_UNITY_ID
