/*
 * Turns Google service account data into signed sign-in assertions and into the auth parameters of
 * a Google client. A key file or a parsed info map ends up in from_service_account_info, which
 * checks the entries and parses the RSA key; make_assertion later signs a JWT with that key. While
 * a KeyFilesOfATable object is alive on a thread, files loaded there are read with a size cap,
 * their errors are replaced by one general message, and the credentials are marked
 * google_hosts_only_. build_google_auth_params picks between an API key and service account
 * credentials.
 */
#include "qorv_zavodizod/utils/google.hpp"

#include <fstream>
#include <sstream>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "utils/rs256.hpp"

namespace qorv_zavodizod::utils {
namespace {

// Encodes without "=" padding, as JWT segments require. Three bytes become four characters; a tail
// of one or two bytes becomes two or three. "Ma" packs to 0x4D6100 and gives the indexes 19, 22
// and 4, so "TWE".
std::string base64url(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for input shorter than two bytes.
  // The casts to uint8_t keep bytes above 0x7F from sign-extending into the other bits of n.
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16 | static_cast<std::uint8_t>(data[i + 1]) << 8 |
                            static_cast<std::uint8_t>(data[i + 2]);
    out += kAlphabet[n >> 18 & 63], out += kAlphabet[n >> 12 & 63], out += kAlphabet[n >> 6 & 63],
        out += kAlphabet[n & 63];
  }
  if (i + 1 == data.size()) {
    const std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16;
    out += kAlphabet[n >> 18 & 63], out += kAlphabet[n >> 12 & 63];
  } else if (i + 2 == data.size()) {
    const std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16 | static_cast<std::uint8_t>(data[i + 1]) << 8;
    out += kAlphabet[n >> 18 & 63], out += kAlphabet[n >> 12 & 63], out += kAlphabet[n >> 6 & 63];
  }
  return out;
}

// A missing entry and a null entry both give none; any other value that is not a string throws. An
// empty string counts as present.
std::optional<std::string> text_entry(const AnyMap& info, std::string_view key) {
  const Value* v = info.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string())
    throw exceptions::ZavodizodValueError("The service account info entry " + qorv_core::pyrepr::quote(key) +
                                          " must be a string. Fix the service account info and retry.");
  return v->as_string();
}

}  // namespace

// Owns the parsed key. EVP_PKEY_free accepts null, so a Key whose parse failed can be destroyed as
// well.
struct ServiceAccountCredentials::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Defaulted here, after Key, because destroying key_ needs the complete type.
ServiceAccountCredentials::~ServiceAccountCredentials() = default;

std::shared_ptr<ServiceAccountCredentials> ServiceAccountCredentials::from_service_account_info(
    const AnyMap& info, std::vector<std::string> scopes) {
  const auto email = text_entry(info, "client_email");
  const auto pem = text_entry(info, "private_key");
  if (!email || !pem)
    throw exceptions::ZavodizodValueError(
        "The service account info must hold 'client_email' and 'private_key'. Use the contents of a service account "
        "key file and retry.");
  std::shared_ptr<ServiceAccountCredentials> creds(new ServiceAccountCredentials());
  creds->client_email_ = *email;
  creds->private_key_id_ = text_entry(info, "private_key_id");
  // Only a missing or null token_uri falls back to Google's; an empty string is kept as given.
  creds->token_uri_ = text_entry(info, "token_uri").value_or(std::string(GOOGLE_TOKEN_URI));
  creds->project_id_ = text_entry(info, "project_id");
  creds->scopes_ = std::move(scopes);
  // The Key exists before the parse so that it owns the result at once, and the throw below frees
  // a key of the wrong type.
  creds->key_ = std::make_unique<Key>();
  // The BIO reads from pem's own memory without copying it, so pem has to stay alive until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio != nullptr) {
    creds->key_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  // The null test must come first, since the second half inspects the key. Keys of other types,
  // such as EC, parse without error but cannot make the RS256 signature that make_assertion
  // announces.
  if (creds->key_->pkey == nullptr || EVP_PKEY_get_base_id(creds->key_->pkey) != EVP_PKEY_RSA)
    throw exceptions::ZavodizodValueError(
        "The service account private key could not be read as an RSA key. Use the contents of a service account key "
        "file and retry.");
  return creds;
}

namespace {

// Per thread, so a scope opened on one thread does not affect files loaded on another.
thread_local bool key_files_of_a_table = false;

// Service-account key files are a few KiB.
constexpr std::size_t kMaxTableKeyFileBytes = 64 * 1024;

}  // namespace

// Keeps the previous flag so that scopes can nest: an inner scope saves true and puts true back,
// and only the outermost one returns the flag to false.
KeyFilesOfATable::KeyFilesOfATable() : outer_(std::exchange(key_files_of_a_table, true)) {}

KeyFilesOfATable::~KeyFilesOfATable() { key_files_of_a_table = outer_; }

bool KeyFilesOfATable::active() noexcept { return key_files_of_a_table; }

std::pair<std::shared_ptr<ServiceAccountCredentials>, std::optional<std::string>>
ServiceAccountCredentials::load_credentials_from_file(const std::string& path, std::vector<std::string> scopes) {
  // Read once before the try block, because the size cap, the google_hosts_only_ mark and the
  // catch block must all follow the same answer.
  const bool of_a_table = KeyFilesOfATable::active();
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in)
      throw exceptions::ZavodizodFileNotFoundError("The credentials file " + qorv_core::pyrepr::quote(path) +
                                                   " could not be read. Check the path and retry.");
    std::stringstream buffer;
    if (of_a_table) {
      // A table's file is read up to the size of any key file, whatever it names.
      std::string head(kMaxTableKeyFileBytes + 1, '\0');
      // Asks for one byte more than the cap so that a file of exactly 65536 bytes passes while a
      // longer one yields 65537 and is refused. A shorter file sets the stream's fail state, which
      // is why gcount and not the stream decides.
      in.read(head.data(), static_cast<std::streamsize>(head.size()));
      if (static_cast<std::size_t>(in.gcount()) > kMaxTableKeyFileBytes)
        throw exceptions::ZavodizodValueError("The credentials file is too large.");
      head.resize(static_cast<std::size_t>(in.gcount()));
      buffer.str(std::move(head));
    } else {
      buffer << in.rdbuf();
    }
    boost::system::error_code ec;
    const auto json = boost::json::parse(buffer.str(), ec);
    if (ec || !json.is_object())
      throw exceptions::ZavodizodValueError("The credentials file " + qorv_core::pyrepr::quote(path) +
                                            " is not a JSON object. Use a service account key file and retry.");
    const AnyMap info = AnyMap::from_json(json.as_object());
    // A file without a type entry is accepted and left to the checks on its other entries.
    if (const auto type = text_entry(info, "type"); type && *type != "service_account")
      throw exceptions::ZavodizodValueError("The credentials file " + qorv_core::pyrepr::quote(path) +
                                            " is not a service account key. Use a service account key file and retry.");
    auto creds = from_service_account_info(info, std::move(scopes));
    creds->google_hosts_only_ = of_a_table;
    auto project = creds->project_id();
    return {std::move(creds), std::move(project)};
  } catch (const std::exception&) {
    // Direct callers get the original exception. For a table's file the replacement hides the path
    // and whether the file was missing, too large or malformed.
    if (!of_a_table) throw;
    throw exceptions::ZavodizodValueError(
        "The credentials file a catalog row names could not be used as a service account key. Name a readable "
        "service account key file and retry.");
  }
}

// The token endpoint is the audience, and the assertion runs for 3600 seconds from now: an iat of
// 1000 gives an exp of 4600. Scopes are joined by single spaces, so "a" and "b" become "a b".
std::string ServiceAccountCredentials::make_assertion(std::chrono::system_clock::time_point now) const {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  boost::json::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  if (private_key_id_) header["kid"] = *private_key_id_;
  std::string scope;
  for (const auto& s : scopes_) scope += (scope.empty() ? "" : " ") + s;
  const boost::json::object claims{
      {"iss", client_email_}, {"scope", scope}, {"aud", token_uri_}, {"iat", iat}, {"exp", iat + 3600}};
  // The signature covers these exact characters, so the same string is signed and returned;
  // serializing again could change the bytes.
  const std::string input = base64url(boost::json::serialize(header)) + "." + base64url(boost::json::serialize(claims));

  const std::optional<std::string> signature = rs256_signature(key_->pkey, input);
  if (!signature) throw exceptions::ZavodizodRuntimeError("Signing the service account assertion failed. Check the key and retry.");
  return input + "." + base64url(*signature);
}

// Shows the email and project only, which keeps the private key and its id out of logs.
std::string ServiceAccountCredentials::repr() const {
  return "ServiceAccountCredentials(client_email=" + qorv_core::pyrepr::quote(client_email_) + ", project_id=" +
         (project_id_ ? qorv_core::pyrepr::quote(*project_id_) : std::string("None")) + ")";
}

AnyMap build_google_auth_params(const std::optional<std::string>& api_key,
                                const std::optional<std::string>& credentials_path,
                                const std::optional<AnyMap>& credentials_info, const std::optional<std::string>& project_id,
                                const std::optional<std::string>& location) {
  // Counts presence, not content, so an empty string still counts as given.
  const int given = int(api_key.has_value()) + int(credentials_path.has_value()) + int(credentials_info.has_value());
  if (given > 1)
    throw exceptions::ZavodizodValueError(
        "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for Google "
        "Gen AI and service account credentials (file path or dict)for Google Vertex AI.");
  // With an API key the project and location arguments are not passed on.
  if (api_key) return AnyMap{{"api_key", *api_key}};
  const std::vector<std::string> scopes(constants::GOOGLE_SCOPES.begin(), constants::GOOGLE_SCOPES.end());
  std::shared_ptr<ServiceAccountCredentials> creds;
  std::optional<std::string> default_project;
  if (credentials_path) {
    std::tie(creds, default_project) = ServiceAccountCredentials::load_credentials_from_file(*credentials_path, scopes);
  } else if (credentials_info) {
    creds = ServiceAccountCredentials::from_service_account_info(*credentials_info, scopes);
    // A project_id of another type has already thrown above; this test lets a null one leave the
    // default unset.
    if (const Value* p = credentials_info->find("project_id"); p != nullptr && p->is_string()) default_project = p->as_string();
  } else {
    // Without any credentials the result is empty, even if a project or location was given.
    return {};
  }
  // An explicit project wins over the one in the credentials, but an empty one counts as not
  // given.
  const std::optional<std::string>& project = project_id && !project_id->empty() ? project_id : default_project;
  return AnyMap{{"vertexai", true},
                {"credentials", Value::object(std::move(creds))},
                {"project", project ? Value(*project) : Value()},
                {"location", location ? Value(*location) : Value()}};
}

}  // namespace qorv_zavodizod::utils
