#include "prompt_formatter/model_hub.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/prompt_formatter/chat_tokenizer.hpp"

namespace qorv_zavodizod::prompt_formatter::model_hub {

namespace fs = std::filesystem;
namespace net = qorv_core::net;
using qorv_core::pyrepr::quote;

namespace {

constexpr std::string_view kDefaultEndpoint = "https://huggingface.co";
constexpr std::string_view kRevision = "main";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string trimmed(std::string text) {
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path hf_home() {
  if (auto home = env("HF_HOME")) return *home;
  if (auto xdg = env("XDG_CACHE_HOME")) return fs::path(*xdg) / "huggingface";
  if (auto home = env("HOME")) return fs::path(*home) / ".cache" / "huggingface";
  return fs::path(".cache") / "huggingface";
}

fs::path cache_dir() {
  if (auto cache = env("HF_HUB_CACHE")) return *cache;
  return hf_home() / "hub";
}

bool offline() {
  auto value = env("HF_HUB_OFFLINE");
  if (!value) return false;
  std::string v = trimmed(*value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
  return v == "1" || v == "ON" || v == "YES" || v == "TRUE";
}

std::optional<std::string> token() {
  if (auto t = env("HF_TOKEN")) return trimmed(*t);
  const fs::path file = env("HF_TOKEN_PATH") ? fs::path(*env("HF_TOKEN_PATH")) : hf_home() / "token";
  if (auto saved = read_file(file)) {
    std::string t = trimmed(*saved);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::string endpoint() {
  std::string url = env("HF_ENDPOINT").value_or(std::string(kDefaultEndpoint));
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A commit or an etag as the cache names files after it: one path segment.
bool is_plain_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

bool holds_any(const fs::path& dir, std::span<const std::string_view> files) {
  std::error_code ec;
  for (std::string_view file : files)
    if (fs::is_regular_file(dir / file, ec)) return true;
  return false;
}

// The cached snapshot that refs/main names, when it holds one of the files.
std::optional<fs::path> cached(const fs::path& repo_dir, std::span<const std::string_view> files) {
  auto ref = read_file(repo_dir / "refs" / kRevision);
  if (!ref) return std::nullopt;
  const std::string commit = trimmed(*ref);
  if (!is_plain_name(commit)) return std::nullopt;
  fs::path snapshot = repo_dir / "snapshots" / commit;
  if (!holds_any(snapshot, files)) return std::nullopt;
  return snapshot;
}

// The etag as the hub client names blobs: the linked (large-file) etag first, quotes and the weak
// mark removed.
std::string etag_of(const net::Headers& headers) {
  std::string etag = headers.get("X-Linked-Etag").value_or(headers.get("ETag").value_or(""));
  if (etag.starts_with("W/")) etag.erase(0, 2);
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  return etag;
}

// A name beside `file` that no other writer uses, in this process or another, ending in `suffix`.
fs::path unique_beside(const fs::path& file, std::string_view suffix) {
  static std::atomic<unsigned long> count{0};
  static const unsigned long salt = std::random_device{}();
  return file.string() + fmt::format(".{}-{:x}-{}{}", ::getpid(), salt, count.fetch_add(1), suffix);
}

// Writes `file` whole under a name of its own, then renames it over `file`: a reader sees the old
// file or the new one, and writers at the same time (several loads of one model) each put a
// complete file in place.
void write_atomically(const fs::path& file, const std::string& data) {
  fs::create_directories(file.parent_path());
  const fs::path partial = unique_beside(file, ".incomplete");
  try {
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(data.data(), static_cast<std::streamsize>(data.size()));
      out.close();
      if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + partial.string());
    }
    fs::rename(partial, file);
  } catch (...) {
    std::error_code ec;
    fs::remove(partial, ec);
    throw;
  }
}

// Puts one downloaded file into the cache: the blob, and the snapshot's link to it (a copy where
// links cannot be made). The link is made under a name of its own and renamed over any link
// already there, so that the snapshot's file is never missing.
void store(const fs::path& repo_dir, const std::string& commit, std::string_view file, const std::string& etag,
           const std::string& data) {
  const fs::path target = repo_dir / "snapshots" / commit / file;
  fs::create_directories(target.parent_path());
  if (!is_plain_name(etag)) {
    write_atomically(target, data);
    return;
  }
  write_atomically(repo_dir / "blobs" / etag, data);
  const fs::path link = unique_beside(target, ".link");
  std::error_code ec;
  fs::create_symlink(fs::path("..") / ".." / "blobs" / etag, link, ec);
  if (!ec) fs::rename(link, target, ec);
  if (!ec) return;
  fs::remove(link, ec);
  write_atomically(target, data);
}

[[noreturn]] void fail(const std::string& repo_id, const std::string& looked, const std::string& why) {
  throw TokenizerLoadError(fmt::format("{} could not be loaded ({}). Looked in: {}.", quote(repo_id), why, looked));
}

// Runs a write into the cache; a name the file system refuses (one too long for it, say) or a
// failed write is a load failure.
template <class F>
void writing_cache(const std::string& repo_id, const std::string& looked, F write) {
  std::string why;
  try {
    write();
    return;
  } catch (const std::system_error& e) {
    why = e.what();
  }
  fail(repo_id, looked, "the model-hub cache could not be written: " + why);
}

fs::path download(const std::string& repo_id, const fs::path& repo_dir, std::span<const std::string_view> files,
                  const std::string& looked) {
  const std::string base = endpoint() + "/" + repo_id + "/resolve/" + std::string(kRevision) + "/";
  // The endpoint may hold user-info: texts name the URLs without it.
  const std::string shown_base = net::redact_url(base);
  net::Headers headers;
  std::vector<std::string> secrets;
  if (auto t = token()) {
    headers.add("Authorization", "Bearer " + *t);
    secrets.push_back(*t);
  }
  net::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(30);
  options.total_timeout = std::chrono::seconds(120);
  net::HttpClient client(options);
  std::string commit;
  std::size_t stored = 0;
  std::string names;
  for (std::string_view f : files) names += (names.empty() ? "" : ",") + std::string(f);
  const std::string where = looked + ", " + shown_base + "{" + names + "}";
  for (std::string_view file : files) {
    const std::string url = base + std::string(file);
    const std::string shown_url = shown_base + std::string(file);
    net::HttpResponse head;
    std::string data;
    std::exception_ptr transport;
    try {
      // The file's metadata (commit and etag) comes with the first answer, before any redirect to
      // a download host. Loading is a blocking call, also from a coroutine: the download runs on a
      // loop of its own.
      head = qorv_core::run_on_private_loop([&] {
        return client.request(net::HttpRequest{.method = "HEAD",
                                               .url = url,
                                               .headers = headers,
                                               .throw_on_status = false,
                                               .redirects = net::RedirectMode::none,
                                               .secrets = secrets});
      });
      if (head.status == 404 && head.headers.get("X-Error-Code").value_or("") != "RepositoryNotFound") continue;
      if (head.status == 401 || head.status == 403 || head.status == 404)
        fail(repo_id, where,
             fmt::format("the model hub answered {}: the repository does not exist, or it is gated and the token of "
                         "HF_TOKEN or of the hub client's saved login has no access to it",
                         head.status));
      if (head.status >= 400)
        fail(repo_id, where, fmt::format("the model hub answered {} for {}", head.status, shown_url));
      data = qorv_core::run_on_private_loop([&] {
               return client.request(net::HttpRequest{.method = "GET", .url = url, .headers = headers, .secrets = secrets});
             }).body;
    } catch (const TokenizerLoadError&) {
      throw;
    } catch (const qorv_core::BaseError&) {
      transport = std::current_exception();
    }
    if (transport) {
      std::string what;
      try {
        std::rethrow_exception(transport);
      } catch (const std::exception& e) {
        what = e.what();
      }
      fail(repo_id, where, "the download failed: " + what);
    }
    const std::string file_commit = head.headers.get("X-Repo-Commit").value_or("");
    if (!is_plain_name(file_commit)) fail(repo_id, where, "the model hub named no commit for " + shown_url);
    if (commit.empty()) commit = file_commit;
    writing_cache(repo_id, where, [&] { store(repo_dir, commit, file, etag_of(head.headers), data); });
    ++stored;
  }
  if (stored == 0) fail(repo_id, where, "the repository holds none of the tokenizer files");
  writing_cache(repo_id, where, [&] { write_atomically(repo_dir / "refs" / kRevision, commit); });
  return repo_dir / "snapshots" / commit;
}

}  // namespace

bool is_repo_id(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos && text.find('/', slash + 1) != std::string_view::npos) return false;
  const auto part_ok = [](std::string_view part) {
    if (part.empty() || part.front() == '-' || part.front() == '.' || part.back() == '-' || part.back() == '.')
      return false;
    if (part.find("--") != std::string_view::npos || part.find("..") != std::string_view::npos) return false;
    return std::all_of(part.begin(), part.end(), [](unsigned char c) {
      return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
  };
  if (slash == std::string_view::npos) return part_ok(text);
  return part_ok(text.substr(0, slash)) && part_ok(text.substr(slash + 1));
}

fs::path snapshot_with(const std::string& repo_id, std::span<const std::string_view> files, const std::string& looked) {
  std::string folder = "models--" + repo_id;
  for (std::size_t at = folder.find('/'); at != std::string::npos; at = folder.find('/', at))
    folder.replace(at, 1, "--");
  const fs::path repo_dir = cache_dir() / folder;
  if (auto snapshot = cached(repo_dir, files)) return *snapshot;
  const std::string in_cache = looked + ", the model-hub cache " + (repo_dir / "snapshots").string();
  if (offline()) fail(repo_id, in_cache, "HF_HUB_OFFLINE is set, so nothing is downloaded");
  return download(repo_id, repo_dir, files, in_cache);
}

}  // namespace qorv_zavodizod::prompt_formatter::model_hub
