// The library reaches torch through the dynamic loader: the process's
// libtorch_cpu, when one is loaded, gives torch's thread count
// (at::get_num_threads, which also sets up torch's per-thread OpenMP
// settings as torch's first operation on a thread does) and the OpenMP
// runtime that torch's parallel regions run on (libgomp's GOMP_parallel, the
// entry point of a parallel region).
#include "torch_team.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstring>
#include <string>

namespace trazel::workers {

namespace {

struct Torch {
  void* lib = nullptr;
  int (*num_threads)() = nullptr;
  void (*parallel)(void (*)(void*), void*, unsigned, unsigned) = nullptr;  // null without OpenMP
  void (*set_omp_threads)(int) = nullptr;
};

// The flag of torch's per-thread set-up (at::internal::lazy_init_num_threads).
constexpr const char* kSetUpDone = "_ZZN2at8internal21lazy_init_num_threadsEvE4init";

int find_libtorch(dl_phdr_info* info, size_t, void* path) {
  const char* name = info->dlpi_name;
  const char* slash = std::strrchr(name, '/');
  const char* base = slash ? slash + 1 : name;
  if (std::strncmp(base, "libtorch_cpu.so", 15) != 0) return 0;
  *static_cast<std::string*>(path) = name;
  return 1;
}

// torch's functions once the process has loaded libtorch; null until then
// (it may be loaded later). The reference taken on the library is kept.
const Torch* loaded_torch() {
  static std::atomic<const Torch*> found{nullptr};
  if (const Torch* t = found.load(std::memory_order_acquire)) return t;
  std::string path;
  dl_iterate_phdr(find_libtorch, &path);
  if (path.empty()) return nullptr;
  void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!lib) return nullptr;
  auto* t = new Torch;
  t->lib = lib;
  t->num_threads = reinterpret_cast<int (*)()>(dlsym(lib, "_ZN2at15get_num_threadsEv"));
  if (t->num_threads) {
    t->parallel = reinterpret_cast<void (*)(void (*)(void*), void*, unsigned, unsigned)>(dlsym(lib, "GOMP_parallel"));
    t->set_omp_threads = reinterpret_cast<void (*)(int)>(dlsym(lib, "omp_set_num_threads"));
  }
  const Torch* none = nullptr;
  if (!found.compare_exchange_strong(none, t)) {
    delete t;
    return none;
  }
  return t;
}

void nothing(void*) {}

// The team size last formed on this thread. libgomp sizes a thread's team
// to each region it runs, so a count that changed is formed anew.
thread_local int formed = 1;

}  // namespace

void form_torch_team() {
  const Torch* torch = loaded_torch();
  if (!torch || !torch->parallel) return;
  const int n = torch->num_threads();
  if (n == formed) return;
  // No thread count given: the region takes the thread's OpenMP setting,
  // which num_threads() has just set to torch's, as torch's own regions do.
  torch->parallel(nothing, nullptr, 0, 0);
  formed = n;
}

void keep_torch_on_this_thread() {
  thread_local bool kept = false;
  if (kept) return;
  kept = true;
  const Torch* torch = loaded_torch();
  if (!torch || !torch->num_threads) return;
  // dlsym gives a thread-local variable's instance of the calling thread.
  if (auto* done = static_cast<bool*>(dlsym(torch->lib, kSetUpDone)))
    *done = true;
  else
    torch->num_threads();  // runs the set-up now, which would undo the setting below later
  if (torch->set_omp_threads) torch->set_omp_threads(1);
}

}  // namespace trazel::workers
