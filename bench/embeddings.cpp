// Client-side CPU per returned vector of one embeddings call of 1,000 inputs with 1,536-dimension
// vectors in one response, through the public API against a stand-in server in another process:
//   BM_Embeddings_JsonFloats  invoke (JSON floats) beside parsing the same reply bytes with
//                             Boost.JSON alone; times_raw is the ratio.
//   BM_Embeddings_Transport   the same exchanges as bytes only, for the share of the transport.
//   BM_Embeddings_Base64      invoke asking for base64 float32 vectors beside invoke with JSON
//                             floats; times_raw is base64 / JSON.
//   BM_Embeddings_HeldBytes   heap held per returned vector once the call has returned, and its
//                             ratio to the vector's float32 and double element bytes.
//   BM_Embeddings_Gzip        invoke with the JSON floats reply sent gzip-compressed beside invoke
//                             with it plain; times_raw is gzip / plain, and the counters give both
//                             sizes on the wire.
#include <cstring>
#include <random>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <zlib.h>

#include "chat_bench.hpp"
#include "qorv_zavodizod/em_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace {

namespace em = qorv_zavodizod::em_invoker;
namespace utils = qorv_zavodizod::utils;
namespace json = boost::json;

constexpr std::size_t kInputs = 1000;
constexpr std::size_t kDimensions = 1536;

// Values as the service writes them: float32 numbers in their shortest decimal form.
std::vector<std::vector<float>> reply_values() {
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.03f);
  std::vector<std::vector<float>> values(kInputs, std::vector<float>(kDimensions));
  for (auto& vector : values)
    for (float& x : vector) x = normal(random);
  return values;
}

std::string reply_body(bool base64) {
  std::string body = R"({"object":"list","data":[)";
  const auto values = reply_values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"object":"embedding","index":{},"embedding":)", i);
    if (base64) {
      std::string bytes(values[i].size() * 4, '\0');
      std::memcpy(bytes.data(), values[i].data(), bytes.size());
      body += '"' + qorv_zavodizod::schema::Attachment::encode_base64(bytes) + '"';
    } else {
      body += '[';
      for (std::size_t j = 0; j < values[i].size(); ++j) {
        if (j > 0) body += ',';
        body += fmt::format("{}", values[i][j]);
      }
      body += ']';
    }
    body += '}';
  }
  body += R"(],"model":"text-embedding-3-small","usage":{"prompt_tokens":1000,"total_tokens":1000}})";
  return body;
}

const std::string& body_bytes() {
  static const std::string body = reply_body(false);
  return body;
}

// The JSON floats reply as a server sends it gzip-compressed (zlib's default level).
const std::string& gzip_body_bytes() {
  static const std::string body = [] {
    const std::string& plain = body_bytes();
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }();
  return body;
}

enum class Reply { floats, base64, gzip_floats };

qorv_bench::ServerProcess& server(Reply reply) {
  static qorv_bench::ServerProcess floats({.completion = reply_body(false)});
  static qorv_bench::ServerProcess encoded({.completion = reply_body(true)});
  static qorv_bench::ServerProcess gzipped(
      {.completion = gzip_body_bytes(), .completion_headers = "Content-Encoding: gzip\r\n"});
  return reply == Reply::base64 ? encoded : reply == Reply::gzip_floats ? gzipped : floats;
}
qorv_bench::ServerProcess& server(bool base64) { return server(base64 ? Reply::base64 : Reply::floats); }

std::shared_ptr<em::OpenAIEMInvoker> make_invoker(bool base64, bool gzip = false) {
  em::OpenAIEMInvoker::Options o;
  o.model_name = "text-embedding-3-small";
  o.api_key = "sk-bench";
  o.base_url = server(gzip ? Reply::gzip_floats : base64 ? Reply::base64 : Reply::floats).url("/v1");
  o.model_kwargs = utils::AnyMap{{"http_client", utils::Value::object(std::make_shared<qorv_core::net::HttpClient>())}};
  if (base64) o.base.default_hyperparameters = json::object{{"encoding_format", "base64"}};
  return em::OpenAIEMInvoker::create(std::move(o));
}

const std::vector<em::EMContent>& inputs() {
  static const std::vector<em::EMContent> texts = [] {
    std::vector<em::EMContent> out;
    for (std::size_t i = 0; i < kInputs; ++i) out.emplace_back(fmt::format("input text number {}", i));
    return out;
  }();
  return texts;
}

qorv_core::Task<void> embed(em::OpenAIEMInvoker& invoker) {
  std::vector<em::Vector> vectors = co_await invoker.invoke(inputs());
  if (vectors.size() != kInputs || vectors.back().size() != kDimensions) throw std::runtime_error("bad answer");
  benchmark::DoNotOptimize(vectors.data());
}

qorv_core::Task<void> bare_parse() {
  json::value parsed = json::parse(body_bytes());
  benchmark::DoNotOptimize(&parsed);
  co_return;
}

void BM_Embeddings_JsonFloats(benchmark::State& state) {
  auto invoker = make_invoker(false);
  benchmark::DoNotOptimize(body_bytes().data());  // made before the timed runs
  qorv_bench::run_pair(state, [] { return bare_parse(); }, [&] { return embed(*invoker); }, kInputs);
}
BENCHMARK(BM_Embeddings_JsonFloats)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The transport alone: the same exchange as bytes (argument 1: the base64 reply), beside the bare
// parse of the JSON floats reply.
void BM_Embeddings_Transport(benchmark::State& state) {
  const bool base64 = state.range(0) == 1;
  auto http = std::make_shared<qorv_core::net::HttpClient>();
  json::array input;
  for (const auto& text : inputs()) input.emplace_back(std::get<std::string>(text));
  const json::object params{{"input", input}, {"model", "text-embedding-3-small"}};
  benchmark::DoNotOptimize(body_bytes().data());
  qorv_bench::run_pair(
      state, [] { return bare_parse(); },
      [&]() -> qorv_core::Task<void> {
        auto response = co_await http->request(
            qorv_bench::json_request(server(base64).url("/v1/embeddings"), params, {{"Authorization", "Bearer k"}}));
        benchmark::DoNotOptimize(response.body.data());
      },
      kInputs);
}
BENCHMARK(BM_Embeddings_Transport)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Embeddings_Base64(benchmark::State& state) {
  auto floats = make_invoker(false);
  auto encoded = make_invoker(true);
  qorv_bench::run_pair(state, [&] { return embed(*floats); }, [&] { return embed(*encoded); }, kInputs);
}
BENCHMARK(BM_Embeddings_Base64)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Embeddings_Gzip(benchmark::State& state) {
  auto plain = make_invoker(false);
  auto gzipped = make_invoker(false, true);
  qorv_bench::run_pair(state, [&] { return embed(*plain); }, [&] { return embed(*gzipped); }, kInputs);
  state.counters["plain_reply_bytes"] = static_cast<double>(body_bytes().size());
  state.counters["gzip_reply_bytes"] = static_cast<double>(gzip_body_bytes().size());
}
BENCHMARK(BM_Embeddings_Gzip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Embeddings_HeldBytes(benchmark::State& state) {
  auto invoker = make_invoker(false);
  double held = 0.0;
  for (auto _ : state) {
    boost::asio::io_context io;
    std::vector<em::Vector> vectors;
    malloc_trim(0);
    const std::size_t before = mallinfo2().uordblks;
    boost::asio::co_spawn(
        io, [&]() -> qorv_core::Task<void> { vectors = co_await invoker->invoke(inputs()); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();
    const std::size_t after = mallinfo2().uordblks;
    const double per_vector = (static_cast<double>(after) - static_cast<double>(before)) / kInputs;
    held = held == 0.0 ? per_vector : std::min(held, per_vector);
  }
  state.counters["held_bytes_per_vector"] = held;
  state.counters["times_float32_bytes"] = held / (kDimensions * sizeof(float));
  state.counters["times_double_bytes"] = held / (kDimensions * sizeof(double));
}
BENCHMARK(BM_Embeddings_HeldBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
