// One program for every fuzz target: each target's entry points are renamed at compile time (see
// CMakeLists.txt) and this file picks one by the name the program is run under (fuzz_<name>, a link to the
// program) or, failing that, by the QORV_FUZZ_TARGET environment variable.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define QORV_FUZZ_TARGET(name)                                                                  \
  extern "C" int qorv_fuzz_##name##_one_input(const std::uint8_t*, std::size_t);                \
  extern "C" __attribute__((weak)) int qorv_fuzz_##name##_initialize(int*, char***);
#include "fuzz_targets.inc"
#undef QORV_FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*one_input)(const std::uint8_t*, std::size_t);
  int (*initialize)(int*, char***);
};

constexpr Target kTargets[] = {
#define QORV_FUZZ_TARGET(name) {#name, qorv_fuzz_##name##_one_input, qorv_fuzz_##name##_initialize},
#include "fuzz_targets.inc"
#undef QORV_FUZZ_TARGET
};

const Target* chosen = nullptr;

const Target* find(std::string_view name) {
  for (const auto& t : kTargets)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view program = (*argc > 0) ? (*argv)[0] : "";
  if (const auto slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (program.starts_with("fuzz_")) chosen = find(program.substr(5));
  if (!chosen)
    if (const char* env = std::getenv("QORV_FUZZ_TARGET")) chosen = find(env);
  if (!chosen) {
    std::fprintf(stderr, "Run as fuzz_<name> or set QORV_FUZZ_TARGET to one of:\n");
    for (const auto& t : kTargets) std::fprintf(stderr, "  %.*s\n", static_cast<int>(t.name.size()), t.name.data());
    std::exit(2);
  }
  return chosen->initialize ? chosen->initialize(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return chosen->one_input(data, size);
}
