// Every recorded real Chat Completions exchange, replayed by the fake server through the client.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "provider_clients/openai/client.hpp"
#include "qorv_core/net/errors.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;
using qorv_test::run_task;
namespace oa = qorv_zavodizod::provider_clients::openai;

constexpr std::string_view kSuffix = "/chat/completions";

// The frames' data, read independently of the client: LF or CRLF lines, blank-line separated.
std::vector<std::string> frame_data(std::string body) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i)
    if (!(body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) text += body[i];
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    std::string frame = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 2;
    std::string data;
    bool any = false;
    std::size_t pos = 0;
    while (pos <= frame.size()) {
      std::size_t nl = frame.find('\n', pos);
      std::string line = frame.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? frame.size() + 1 : nl + 1;
      if (line.rfind("data:", 0) != 0) continue;
      std::string value = line.substr(5);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      data += (any ? "\n" : "") + value;
      any = true;
    }
    if (any) out.push_back(data);
  }
  return out;
}

TEST(RecordedChatCompletions, EveryExchangeReplaysThroughTheClient) {
  const auto exchanges = qorv_test::load_recorded("chat_completions");
  ASSERT_FALSE(exchanges.empty());
  std::size_t streams = 0, completions = 0, errors = 0;
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.source);
    std::string path = e.path.substr(0, e.path.find('?'));
    ASSERT_TRUE(path.ends_with(kSuffix)) << path;
    qorv_test::FakeServer server;
    server.route(e.method, path, qorv_test::Reply::replay(e));
    oa::ClientOptions options;
    options.api_key = "sk-recorded";
    options.base_url = server.url(path.substr(0, path.size() - kSuffix.size()));
    options.http_client = std::make_shared<net::HttpClient>(server.client_options());
    oa::OpenAIClient client(options);
    const bool is_stream = e.content_type.find("event-stream") != std::string::npos;
    json::object params{{"model", "m"}, {"messages", json::array{}}};

    if (e.status >= 400) {
      ++errors;
      try {
        if (is_stream)
          run_task([&] { return client.stream_chat_completion(params); });
        else
          run_task([&] { return client.create_chat_completion(params); });
        ADD_FAILURE() << "no error raised";
      } catch (const oa::OpenAIError& err) {
        EXPECT_EQ(err.qualified_type, "openai." + std::string(oa::status_error_kind(e.status)));
        json::value body = json::parse(e.body);
        const json::value* inner = body.as_object().if_contains("error");
        EXPECT_EQ(err.body, inner ? *inner : body);
        EXPECT_EQ(err.http_status(), e.status);
      }
      continue;
    }

    if (!is_stream) {
      json::error_code ec;
      json::value expected = json::parse(e.body, ec);
      if (ec) {
        // A body that is not JSON at all is refused, never returned as a completion.
        try {
          run_task([&] { return client.create_chat_completion(params); });
          ADD_FAILURE() << "non-JSON body accepted";
        } catch (const oa::OpenAIError& err) {
          EXPECT_EQ(err.qualified_type, "openai.APIResponseValidationError");
        }
        continue;
      }
      ++completions;
      EXPECT_EQ(run_task([&] { return client.create_chat_completion(params); }), expected);
      continue;
    }

    ++streams;
    std::vector<json::value> expected;
    bool has_done = false;
    for (const auto& data : frame_data(e.body)) {
      if (data.starts_with("[DONE]")) {
        has_done = true;
        break;
      }
      expected.push_back(json::parse(data));
    }
    std::vector<json::value> got;
    std::exception_ptr failure;
    run_task([&]() -> Task<void> {
      oa::EventStream stream = co_await client.stream_chat_completion(params);
      try {
        while (auto chunk = co_await stream.next()) got.push_back(std::move(*chunk));
      } catch (const net::StreamCutError&) {
        failure = std::current_exception();
      }
    });
    EXPECT_EQ(got, expected);
    if (has_done) {
      EXPECT_FALSE(failure) << "a complete stream raised";
    } else {
      // Ended without [DONE]: raised at the end, after an embedded error frame was delivered.
      EXPECT_TRUE(failure);
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(got.back().as_object().contains("error"));
    }
  }
  EXPECT_GT(streams, 0u);
  EXPECT_GT(completions, 0u);
  EXPECT_GT(errors, 0u);
}

}  // namespace
