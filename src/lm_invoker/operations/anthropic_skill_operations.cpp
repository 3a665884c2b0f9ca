/*
 * Manages skills and their versions at the provider, and packs local skill content into the ZIP
 * form that uploads use. AnthropicSkillOperations creates one AnthropicVersionOperations on
 * demand, and the two lean on each other: skill updates, version listings and the version
 * deletions before a skill's own go through version(), while version calls borrow the skill side's
 * type lookup, file formatting and paging. Uploads pass through _format_skill_file. archive_folder
 * builds a ZIP attachment from a directory, which such an upload then passes on unchanged.
 * Refusals decided here become a SkillOperationError through refuse.
 */
#include "qorv_zavodizod/lm_invoker/operations/anthropic_skill_operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include <zip.h>

#include "provider_clients/anthropic/client.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace an = provider_clients::anthropic;
using exceptions::InvokerErrorArgs;
using exceptions::SkillOperationError;
using qorv_core::Task;
using qorv_core::pyrepr::quote;
using schema::attachment::Attachment;
using schema::attachment::AttachmentPtr;

// Decides whether an archive entry stays below its extraction folder. Absolute paths, backslashes
// and zero bytes are refused outright, then each part between slashes is checked: a/../b fails at
// its second part and a//b at the empty one.
bool is_safe_archive_entry_name(std::string_view name) noexcept {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  std::size_t start = 0;
  // The bound includes size() so that the empty part after a trailing slash is looked at: for a/
  // start reaches 2, equal to the size, and the name is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace anthropic_skill_detail {

// Members read by the record builders; a missing one fails the calling operation.
const json::value& field(const json::value& data, std::string_view key) { return data.as_object().at(key); }

std::string text_field(const json::value& data, std::string_view key) {
  return std::string(field(data, key).as_string());
}

// Each listed key has to be in data, or the lookup throws; a null value still counts as present.
utils::AnyMap metadata_of(const json::value& data, std::initializer_list<std::string_view> keys) {
  utils::AnyMap metadata;
  for (const auto key : keys) metadata.set(std::string(key), utils::Value(field(data, key)));
  return metadata;
}

// Whether a failed version deletion is the provider's internal server error: a provider error of
// that kind anywhere in the cause chain, or the words in the error's text form.
bool is_internal_server_error(const std::exception_ptr& failure) {
  std::exception_ptr current = failure;
  std::string text;
  bool first = true;
  // Walks from the outer error to its causes. The handlers for a provider error and a plain
  // std::exception set no next, so the loop ends there.
  while (current) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const provider_clients::ProviderError& e) {
      if (e.kind() == "InternalServerError" || e.http_status() == 500) return true;
      // Text is kept from the outermost error alone; provider errors further in are judged by kind
      // and status, not by wording.
      if (first) text = e.what();
    } catch (const exceptions::BaseInvokerError& e) {
      if (first) text = e.text_form();
      next = e.cause();
    } catch (const qorv_core::BaseError& e) {
      if (first) text = e.what();
      next = e.cause();
    } catch (const std::exception& e) {
      if (first) text = e.what();
    } catch (...) {
    }
    first = false;
    current = next;
  }
  // The text is lowered before the search, so INTERNAL_SERVER_ERROR_MSG can match only if it is
  // written in lowercase.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(INTERNAL_SERVER_ERROR_MSG) != std::string::npos;
}

// Releases the libzip handles on each way out of _zip_entries, including a throw from refuse. A
// non-null archive is dropped without being written; source is a separate reference once
// zip_source_keep has run.
struct ZipArchive {
  zip_source_t* source = nullptr;
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive != nullptr) zip_discard(archive);
    if (source != nullptr) zip_source_free(source);
  }
};

std::string zip_error_text(zip_error_t* error) {
  // The message may live inside error, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

}  // namespace anthropic_skill_detail

using namespace anthropic_skill_detail;

// ---------------------------------------------------------------- skill namespace

AnthropicSkillOperations::AnthropicSkillOperations(AnthropicLMInvoker& invoker)
    : SkillOperations(invoker), _anthropic(invoker) {}

AnthropicSkillOperations::~AnthropicSkillOperations() = default;

const SupportedMethods& AnthropicSkillOperations::supported_methods() const {
  static const SupportedMethods methods{"create", "list", "list_skill", "retrieve", "delete", "update", "list_versions"};
  return methods;
}

// Creates the version namespace on first use and keeps it for later calls. It holds a reference
// back to this object, which owns it. The lock is one static mutex shared by all instances, held
// just for the check and the creation.
VersionOperations& AnthropicSkillOperations::version() {
  static std::mutex lazy;  // a shared invoker's namespace may be reached from several threads
  std::lock_guard lock(lazy);
  if (!version_) version_ = std::make_unique<AnthropicVersionOperations>(_anthropic, *this);
  return *version_;
}

// Does not return, and callers count on that: _format_skill_file ends with it in place of a return
// value.
void AnthropicSkillOperations::refuse(std::string message) const {
  throw SkillOperationError(InvokerErrorArgs{
      .message = std::move(message), .class_name = std::string(class_name()), .debug_info = {}, .error = nullptr});
}

Task<schema::Skill> AnthropicSkillOperations::do_create(AttachmentPtr file, std::optional<std::string> name,
                                                        json::object options) {
  // Formatting comes before the request, so an unsupported file type fails with nothing sent.
  SkillUploadFiles files = _format_skill_file(*file);
  // A non-empty name wins over a display_title already in options; an empty one leaves options as
  // given.
  if (name && !name->empty()) options["display_title"] = *name;
  const json::value created = co_await _anthropic._with_client([&](an::AnthropicClient& c) -> Task<json::value> {
    co_return co_await c.create_skill(std::move(files), std::move(options));
  });
  _invoker._logger().info("Created skill " + quote(text_field(created, "id")) + ".");
  co_return _parse_skill(created);
}

Task<std::vector<schema::Skill>> AnthropicSkillOperations::do_list() {
  // A coroutine lambda's captures live in the closure object, not in the coroutine's frame, so the
  // closure must outlive its task. _paginate_skills takes the fetcher by value and keeps it until
  // paging ends.
  PageFetcher fetch_next_page = [this](std::string page_token) -> Task<json::value> {
    co_return co_await _anthropic._with_client([&](an::AnthropicClient& c) -> Task<json::value> {
      co_return co_await c.list_skills(page_token);
    });
  };
  json::value first = co_await _anthropic._with_client(
      [](an::AnthropicClient& c) -> Task<json::value> { co_return co_await c.list_skills(); });
  co_return co_await _paginate_skills(std::move(first), &AnthropicSkillOperations::_parse_skill,
                                      std::move(fetch_next_page), "Found {count} skills.");
}

Task<schema::Skill> AnthropicSkillOperations::do_retrieve(std::string skill_id) {
  const json::value raw = co_await _retrieve_raw(skill_id);
  _invoker._logger().info("Retrieved skill " + quote(skill_id) + ".");
  co_return _parse_skill(raw);
}

Task<json::value> AnthropicSkillOperations::_retrieve_raw(std::string skill_id) {
  co_return co_await _anthropic._with_client([&](an::AnthropicClient& c) -> Task<json::value> {
    co_return co_await c.retrieve_skill(skill_id);
  });
}

Task<schema::Skill> AnthropicSkillOperations::_retrieve_skill_info(std::string skill_id) {
  co_return _parse_skill(co_await _retrieve_raw(std::move(skill_id)));
}

Task<void> AnthropicSkillOperations::do_delete(std::string skill_id) {
  // The provider refuses a skill that still has versions: those go first, one at a time.
  const std::vector<schema::Skill> versions = co_await version().list(skill_id);
  std::vector<std::string> failed;
  for (const auto& record : versions) {
    const std::string v = record.version.value_or("");
    std::exception_ptr failure;
    // An internal server error on one version does not stop the rest. With versions 1, 2 and 3
    // where 2 fails that way, 1 and 3 are still deleted, the refusal below names 2, and the skill
    // itself is left in place.
    try {
      co_await version().delete_(skill_id, v);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    // Cancellation is passed on at once, so a cancelled task does not go on deleting; so is a
    // failure of another kind.
    if (qorv_core::is_cancellation(failure) || !is_internal_server_error(failure)) std::rethrow_exception(failure);
    failed.push_back(v);
  }
  if (!failed.empty())
    refuse("Failed to delete versions " + qorv_core::pyrepr::text_list_repr(failed) + " of skill " + quote(skill_id) +
           " because the provider reported an internal server error. Retry deleting the skill later.");
  co_await _anthropic._with_client(
      [&](an::AnthropicClient& c) -> Task<json::value> { co_return co_await c.delete_skill(skill_id); });
  _invoker._logger().info("Deleted skill " + quote(skill_id) + ".");
}

Task<schema::Skill> AnthropicSkillOperations::do_update(std::string skill_id, AttachmentPtr file,
                                                        json::object options) {
  co_return co_await version().create(std::move(skill_id), std::move(file), std::move(options));
}

Task<std::vector<schema::Skill>> AnthropicSkillOperations::do_list_versions(std::string skill_id) {
  co_return co_await version().list(std::move(skill_id));
}

// ---------------------------------------------------------------- shared helpers

SkillUploadFiles AnthropicSkillOperations::_format_skill_file(const Attachment& file) const {
  // The ZIP check comes first and the bytes pass unread, so the layout inside the archive is not
  // looked at here.
  if (file.mime_type == SKILL_ZIP_MIME_TYPE) return {{file.filename, file.data}};
  if (file.filename.ends_with(SKILL_MARKDOWN_EXTENSION)) {
    // A lone Markdown file is wrapped in a folder named after the skill: the name pdf gives
    // pdf.zip, whose one entry sits under pdf/.
    const std::string name = _extract_skill_name(file.data);
    return {{name + ".zip", _zip_entries({{name + "/" + std::string(DEFAULT_SKILL_NAME), file.data}})}};
  }
  refuse("Unsupported file type: " + file.mime_type +
         ". Please provide skills in ZIP archive containing SKILL.md or a single SKILL.md file.");
}

// Collects the items of the pages in order of arrival. The first page is parsed as given, then
// next_page tokens are followed until next_token finds none or one comes up twice.
Task<std::vector<schema::Skill>> AnthropicSkillOperations::_paginate_skills(json::value initial_page,
                                                                           ItemParser parser_func,
                                                                           PageFetcher next_page_fetcher,
                                                                           std::string log_message) const {
  std::vector<schema::Skill> items;
  std::set<std::string, std::less<>> seen_pages;
  json::value page = std::move(initial_page);
  auto parse_page = [&] {
    for (const auto& element : field(page, "data").as_array()) items.push_back(parser_func(element));
  };
  auto next_token = [&]() -> std::optional<std::string> {
    const json::object& o = page.as_object();
    const json::value* more = o.if_contains("has_more");
    // has_more decides: with it false or absent, a next_page token is ignored. A true has_more
    // without a usable token ends paging as well, as there is nothing to ask for.
    if (more == nullptr || !more->is_bool() || !more->get_bool()) return std::nullopt;
    const json::value* next = o.if_contains("next_page");
    if (next == nullptr || !next->is_string() || next->get_string().empty()) return std::nullopt;
    return std::string(next->get_string());
  };
  parse_page();
  while (auto token = next_token()) {
    // If page a names a as its own next_page, following it would go on forever. The second sight
    // of the token stops paging, and the items read so far are still returned.
    if (seen_pages.contains(*token)) {
      _invoker._logger().warning("Pagination loop detected: next_page " + *token + " was already processed");
      break;
    }
    seen_pages.insert(*token);
    page = co_await next_page_fetcher(*token);
    parse_page();
  }
  const std::string count = std::to_string(items.size());
  // Just the first {count} is replaced, 7 being its length, so callers put the placeholder ahead
  // of free text such as a skill id.
  if (auto at = log_message.find("{count}"); at != std::string::npos) log_message.replace(at, 7, count);
  _invoker._logger().info(log_message);
  co_return items;
}

// created_at, updated_at and latest_version must be present, as metadata_of throws otherwise.
// latest_version may still be null; the skill then has no version unless the record brings a
// non-empty one of its own.
schema::Skill AnthropicSkillOperations::_parse_skill(const json::value& data) {
  schema::Skill skill;
  skill.metadata = metadata_of(data, {"created_at", "updated_at", "latest_version"});
  const json::object& o = data.as_object();
  if (const json::value* v = o.if_contains("version"); v != nullptr && v->is_string() && !v->get_string().empty()) {
    skill.version = std::string(v->get_string());
  } else if (const json::value* latest = o.if_contains("latest_version"); latest != nullptr && latest->is_string()) {
    skill.version = std::string(latest->get_string());
  }
  skill.id = text_field(data, "id");
  skill.provider = std::string(schema::ModelProvider::ANTHROPIC.value());
  skill.skill_type = text_field(data, "source");
  return skill;
}

// skill_type comes from the caller, who reads it from the skill record and not from the version's.
// id is the skill's id, so versions of one skill share it and differ in version.
schema::Skill AnthropicSkillOperations::_parse_skill_version(const json::value& data, std::string skill_type) {
  schema::Skill skill;
  skill.metadata = metadata_of(data, {"name", "created_at", "description", "directory"});
  skill.id = text_field(data, "skill_id");
  skill.provider = std::string(schema::ModelProvider::ANTHROPIC.value());
  skill.skill_type = std::move(skill_type);
  skill.version = text_field(data, "version");
  return skill;
}

std::string AnthropicSkillOperations::_zip_entries(const SkillUploadFiles& entries) const {
  // Names are checked before libzip is touched. This also covers a folder prefix made from a skill
  // name: the name .. would give an entry such as ../a, which is refused.
  for (const auto& [name, bytes] : entries)
    if (!is_safe_archive_entry_name(name)) refuse("The archive entry " + quote(name) + " leaves the skill folder.");
  ZipArchive zip;
  zip_error_t error;
  zip_error_init(&error);
  zip.source = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (zip.source == nullptr) refuse("Could not build the skill archive: " + zip_error_text(&error));
  zip.archive = zip_open_from_source(zip.source, ZIP_TRUNCATE, &error);
  if (zip.archive == nullptr) refuse("Could not build the skill archive: " + zip_error_text(&error));
  // The source outlives the archive's close, which writes into it.
  zip_source_keep(zip.source);
  for (const auto& [name, bytes] : entries) {
    // The final 0 tells libzip not to free the bytes. They stay owned by entries and are read when
    // zip_close writes the archive, so entries must stay alive and unchanged until then.
    zip_source_t* data = zip_source_buffer(zip.archive, bytes.data(), bytes.size(), 0);
    if (data == nullptr) refuse("Could not build the skill archive: " + std::string(zip_strerror(zip.archive)));
    const zip_int64_t index = zip_file_add(zip.archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes ownership of data when it succeeds; after a failure the caller still
      // has to free it.
      zip_source_free(data);
      refuse("Could not build the skill archive: " + std::string(zip_strerror(zip.archive)));
    }
    zip_set_file_compression(zip.archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(zip.archive) != 0) refuse("Could not build the skill archive: " + std::string(zip_strerror(zip.archive)));
  // A successful zip_close has freed the handle, so it is cleared to keep the destructor from
  // discarding it again. After a failed close it is still set, and the destructor discards it.
  zip.archive = nullptr;
  std::string out;
  if (zip_source_open(zip.source) != 0) refuse("Could not read the skill archive.");
  zip_source_seek(zip.source, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(zip.source);
  zip_source_seek(zip.source, 0, SEEK_SET);
  out.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  const zip_int64_t read = out.empty() ? 0 : zip_source_read(zip.source, out.data(), out.size());
  zip_source_close(zip.source);
  // One check covers a failed tell as well as a short read: a size of -1 leaves out empty and read
  // at 0, which differs from -1.
  if (read != size) refuse("Could not read the skill archive.");
  return out;
}

AttachmentPtr AnthropicSkillOperations::archive_folder(const fs::path& folder, SkillFolderLimits limits) const {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(root)) refuse("The skill folder " + quote(folder.string()) + " is not a folder.");
  // A path outside root gets a relative form that starts with .., as /x/b seen from /x/a is ../b.
  // Comparing whole parts keeps /x/ab from passing as a child of /x/a.
  auto inside = [&root](const fs::path& p) {
    const fs::path rel = p.lexically_relative(root);
    return !rel.empty() && *rel.begin() != ".." && rel.is_relative();
  };
  // Walked and checked in full before any file is read.
  std::vector<std::pair<std::string, fs::path>> files;
  std::uintmax_t total = 0;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.lexically_relative(root).generic_string();
    if (!is_safe_archive_entry_name(name)) refuse("The archive entry " + quote(name) + " leaves the skill folder.");
    const fs::file_status own = it->symlink_status();
    fs::path source = path;
    if (fs::is_symlink(own)) {
      // The link is resolved here, not by the iterator, which does not descend into linked
      // folders. Its target has to be a regular file inside root, so a link to a folder is refused
      // even when that folder is inside. The entry keeps the link's name and takes the target's
      // bytes.
      const fs::path target = fs::weakly_canonical(path, ec);
      if (ec || !inside(target) || !fs::is_regular_file(target))
        refuse("The link " + quote(name) + " points outside the skill folder or to no regular file.");
      source = target;
    } else if (fs::is_directory(own)) {
      // Folders add no entry of their own, so an empty one leaves no trace in the archive.
      continue;
    } else if (!fs::is_regular_file(own)) {
      refuse("The entry " + quote(name) + " is neither a file nor a folder.");
    }
    // Tested before the file is added: with max_files 2, the third file gives 2 + 1 > 2 and is
    // refused.
    if (files.size() + 1 > limits.max_files)
      refuse("The skill folder holds more than " + std::to_string(limits.max_files) + " files.");
    total += fs::file_size(source, ec);
    if (ec || total > limits.max_bytes)
      refuse("The skill folder holds more than " + std::to_string(limits.max_bytes) + " bytes.");
    files.emplace_back(name, source);
  }
  if (ec) refuse("The skill folder " + quote(folder.string()) + " could not be read: " + ec.message());
  // Directory iteration has no fixed order, so sorting by name gives the archive a stable entry
  // order.
  std::sort(files.begin(), files.end());
  // Names are relative to root, so a file of that name in a subfolder does not count.
  auto skill_md = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.first == DEFAULT_SKILL_NAME; });
  if (skill_md == files.end()) refuse("The skill folder " + quote(folder.string()) + " has no SKILL.md.");

  // Opened without following a link (a link checked above was replaced by its resolved target), and
  // read no further than the byte bound, so a file swapped or grown after the walk changes nothing.
  auto read = [&](const fs::path& p, std::uintmax_t budget) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) refuse("Could not read " + quote(p.string()) + ".");
    struct stat info {};
    std::string bytes;
    // The type is checked on the open descriptor, so it holds for the very file that is read.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[65536];
    // Reading goes on until the end of the file or until bytes exceeds budget, by at most one
    // buffer. Such an excess is enough for the caller's total check to refuse the folder.
    while (ok && bytes.size() <= budget) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = n == 0;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) refuse("Could not read " + quote(p.string()) + ".");
    return bytes;
  };
  SkillUploadFiles entries;
  std::uintmax_t read_total = 0;
  for (const auto& [name, path] : files) {
    // The subtraction cannot wrap, since the check below keeps read_total within max_bytes after
    // each file. With max_bytes 100 and 60 read so far, the next file gets a budget of 40.
    entries.emplace_back(name, read(path, limits.max_bytes - read_total));
    read_total += entries.back().second.size();
    if (read_total > limits.max_bytes)
      refuse("The skill folder holds more than " + std::to_string(limits.max_bytes) + " bytes.");
  }
  std::string skill_name;
  for (const auto& [name, bytes] : entries)
    if (name == DEFAULT_SKILL_NAME) skill_name = _extract_skill_name(bytes);
  // The skill name becomes the top folder, so docs/a.md of the skill pdf is stored as
  // pdf/docs/a.md.
  for (auto& entry : entries) entry.first = skill_name + "/" + entry.first;
  Attachment::Fields fields;
  fields.data = _zip_entries(entries);
  fields.filename = skill_name + ".zip";
  fields.mime_type = std::string(SKILL_ZIP_MIME_TYPE);
  fields.extension = "zip";
  return std::make_shared<Attachment>(std::move(fields));
}

// ---------------------------------------------------------------- version namespace

AnthropicVersionOperations::AnthropicVersionOperations(AnthropicLMInvoker& invoker, AnthropicSkillOperations& skill_ops)
    : VersionOperations(invoker), _anthropic(invoker), _skill_ops(skill_ops) {}

const SupportedMethods& AnthropicVersionOperations::supported_methods() const {
  static const SupportedMethods methods{"list", "create", "retrieve", "delete"};
  return methods;
}

Task<std::vector<schema::Skill>> AnthropicVersionOperations::do_list(std::string skill_id) {
  // The skill is fetched first for its type, which each parsed version then carries.
  const schema::Skill info = co_await _skill_ops._retrieve_skill_info(skill_id);
  AnthropicSkillOperations::PageFetcher fetch_next_page = [this, skill_id](std::string page_token) -> Task<json::value> {
    co_return co_await _anthropic._with_client([&](an::AnthropicClient& c) -> Task<json::value> {
      co_return co_await c.list_skill_versions(skill_id, page_token);
    });
  };
  AnthropicSkillOperations::ItemParser parse_version = [skill_type = info.skill_type](const json::value& data) {
    return AnthropicSkillOperations::_parse_skill_version(data, skill_type);
  };
  json::value first = co_await _anthropic._with_client(
      [&](an::AnthropicClient& c) -> Task<json::value> { co_return co_await c.list_skill_versions(skill_id); });
  co_return co_await _skill_ops._paginate_skills(std::move(first), std::move(parse_version), std::move(fetch_next_page),
                                                 "Found {count} versions for skill " + quote(skill_id) + ".");
}

Task<schema::Skill> AnthropicVersionOperations::do_create(std::string skill_id, AttachmentPtr file,
                                                          json::object options) {
  // Looked up before the upload, so a failed lookup leaves no new version behind.
  const schema::Skill info = co_await _skill_ops._retrieve_skill_info(skill_id);
  SkillUploadFiles files = _skill_ops._format_skill_file(*file);
  const json::value created = co_await _anthropic._with_client([&](an::AnthropicClient& c) -> Task<json::value> {
    co_return co_await c.create_skill_version(skill_id, std::move(files), std::move(options));
  });
  _invoker._logger().info("Created new version " + quote(text_field(created, "version")) + " for skill " +
                          quote(skill_id) + ".");
  co_return AnthropicSkillOperations::_parse_skill_version(created, info.skill_type);
}

Task<schema::Skill> AnthropicVersionOperations::do_retrieve(std::string skill_id, std::string version) {
  const json::value found = co_await _anthropic._with_client([&](an::AnthropicClient& c) -> Task<json::value> {
    co_return co_await c.retrieve_skill_version(skill_id, version);
  });
  // This second request is made for the skill's type alone; if it fails, the version already found
  // is not returned.
  const schema::Skill info = co_await _skill_ops._retrieve_skill_info(skill_id);
  co_return AnthropicSkillOperations::_parse_skill_version(found, info.skill_type);
}

// Failures are not caught here; the skill's do_delete sorts them by kind.
Task<void> AnthropicVersionOperations::do_delete(std::string skill_id, std::string version) {
  co_await _anthropic._with_client([&](an::AnthropicClient& c) -> Task<json::value> {
    co_return co_await c.delete_skill_version(skill_id, version);
  });
  _invoker._logger().info("Deleted version " + quote(version) + " of skill " + quote(skill_id) + ".");
}

}  // namespace qorv_zavodizod::lm_invoker::operations
