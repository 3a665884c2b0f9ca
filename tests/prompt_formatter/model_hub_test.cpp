// Model-hub names: the hub client's cache first, then a download from a stand-in hub into that
// cache in the hub client's layout.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/prompt_formatter.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace model_hub_test {

namespace fs = std::filesystem;
namespace pf = qorv_zavodizod::prompt_formatter;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_zavodizod::exceptions::ZavodizodOSError;
using qorv_zavodizod::schema::Message;

const std::string kFixture = std::string(QORV_SOURCE_DIR) + "/tests/data/tokenizers/meta-llama/Meta-Llama-3.1-8B-Instruct";
constexpr const char* kRepoPath = "/meta-llama/Meta-Llama-3.1-8B-Instruct/resolve/main/";
constexpr const char* kCommit = "0e9e39f249a16976918f6564b8830bc894c89659";
constexpr const char* kEtag = "5cc5f00a5b203e90a27a3bd60d1ec393b07971e8";

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A fresh folder, removed with the fixture; the working directory moves there, so that no local
// folder answers for the name.
class ModelHub : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qorv-hub-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_ / "work");
    previous_ = fs::current_path();
    fs::current_path(root_ / "work");
    env_.set("HF_HUB_CACHE", std::nullopt);
    env_.set("HF_HOME", std::nullopt);
    env_.set("HF_TOKEN", std::nullopt);
    env_.set("HF_TOKEN_PATH", std::nullopt);
    env_.set("HF_HUB_OFFLINE", std::nullopt);
    env_.set("XDG_CACHE_HOME", (root_ / "xdg").string());
    env_.set("HF_ENDPOINT", server_.url());
  }
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The stand-in hub: the fixture's tokenizer_config.json under the repository, no template file.
  void serve_llama(Reply config_head = Reply::text("")) {
    config_head.with_header("X-Repo-Commit", kCommit).with_header("ETag", std::string("\"") + kEtag + "\"");
    server_.route("HEAD", std::string(kRepoPath) + "tokenizer_config.json", config_head);
    server_.route("GET", std::string(kRepoPath) + "tokenizer_config.json",
                  Reply::text(read(fs::path(kFixture) / "tokenizer_config.json"), "application/json"));
    server_.route("HEAD", std::string(kRepoPath) + "chat_template.jinja",
                  Reply::text("", "text/plain", 404).with_header("X-Error-Code", "EntryNotFound"));
  }

  std::string pop_cause_message(const ZavodizodOSError& e) {
    try {
      std::rethrow_exception(e.cause());
    } catch (const pf::TokenizerLoadError& cause) {
      EXPECT_EQ(cause.code(), "QORV-INF-TOKENIZER-LOAD");
      return cause.message().value_or("");
    } catch (...) {
    }
    return "<no load error>";
  }

  FakeServer server_;
  qorv_test::EnvGuard env_;
  fs::path root_;
  fs::path previous_;
};

TEST_F(ModelHub, DownloadsIntoTheHubClientsCacheOnceAndReadsItThereAfter) {
  serve_llama();
  env_.set("HF_TOKEN", "hf_secret_token");
  const fs::path cache = root_ / "cache";
  env_.set("HF_HUB_CACHE", cache.string());

  pf::LlamaPromptFormatter llama;
  EXPECT_EQ(llama.tokenizer->name_or_path(), "meta-llama/Meta-Llama-3.1-8B-Instruct");
  EXPECT_EQ(llama.format({Message::system("S")}).substr(0, 17), "<|begin_of_text|>");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer hf_secret_token");

  // The hub client's layout: the ref, the blob named by its etag and the snapshot's link to it.
  const fs::path repo = cache / "models--meta-llama--Meta-Llama-3.1-8B-Instruct";
  EXPECT_EQ(read(repo / "refs" / "main"), kCommit);
  const fs::path snapshot_file = repo / "snapshots" / kCommit / "tokenizer_config.json";
  EXPECT_TRUE(fs::is_symlink(snapshot_file));
  EXPECT_EQ(fs::read_symlink(snapshot_file), fs::path("../../blobs") / kEtag);
  EXPECT_EQ(read(snapshot_file), read(fs::path(kFixture) / "tokenizer_config.json"));

  // Cached: no further request, also offline.
  env_.set("HF_HUB_OFFLINE", "1");
  pf::HuggingFacePromptFormatter again("meta-llama/Meta-Llama-3.1-8B-Instruct");
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(again.format({Message::system("S")}), llama.format({Message::system("S")}));
}

TEST_F(ModelHub, ReadsACacheTheHubsOwnToolsFilledUnderHfHome) {
  // Laid out as the hub client lays it out, under HF_HOME/hub, and nothing served.
  env_.set("HF_HOME", (root_ / "hf").string());
  env_.set("HF_HUB_OFFLINE", "1");
  const fs::path repo = root_ / "hf" / "hub" / "models--mistralai--Mistral-7B-Instruct-v0.3";
  write(repo / "refs" / "main", "c0ffee");
  write(repo / "blobs" / "b1",
        read(fs::path(QORV_SOURCE_DIR) / "tests/data/tokenizers/mistralai/Mistral-7B-Instruct-v0.3/tokenizer_config.json"));
  fs::create_directories(repo / "snapshots" / "c0ffee");
  fs::create_symlink("../../blobs/b1", repo / "snapshots" / "c0ffee" / "tokenizer_config.json");

  pf::MistralPromptFormatter mistral;
  EXPECT_EQ(mistral.tokenizer->name_or_path(), "mistralai/Mistral-7B-Instruct-v0.3");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelHub, TheSavedLoginTokenIsSentWhenHfTokenIsUnset) {
  serve_llama();
  env_.set("HF_HOME", (root_ / "hf").string());
  write(root_ / "hf" / "token", "hf_saved_login\n");
  pf::LlamaPromptFormatter llama;
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests().front().header("Authorization"), "Bearer hf_saved_login");
  EXPECT_TRUE(fs::exists(root_ / "hf" / "hub" / "models--meta-llama--Meta-Llama-3.1-8B-Instruct" / "refs" / "main"));
}

TEST_F(ModelHub, FailuresNameWhereTheyLooked) {
  struct Case {
    const char* name;
    std::function<void(ModelHub&)> arrange;
    std::vector<std::string> named;   // texts the load error's cause holds
    std::vector<std::string> absent{};  // texts no text of the error shows
  };
  const std::string cache = (root_ / "cache").string();
  std::string endpoint_with_login = server_.url();
  endpoint_with_login.insert(endpoint_with_login.find("://") + 3, "hub-user:hub-Pass9@");
  const std::vector<Case> cases{
      {"offline with an empty cache",
       [](ModelHub& t) { t.env_.set("HF_HUB_OFFLINE", "1"); },
       {"the local folder", cache + "/models--meta-llama--Meta-Llama-3.1-8B-Instruct/snapshots", "HF_HUB_OFFLINE"}},
      {"no tokenizer file in the repository", [](ModelHub&) {}, {"/resolve/main/", "none of the tokenizer files"}},
      {"gated",
       [](ModelHub& t) {
         t.serve_llama(Reply::text("", "text/plain", 401).with_header("X-Error-Code", "GatedRepo"));
       },
       {cache, "/meta-llama/Meta-Llama-3.1-8B-Instruct/resolve/main/", "401", "HF_TOKEN"}},
      {"an endpoint holding a login",
       [&](ModelHub& t) {
         t.env_.set("HF_ENDPOINT", endpoint_with_login);
         t.server_.route("HEAD", std::string(kRepoPath) + "tokenizer_config.json", Reply::text("", "text/plain", 500));
       },
       {"500", "127.0.0.1", "/resolve/main/tokenizer_config.json"},
       {"hub-Pass9", "hub-user"}},
      {"a commit too long for a file name",
       [](ModelHub& t) {
         t.server_.route("HEAD", std::string(kRepoPath) + "tokenizer_config.json",
                         Reply::text("").with_header("X-Repo-Commit", std::string(300, 'a')));
         t.server_.route("GET", std::string(kRepoPath) + "tokenizer_config.json", Reply::text("{}", "application/json"));
       },
       {"the model-hub cache could not be written"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("HF_HUB_CACHE", cache);
    env_.set("HF_HUB_OFFLINE", std::nullopt);
    c.arrange(*this);
    try {
      pf::LlamaPromptFormatter llama;
      ADD_FAILURE() << "loaded";
    } catch (const ZavodizodOSError& e) {
      EXPECT_EQ(e.code(), "QORV-INF-OS");
      const std::string cause = pop_cause_message(e);
      for (const auto& text : c.named) EXPECT_NE(cause.find(text), std::string::npos) << text << " in " << cause;
      const std::string shown = cause + e.what() + boost::json::serialize(e.debug_info().to_json());
      for (const auto& text : c.absent) EXPECT_EQ(shown.find(text), std::string::npos) << text << " in " << shown;
    }
  }
}

// What loading the Llama formatter gives: empty when it loaded, else what it threw.
std::string load_llama() {
  try {
    pf::LlamaPromptFormatter llama;
    if (llama.format({Message::system("S")}).substr(0, 17) != "<|begin_of_text|>") return "wrong text";
    return "";
  } catch (const ZavodizodOSError& e) {
    try {
      std::rethrow_exception(e.cause());
    } catch (const std::exception& cause) {
      return cause.what();
    }
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The hub client's layout and nothing else: no file left under a writer's own name.
void expect_complete_cache(const fs::path& cache) {
  const fs::path repo = cache / "models--meta-llama--Meta-Llama-3.1-8B-Instruct";
  EXPECT_EQ(read(repo / "refs" / "main"), kCommit);
  const fs::path snapshot_file = repo / "snapshots" / kCommit / "tokenizer_config.json";
  EXPECT_TRUE(fs::is_symlink(snapshot_file));
  EXPECT_EQ(read(snapshot_file), read(fs::path(kFixture) / "tokenizer_config.json"));
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(repo))
    if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(repo).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{std::string("blobs/") + kEtag, "refs/main",
                                             std::string("snapshots/") + kCommit + "/tokenizer_config.json"}));
}

// Loads of one model at the same time on an empty cache, from threads of one process: each writes
// the same files, and each loads.
TEST_F(ModelHub, LoadsOfOneModelFromTwoThreadsOnAnEmptyCacheAllSucceed) {
  serve_llama();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const fs::path cache = root_ / ("cache-" + std::to_string(round));
    env_.set("HF_HUB_CACHE", cache.string());
    std::atomic<int> ready{0};
    std::string outcomes[2];
    std::vector<std::thread> loads;
    for (auto& outcome : outcomes)
      loads.emplace_back([&ready, &outcome] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        outcome = load_llama();
      });
    for (auto& load : loads) load.join();
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "");
    expect_complete_cache(cache);
  }
}

// The same from two processes: forked children that start together and report what they got.
TEST_F(ModelHub, LoadsOfOneModelFromTwoProcessesOnAnEmptyCacheAllSucceed) {
  serve_llama();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const fs::path cache = root_ / ("cache-" + std::to_string(round));
    env_.set("HF_HUB_CACHE", cache.string());
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> children;  // pid, the read end of its report
    std::fflush(nullptr);
    for (int i = 0; i < 2; ++i) {
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        char byte;
        [[maybe_unused]] const auto opened = ::read(gate[0], &byte, 1);  // the parent's close opens it
        const std::string outcome = "loaded:" + load_llama();
        [[maybe_unused]] const auto written = ::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
      }
      ::close(report[1]);
      children.emplace_back(pid, report[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (const auto& [pid, fd] : children) {
      std::string outcome;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
          ::kill(pid, SIGKILL);
          outcome += " (no answer within 120 s)";
          break;
        }
        char buffer[4096];
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        outcome.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_EQ(outcome, "loaded:");
    }
    expect_complete_cache(cache);
  }
}

// Construction is a blocking call wherever it is made: inside a coroutine the download runs on a
// loop of its own, and a failure of the hub is what the error shows.
TEST_F(ModelHub, AFormatterBuiltInsideACoroutineWaitsForTheDownload) {
  serve_llama();
  env_.set("HF_HUB_CACHE", (root_ / "cache").string());
  const std::string rendered = qorv_test::run_task([]() -> qorv_core::Task<std::string> {
    pf::LlamaPromptFormatter llama;
    co_return llama.format({Message::system("S")});
  });
  EXPECT_EQ(rendered.substr(0, 17), "<|begin_of_text|>");
  EXPECT_EQ(server_.requests().size(), 3u);

  env_.set("HF_HUB_CACHE", (root_ / "other-cache").string());
  server_.route("HEAD", std::string(kRepoPath) + "tokenizer_config.json", Reply::text("", "text/plain", 503));
  const std::string shown = qorv_test::run_task([this]() -> qorv_core::Task<std::string> {
    try {
      pf::LlamaPromptFormatter llama;
    } catch (const ZavodizodOSError& e) {
      co_return pop_cause_message(e) + "\n" + boost::json::serialize(e.debug_info().to_json());
    }
    co_return "loaded";
  });
  EXPECT_NE(shown.find("the model hub answered 503"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("run_sync"), std::string::npos) << shown;
}

}  // namespace model_hub_test

}  // namespace QORV_UNITY_ID
