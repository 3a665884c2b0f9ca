// Sends an image with a question and gets the answer back as JSON that follows a response schema.
// The same code serves every provider: the model identifier picks it (each provider has its own
// wire form of schemas and images; Anthropic's, for one, is a forced tool call).
//
//   structured_output <model-id> [image-path]
//
// Model identifiers, e.g. "openai-chat-completions/gpt-4o-mini", "anthropic/claude-3-5-haiku-latest"
// or "openai-chat-completions/http://127.0.0.1:8080/v1:my-model". Without an image path a small
// built-in PNG (a red square) is sent. The key comes from QORV_API_KEY, else the provider's own
// variable (OPENAI_API_KEY, ANTHROPIC_API_KEY...). QORV_BASE_URL, when set, points a provider
// whose identifier carries no address (Anthropic) at another server, such as a local stand-in.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "qorv_core/print_error.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;

namespace {

// An 8x8 red PNG.
constexpr const char* kRedSquarePng =
    "iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR42mO4oKCAFTEMLQkAvk5EAYUHFA8AAAAASUVORK5CYII=";

// The shape of the answer. A "title" names it (some providers need one); every field is required.
json::object image_report_schema() {
  return {{"title", "ImageReport"},
          {"type", "object"},
          {"properties",
           {{"caption", {{"type", "string"}, {"description", "One sentence describing the image"}}},
            {"main_color", {{"type", "string"}, {"description", "The dominant colour, in plain English"}}},
            {"object_count", {{"type", "integer"}, {"description", "How many distinct objects it shows"}}},
            {"has_text", {{"type", "boolean"}, {"description", "Whether the image contains writing"}}}}},
          {"required", json::array{"caption", "main_color", "object_count", "has_text"}}};
}

qorv_core::Task<int> run(std::string model_id, std::optional<std::string> api_key,
                         std::optional<std::string> base_url, std::optional<std::string> image_path) {
  std::optional<utils::AnyMap> config;
  if (base_url) config = utils::AnyMap{{"model_kwargs", utils::Value(utils::AnyMap{{"base_url", utils::Value(*base_url)}})}};
  auto invoker = lm::build_lm_invoker(model_id, api_key ? utils::Value(*api_key) : utils::Value(), config);
  invoker->set_response_schema(image_report_schema());

  auto image = image_path ? schema::attachment::Attachment::from_path(*image_path)
                          : schema::attachment::Attachment::from_base64(kRedSquarePng, "red_square.png");
  std::vector<schema::MessageContent> question{std::string("Describe this image."), image};
  std::cout << "model: " << invoker->model_id() << "\nimage: " << image->filename << " ("
            << image->mime_type << ", " << image->data.size() << " bytes)\n";

  schema::LMOutput output = co_await invoker->invoke(std::vector<schema::Message>{schema::Message::user(question)});
  co_await invoker->release_resources();

  // A map schema gives the answer back as a map; a record type would give the record.
  std::optional<schema::LMOutputData> answer = output.structured_output();
  const auto* report = answer ? std::get_if<utils::AnyMap>(&*answer) : nullptr;
  if (report == nullptr) {
    std::cerr << "no structured answer in the output: " << output.text() << "\n";
    co_return 1;
  }
  std::cout << "structured answer: " << json::serialize(report->to_json()) << "\n";
  if (const utils::Value* color = report->find("main_color"); color != nullptr && color->is_string())
    std::cout << "main colour: " << color->as_string() << "\n";
  co_return 0;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <model-id> [image-path]\n";
    return 2;
  }
  std::optional<std::string> image_path;
  if (argc > 2) image_path = argv[2];

  boost::asio::io_context io;
  int status = 1;
  boost::asio::co_spawn(io, run(argv[1], env("QORV_API_KEY"), env("QORV_BASE_URL"), image_path),
                        [&status](std::exception_ptr error, int result) {
                          if (!error) {
                            status = result;
                            return;
                          }
                          qorv_core::print_error(std::cerr, error);
                        });
  io.run();
  return status;
}
