#include "provider_clients/aws/credentials.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "provider_clients/aws/errors.hpp"

namespace qorv_zavodizod::provider_clients::aws {

namespace aws_credentials_detail {

std::optional<std::string> given(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Section name to its key/value pairs; lines starting with "#" or ";" are comments.
std::map<std::string, std::map<std::string, std::string>> read_ini(const std::string& path) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::ifstream in(path);
  std::string line;
  std::map<std::string, std::string>* current = nullptr;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      current = &sections[trim(std::string_view(t).substr(1, t.size() - 2))];
      continue;
    }
    const auto eq = t.find('=');
    if (current == nullptr || eq == std::string::npos) continue;
    (*current)[trim(std::string_view(t).substr(0, eq))] = trim(std::string_view(t).substr(eq + 1));
  }
  return sections;
}

std::optional<Credentials> pair(std::optional<std::string> id, std::optional<std::string> secret,
                                std::optional<std::string> token, std::string_view missing_provider) {
  if (!id && !secret) return std::nullopt;
  if (!id || !secret)
    throw make_local_error("PartialCredentialsError",
                           "Partial credentials found in " + std::string(missing_provider) + ", missing: " +
                               (id ? "aws_secret_access_key" : "aws_access_key_id"));
  return Credentials{std::move(*id), std::move(*secret), token.value_or("")};
}

}  // namespace aws_credentials_detail

using namespace aws_credentials_detail;

Credentials resolve_credentials(const CredentialArgs& args) {
  if (auto c = pair(given(args.access_key_id), given(args.secret_access_key), given(args.session_token), "explicit"))
    return *c;
  if (auto c = pair(env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN"), "env"))
    return *c;
  std::optional<std::string> profile = given(args.profile);
  const bool named = profile.has_value() || env("AWS_PROFILE").has_value();
  if (!profile) profile = env("AWS_PROFILE");
  if (!profile) profile = "default";
  std::optional<std::string> file = env("AWS_SHARED_CREDENTIALS_FILE");
  if (!file)
    if (auto home = env("HOME")) file = *home + "/.aws/credentials";
  if (file) {
    const auto sections = read_ini(*file);
    const auto it = sections.find(*profile);
    if (it != sections.end()) {
      auto get = [&](const char* key) -> std::optional<std::string> {
        const auto v = it->second.find(key);
        return v == it->second.end() || v->second.empty() ? std::nullopt : std::optional<std::string>(v->second);
      };
      if (auto c = pair(get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token"),
                        "shared-credentials-file"))
        return *c;
    } else if (named) {
      throw make_local_error("ProfileNotFound", "The config profile (" + *profile + ") could not be found");
    }
  } else if (named) {
    throw make_local_error("ProfileNotFound", "The config profile (" + *profile + ") could not be found");
  }
  throw make_local_error("NoCredentialsError",
                         "Unable to locate credentials. Pass an access key pair, set AWS_ACCESS_KEY_ID and "
                         "AWS_SECRET_ACCESS_KEY, or add the keys to the shared credentials file, then retry.");
}

}  // namespace qorv_zavodizod::provider_clients::aws
