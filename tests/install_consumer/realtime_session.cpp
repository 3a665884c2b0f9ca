// A realtime session, as qorv_zavodizod::realtime links it; built only (it would talk to a provider).
#include <utility>

#include <qorv_zavodizod/realtime/openai_realtime_session.hpp>

int main() {
  qorv_zavodizod::realtime_session::OpenAIRealtimeSession::Options options;
  options.model_name = "gpt-realtime";
  options.api_key = "sk-test";
  qorv_zavodizod::realtime_session::OpenAIRealtimeSession session(std::move(options));
  return 0;
}
