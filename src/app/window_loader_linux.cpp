// The window loaded from its library beside the program: the one that the program's own
// file lies beside, whatever link or folder it was started through.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "app/window_entry.h"

namespace {

std::string program_folder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || n == sizeof buf) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

int open_window(int argc, char** argv) {
  const std::string library = program_folder() + "/" + window_library_name;
  // Lazily bound, as a program's own calls are: of the toolkit's functions it names, the
  // window's start calls few.
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    std::cerr << "The window cannot open: " << ::dlerror() << "\n"
              << "Keep " << window_library_name << " beside the program." << std::endl;
    return 1;
  }
  using Entry = int (*)(int, char**);
  const auto run = reinterpret_cast<Entry>(::dlsym(handle, "updater_run_window"));
  if (!run) {
    std::cerr << "The window cannot open: " << library << " is not this program's window library." << std::endl;
    return 1;
  }
  // The library stays loaded to the end: the toolkit's exit handlers run from it.
  return run(argc, argv);
}
