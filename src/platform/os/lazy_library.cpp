// The resolver behind the lazy entry points that cmake/lazy_stubs.py writes for the libraries the
// first window does not need: the library is opened on the first call of any of its functions.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void cannot_load(const char* soname, const char* cause) {
    // Where the dynamic loader would have refused to start the program, this ends it.
    std::fprintf(stderr, "Quillmarch konnte die Bibliothek %s nicht laden: %s\n", soname,
                 cause ? cause : "unbekannter Fehler");
    std::abort();
}

}  // namespace

// Called by the entry points with every argument register saved; gives the address to jump to.
// Two threads that come here at once both open the library (the loader counts it once) and
// store the same address.
extern "C" __attribute__((visibility("hidden"))) void* quill_lazy_resolve(
    std::uint32_t index, const char* names, const std::uint32_t* offsets, void** table,
    const char* soname, void** handle_slot) {
    auto handle_ref = std::atomic_ref<void*>(*handle_slot);
    void* handle = handle_ref.load(std::memory_order_acquire);
    if (!handle) {
        handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle) cannot_load(soname, dlerror());
        handle_ref.store(handle, std::memory_order_release);
    }
    const char* name = names + offsets[index];
    void* function = dlsym(handle, name);
    if (!function) cannot_load(soname, dlerror());
    std::atomic_ref<void*>(table[index]).store(function, std::memory_order_release);
    return function;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's reading of a thread's dynamic TLS fails on this glibc once a library with TLS
// of its own has been opened at run time (sodium, gpgme, gnutls): the leak check at the end
// stopped with a crash of its own. The blocks stay reachable through the thread's TLS vector.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
    return "intercept_tls_get_addr=0";
}
#endif
