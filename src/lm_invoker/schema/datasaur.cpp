/*
 * Builds a DatasaurJWEConfig from typed fields or from a map of named settings, and writes it out
 * as JSON or text. model_validate reads the map into Fields and hands them to create, which checks
 * the lifetime, constructs the config and has infer_key_size derive the key length from the
 * algorithm names. The constructor checks nothing itself, so create is the way to a config with a
 * known key length.
 */
#include "qorv_zavodizod/lm_invoker/schema/datasaur.hpp"

#include <fmt/format.h>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::lm_invoker::schema::datasaur {
namespace {

// Linear search; the table's length N is deduced from the argument, and a name not in the table
// gives nullopt.
template <std::size_t N>
std::optional<int> lookup(const std::array<std::pair<std::string_view, int>, N>& table, std::string_view key) {
  for (const auto& [name, size] : table)
    if (name == key) return size;
  return std::nullopt;
}

}  // namespace

DatasaurJWEConfig::DatasaurJWEConfig(Fields f)
    : secret(std::move(f.secret)),
      claims(std::move(f.claims)),
      issuer(std::move(f.issuer)),
      expires_in_seconds(f.expires_in_seconds),
      alg(std::move(f.alg)),
      enc(std::move(f.enc)) {}

// With "dir" the shared key itself encrypts the content, so its size follows from enc; with any
// other alg the key wraps a content key, so the size follows from alg.
DatasaurJWEConfig& DatasaurJWEConfig::infer_key_size() {
  const std::optional<int> size =
      alg == "dir" ? lookup(JWE_ENCRYPTION_KEY_SIZES, enc) : lookup(JWE_KEY_WRAP_KEY_SIZES, alg);
  // A size of 0 in a table counts as unsupported, just like a missing name.
  if (!size || *size == 0)
    throw exceptions::ZavodizodValueError(
        fmt::format("Unsupported JWE configuration: alg={}, enc={}. Use a supported JWE algorithm and encryption and retry.",
                    qorv_core::pyrepr::quote(alg), qorv_core::pyrepr::quote(enc)));
  // Set only after the check, so a failed call leaves the earlier length in place.
  _key_len = *size;
  return *this;
}

DatasaurJWEConfig DatasaurJWEConfig::create(Fields fields) {
  if (fields.expires_in_seconds <= 0)
    throw utils::ValidationError("DatasaurJWEConfig",
                                 {{"expires_in_seconds", "Input should be greater than 0"}});
  DatasaurJWEConfig config(std::move(fields));
  // An unsupported algorithm is rethrown as ValidationError, the type also used for a bad
  // lifetime, so callers handle one kind of error for both.
  try {
    config.infer_key_size();
  } catch (const exceptions::ZavodizodValueError& e) {
    throw utils::ValidationError("DatasaurJWEConfig", {{"", e.message().value_or("")}});
  }
  return config;
}

DatasaurJWEConfig DatasaurJWEConfig::model_validate(const utils::AnyMap& input) {
  namespace conv = utils::conv;
  // The reader fills a plain string, which is wrapped as a SecretStr once reading is done; the one
  // in Fields is a placeholder until then.
  std::string secret_text;
  Fields f{.secret = qorv_zavodizod::schema::SecretStr("")};
  utils::RecordReader r("DatasaurJWEConfig", input);
  r.field("secret", secret_text, conv::string, utils::RecordReader::required);
  r.field("claims", f.claims, conv::map);
  r.field("issuer", f.issuer, conv::string);
  // The same bound as in create(), which tests again for callers that pass Fields directly.
  r.field("expires_in_seconds", f.expires_in_seconds, conv::integer, utils::RecordReader::optional, conv::ge(1));
  r.field("alg", f.alg, conv::string);
  r.field("enc", f.enc, conv::string);
  r.finish();
  f.secret = qorv_zavodizod::schema::SecretStr(std::move(secret_text));
  return create(std::move(f));
}

// The key length is left out: it follows from alg and enc, and create() derives it again.
boost::json::object DatasaurJWEConfig::to_json() const {
  return {{"secret", secret.str()}, {"claims", claims.to_json()}, {"issuer", issuer},
          {"expires_in_seconds", expires_in_seconds}, {"alg", alg}, {"enc", enc}};
}

std::string DatasaurJWEConfig::repr() const {
  using qorv_core::pyrepr::quote;
  return fmt::format("DatasaurJWEConfig(secret={}, claims={}, issuer={}, expires_in_seconds={}, alg={}, enc={})",
                     secret.repr(), claims.repr(), quote(issuer), expires_in_seconds, quote(alg), quote(enc));
}

}  // namespace qorv_zavodizod::lm_invoker::schema::datasaur
