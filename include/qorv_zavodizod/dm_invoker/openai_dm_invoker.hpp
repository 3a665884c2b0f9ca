// Decision invoker for OpenAI's typed Decisions API: one decisions request per attempt through
// the OpenAI client, built from options fixed at construction.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"

namespace qorv_zavodizod::dm_invoker {

struct OpenAIDMInvokerTestPeer;

class OpenAIDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    std::string model_name{};
    // None: the client reads OPENAI_API_KEY.
    std::optional<std::string> api_key{};
    // Further client options ("base_url", "organization", "default_headers", ...), merged last
    // into client_kwargs, so "timeout" or "api_key" given here win. "max_retries" switches the
    // client's own retries on; each attempt of the invoker's retry configuration then makes up to
    // 1 + max_retries requests, within the attempt's time-out.
    std::optional<utils::AnyMap> model_kwargs{};
    // default_hyperparameters, retry_config, client_config.
    DMInvokerOptions base{};
  };

  // Accepts inline images in the state only.
  static const DMInvokerClassInfo& static_class_info();
  static std::shared_ptr<OpenAIDMInvoker> create(Options options);

  OpenAIDMInvoker(DMConstructKey key, Options options);

  // "api_key", "timeout", "max_retries", then model_kwargs.
  const utils::AnyMap& client_kwargs() const noexcept { return client_.client_kwargs; }
  qorv_core::Task<void> _release_resources() override;

 protected:
  friend struct OpenAIDMInvokerTestPeer;

  qorv_core::Task<zs::DMOutput> _invoke(const zs::DMInput& dm_input) override;

  // One user message holding the state's text and image parts.
  utils::Value _format_state(const zs::DMContent& state) const override;
  // A list of question objects, each carrying its name.
  utils::Value _format_questions(const zs::DMQuestions& questions) const override;
  utils::Value _format_question(const std::string& name, const zs::DMQuestion& question) const override;

  zs::DMAnswers _process_answers(const boost::json::value& response) const override;
  std::optional<zs::TokenUsage> _process_usage(const boost::json::value& response) const override;
  static zs::DMAnswer _process_answer(const boost::json::object& answer);

  // ---- state formatting steps; `images` collects every image part of one state in order.
  utils::ValueList _format_state_parts(const utils::Value& value, utils::ValueList& images) const;
  utils::ValueList _format_mapping(const utils::AnyMap& mapping, utils::ValueList& images) const;
  utils::Value _serialize_mapping_value(const utils::Value& value, utils::ValueList& images) const;
  static std::string _image_placeholder(std::size_t index, const zs::attachment::Attachment& attachment);
  static utils::Value _format_noul_question(const std::string& name, const std::string& instructions,
                                            const zs::DMQuestion& question);
  static utils::Value _format_choice_question(const std::string& name, const std::string& instructions,
                                              const zs::DMQuestion& question);
  static utils::Value _format_score_question(const std::string& name, const std::string& instructions,
                                             const zs::DMQuestion& question);
  static utils::Value _format_text(const std::string& content);
  static utils::Value _format_attachment(const zs::attachment::Attachment& content);

 private:
  std::shared_ptr<client_management::ManagedClient> make_client() const;

  client_management::PersistentClientMixin client_;
};

}  // namespace qorv_zavodizod::dm_invoker
