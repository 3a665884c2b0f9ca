// Client-side CPU of the xAI invoker (gRPC over TLS) against a local gRPC server in another
// process, beside the raw gRPC exchange of the same messages in the same run; and the memory held
// per in-flight streaming invocation.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <grpcpp/grpcpp.h>

#include "chat_bench.hpp"
#include "provider_clients/xai/client.hpp"
#include "qorv_zavodizod/lm_invoker/xai_lm_invoker.hpp"
#include "support/test_ca.hpp"
#include "xai/chat.grpc.pb.h"

namespace {

namespace pb = ::xai_api;
namespace net = qorv_core::net;
namespace lm = qorv_zavodizod::lm_invoker;
namespace utils = qorv_zavodizod::utils;
namespace xc = qorv_zavodizod::provider_clients::xai;

using namespace qorv_bench;

constexpr int kXaiChunks = 500;
constexpr const char* kKey = "xai-bench-key";

pb::GetChatCompletionResponse completion() {
  std::string answer;
  while (answer.size() < 1024) answer += "The quick brown fox jumps over the lazy dog. ";
  answer.resize(1024);
  pb::GetChatCompletionResponse reply;
  reply.set_id("resp-bench");
  reply.set_model("grok-bench");
  auto* output = reply.add_outputs();
  output->set_finish_reason(pb::REASON_STOP);
  output->mutable_message()->set_role(pb::ROLE_ASSISTANT);
  output->mutable_message()->set_content(answer);
  reply.mutable_usage()->set_prompt_tokens(25);
  reply.mutable_usage()->set_completion_tokens(230);
  return reply;
}

std::vector<pb::GetChatCompletionChunk> chunks() {
  std::vector<pb::GetChatCompletionChunk> out(kXaiChunks);
  for (int i = 0; i < kXaiChunks; ++i) {
    out[i].set_id("resp-bench");
    out[i].set_model("grok-bench");
    auto* output = out[i].add_outputs();
    output->mutable_delta()->set_role(pb::ROLE_ASSISTANT);
    output->mutable_delta()->set_content("token" + std::to_string(i) + " ");
  }
  out.back().mutable_outputs(0)->set_finish_reason(pb::REASON_STOP);
  out.back().mutable_usage()->set_prompt_tokens(25);
  out.back().mutable_usage()->set_completion_tokens(230);
  return out;
}

// Writes the chunks; for the model "slow", pauses 1.5 s halfway.
class ChunkWriter : public grpc::ServerWriteReactor<pb::GetChatCompletionChunk> {
 public:
  ChunkWriter(const std::vector<pb::GetChatCompletionChunk>& chunks, bool slow) : chunks_(chunks), slow_(slow) {
    next();
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
    if (slow_ && index_ == chunks_.size() / 2) {
      slow_ = false;
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        next();
      }).detach();
      return;
    }
    next();
  }
  void OnDone() override { delete this; }

 private:
  void next() {
    if (index_ < chunks_.size())
      StartWrite(&chunks_[index_++]);
    else
      Finish(grpc::Status::OK);
  }
  const std::vector<pb::GetChatCompletionChunk>& chunks_;
  std::size_t index_ = 0;
  bool slow_;
};

struct ChatService : pb::Chat::CallbackService {
  const pb::GetChatCompletionResponse reply = completion();
  const std::vector<pb::GetChatCompletionChunk> stream = chunks();

  grpc::ServerUnaryReactor* GetCompletion(grpc::CallbackServerContext* context, const pb::GetCompletionsRequest*,
                                          pb::GetChatCompletionResponse* response) override {
    *response = reply;
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerWriteReactor<pb::GetChatCompletionChunk>* GetCompletionChunk(
      grpc::CallbackServerContext*, const pb::GetCompletionsRequest* request) override {
    return new ChunkWriter(stream, request->model() == "slow");
  }
};

// The gRPC server in a forked process (made before this process starts gRPC), so that its CPU is
// not counted.
struct GrpcServerProcess {
  qorv_test::TestCertificates certificates = qorv_test::make_test_certificates({"127.0.0.1"});
  pid_t pid = -1;
  int port = 0;

  GrpcServerProcess() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      ChatService service;
      grpc::SslServerCredentialsOptions tls;
      tls.pem_key_cert_pairs.push_back({certificates.key_pem, certificates.cert_pem});
      grpc::ServerBuilder builder;
      int bound = 0;
      builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &bound);
      builder.RegisterService(&service);
      auto server = builder.BuildAndStart();
      if (!server || ::write(pipe_fds[1], &bound, sizeof bound) != sizeof bound) std::_Exit(1);
      server->Wait();
      std::_Exit(0);
    }
    ::close(pipe_fds[1]);
    if (::read(pipe_fds[0], &port, sizeof port) != sizeof port || port == 0) std::abort();
    ::close(pipe_fds[0]);
  }
  ~GrpcServerProcess() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

GrpcServerProcess& xai_server() {
  static GrpcServerProcess s;
  return s;
}

// The raw exchange: the invoker's channel settings and the same request, through the generated stub.
struct RawGrpc {
  std::unique_ptr<pb::Chat::Stub> stub = [] {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = xai_server().certificates.ca_pem;
    grpc::ChannelArguments arguments;
    arguments.SetMaxReceiveMessageSize(20 * 1024 * 1024);
    arguments.SetMaxSendMessageSize(20 * 1024 * 1024);
    arguments.SetInt("grpc.enable_http_proxy", 0);
    arguments.SetInt("grpc.enable_retries", 0);
    return pb::Chat::NewStub(grpc::CreateCustomChannel(
        xai_server().host(),
        grpc::CompositeChannelCredentials(grpc::SslCredentials(ssl), grpc::AccessTokenCredentials(kKey)), arguments));
  }();

  static pb::GetCompletionsRequest request(const std::string& model = "grok-bench") {
    pb::GetCompletionsRequest r;
    r.set_model(model);
    auto* system = r.add_messages();
    system->set_role(pb::ROLE_SYSTEM);
    system->add_content()->set_text("You are terse.");
    auto* user = r.add_messages();
    user->set_role(pb::ROLE_USER);
    user->add_content()->set_text("Write about foxes.");
    r.set_temperature(0.2f);
    return r;
  }

  // One call on the callback API, resumed on the awaiting coroutine's executor (as the invoker's).
  // `hop`: each chunk's delta is read on that executor instead of on gRPC's thread, as a consumer
  // running there must.
  qorv_core::Task<void> call(bool stream, bool read_deltas, bool hop = false, std::string model = "grok-bench") {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer done(executor, boost::asio::steady_timer::time_point::max());
    grpc::ClientContext context;
    // The invoker's default deadline: its grpc-timeout header and timer belong to the exchange.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(27 * 60));
    const pb::GetCompletionsRequest r = request(model);
    grpc::Status status;
    int deltas = 0;
    if (!stream) {
      pb::GetChatCompletionResponse response;
      stub->async()->GetCompletion(&context, &r, &response, [&](grpc::Status s) {
        status = std::move(s);
        boost::asio::post(executor, [&] { done.cancel(); });
      });
      co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      benchmark::DoNotOptimize(response.outputs(0).message().content().data());
    } else {
      struct Reader : grpc::ClientReadReactor<pb::GetChatCompletionChunk> {
        pb::GetChatCompletionChunk chunk;
        std::function<void()> on_chunk;
        std::function<void(grpc::Status)> on_done;
        void OnReadDone(bool ok) override {
          if (!ok) return;
          on_chunk();
          StartRead(&chunk);
        }
        void OnDone(const grpc::Status& s) override { on_done(s); }
      } reader;
      reader.on_chunk = [&] {
        if (hop) {
          boost::asio::post(executor, [&deltas, chunk = std::move(reader.chunk)] {
            if (!chunk.outputs(0).delta().content().empty()) ++deltas;
          });
          return;
        }
        if (read_deltas && !reader.chunk.outputs(0).delta().content().empty()) ++deltas;
        benchmark::DoNotOptimize(reader.chunk.id().data());
      };
      reader.on_done = [&](grpc::Status s) {
        status = std::move(s);
        boost::asio::post(executor, [&] { done.cancel(); });
      };
      stub->async()->GetCompletionChunk(&context, &r, &reader);
      reader.StartRead(&reader.chunk);
      reader.StartCall();
      co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (!status.ok()) throw std::runtime_error("raw gRPC call: " + status.error_message());
    if ((read_deltas || hop) && deltas != kXaiChunks) throw std::runtime_error("floor: missing deltas");
  }
};

RawGrpc& raw_grpc() {
  static RawGrpc raw;
  return raw;
}

// A stream through the library's gRPC client alone (no invoker), read to its end.
qorv_core::Task<void> client_stream(std::shared_ptr<xc::XAIClient> client) {
  auto stream = co_await client->stream_completion(boost::json::object{
      {"model", "slow"},
      {"messages", boost::json::array{{{"role", "ROLE_USER"}, {"content", boost::json::array{{{"text", "Hi"}}}}}}}});
  while (auto chunk = co_await stream->next()) benchmark::DoNotOptimize(chunk->size());
}

// The heap held per in-flight stream: 1,000 streams of the paused model at once, measured as the
// invoker's memory benchmark measures its streams; raw gRPC, or through the library's client.
void concurrent_streams_memory(benchmark::State& state, bool through_client) {
  constexpr int kConcurrent = 1000;
  RawGrpc& raw = raw_grpc();
  std::shared_ptr<xc::XAIClient> client;
  if (through_client)
    client = xc::XAIClient::from_params(utils::AnyMap{{"api_key", utils::Value(kKey)},
                                                      {"api_host", utils::Value(xai_server().host())},
                                                      {"root_certificates", utils::Value(xai_server().certificates.ca_pem)}});
  double heap_per_stream = 0.0;
  for (auto _ : state) {
    boost::asio::io_context io;
    const std::size_t heap_before = mallinfo2().uordblks;
    std::size_t heap_peak = heap_before;
    int finished = 0;
    for (int i = 0; i < kConcurrent; ++i)
      boost::asio::co_spawn(io, through_client ? client_stream(client) : raw.call(true, false, false, "slow"),
                            [&finished](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        ++finished;
      });
    boost::asio::co_spawn(
        io,
        [&]() -> qorv_core::Task<void> {
          boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
          while (finished < kConcurrent) {
            heap_peak = std::max(heap_peak, mallinfo2().uordblks);
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        },
        boost::asio::detached);
    io.run();
    heap_per_stream = std::max(heap_per_stream, static_cast<double>(heap_peak - heap_before) / kConcurrent);
  }
  state.counters["heap_kib_per_stream"] = benchmark::Counter(heap_per_stream / 1024.0);
}

std::shared_ptr<lm::BaseLMInvoker> make(std::shared_ptr<net::HttpClient>, std::string model) {
  return lm::XAILMInvoker::create(
      {.model_name = model.empty() ? "grok-bench" : std::move(model),
       .api_key = kKey,
       .model_kwargs = utils::AnyMap{{"api_host", utils::Value(xai_server().host())},
                                     {"root_certificates", utils::Value(xai_server().certificates.ca_pem)}},
       .base = {.default_hyperparameters = boost::json::object{{"temperature", 0.2}}}});
}

ProviderBench xai_bench() {
  ProviderBench bench;
  bench.prefix = "XAI_";
  bench.server = &xai_server;
  auto get = []() -> RawGrpc& { return raw_grpc(); };
  bench.raw_call = [get](bool stream) { return get().call(stream, false); };
  // Protobuf frames arrive parsed: the floor reads each chunk's delta.
  bench.floor_call = [get] { return get().call(true, true); };
  bench.make_invoker = &make;
  bench.stream_chunks = kXaiChunks;
  return bench;
}

const bool registered = register_provider_benchmarks(xai_bench());

// The floor with the hop to the caller's executor each chunk takes (gRPC delivers on its own threads),
// interleaved with the invoker.
const bool registered_hop = [] {
  benchmark::RegisterBenchmark("BM_XAI_PairedHop_StreamChunks", [](benchmark::State& state) {
    ProviderBench bench = xai_bench();
    detail::StreamingInvocation invocation{bench};
    run_pair(state, [] { return raw_grpc().call(true, true, true); }, [&] { return invocation(); }, kXaiChunks);
  })->MeasureProcessCPUTime();
  for (const bool through_client : {false, true})
    benchmark::RegisterBenchmark(through_client ? "BM_XAI_Client_ConcurrentStreamsMemory" : "BM_XAI_Raw_ConcurrentStreamsMemory",
                                 [through_client](benchmark::State& state) { concurrent_streams_memory(state, through_client); })
        ->Iterations(2)
        ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
