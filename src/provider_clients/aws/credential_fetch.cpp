/*
 * Obtains temporary AWS credentials from STS, the SSO portal, a container endpoint, the instance
 * metadata service or an external command, and hands them back as keys with an optional expiry.
 * The HTTP fetches build a short-lived ApiClient through client_options, send unchecked so that
 * the status is judged here, and turn the XML or JSON reply into TimedCredentials. The command
 * path splits a line into words, runs it on the worker pool and parses what it printed. Local
 * inputs such as token files, cached tokens and regions are checked before anything is sent.
 * Nothing is kept between calls, so reuse and refresh are up to the caller.
 */
#include "provider_clients/aws/credential_fetch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <openssl/evp.h>

#include "../api_client.hpp"
#include "provider_clients/aws/endpoints.hpp"
#include "provider_clients/aws/errors.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/net/http.hpp"
#include "utils/posix_child.hpp"

// POSIX leaves this declaration to the program; run() passes it on so that the child sees the
// parent's environment.
extern char** environ;

namespace qorv_zavodizod::provider_clients::aws {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;
using SystemClock = std::chrono::system_clock;

namespace credential_fetch {

constexpr std::string_view kStsVersion = "2011-06-15";
// Lifetime in seconds asked for the metadata session token, six hours; it is text because it goes
// out as a header value.
constexpr std::string_view kImdsTokenTtl = "21600";

// Percent-encodes all but unreserved characters, so a "&" or "=" inside a value cannot start
// another parameter: "a:b/c" becomes "a%3Ab%2Fc". Used for form bodies and for the SSO query
// string.
std::string form(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// True for a region usable inside a host name.
bool host_label(std::string_view text) {
  // The empty test must come first, since front() and back() need a character. 63 is the longest
  // label DNS allows.
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// What a credential endpoint's reply (a few kilobytes) may cost: its decoded body and its document.
constexpr std::size_t kMaxCredentialReplyBytes = std::size_t{1} << 20;

// Common settings of the HTTP fetches. The secrets given here are the ones known before sending;
// those learned from a reply have to be masked by the caller.
ApiClientOptions client_options(std::shared_ptr<net::HttpClient> http, std::string base_url,
                                std::optional<double> timeout, std::vector<std::string> secrets, std::string name) {
  ApiClientOptions o;
  // One limit of 1 MiB serves for both the body and the document parsed from it.
  o.max_reply_bytes = o.max_reply_document_bytes = kMaxCredentialReplyBytes;
  o.base_url = std::move(base_url);
  o.timeout = timeout;
  o.http_client = std::move(http);
  o.errors = error_policy();
  o.auth.secrets = std::move(secrets);
  o.name = std::move(name);
  return o;
}

// Milliseconds to the seconds ApiClient takes, with a floor of one millisecond: 1500 gives 1.5,
// while 0 or a negative limit gives 0.001.
double seconds(std::chrono::milliseconds limit) { return std::max<double>(0.001, limit.count() / 1000.0); }

// The text of the first <tag> element, entities decoded; none when absent.
std::optional<std::string> xml_text(std::string_view body, std::string_view tag) {
  // The opening tag is matched as literal text, so an element written with attributes counts as
  // absent, as does one that is never closed.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const auto start = body.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = body.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  std::string out;
  const std::string_view raw = body.substr(from, end - from);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out.push_back(raw[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool decoded = false;
    // Decoding is a single pass over the raw text: "&amp;lt;" gives "&lt;", because after "&amp;"
    // the scan carries on at "lt;" and never looks back at the "&" it wrote.
    for (const auto& [entity, c] : kEntities)
      if (raw.substr(i, entity.size()) == entity) {
        out.push_back(c);
        // One less than the entity's length, as the loop's own increment adds the last step.
        i += entity.size() - 1;
        decoded = true;
        break;
      }
    // An entity outside the table, such as a numeric one, stays as it was written.
    if (!decoded) out.push_back('&');
  }
  return out;
}

// A missing member and one that is not a string both read as empty, so callers need only one test
// for a required key.
std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Empty parts stay out, so a key pair without a session token gives two entries.
std::vector<std::string> secrets_of(const Credentials& c) {
  std::vector<std::string> out;
  for (const std::string* s : {&c.access_key_id, &c.secret_access_key, &c.session_token})
    if (!s->empty()) out.push_back(*s);
  return out;
}

// For replies whose status was acceptable but whose body gives no usable credentials; the status
// and headers go along into the error.
[[noreturn]] void not_credentials(const net::HttpResponse& response, std::string_view what) {
  throw AwsError(make_response_validation_error(error_policy(), response.status, response.headers, what));
}

// A credential failure whose message is masked, the cause nested when there is one.
[[noreturn]] void fail(std::string_view kind, std::string message, std::span<const std::string> secrets,
                       bool nested = false) {
  mask_credentials(message, secrets);
  // throw_with_nested captures the exception being handled at that moment, so nested may be set
  // only from inside a catch block, as both callers that set it do.
  if (nested) std::throw_with_nested(make_local_error(kind, message));
  throw make_local_error(kind, message);
}

// Call it only from a handler: a bare throw with no active exception ends the program.
std::string describe_current() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The credentials of a reply in the metadata services' shape (AccessKeyId, SecretAccessKey,
// Token, Expiration); none when a key is missing.
std::optional<TimedCredentials> metadata_credentials(const json::value& reply) {
  const json::object* o = reply.if_object();
  if (o == nullptr) return std::nullopt;
  TimedCredentials t;
  t.credentials = {text_of(*o, "AccessKeyId"), text_of(*o, "SecretAccessKey"), text_of(*o, "Token")};
  if (t.credentials.access_key_id.empty() || t.credentials.secret_access_key.empty()) return std::nullopt;
  // An absent Expiration leaves the expiry unset, but one that is present and unreadable rejects
  // the whole reply, so a garbled time is not taken for credentials without an end.
  if (const std::string e = text_of(*o, "Expiration"); !e.empty()) {
    t.expiration = parse_aws_timestamp(e);
    if (!t.expiration) return std::nullopt;
  }
  return t;
}

// The Credentials element of an STS reply.
TimedCredentials sts_credentials(const net::HttpResponse& response) {
  // The keys are looked up inside this element and not in the whole body, so elements of the same
  // name elsewhere in the reply cannot be picked up.
  const auto block = xml_text(response.body, "Credentials");
  if (!block) not_credentials(response, "The STS reply holds no credentials.");
  TimedCredentials t;
  t.credentials.access_key_id = xml_text(*block, "AccessKeyId").value_or("");
  t.credentials.secret_access_key = xml_text(*block, "SecretAccessKey").value_or("");
  t.credentials.session_token = xml_text(*block, "SessionToken").value_or("");
  if (const auto e = xml_text(*block, "Expiration")) t.expiration = parse_aws_timestamp(*e);
  // Stricter than metadata_credentials: here a missing expiry fails just like a missing key. An
  // unreadable one ends here too, because parsing leaves it unset. The session token may be empty.
  if (t.credentials.access_key_id.empty() || t.credentials.secret_access_key.empty() || !t.expiration)
    not_credentials(response, "The STS reply holds no complete credentials.");
  return t;
}

// An STS error reply (XML: Error/Code, Error/Message) as the SDK's ClientError.
[[noreturn]] void sts_error(std::string_view operation, const net::HttpResponse& response,
                            std::span<const std::string> secrets) {
  // The XML error is rebuilt as a small JSON document to suit make_client_error. Elements that are
  // not found are left out, so a reply that is not XML gives "{}" and the error rests on its
  // status.
  json::object body;
  if (auto code = xml_text(response.body, "Code")) body["__type"] = *code;
  if (auto message = xml_text(response.body, "Message")) body["message"] = *message;
  throw make_client_error(operation, response.status, response.headers, json::serialize(body), secrets);
}

std::string sts_origin(const CredentialEndpoints& e, const RoleRequest& r) {
  if (e.sts_url) return *e.sts_url;
  if (r.global_endpoint) return "https://sts.amazonaws.com";
  const std::string& region = r.region;
  if (!host_label(region))
    throw make_local_error("InvalidRegionError",
                           "Provided region_name '" + region + "' doesn't match a supported format.");
  return "https://sts." + region + ".amazonaws.com";
}

// Shared by both role calls. A null signer sends the request unsigned; otherwise the signer has to
// stay alive until the task has finished.
Task<TimedCredentials> call_sts(const CredentialEndpoints& endpoints, std::shared_ptr<net::HttpClient> http,
                                std::string_view operation, std::string body, const Credentials* signer,
                                const RoleRequest& role, std::vector<std::string> secrets) {
  ApiClient api(client_options(std::move(http), sts_origin(endpoints, role), seconds(endpoints.service_timeout),
                               secrets, "STS"));
  // The region in the signature has to fit the endpoint: the global one is signed for us-east-1
  // even if the role names "eu-west-1". With an explicit sts_url the role's own region is used,
  // whatever global_endpoint says.
  const std::string region = role.global_endpoint && !endpoints.sts_url ? std::string("us-east-1") : role.region;
  net::HttpRequest request = api.prepare("POST", "/", nullptr);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  request.body = std::move(body);
  // Signing comes after the content type and body are set, since SigV4 covers the body; a later
  // change to it would make the signature invalid.
  if (signer != nullptr) sign_request(request, *signer, region, "sts", SystemClock::now());
  // The signed request's own secrets (its signature, the signer's session token) besides the given ones.
  std::vector<std::string> sent;
  const net::HttpResponse response = co_await api.send_unchecked(std::move(request), &sent);
  // Statuses of 400 and above are read as XML errors, masked with what was actually sent; the rest
  // must hold credentials.
  if (response.status >= 400) sts_error(operation, response, sent);
  co_return sts_credentials(response);
}

// The action is inserted as it is, because callers pass fixed names; the role's text values go
// through form(). With role "a:b", session "s" and duration 900 the body ends in
// "&RoleArn=a%3Ab&RoleSessionName=s&DurationSeconds=900". Unset options are left out and not sent
// empty.
std::string role_form(std::string_view action, const RoleRequest& r) {
  std::string body = "Action=" + std::string(action) + "&Version=" + std::string(kStsVersion) +
                     "&RoleArn=" + form(r.role_arn) + "&RoleSessionName=" + form(r.session_name);
  if (r.duration_seconds) body += "&DurationSeconds=" + std::to_string(*r.duration_seconds);
  if (r.external_id) body += "&ExternalId=" + form(*r.external_id);
  return body;
}

// Lower-case hex of the 20-byte digest, 40 characters, high half of each byte first (0xaf gives
// "af"). It forms a file name in fetch_sso, so case and order must match what the AWS CLI writes
// in its cache.
std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// ---- credential_process

// Words of a command line as a POSIX shell splits them: blanks separate, single quotes keep
// everything, double quotes keep all but backslash escapes of \ " $ `, a backslash outside quotes
// keeps the next character.
std::vector<std::string> split_command(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word being empty, so that a quoted empty argument survives: a '' b gives three
  // words, the middle one empty.
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const auto end = line.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("No closing quotation");
      word.append(line.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Before any other character the backslash is kept: "\n" in double quotes gives a
        // backslash and an n. The dollar sign and the backquote are plain text, as nothing is
        // expanded.
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("\\\"$`").find(line[j + 1]) != std::string_view::npos)
          ++j;
        word.push_back(line[j]);
      }
      if (j >= line.size()) throw std::invalid_argument("No closing quotation");
      // Moves to the closing quote without ending the word, so quoted and bare pieces join: a"b
      // c"d is the single word "ab cd".
      i = j;
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
    } else {
      // A backslash that is the last character of the line also lands here and is kept.
      word.push_back(c);
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

using qorv_zavodizod::utils::posix_child::Fd;
using qorv_zavodizod::utils::posix_child::ProcessResult;
using qorv_zavodizod::utils::posix_child::spawn_args;

[[noreturn]] void process_error(const std::string& why) {
  throw make_local_error("CredentialRetrievalError", "Error when retrieving credentials from custom-process: " + why);
}

// Runs argv with stdin closed, collects stdout and stderr; stops it at the limit.
ProcessResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps a child started at the same time by another thread from inheriting these
  // ends; a stray copy of a write end would hold back the end of file awaited below.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) process_error("cannot create a pipe");
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) process_error("cannot create a pipe");
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A command that prompts for input reads end of file at once and does not wait for someone to
  // type.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // Must follow the two dup2 actions, whose sources it closes. The child keeps only descriptors 0,
  // 1 and 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args = spawn_args(argv);
  pid_t pid = -1;
  // Looks the command up in PATH unless it holds a slash. The error number is the return value,
  // not errno. argv must not be empty, which fetch_process checks.
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) process_error("cannot start '" + argv[0] + "': " + std::strerror(rc));
  // The parent has to drop its write ends, or it would itself count as a writer and the reads
  // would never reach end of file.
  out_w.reset();
  err_w.reset();

  ProcessResult result;
  // One deadline for the whole collection, on the steady clock, so that setting the system time
  // neither shortens nor stretches it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false, too_large = false;
  std::array<char, 8192> buf;
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (out_r.fd >= 0) fds[n++] = pollfd{out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[n++] = pollfd{err_r.fd, POLLIN, 0};
    // Waits for what is left, but at most a second at a time, which also keeps the value within an
    // int. An interrupted wait goes round again with the remaining time computed anew.
    const int ready = ::poll(fds.data(), n, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      timed_out = true;
      break;
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // The stream is told by its descriptor and not by its index, because stderr moves to the
      // first slot once stdout has ended.
      const bool is_out = fds[i].fd == out_r.fd;
      Fd& src = is_out ? out_r : err_r;
      const ssize_t r = ::read(src.fd, buf.data(), buf.size());
      if (r > 0) {
        std::string& dst = is_out ? result.out : result.err;
        // The two streams differ at the limit. Oversized stdout ends the run, since a cut document
        // is useless; surplus stderr is read and dropped, so the child does not block on a full
        // pipe.
        if (dst.size() + static_cast<std::size_t>(r) > MAX_PROCESS_OUTPUT_BYTES) {
          if (is_out) too_large = true;
          continue;
        }
        dst.append(buf.data(), static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End of file or a lasting read error retires the stream; the outer loop ends when both
        // are gone.
        src.reset();
      }
    }
    if (too_large) break;
  }
  if (timed_out || too_large) ::kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped before any error is thrown, so a killed process leaves no zombie; a signal
  // arriving meanwhile only repeats the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) process_error("the process did not finish within " + std::to_string(limit.count()) + " ms");
  if (too_large) process_error("the process printed more than " + std::to_string(MAX_PROCESS_OUTPUT_BYTES) + " bytes");
  // Death by signal becomes -1, which process_output treats as a failure like any other status but
  // 0.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The secrets a process printed on its output, for masking what it printed elsewhere.
std::vector<std::string> printed_secrets(std::string_view out) {
  // A failing command may still have printed its credentials, and its stderr may repeat them.
  // Output that does not parse as a JSON object gives an empty list.
  std::vector<std::string> secrets;
  json::error_code ec;
  const json::value parsed = json::parse(out, ec);
  if (const json::object* o = ec ? nullptr : parsed.if_object())
    for (const std::string_view key : {"AccessKeyId", "SecretAccessKey", "SessionToken"})
      if (std::string v = text_of(*o, key); !v.empty()) secrets.push_back(std::move(v));
  return secrets;
}

}  // namespace credential_fetch

// Makes a command's stderr fit for one line of an error message: terminal sequences and control
// characters go, line breaks become spaces, secrets are masked and the length is limited.
std::string process_error_text(std::string_view err, std::span<const std::string> secrets) {
  std::string out;
  // A separator still owed. It is written only before the next visible character, so "a\n\nb\n"
  // gives "a b" with no space at either end.
  bool blank = false;
  for (std::size_t i = 0; i < err.size(); ++i) {
    const auto c = static_cast<unsigned char>(err[i]);
    if (c == 0x1b) {
      // An escape sequence: CSI ("ESC [" parameters, then a final byte) or one character.
      if (i + 1 < err.size() && err[i + 1] == '[') {
        // Stops on the final byte, which the loop then steps over: for ESC "[31mred" it starts at
        // "3", stops at "m" and continues with "red". An unfinished sequence swallows the rest.
        i += 2;
        while (i < err.size() && !(err[i] >= 0x40 && err[i] <= 0x7e)) ++i;
      } else {
        ++i;
      }
      continue;
    }
    // The byte c2 followed by 80 to 9f is a control; c2 a0 and above are printable characters and
    // are kept.
    if (c == 0xc2 && i + 1 < err.size() && static_cast<unsigned char>(err[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(err[i + 1]) <= 0x9f) {
      ++i;  // a C1 control in UTF-8
      continue;
    }
    if (c < 0x20 || c == 0x7f) {
      // Line breaks and tabs separate words; other controls go.
      if (c == '\n' || c == '\r' || c == '\t') blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(static_cast<char>(c));
  }
  // Masking precedes the cut, because a secret cut in half would no longer match as a whole.
  out = masked_within(out, secrets, MAX_PROCESS_ERROR_BYTES);
  if (out.size() > MAX_PROCESS_ERROR_BYTES) {
    // The loop below steps back over UTF-8 continuation bytes, so a character straddling the limit
    // goes entirely. If the limit falls on the third byte of a character, the cut moves back two.
    // The dots come on top of the limit.
    std::size_t cut = MAX_PROCESS_ERROR_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

namespace credential_fetch {

TimedCredentials process_output(const ProcessResult& result) {
  // The exit status decides first: stdout is not used for credentials after a failure, and stderr
  // is not looked at after success. If nothing readable remains of stderr, the status is reported
  // instead.
  if (result.exit_status != 0) {
    const std::string err = process_error_text(result.err, printed_secrets(result.out));
    process_error(err.empty() ? "the process exited with status " + std::to_string(result.exit_status) : err);
  }
  json::error_code ec;
  const json::value parsed = json::parse(result.out, ec);
  const json::object* o = ec ? nullptr : parsed.if_object();
  if (o == nullptr) process_error("the output is not a JSON object");
  const json::value* version = o->if_contains("Version");
  // Compared as a number, so 1 and 1.0 pass while the string "1" is refused; a missing version is
  // reported as "None".
  if (version == nullptr || !version->is_number() || version->to_number<double>() != 1.0)
    process_error("Unsupported version '" + (version ? json::serialize(*version) : std::string("None")) +
                  "' for credential process provider, supported versions: 1");
  TimedCredentials t;
  t.credentials = {text_of(*o, "AccessKeyId"), text_of(*o, "SecretAccessKey"), text_of(*o, "SessionToken")};
  if (t.credentials.access_key_id.empty()) process_error("Missing required key in response: AccessKeyId");
  if (t.credentials.secret_access_key.empty()) process_error("Missing required key in response: SecretAccessKey");
  // Absent or null means no known expiry. Anything else must be a readable timestamp, and a number
  // is refused.
  if (const json::value* e = o->if_contains("Expiration"); e != nullptr && !e->is_null()) {
    t.expiration = e->is_string() ? parse_aws_timestamp(e->get_string()) : std::nullopt;
    if (!t.expiration) process_error("the Expiration is not a timestamp");
  }
  return t;
}

}  // namespace credential_fetch

using namespace credential_fetch;

// Reads a date and time with an optional fraction and zone, such as "2030-01-02T03:04:05.678Z";
// none for other text. The fraction is dropped, so the result is in whole seconds.
std::optional<SystemClock::time_point> parse_aws_timestamp(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int used = 0;
  const std::string t(text);
  // %n stores how many characters were consumed but does not count as a conversion, hence six. The
  // copy above supplies the terminating null that sscanf needs.
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6) return std::nullopt;
  std::string_view rest = std::string_view(t).substr(static_cast<std::size_t>(used));
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') rest.remove_prefix(1);
  }
  long offset = 0;
  // A time without a zone is taken as UTC. Empty text is settled here, which lets the next branch
  // call front().
  if (rest == "Z" || rest == "z" || rest == "UTC" || rest.empty()) {
  } else if ((rest.front() == '+' || rest.front() == '-') && rest.size() == 6 && rest[3] == ':') {
    const int oh = std::atoi(std::string(rest.substr(1, 2)).c_str());
    const int om = std::atoi(std::string(rest.substr(4, 2)).c_str());
    // Seconds ahead of UTC, subtracted at the end: "12:00:00+02:00" gives 7200 and so 10:00 UTC.
    offset = (rest.front() == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
  } else {
    return std::nullopt;
  }
  // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; mktime would shift them by the machine's own time zone.
  const std::time_t epoch = ::timegm(&tm);
  return SystemClock::from_time_t(epoch - offset);
}

Task<TimedCredentials> fetch_assume_role(const CredentialEndpoints& endpoints, std::shared_ptr<net::HttpClient> http,
                                         const Credentials& source, const RoleRequest& request) {
  // The source credentials both sign the call and are masked in its errors. The referenced
  // arguments must outlive the returned task.
  co_return co_await call_sts(endpoints, std::move(http), "AssumeRole", role_form("AssumeRole", request), &source,
                              request, secrets_of(source));
}

Task<TimedCredentials> fetch_web_identity(const CredentialEndpoints& endpoints, std::shared_ptr<net::HttpClient> http,
                                          const std::string& token_file, const RoleRequest& request) {
  // Read anew at each call, so a token file replaced on disk is picked up by the next fetch.
  std::ifstream in(token_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string token = text.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (!in || token.empty())
    throw make_local_error("CredentialRetrievalError",
                           "Error when retrieving credentials from assume-role-with-web-identity: the token file '" +
                               token_file + "' cannot be read or is empty.");
  // AssumeRoleWithWebIdentity is not signed: the token is the proof.
  co_return co_await call_sts(endpoints, std::move(http), "AssumeRoleWithWebIdentity",
                              role_form("AssumeRoleWithWebIdentity", request) + "&WebIdentityToken=" + form(token),
                              nullptr, request, {token});
}

Task<TimedCredentials> fetch_sso(const CredentialEndpoints& endpoints, std::shared_ptr<net::HttpClient> http,
                                 const SsoRequest& request) {
  // The cache file is found by the digest of the key, so the key must be the exact text that was
  // used at login.
  const std::string path = request.cache_dir + "/" + sha1_hex(request.cache_key) + ".json";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  json::error_code ec;
  const json::value cached = json::parse(text.str(), ec);
  // A file that cannot be opened, parsed or read as an object gives null, and together with a
  // missing token it ends in the one load error below.
  const json::object* o = in && !ec ? cached.if_object() : nullptr;
  const std::string token = o ? text_of(*o, "accessToken") : std::string();
  if (token.empty())
    throw make_local_error("SSOTokenLoadError",
                           "Error loading SSO Token: Token for " + request.cache_key + " does not exist");
  const std::vector<std::string> secrets{token};
  // o cannot be null here, since only an object could have supplied the token. A missing or
  // unreadable expiry counts as expired.
  const auto expires = parse_aws_timestamp(text_of(*o, "expiresAt"));
  static const std::string kExpired =
      "The SSO session associated with this profile has expired or is otherwise invalid. To refresh this SSO "
      "session run aws sso login with the corresponding profile.";
  if (!expires || *expires <= SystemClock::now()) throw make_local_error("UnauthorizedSSOTokenError", kExpired);
  // The region matters only when it becomes part of the portal's host name; an explicit URL skips
  // the check.
  if (!endpoints.sso_portal_url && !host_label(request.sso_region))
    throw make_local_error("InvalidRegionError",
                           "Provided region_name '" + request.sso_region + "' doesn't match a supported format.");
  const std::string origin =
      endpoints.sso_portal_url.value_or("https://portal.sso." + request.sso_region + ".amazonaws.com");
  ApiClient api(client_options(std::move(http), origin, seconds(endpoints.service_timeout), secrets, "SSO"));
  net::HttpRequest r = api.prepare(
      "GET", "/federation/credentials?role_name=" + form(request.role_name) + "&account_id=" + form(request.account_id),
      nullptr);
  r.headers.set("x-amz-sso_bearer_token", token);
  const net::HttpResponse response = co_await api.send_unchecked(std::move(r));
  // The portal can refuse a token that still looked valid locally, so both cases give the same
  // advice to log in again.
  if (response.status == 401 || response.status == 403) throw make_local_error("UnauthorizedSSOTokenError", kExpired);
  if (response.status >= 400)
    throw make_client_error("GetRoleCredentials", response.status, response.headers, response.body, secrets);
  const json::value reply = json::parse(response.body, ec);
  const json::object* root = ec ? nullptr : reply.if_object();
  const json::value* role = root ? root->if_contains("roleCredentials") : nullptr;
  if (role == nullptr || !role->is_object()) not_credentials(response, "The SSO reply holds no role credentials.");
  const json::object& rc = role->get_object();
  TimedCredentials t;
  t.credentials = {text_of(rc, "accessKeyId"), text_of(rc, "secretAccessKey"), text_of(rc, "sessionToken")};
  // The portal sends a number of milliseconds since the epoch, not text as the other sources do:
  // 1700000000000 means 1700000000 seconds.
  if (const json::value* e = rc.if_contains("expiration"); e != nullptr && e->is_number())
    t.expiration = SystemClock::time_point(std::chrono::milliseconds(e->to_number<std::int64_t>()));
  if (t.credentials.access_key_id.empty() || t.credentials.secret_access_key.empty() || !t.expiration)
    not_credentials(response, "The SSO reply holds no complete role credentials.");
  co_return t;
}

Task<TimedCredentials> fetch_container(const CredentialEndpoints& endpoints, std::shared_ptr<net::HttpClient> http,
                                       const std::string& url, std::optional<std::string> authorization) {
  std::vector<std::string> secrets;
  if (authorization) secrets.push_back(*authorization);
  // A line break would end the header early and let the rest of the token be read as further
  // headers. The token is already among the secrets, so this error is masked as well.
  if (authorization && authorization->find_first_of("\r\n") != std::string::npos)
    fail("CredentialRetrievalError",
         "Error when retrieving credentials from container-role: Auth token value is not a legal header value",
         secrets);
  std::exception_ptr failure;
  try {
    ApiClient api(client_options(std::move(http), url, seconds(endpoints.metadata_timeout), secrets, "container"));
    // The path is empty because the URL already names the whole resource.
    net::HttpRequest r = api.prepare("GET", "", nullptr);
    r.headers.set("Accept", "application/json");
    if (authorization) r.headers.set("Authorization", *authorization);
    const net::HttpResponse response = co_await api.send_unchecked(std::move(r));
    if (response.status != 200)
      fail("CredentialRetrievalError",
           "Error when retrieving credentials from container-role: the metadata service answered " +
               std::to_string(response.status),
           secrets);
    json::error_code ec;
    const auto t = metadata_credentials(json::parse(response.body, ec));
    if (ec || !t)
      fail("CredentialRetrievalError",
           "Error when retrieving credentials from container-role: the reply holds no credentials", secrets);
    co_return *t;
  } catch (const AwsError& e) {
    // Failures raised above already have their final form and pass through; other client errors
    // are kept and wrapped below with the cause nested. Exceptions of other types leave unchanged.
    if (e.qualified_type == std::string(KIND_PREFIX) + "CredentialRetrievalError") throw;
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    fail("CredentialRetrievalError", "Error when retrieving credentials from container-role: " + describe_current(),
         secrets, true);
  }
}

// Three requests in a fixed order: a session token, then the role's name, then that role's
// credentials, the last two carrying the token. There is no fallback to requests without a token.
Task<TimedCredentials> fetch_instance(const CredentialEndpoints& endpoints, std::shared_ptr<net::HttpClient> http) {
  const std::string origin = endpoints.imds_url.value_or(std::string(IMDS_IPV4_URL));
  std::vector<std::string> secrets;
  std::exception_ptr failure;
  // Set when the service did answer but gave nothing usable. Each such path falls through to the
  // single error after the try block.
  std::string why;
  try {
    auto options = client_options(std::move(http), origin, seconds(endpoints.metadata_timeout), {}, "IMDS");
    ApiClient api(std::move(options));
    net::HttpRequest put = api.prepare("PUT", "/latest/api/token", nullptr);
    put.headers.set("X-aws-ec2-metadata-token-ttl-seconds", std::string(kImdsTokenTtl));
    const net::HttpResponse token = co_await api.send_unchecked(std::move(put));
    if (token.status != 200 || token.body.empty()) {
      why = "the token request was answered " + std::to_string(token.status);
    } else {
      // Recorded as soon as it is known, because the client was built without secrets and the
      // errors below mask only this list.
      secrets.push_back(token.body);
      net::HttpRequest list = api.prepare("GET", "/latest/meta-data/iam/security-credentials/", nullptr);
      list.headers.set("X-aws-ec2-metadata-token", token.body);
      const net::HttpResponse roles = co_await api.send_unchecked(std::move(list));
      // Only the first line names the role used: "my-role\r\n" gives "my-role". Without a line
      // break the whole body is taken.
      std::string role = roles.body.substr(0, roles.body.find('\n'));
      while (!role.empty() && (role.back() == '\r' || role.back() == ' ')) role.pop_back();
      if (roles.status != 200 || role.empty()) {
        why = "the instance has no role (" + std::to_string(roles.status) + ")";
      } else {
        net::HttpRequest get =
            api.prepare("GET", "/latest/meta-data/iam/security-credentials/" + path_segment(role), nullptr);
        get.headers.set("X-aws-ec2-metadata-token", token.body);
        const net::HttpResponse reply = co_await api.send_unchecked(std::move(get));
        json::error_code ec;
        const json::value parsed = json::parse(reply.body, ec);
        // A reply with another status, broken JSON or missing keys gives none and is reported by
        // its status.
        const auto t = reply.status == 200 && !ec ? metadata_credentials(parsed) : std::nullopt;
        if (t) co_return *t;
        why = "the role's credentials could not be read (" + std::to_string(reply.status) + ")";
      }
    }
  } catch (const AwsError&) {
    failure = std::current_exception();
  }
  const std::string message = "Unable to locate credentials: the instance metadata service at " + origin + " ";
  // Separates a service that answered without credentials from a request that failed; only the
  // second has a cause to nest.
  if (!failure) fail("NoCredentialsError", message + "gave none: " + why, secrets);
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    fail("NoCredentialsError", message + "did not answer: " + describe_current(), secrets, true);
  }
}

// Splitting happens before the hand-over to the pool, so a malformed or empty command fails
// without taking a worker.
Task<TimedCredentials> fetch_process(const std::string& command, std::chrono::milliseconds limit) {
  std::vector<std::string> argv;
  try {
    argv = split_command(command);
  } catch (const std::invalid_argument& e) {
    process_error(std::string("the command cannot be split: ") + e.what());
  }
  if (argv.empty()) process_error("the command is empty");
  // The process runs on the worker pool; the caller's loop carries on meanwhile.
  co_return co_await qorv_core::asyncify([](std::vector<std::string> words, std::chrono::milliseconds l) {
    // Waiting for the process and parsing its output both happen on the worker. The words and the
    // limit come by value, so nothing here refers to the caller's frame.
    return process_output(run(words, l));
  })(std::move(argv), limit);
}

}  // namespace qorv_zavodizod::provider_clients::aws
