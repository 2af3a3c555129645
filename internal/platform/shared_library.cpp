/*
 * Wraps dlopen and dlsym, turning a failed load into a labelled error.
 */
#include "internal/platform/shared_library.h"

#include <dlfcn.h>

namespace vemo::platform {

core::Result<void*> OpenSharedLibrary(const std::string& name, std::string_view label) {
  // RTLD_NOW resolves all functions here, so an unresolved one fails this call and not a later
  // use.
  void* lib = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(core::Errorf("load {}: {}", label.empty() ? std::string_view(name) : label,
                                        why != nullptr ? why : "unknown failure"));
  }
  return lib;
}

void* SharedLibrarySymbol(void* library, const char* symbol) { return ::dlsym(library, symbol); }

}  // namespace vemo::platform
