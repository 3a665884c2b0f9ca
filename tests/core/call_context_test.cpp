// The call context reaching tool bodies and component entries of either form.
#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qorv_core/call_context.hpp"
#include "qorv_core/component.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/tool.hpp"

namespace QORV_UNITY_ID {

namespace {

namespace qc = qorv_core;
namespace asio = boost::asio;
namespace json = boost::json;

json::value run(qc::Task<json::value> task) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return result.get();
}

qc::CallContext some_context() {
  qc::CallContext context;
  context.span.trace_id = *qc::TraceId::from_hex("0af7651916cd43dd8448eb211c80319c");
  context.span.span_id = *qc::SpanId::from_hex("b7ad6b7169203331");
  return context;
}

TEST(CallContextInTools, BodiesTakingAContextReceiveTheCallersAndPlainOnesStillRun) {
  qc::Tool with_context{.name = "where",
                        .func = [](const json::object&, const qc::CallContext& context) -> qc::Task<json::value> {
                          co_return json::value(context.span.span_id.to_hex());
                        }};
  EXPECT_EQ(run(with_context.invoke({}, some_context())), json::value("b7ad6b7169203331"));
  EXPECT_EQ(run(with_context.invoke({})), json::value("0000000000000000"));

  qc::Tool plain{.name = "echo", .func = [](const json::object& args) -> qc::Task<json::value> {
                   co_return args.at("x");
                 }};
  EXPECT_EQ(run(plain.invoke({{"x", 1}}, some_context())), json::value(1));

  // An empty function stays empty, whichever form it came in.
  qc::Tool empty{.name = "nothing", .func = std::function<qc::Task<json::value>(const json::object&)>{}};
  EXPECT_FALSE(empty.func);
  EXPECT_THROW(run(empty.invoke({}, some_context())), qc::RuntimeError);
  qc::Task<json::value> (*no_body)(const json::object&) = nullptr;
  EXPECT_FALSE((qc::Tool{.name = "nothing", .func = no_body}.func));
  EXPECT_TRUE(plain.func);
}

TEST(CallContextInComponents, AnEntryTakingAContextReceivesTheRunsContext) {
  struct Where : qc::Component {
    Where() {
      main([](const json::object&, const qc::CallContext& context) -> qc::Task<json::value> {
        co_return json::value(context.span.trace_id.to_hex());
      });
    }
  } where;
  EXPECT_EQ(run(where.run({}, some_context())), json::value("0af7651916cd43dd8448eb211c80319c"));
  EXPECT_EQ(run(where.run({})), json::value("00000000000000000000000000000000"));
}

}  // namespace

}  // namespace QORV_UNITY_ID
