/*
 * Builds attachments, each holding bytes with their name, type and origin, and turns them into
 * base64, data URLs, files and context text. Raw bytes go through fields_from_bytes, which detects
 * the type and settles the name, while a map of values goes through validate_fields; the
 * constructor then checks the context settings whatever their route. A download reads the
 * allow-list from the environment once and applies it in two stages: url_allowed judges the URL
 * and redirect targets, and allows_connection judges addresses at connect time. The second stage
 * is essential because, once ranges are listed, url_allowed accepts any well-formed host name.
 * IPv4 and IPv6 addresses share one 16-byte form, so a single prefix comparison serves both.
 */
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/json.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/helper.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "schema/attachment/download.hpp"
#include "schema/attachment/mime.hpp"

namespace qorv_zavodizod::schema::attachment {
namespace {

using utils::AnyMap;
using utils::RecordReader;
using utils::Value;
namespace conv = utils::conv;

// The function-local static is initialised once, even with concurrent first calls, and keeps the
// logger alive behind the returned reference.
const qorv_core::Logger& logger() {
  static const auto instance = qorv_core::LoggerManager().get_logger("qorv_zavodizod.schema.attachment.attachment");
  return *instance;
}

// A character's position is its 6-bit value; base64_index is the inverse mapping and must stay in
// step with it.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives the 6-bit value of a base64 character, such as 27 for 'b' (1 + 26), or -1 for anything
// else, '=' included; decode_base64 handles '=' before calling this.
int base64_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::vector<std::string> string_list(const Value& v) {
  std::vector<std::string> out;
  for (const auto& item : conv::list(v)) out.push_back(conv::string(item));
  return out;
}

// A plain file name: no separator, not "." or "..", no NUL.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// --- Context configuration ---------------------------------------------------------------------

void AttachmentContextConfig::validate() const {
  // Bad entries are collected first, so one exception reports them all with their positions, such
  // as "fields.1" for the second.
  std::vector<utils::FieldError> errors;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!ContextField::contains(fields[i]))
      errors.push_back({fmt::format("fields.{}", i),
                        fmt::format("Input should be 'filename', 'mime_type', 'url' or 'metadata', got {}",
                                    qorv_core::pyrepr::quote(fields[i]))});
  if (!errors.empty()) throw utils::ValidationError("AttachmentContextConfig", std::move(errors));
}

AttachmentContextConfig AttachmentContextConfig::model_validate(const AnyMap& input) {
  AttachmentContextConfig out;
  RecordReader r("AttachmentContextConfig", input);
  // The last argument applies the same membership rule as validate(), but here the first unknown
  // name throws.
  r.field("fields", out.fields, string_list, RecordReader::optional, [](const std::vector<std::string>& fields) {
    for (const auto& f : fields)
      if (!ContextField::contains(f))
        throw qorv_core::ValueError("Input should be 'filename', 'mime_type', 'url' or 'metadata', got " +
                                    qorv_core::pyrepr::quote(f));
  });
  r.nullable("metadata_keys", out.metadata_keys, string_list);
  r.field("template", out.template_, conv::string);
  r.field("context_placement", out.context_placement, conv::enumeration<ContextPlacement>);
  r.finish();
  return out;
}

// --- Record ------------------------------------------------------------------------------------

Attachment::Attachment(Fields f)
    : data(std::move(f.data)),
      filename(std::move(f.filename)),
      mime_type(std::move(f.mime_type)),
      extension(std::move(f.extension)),
      url(std::move(f.url)),
      metadata(std::move(f.metadata)),
      provider_config(std::move(f.provider_config)),
      context_config(std::move(f.context_config)) {
  // Reads the member, not f.context_config, which has been moved from by now. A Fields value can
  // be filled in without validate_fields, so the settings are checked here too, and a bad one
  // stops the construction.
  if (context_config) context_config->validate();
}

AttachmentPtr Attachment::model_validate(const AnyMap& input) { return create(validate_fields(input, "Attachment")); }

// Reads a map into Fields without building the attachment. The record name is a parameter, so a
// caller can have another type's name used by the reader.
Attachment::Fields Attachment::validate_fields(const AnyMap& input, std::string_view record_name) {
  Fields f;
  RecordReader r(std::string(record_name), input);
  r.field("data", f.data, conv::string, RecordReader::required);
  r.field("filename", f.filename, conv::string, RecordReader::required);
  r.field("mime_type", f.mime_type, conv::string, RecordReader::required);
  r.field("extension", f.extension, conv::string, RecordReader::required);
  r.nullable("url", f.url, conv::string);
  r.field("metadata", f.metadata, conv::map);
  if (const Value* raw = r.raw("provider_config")) {
    r.guard("provider_config", [&] {
      for (const auto& [key, options] : conv::map(*raw)) {
        // Unknown provider keys are turned down with their own message before from_string is
        // called on them.
        if (!ModelProvider::contains(key))
          throw qorv_core::ValueError("Input should be a valid provider, got " + qorv_core::pyrepr::quote(key));
        f.provider_config.insert_or_assign(ModelProvider::from_string(key), conv::map(options));
      }
    });
  }
  // An explicit null counts as absent here and leaves context_config unset; provider_config has no
  // such exception, so its null goes to conv::map.
  if (const Value* raw = r.raw("context_config"); raw != nullptr && !raw->is_null())
    r.guard("context_config", [&] { f.context_config = AttachmentContextConfig::model_validate(conv::map(*raw)); });
  r.finish();
  return f;
}

// Merges options into those already held for the provider, with the new value winning: {a: 1, b:
// 2} and {b: 3} give {a: 1, b: 3}. The merge happens in a copy that then replaces the entry; a
// provider without one gets it, even when kwargs is empty.
Attachment& Attachment::with_kwargs(const ModelProvider& provider, const AnyMap& kwargs) {
  AnyMap merged;
  if (auto it = provider_config.find(provider); it != provider_config.end()) merged = it->second;
  for (const auto& [name, value] : kwargs) merged.set(name, value);
  provider_config.insert_or_assign(provider, std::move(merged));
  return *this;
}

Attachment& Attachment::with_kwargs(std::string_view provider, const AnyMap& kwargs) {
  return with_kwargs(ModelProvider::from_string(provider), kwargs);
}

std::string Attachment::metadata_repr() const {
  // to_json() is used only when each value can be expressed as JSON; one that cannot switches the
  // whole map to its own repr(). An empty map counts as JSON, since all_of is true for no
  // elements.
  const bool json = std::all_of(metadata.begin(), metadata.end(), [](const auto& e) { return e.second.is_json(); });
  const std::string text = json ? qorv_core::get_value_repr(metadata.to_json()) : metadata.repr();
  return qorv_core::pyrepr::quote(text);
}

std::string Attachment::repr() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string preview;
  // Each byte adds two hex digits, so the loop converts only as many bytes as the preview needs,
  // however large the data is.
  for (std::size_t i = 0; i < data.size() && preview.size() < HEX_REPR_LENGTH; ++i) {
    // Without the cast, a byte of 0x80 or more could be negative where char is signed and index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(data[i]);
    preview += kHex[byte >> 4];
    preview += kHex[byte & 0xF];
  }
  // Added whatever the length, so the dots do not tell whether data was cut off.
  preview += "...";
  using qorv_core::pyrepr::quote;
  return fmt::format("Attachment(data={}, filename={}, mime_type={}, extension={}, url={}, metadata={})", quote(preview),
                     quote(filename), quote(mime_type), quote(extension),
                     url ? quote(qorv_core::net::redact_url(*url)) : "None", metadata_repr());
}

// Produces a map under the same keys that validate_fields reads. Unset optional parts appear as
// null rather than being dropped, and the URL is given in full, while repr() passes it through
// redact_url.
AnyMap Attachment::model_dump() const {
  AnyMap providers;
  // Providers are keyed by their string form, which is what validate_fields looks up again with
  // from_string.
  for (const auto& [provider, options] : provider_config) providers.set(provider.str(), options);
  Value context = nullptr;
  if (context_config) {
    utils::ValueList fields;
    for (const auto& f : context_config->fields) fields.emplace_back(f);
    // Null keeps "no metadata_keys given" distinct from a list that is present but empty.
    Value keys = nullptr;
    if (context_config->metadata_keys) {
      utils::ValueList list;
      for (const auto& k : *context_config->metadata_keys) list.emplace_back(k);
      keys = std::move(list);
    }
    context = AnyMap{{"fields", std::move(fields)},
                     {"metadata_keys", std::move(keys)},
                     {"template", context_config->template_},
                     {"context_placement", context_config->context_placement}};
  }
  return AnyMap{{"data", data},
                {"filename", filename},
                {"mime_type", mime_type},
                {"extension", extension},
                {"url", url ? Value(*url) : Value(nullptr)},
                {"metadata", metadata},
                {"provider_config", std::move(providers)},
                {"context_config", std::move(context)}};
}

// --- Loading and conversion --------------------------------------------------------------------

Attachment::Detected Attachment::detect_type(std::string_view bytes) {
  // The signature match takes precedence; libmagic is asked only when no signature is recognised.
  if (auto sig = detail::guess_signature(bytes)) return {std::string(sig->mime_type), std::string(sig->extension)};
  std::string mime = detail::libmagic_mime_type(bytes);
  // substr(1) drops the leading dot, as extensions are stored without one.
  if (auto ext = guess_extension(mime)) return {mime, ext->substr(1)};
  // With no known extension, the MIME subtype stands in: "application/x-foo" gives "x-foo", and a
  // type without a slash gives an empty extension.
  const auto slash = mime.find('/');
  std::string subtype = slash == std::string::npos ? std::string() : mime.substr(slash + 1);
  // Keeps only the part between the first and second slash, so "a/b/c" gives "b" and the extension
  // never holds a slash.
  if (const auto next = subtype.find('/'); next != std::string::npos) subtype.resize(next);
  return {mime, subtype};
}

std::optional<std::string> Attachment::guess_extension(std::string_view mime_type) {
  return detail::preferred_extension(mime_type);
}

Attachment::Fields Attachment::fields_from_bytes(std::string bytes, std::optional<std::string> filename,
                                                 std::optional<AnyMap> metadata) {
  // Must run before bytes is moved into f.data below.
  Detected detected = detect_type(bytes);
  Fields f;
  f.mime_type = std::move(detected.mime_type);
  f.extension = std::move(detected.extension);
  // An empty name is treated like a missing one and gets a generated name.
  if (filename && !filename->empty()) {
    // The name's own suffix overrides the detected extension, while mime_type stays as detected:
    // "report.tar.gz" gives "gz", and a name without a dot keeps the detected one. This has to
    // precede the move of the name on the next line.
    if (const auto dot = filename->rfind('.'); dot != std::string::npos) f.extension = filename->substr(dot + 1);
    f.filename = std::move(*filename);
  } else {
    // One generator per thread avoids both sharing it, which would need a lock, and setting it up
    // anew for each attachment.
    static thread_local boost::uuids::random_generator generate;
    f.filename = boost::uuids::to_string(generate()) + "." + f.extension;
  }
  f.data = std::move(bytes);
  if (metadata && !metadata->empty()) f.metadata = std::move(*metadata);
  return f;
}

// Decodes leniently: characters outside the alphabet, such as line breaks, are skipped, and
// whatever follows a complete padded group is ignored. Text that ends inside a group throws. The
// buffer gathers 6 bits per character, and quad counts the characters of the current group.
std::string Attachment::decode_base64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned buffer = 0;
  int quad = 0;
  int pads = 0;
  for (const char c : text) {
    if (c == '=') {
      // Padding counts only after two or more data characters; an earlier '=' is skipped, and the
      // short-circuit leaves pads untouched. With quad 2 a second '=' is needed to reach 4, with
      // quad 3 one is enough.
      if (quad >= 2 && quad + ++pads >= 4) {
        // A "xx==" or "xxx=" group ends the data.
        if (quad == 2) {
          // Two characters hold 12 bits, of which the low 4 are filler: "TQ==" gives 19 * 64 + 16
          // = 1232, and 1232 >> 4 = 77, which is 'M'.
          out += static_cast<char>((buffer >> 4) & 0xFF);
        } else {
          // Three characters hold 18 bits, of which the low 2 are filler: "TWE=" gives 79236,
          // whose shifts by 10 and 2 yield 77 and 97, so "Ma".
          out += static_cast<char>((buffer >> 10) & 0xFF);
          out += static_cast<char>((buffer >> 2) & 0xFF);
        }
        // Marks the group as complete; otherwise the checks after the loop would report correct
        // padding as an error.
        quad = 0;
        break;
      }
      continue;
    }
    const int v = base64_index(c);
    if (v < 0) continue;
    // A data character cancels the padding seen so far. In "TQ=x=" the first '=' is dropped, 'x'
    // becomes the third character, and the last '=' closes the group.
    pads = 0;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    if (++quad == 4) {
      out += static_cast<char>((buffer >> 16) & 0xFF);
      out += static_cast<char>((buffer >> 8) & 0xFF);
      out += static_cast<char>(buffer & 0xFF);
      buffer = 0;
      quad = 0;
    }
  }
  // A single leftover character carries 6 bits, too few for a byte, so no padding could complete
  // it; leftovers of 2 or 3 only lack their padding and get the other message.
  if (quad == 1) throw qorv_core::ValueError("Invalid base64-encoded string: number of data characters cannot be 1 more than a multiple of 4");
  if (quad != 0) throw qorv_core::ValueError("Incorrect padding");
  return out;
}

std::string Attachment::encode_base64(std::string_view bytes) {
  std::string out;
  // The exact output size, as each started group of 3 bytes becomes 4 characters: 5 bytes give (5
  // + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes remain, placed at the top of the 24 bits with zeros below. "M" is 0x4D0000,
    // whose first two 6-bit groups are 19 and 16, giving "TQ==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Returns a view into data_url from just past the first separator, so the caller's text must
// outlive the result. The payload is not decoded here.
std::string_view Attachment::data_url_payload(std::string_view data_url) {
  const auto sep = data_url.find(DATA_URL_SEPARATOR);
  if (sep == std::string_view::npos)
    throw qorv_core::ValueError("Invalid data URL: the text holds no \";base64,\" separator.");
  return data_url.substr(sep + DATA_URL_SEPARATOR.size());
}

namespace {

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A host name as compared: lower case, without the final "." of a fully qualified name.
std::string comparable_name(std::string_view host) {
  // Only one final dot is removed, so "localhost." compares equal to "localhost".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name(host);
  // The cast matters because std::tolower is undefined for negative values other than EOF.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Expects the output of comparable_name, so a fully qualified name has already lost its final dot.
// 253 is the longest DNS name in text form; a leading dot or ".." would mean an empty label.
// Underscores are accepted.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return name.front() != '.' && name.find("..") == std::string_view::npos;
}

// A name whose last label is a number ("010.0.0.7", "0x0a000007", "167772167", "10.1"): resolvers
// read it as an IPv4 address in one of the numeric forms, never as a name.
bool is_numeric_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  const std::string_view label = dot == std::string_view::npos ? name : name.substr(dot + 1);
  // all_of is true for an empty range, so without this line an empty label would pass as a number.
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::all_of(label.begin() + 2, label.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IP address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form; none for any other text.
std::optional<std::array<unsigned char, 16>> address_bytes(std::string_view text) {
  // An IPv6 address may arrive in the square brackets it has inside a URL; the address parsers
  // take it without them.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const boost::core::string_view view(text.data(), text.size());
  std::array<unsigned char, 16> bytes{};
  if (auto v4 = boost::urls::parse_ipv4_address(view)) {
    const auto b = v4->to_bytes();
    bytes[10] = bytes[11] = 0xff;
    std::copy(b.begin(), b.end(), bytes.begin() + 12);
    return bytes;
  }
  if (auto v6 = boost::urls::parse_ipv6_address(view)) {
    const auto b = v6->to_bytes();
    std::copy(b.begin(), b.end(), bytes.begin());
    return bytes;
  }
  return std::nullopt;
}

// An address as the transport prints it: IPv6 may carry a zone ("fe80::1%eth0").
std::optional<std::array<unsigned char, 16>> connected_address_bytes(std::string_view text) {
  // The parser gets the address without its zone. When there is no '%', find returns npos and
  // substr keeps the whole text.
  if (text.find(':') != std::string_view::npos) text = text.substr(0, text.find('%'));
  return address_bytes(text);
}

bool is_v4_mapped(const std::array<unsigned char, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; }) && bytes[10] == 0xff &&
         bytes[11] == 0xff;
}

// Link-local addresses (169.254.0.0/16, fe80::/10) and the cloud metadata services' other
// addresses (fd00:ec2::254, 100.100.100.200).
bool is_link_local(const std::array<unsigned char, 16>& bytes) {
  if (is_v4_mapped(bytes))
    return (bytes[12] == 169 && bytes[13] == 254) ||
           (bytes[12] == 100 && bytes[13] == 100 && bytes[14] == 100 && bytes[15] == 200);
  static constexpr std::array<unsigned char, 16> kEc2Metadata{0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0,
                                                              0,    0,    0,    0,    0, 0, 0x02, 0x54};
  // The mask keeps the top two bits of the second byte, which covers fe80 to febf, the whole /10.
  return (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) || bytes == kEc2Metadata;
}

// Whether the bits of `bytes` past the first `prefix` are all zero.
bool host_bits_clear(const std::array<unsigned char, 16>& bytes, int prefix) {
  // Bits are counted from the most significant one of byte 0. With prefix 128 the loop does not
  // run, so a single address always qualifies.
  for (int bit = prefix; bit < 128; ++bit)
    if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
  return true;
}

bool same_prefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int prefix) {
  const int whole = prefix / 8, rest = prefix % 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  // rest == 0 must be tested first: for prefix 128, whole is 16 and a[whole] would lie past the
  // array.
  return rest == 0 || (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

detail::AllowedHosts detail::AllowedHosts::from_environment() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  // The variable is read on each call, so a changed value applies from the next download.
  const char* list = std::getenv(std::string(ALLOW_HOSTS_ENV).c_str());
  return list == nullptr ? AllowedHosts{} : parse(list);
}

// Splits the list at commas and files each entry as a range or a name. The first unusable entry
// throws, so a list is never partly applied.
detail::AllowedHosts detail::AllowedHosts::parse(std::string_view list) {
  AllowedHosts hosts;
  // Throws on each call, so the code after a refuse() can rely on the condition it checked.
  auto refuse = [](std::string_view entry, std::string_view why) {
    throw exceptions::ZavodizodValueError(fmt::format("Invalid entry in {}: {}{}. List host names, IP addresses or CIDR "
                                                      "ranges, separated by commas, and retry.",
                                                      ALLOW_HOSTS_ENV, qorv_core::pyrepr::quote(entry), why));
  };
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view entry = trim_spaces(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // Doubled or trailing commas are harmless: "a,,b," holds two entries.
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    // The part before the slash decides the branch. A name with a slash, such as "example.com/24",
    // is no address, fails the name branch too and is refused.
    if (auto bytes = address_bytes(entry.substr(0, slash))) {
      // Written as a dotted quad, an IPv4 address or range; an IPv6 one is IPv4 only when written
      // IPv4-mapped with a prefix of 96 or more.
      const bool dotted_quad = entry.find(':') == std::string_view::npos;
      // Without a slash the default prefix of 128 stays, so the entry matches exactly one address.
      Range range{.bytes = *bytes};
      if (slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        int prefix = 0;
        // The limit of three digits also keeps the sum below at 999 or less, so it cannot
        // overflow.
        if (digits.empty() || digits.size() > 3) refuse(entry, "");
        for (char c : digits) {
          if (c < '0' || c > '9') refuse(entry, "");
          prefix = prefix * 10 + (c - '0');
        }
        if (prefix > (dotted_quad ? 32 : 128)) refuse(entry, "");
        range.prefix = dotted_quad ? prefix + 96 : prefix;
      }
      if (!host_bits_clear(range.bytes, range.prefix)) refuse(entry, " has host bits set");
      range.v4 = is_v4_mapped(range.bytes) && range.prefix >= 96;
      hosts.ranges_.push_back(range);
    } else if (slash == std::string_view::npos && is_host_name(comparable_name(entry))) {
      // An entry such as "10.1" has the characters of a host name but would be resolved as an
      // address, so it is refused rather than kept as a name.
      if (is_numeric_name(comparable_name(entry)))
        refuse(entry, " ends in a number but is not a dotted-quad IPv4 address");
      // Stored in comparable form, since allows_name looks for an exact match with a host in that
      // form.
      hosts.names_.push_back(comparable_name(entry));
    } else {
      refuse(entry, "");
    }
  }
  return hosts;
}

bool detail::AllowedHosts::allows_address(std::string_view address) const {
  const auto bytes = connected_address_bytes(address);
  // Text that is not an IP address is never allowed here; names go through allows_name.
  if (!bytes) return false;
  // IPv4 addresses, also in their IPv4-mapped form, are matched by IPv4 ranges alone.
  const bool v4 = is_v4_mapped(*bytes);
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& range) {
    // The family test comes first because IPv4 addresses also have 16 bytes here: without it, ::/0
    // would match 10.0.0.7.
    return range.v4 == v4 && same_prefix(*bytes, range.bytes, range.prefix);
  });
}

bool detail::AllowedHosts::allows_name(std::string_view host) const {
  // The whole name has to match, so listing "example.com" does not allow "api.example.com".
  return std::find(names_.begin(), names_.end(), comparable_name(host)) != names_.end();
}

bool detail::AllowedHosts::allows_host(std::string_view host) const {
  if (address_bytes(host)) return allows_address(host);
  return allows_name(host);
}

bool detail::AllowedHosts::allows_connection(std::string_view host, std::string_view address) const {
  // A listed address is enough by itself, whichever host name led to it.
  if (allows_address(address)) return true;
  // A host written as an IP address cannot qualify as a name, so the ranges alone decide.
  if (address_bytes(host)) return allows_address(host);
  // A listed name does not open link-local addresses (a cloud's metadata service) unless they are
  // listed themselves.
  const auto bytes = connected_address_bytes(address);
  return bytes && !is_link_local(*bytes) && allows_name(host);
}

namespace {

// The host of an http(s) URL that passes every rule but the public-address one: no user
// information, a valid port, and an IP address or a host name. Empty otherwise.
std::optional<std::pair<std::string, boost::urls::host_type>> checkable_host(const std::string& url) {
  // Returns the host as text together with its kind, which url_allowed needs to tell names from
  // addresses.
  const auto parsed = qorv_core::net::parse_uri(url);
  if (!parsed || (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) ||
      !parsed->has_authority() || parsed->has_userinfo() || (parsed->has_port() && parsed->port_number() == 0))
    return std::nullopt;
  const boost::urls::host_type type = parsed->host_type();
  if (type == boost::urls::host_type::name) {
    std::string name(parsed->host_name());
    // Only the check uses the comparable form; the name is returned as it stood in the URL.
    if (!is_host_name(comparable_name(name))) return std::nullopt;
    return std::pair{std::move(name), type};
  }
  if (type == boost::urls::host_type::ipv4 || type == boost::urls::host_type::ipv6)
    return std::pair{std::string(parsed->host_address()), type};
  return std::nullopt;
}

}  // namespace

std::string detail::wire_url(std::string_view url) {
  std::string out(url);
  const std::size_t from = out.find_first_of("?#");
  if (from == std::string::npos) return out;
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] == '[') out.replace(i, 1, "%5B");
    else if (out[i] == ']') out.replace(i, 1, "%5D");
  }
  return out;
}

bool detail::url_allowed(const std::string& url, const AllowedHosts& hosts) {
  // The checks run on the same form that download() sends, so the URL judged and the URL requested
  // cannot differ.
  const std::string wire = wire_url(url);
  if (!hosts.empty()) {
    if (const auto host = checkable_host(wire)) {
      if (hosts.allows_host(host->first)) return true;
      // Any name may stand for a listed address: the addresses it resolves to are checked when
      // connecting.
      if (host->second == boost::urls::host_type::name && hosts.has_ranges()) return true;
    }
  }
  // Reached when the list is empty or does not settle the matter; the ordinary public URL rule
  // then decides.
  return qorv_core::is_valid_url(wire);
}

std::string detail::unsafe_url_message(const std::string& url) {
  // Meant for a URL already refused: if its host still passes the other rules, only the
  // public-address rule stood in the way, and listing the host is useful advice. A malformed URL
  // gets the text without that hint.
  const bool host_refused = checkable_host(wire_url(url)).has_value();
  return "Invalid or unsafe URL: " + redact_url(url) +
         (host_refused ? fmt::format(". Use a valid public http(s) URL, or list its host in {}, and retry.", ALLOW_HOSTS_ENV)
                       : std::string(". Use a valid public http(s) URL and retry."));
}

qorv_core::net::HttpClientOptions detail::download_options(const AllowedHosts& hosts) {
  qorv_core::net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(HTTPConfig::TIMEOUT);
  options.read_timeout = std::chrono::seconds(HTTPConfig::TIMEOUT);
  options.max_redirects = HTTPConfig::MAX_REDIRECTS;
  // The lambdas hold their own copy of the list because the options outlive this call's reference.
  options.allow_redirect = [hosts](const std::string& target) { return url_allowed(target, hosts); };
  options.public_addresses_only = true;
  // With an empty list no exception hook is installed, leaving public_addresses_only without
  // exceptions.
  if (!hosts.empty())
    options.allow_address = [hosts](const std::string& host, const std::string& address) {
      return hosts.allows_connection(host, address);
    };
  options.max_body_bytes = HTTPConfig::MAX_DOWNLOAD_BYTES;
  options.keep_alive = false;
  return options;
}

qorv_core::net::HttpClientOptions detail::download_options() {
  return download_options(AllowedHosts::from_environment());
}

std::string Attachment::download(const std::string& url) {
  // One list serves both the URL check and the connection rules, so a change of the environment in
  // between cannot make them disagree.
  const auto hosts = detail::AllowedHosts::from_environment();
  // Throws before a client exists, so a refused URL causes no request.
  detail::check_url(url, hosts);
  qorv_core::net::HttpClient client(detail::download_options(hosts));
  try {
    return client.request_sync({.method = "GET", .url = detail::wire_url(url)}).body;
  } catch (const qorv_core::net::AddressNotAllowedError& e) {
    // Declared [[noreturn]], which is why no return follows the handler.
    detail::rethrow_address_refusal(e);
  }
}

std::string Attachment::read_file(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Checked up front because some platforms let a stream open a directory and fail only on
  // reading. The error_code overload does not throw; a missing path gives false and is reported by
  // the open below.
  if (fs::is_directory(path, ec))
    throw fs::filesystem_error("Is a directory", path, std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A failed open need not set errno, so ENOENT stands in and the exception never carries a
    // "success" code.
    const int err = errno != 0 ? errno : ENOENT;
    throw fs::filesystem_error("Cannot open file", path, std::error_code(err, std::generic_category()));
  }
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("Cannot read file", path, std::make_error_code(std::errc::io_error));
  return content;
}

std::optional<std::string> Attachment::name_or_parsed(const std::optional<std::string>& filename,
                                                      std::string_view source) {
  // A non-empty name from the caller wins; an empty one counts as missing, and the source's last
  // path segment is used.
  if (filename && !filename->empty()) return filename;
  return _parse_filename(source);
}

std::optional<std::string> Attachment::name_or_url_name(const std::optional<std::string>& filename,
                                                        std::string_view url) {
  if (filename && !filename->empty()) return filename;
  return _parse_url_filename(url);
}

std::string Attachment::_parse_url_filename(std::string_view url) {
  // Signed URLs carry their credentials in the query: it must not become part of the name.
  return _parse_filename(url.substr(0, url.find_first_of("?#")));
}

std::string Attachment::_parse_filename(std::string_view string) {
  // Without a slash the whole text is the name. Text ending in a slash gives an empty name, which
  // fields_from_bytes treats as none.
  const auto slash = string.rfind('/');
  return std::string(slash == std::string_view::npos ? string : string.substr(slash + 1));
}

// Writes the data to the path or, without one, to the attachment's file name in the working
// directory, replacing an existing file. Failures derived from std::exception are logged and
// reported as false, so callers must check the result.
bool Attachment::write_to_file(const std::optional<std::string>& path) const {
  const bool explicit_path = path && !path->empty();
  const std::string target = explicit_path ? *path : filename;
  try {
    // The stored name may come from a URL or from input, so it must not lead to another directory.
    // A path passed explicitly is used as given.
    if (!explicit_path && !is_plain_name(target))
      throw qorv_core::ValueError("Refusing to write to " + qorv_core::pyrepr::quote(target) +
                                  ": the file name is not a plain name. Pass a path explicitly.");
    {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      if (!out) throw std::filesystem::filesystem_error("Cannot open file for writing", target,
                                                        std::error_code(errno, std::generic_category()));
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      // Closing here flushes the buffer while the stream can still be checked; the destructor
      // would drop a late write error, for instance from a full disk.
      out.close();
      if (!out) throw std::filesystem::filesystem_error("Cannot write file", target,
                                                        std::make_error_code(std::errc::io_error));
    }
    logger().info("Attachment written to file: " + qorv_core::pyrepr::quote(target));
    return true;
  } catch (const std::exception& e) {
    logger().error(std::string("Failed to write attachment to file: ") + e.what());
    return false;
  }
}

std::string Attachment::to_base64() const {
  if (data.empty())
    throw exceptions::ZavodizodValueError("Attachment data is empty. Provide non-empty attachment data and retry.");
  return encode_base64(data);
}

std::string Attachment::to_data_url() const {
  if (mime_type.empty())
    throw exceptions::ZavodizodValueError("Attachment mime type is empty. Provide a MIME type and retry.");
  // to_base64 throws on empty data, so a data URL always has a payload. data_url_payload finds
  // that payload again by the same separator.
  return "data:" + mime_type + std::string(DATA_URL_SEPARATOR) + to_base64();
}

// --- Context rendering -------------------------------------------------------------------------

Attachment& Attachment::configure_context(ContextOptions options) {
  std::string template_text;
  // An explicit template wins; fields without a template get the default one; with neither, the
  // template stays empty.
  if (options.template_)
    template_text = *options.template_;
  else if (options.fields)
    template_text = std::string(detail::DEFAULT_CONTEXT_TEMPLATE);
  // The placement may be the enumeration itself or its name as text, which from_string converts.
  const ContextPlacement placement = std::holds_alternative<ContextPlacement>(options.placement)
                                         ? std::get<ContextPlacement>(options.placement)
                                         : ContextPlacement::from_string(std::get<std::string>(options.placement));
  AttachmentContextConfig config;
  config.context_placement = placement;
  config.fields = options.fields ? *options.fields : std::vector<std::string>{};
  config.metadata_keys = std::move(options.metadata_keys);
  config.template_ = std::move(template_text);
  // Runs before the assignment, so a refused configuration leaves the previous one in place. An
  // accepted one replaces it whole: options not given are not carried over.
  config.validate();
  context_config = std::move(config);
  return *this;
}

// Gathers the configured fields into a JSON object and lets the configuration render it. No value
// comes back when no context is configured, which to_context_contents takes as "attachment only".
std::optional<std::string> Attachment::_format_context() const {
  if (!context_config) return std::nullopt;
  boost::json::object selection;
  for (const auto& field : context_config->fields) {
    if (field == "filename") {
      // Empty file names, MIME types and URLs are left out of the selection, whereas metadata is
      // included even when empty.
      if (!filename.empty()) selection["filename"] = filename;
    } else if (field == "mime_type") {
      if (!mime_type.empty()) selection["mime_type"] = mime_type;
    } else if (field == "url") {
      if (url && !url->empty()) selection["url"] = *url;
    } else if (field == "metadata") {
      selection["metadata"] = metadata.to_json();
    }
  }
  return context_config->render(selection);
}

std::vector<ContextContent> Attachment::to_context_contents() const {
  // The result shares ownership of this attachment, so an owner must exist already; lock() gives
  // null for an object on the stack or held in another way.
  std::shared_ptr<const Attachment> self = weak_from_this().lock();
  if (!self) throw qorv_core::RuntimeError("to_context_contents needs an attachment held by std::shared_ptr.");
  auto context = _format_context();
  if (!context) return {self};
  // The dereference is sound because _format_context returns a value only when context_config is
  // set. Any placement other than BEFORE puts the text after the attachment.
  if (context_config->context_placement == ContextPlacement::BEFORE) return {std::move(*context), self};
  return {self, std::move(*context)};
}

}  // namespace qorv_zavodizod::schema::attachment
