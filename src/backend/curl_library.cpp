/*
 * Defines the libcurl functions used by the backend under their own C names, so callers include
 * curl/curl.h and call them as usual. A call reaches its forwarder, which resolves the real
 * function by name through `real`; that in turn has `library` open the shared object. The handle,
 * or the reason there is none, is settled on first use and shared from then on. The variadic
 * setters take a detour through `pass_option`, because a variable argument cannot be handed on
 * without knowing its type.
 */
#include "backend/curl_library.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <dlfcn.h>

namespace cvk::backend {

namespace {

// The shared object of libcurl 7.x and 8.x (the soname of Debian's libcurl4).
constexpr const char* k_soname = "libcurl.so.4";

// Either `handle` is set or `problem` says why it is null. The handle is not closed here, since
// the forwarders keep pointers into the library.
struct Library {
  void* handle = nullptr;
  std::string problem;
};

// The local static makes the first call load the library, with other threads waiting for the
// result. A failed load is remembered too and not tried again.
const Library& library() {
  static const Library loaded = [] {
    Library lib;
    // RTLD_NOW resolves the library's function references here, so an unusable library fails at
    // this point and not in the middle of a transfer.
    lib.handle = ::dlopen(k_soname, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
      // dlerror clears its message when read, so it is read once and kept; it may also be null.
      const char* why = ::dlerror();
      lib.problem = std::string("libcurl cannot be loaded: ") + (why != nullptr ? why : k_soname);
    }
    return lib;
  }();
  return loaded;
}

// The library's own definition of `name`, or null when the library or the function is missing.
template <typename Function> Function* real(const char* name) {
  const Library& lib = library();
  // On glibc a null handle means RTLD_DEFAULT, which searches the program as well and could find
  // the forwarder of the same name, making it call itself.
  if (lib.handle == nullptr) return nullptr;
  return reinterpret_cast<Function*>(::dlsym(lib.handle, name));
}

// Call `fn` with the value after `option` in `args` as the type the option's number says: a long, an object or
// function pointer, a curl_off_t, or a blob's pointer (easy and multi options are numbered alike).
template <typename Fn, typename Handle, typename Option>
auto pass_option(Fn fn, Handle* handle, Option option, std::va_list args) {
  // The limits rise, so the first one above the option decides. CURLOPT_NOSIGNAL (99) is read as a
  // long, CURLOPT_URL (10002) as an object pointer, CURLOPT_WRITEFUNCTION (20011) as a function
  // pointer, CURLOPT_POSTFIELDSIZE_LARGE (30120) as a curl_off_t, and CURLOPT_CAINFO_BLOB (40309)
  // falls through to the last line.
  if (option < CURLOPTTYPE_OBJECTPOINT) return fn(handle, option, va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return fn(handle, option, va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) return fn(handle, option, va_arg(args, void (*)(void)));
  if (option < CURLOPTTYPE_BLOB) return fn(handle, option, va_arg(args, curl_off_t));
  return fn(handle, option, va_arg(args, void*));
}

} // namespace

// Ask this before other curl calls, as `parse_url` does: the forwarders can only answer with
// general codes, while this keeps the loader's own message.
std::optional<std::string> curl_library_problem() {
  const Library& lib = library();
  if (lib.handle == nullptr) return lib.problem;
  return std::nullopt;
}

} // namespace cvk::backend

using cvk::backend::pass_option;
using cvk::backend::real;

// Each function is looked up once. One that cannot be found answers as libcurl does when it fails: a null
// handle, an error code, nothing done.
#define CVK_CURL_REAL(name) static auto* const fn = real<decltype(name)>(#name)

extern "C" {

// `decltype` takes the signature from curl.h, and `fn` is a local static, so its lookup is
// thread-safe and a name that was not found stays null.
CURLcode curl_global_init(long flags) {
  CVK_CURL_REAL(curl_global_init);
  return fn != nullptr ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  CVK_CURL_REAL(curl_easy_init);
  return fn != nullptr ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  CVK_CURL_REAL(curl_easy_cleanup);
  if (fn != nullptr) fn(curl);
}

void curl_easy_reset(CURL* curl) {
  CVK_CURL_REAL(curl_easy_reset);
  if (fn != nullptr) fn(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  CVK_CURL_REAL(curl_easy_perform);
  return fn != nullptr ? fn(curl) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_pause(CURL* curl, int bitmask) {
  CVK_CURL_REAL(curl_easy_pause);
  return fn != nullptr ? fn(curl, bitmask) : CURLE_FAILED_INIT;
}

// The fallback is a literal, not null, because callers build a std::string from the result.
const char* curl_easy_strerror(CURLcode code) {
  CVK_CURL_REAL(curl_easy_strerror);
  return fn != nullptr ? fn(code) : "libcurl is not loaded";
}

// The value after the option is passed on as the type the option's number says.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  CVK_CURL_REAL(curl_easy_setopt);
  // Leaving before va_start means that no va_end is owed.
  if (fn == nullptr) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, option);
  // `fn` is variadic itself and takes no va_list, so the value is read out and passed again with
  // its type.
  const CURLcode result = pass_option(fn, curl, option, args);
  va_end(args);
  return result;
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  CVK_CURL_REAL(curl_easy_getinfo);
  if (fn == nullptr) return CURLE_FAILED_INIT;
  std::va_list args;
  va_start(args, info);
  // The target may be a long*, a char** or a curl_off_t*; its address is passed on unchanged. It
  // stays unwritten when the function is missing, so callers set it to a default beforehand.
  void* target = va_arg(args, void*);
  va_end(args);
  return fn(curl, info, target);
}

CURLM* curl_multi_init(void) {
  CVK_CURL_REAL(curl_multi_init);
  return fn != nullptr ? fn() : nullptr;
}

// CURLMcode has no counterpart of CURLE_FAILED_INIT; a bad handle fits, as `curl_multi_init` gives
// null without the library.
CURLMcode curl_multi_cleanup(CURLM* multi) {
  CVK_CURL_REAL(curl_multi_cleanup);
  return fn != nullptr ? fn(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  CVK_CURL_REAL(curl_multi_setopt);
  if (fn == nullptr) return CURLM_BAD_HANDLE;
  std::va_list args;
  va_start(args, option);
  const CURLMcode result = pass_option(fn, multi, option, args);
  va_end(args);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  CVK_CURL_REAL(curl_multi_add_handle);
  return fn != nullptr ? fn(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  CVK_CURL_REAL(curl_multi_remove_handle);
  return fn != nullptr ? fn(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  CVK_CURL_REAL(curl_multi_perform);
  return fn != nullptr ? fn(multi, running) : CURLM_BAD_HANDLE;
}

// This function is newer than the soname, so it can be missing from a library that did load.
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int extra_count, int timeout_ms,
                          int* ready) {
  CVK_CURL_REAL(curl_multi_poll);
  return fn != nullptr ? fn(multi, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  CVK_CURL_REAL(curl_multi_wakeup);
  return fn != nullptr ? fn(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
  CVK_CURL_REAL(curl_multi_timeout);
  return fn != nullptr ? fn(multi, milliseconds) : CURLM_BAD_HANDLE;
}

// Null also means that no message is left, so a loop that reads messages ends.
CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  CVK_CURL_REAL(curl_multi_info_read);
  return fn != nullptr ? fn(multi, left) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  CVK_CURL_REAL(curl_multi_strerror);
  return fn != nullptr ? fn(code) : "libcurl is not loaded";
}

// Null leaves the old list with the caller, which must still free it; `install_headers` gives up
// its old pointer only after a successful append.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  CVK_CURL_REAL(curl_slist_append);
  return fn != nullptr ? fn(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  CVK_CURL_REAL(curl_slist_free_all);
  if (fn != nullptr) fn(list);
}

CURLU* curl_url(void) {
  CVK_CURL_REAL(curl_url);
  return fn != nullptr ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  CVK_CURL_REAL(curl_url_cleanup);
  if (fn != nullptr) fn(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  CVK_CURL_REAL(curl_url_set);
  return fn != nullptr ? fn(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

// `content` is not written when the function is missing, so it must be read only after CURLUE_OK.
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  CVK_CURL_REAL(curl_url_get);
  return fn != nullptr ? fn(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  CVK_CURL_REAL(curl_url_strerror);
  return fn != nullptr ? fn(code) : "libcurl is not loaded";
}

// Text from `curl_url_get` has to come back here, to be released by the library that allocated it.
void curl_free(void* pointer) {
  CVK_CURL_REAL(curl_free);
  if (fn != nullptr) fn(pointer);
}

// libcurl answers -1 for a date it cannot parse, so `retry_after_delay` treats both cases as no
// date.
time_t curl_getdate(const char* text, const time_t* unused) {
  CVK_CURL_REAL(curl_getdate);
  return fn != nullptr ? fn(text, unused) : -1;
}

} // extern "C"
