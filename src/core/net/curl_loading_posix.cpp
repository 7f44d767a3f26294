// The libcurl functions the program calls, defined here so that the program does not link
// libcurl itself: each one loads the library once, on the first call of any of them, and
// goes on to the library's own function. libcurl, with the thirty-odd libraries it pulls
// in, costs a program's start about as much as everything else before main together; a
// program that never fetches never loads it.
//
// When libcurl cannot be loaded, every function answers as libcurl does when it runs out
// of memory (a null handle, an error code), so each fetch fails with an error rather than
// the program refusing to start.
#define CURL_DISABLE_TYPECHECK  // these are the functions themselves, not calls to check
#include <curl/curl.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <thread>

namespace {

#ifdef __APPLE__
constexpr const char* library_name = "libcurl.4.dylib";
#else
constexpr const char* library_name = "libcurl.so.4";
#endif

std::once_flag loaded;
void* library = nullptr;

void* load() {
  std::call_once(loaded, [] { library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL); });
  return library;
}

// The library's own definition of `name`, typed as `F`; null when it could not be had.
template <typename F>
F* real(const char* name) {
  void* lib = load();
  return lib ? reinterpret_cast<F*>(dlsym(lib, name)) : nullptr;
}

// Looks the function up once, and calls it, or answers `failed` without it.
#define CURL_FORWARD(name, failed, ...)                                \
  static auto* const fn = real<decltype(::name)>(#name);               \
  if (!fn) return failed;                                              \
  return fn(__VA_ARGS__)

// An option's value travels as the type its number says, as libcurl itself reads it.
template <typename F, typename Handle, typename Option>
auto forward_option(F* fn, Handle* handle, Option option, va_list args) {
  const long number = static_cast<long>(option);
  if (number < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(args, long));
  if (number < CURLOPTTYPE_FUNCTIONPOINT) return fn(handle, option, va_arg(args, void*));
  if (number < CURLOPTTYPE_OFF_T) return fn(handle, option, va_arg(args, void (*)()));
  if (number < CURLOPTTYPE_BLOB) return fn(handle, option, va_arg(args, curl_off_t));
  return fn(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { CURL_FORWARD(curl_global_init, CURLE_FAILED_INIT, flags); }
void curl_global_cleanup() {
  static auto* const fn = real<decltype(::curl_global_cleanup)>("curl_global_cleanup");
  if (fn) fn();
}

CURL* curl_easy_init() { CURL_FORWARD(curl_easy_init, nullptr); }
void curl_easy_cleanup(CURL* handle) {
  static auto* const fn = real<decltype(::curl_easy_cleanup)>("curl_easy_cleanup");
  if (fn) fn(handle);
}
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static auto* const fn = real<decltype(::curl_easy_setopt)>("curl_easy_setopt");
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode rc = forward_option(fn, handle, option, args);
  va_end(args);
  return rc;
}
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  static auto* const fn = real<decltype(::curl_easy_getinfo)>("curl_easy_getinfo");
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every item is read through a pointer
  va_end(args);
  return fn(handle, info, out);
}
CURLcode curl_easy_perform(CURL* handle) { CURL_FORWARD(curl_easy_perform, CURLE_FAILED_INIT, handle); }
CURLcode curl_easy_pause(CURL* handle, int bitmask) {
  CURL_FORWARD(curl_easy_pause, CURLE_FAILED_INIT, handle, bitmask);
}
const char* curl_easy_strerror(CURLcode code) {
  CURL_FORWARD(curl_easy_strerror, "libcurl could not be loaded", code);
}
CURLHcode curl_easy_header(CURL* handle, const char* name, size_t index, unsigned int origin, int request,
                           struct curl_header** hout) {
  CURL_FORWARD(curl_easy_header, CURLHE_NOT_BUILT_IN, handle, name, index, origin, request, hout);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  CURL_FORWARD(curl_slist_append, nullptr, list, text);
}
void curl_slist_free_all(struct curl_slist* list) {
  static auto* const fn = real<decltype(::curl_slist_free_all)>("curl_slist_free_all");
  if (fn) fn(list);
}
void curl_free(void* p) {
  static auto* const fn = real<decltype(::curl_free)>("curl_free");
  if (fn) fn(p);
}

CURLM* curl_multi_init() { CURL_FORWARD(curl_multi_init, nullptr); }
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  static auto* const fn = real<decltype(::curl_multi_setopt)>("curl_multi_setopt");
  if (!fn) return CURLM_INTERNAL_ERROR;
  va_list args;
  va_start(args, option);
  const CURLMcode rc = forward_option(fn, multi, option, args);
  va_end(args);
  return rc;
}
CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  CURL_FORWARD(curl_multi_add_handle, CURLM_INTERNAL_ERROR, multi, handle);
}
CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  CURL_FORWARD(curl_multi_remove_handle, CURLM_INTERNAL_ERROR, multi, handle);
}
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  CURL_FORWARD(curl_multi_perform, CURLM_INTERNAL_ERROR, multi, running);
}
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms,
                          int* ret) {
  static auto* const fn = real<decltype(::curl_multi_poll)>("curl_multi_poll");
  if (fn) return fn(multi, extra_fds, extra_nfds, timeout_ms, ret);
  // The caller's loop waits here between its rounds: without the library it still must
  // not turn into a busy one.
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
  return CURLM_INTERNAL_ERROR;
}
CURLMcode curl_multi_wakeup(CURLM* multi) { CURL_FORWARD(curl_multi_wakeup, CURLM_INTERNAL_ERROR, multi); }
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) { CURL_FORWARD(curl_multi_info_read, nullptr, multi, left); }
CURLMcode curl_multi_cleanup(CURLM* multi) { CURL_FORWARD(curl_multi_cleanup, CURLM_INTERNAL_ERROR, multi); }
const char* curl_multi_strerror(CURLMcode code) {
  CURL_FORWARD(curl_multi_strerror, "libcurl could not be loaded", code);
}

CURLSH* curl_share_init() { CURL_FORWARD(curl_share_init, nullptr); }
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  static auto* const fn = real<decltype(::curl_share_setopt)>("curl_share_setopt");
  if (!fn) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE)
    rc = fn(share, option, va_arg(args, int));
  else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC)
    rc = fn(share, option, va_arg(args, void (*)()));
  else
    rc = fn(share, option, va_arg(args, void*));
  va_end(args);
  return rc;
}
CURLSHcode curl_share_cleanup(CURLSH* share) { CURL_FORWARD(curl_share_cleanup, CURLSHE_NOT_BUILT_IN, share); }

CURLU* curl_url() { CURL_FORWARD(curl_url, nullptr); }
void curl_url_cleanup(CURLU* url) {
  static auto* const fn = real<decltype(::curl_url_cleanup)>("curl_url_cleanup");
  if (fn) fn(url);
}
CURLUcode curl_url_set(CURLU* url, CURLUPart what, const char* part, unsigned int flags) {
  CURL_FORWARD(curl_url_set, CURLUE_OUT_OF_MEMORY, url, what, part, flags);
}
CURLUcode curl_url_get(CURLU* url, CURLUPart what, char** part, unsigned int flags) {
  CURL_FORWARD(curl_url_get, CURLUE_OUT_OF_MEMORY, url, what, part, flags);
}
const char* curl_url_strerror(CURLUcode code) {
  CURL_FORWARD(curl_url_strerror, "libcurl could not be loaded", code);
}

}  // extern "C"
