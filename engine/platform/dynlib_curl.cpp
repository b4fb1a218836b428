// libcurl, opened on the first HTTP request (see dynlib.h). Only the
// functions the HTTP client calls are forwarded.
#include <curl/curl.h>

#include <cstdarg>

#include "engine/platform/dynlib.h"

// Binds the forwarder to libcurl; failures give libcurl's own codes (CURLE_FAILED_INIT,
// CURLM_BAD_HANDLE, CURLUE_BAD_HANDLE) or null handles, and curl_easy_strerror gives a fixed
// sentence so an error message can still be printed.
#define CURL_FORWARD(ret, name, params, args, fail) DYNLIB_FORWARD(dynlib_curl, ret, name, params, args, fail)

CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
CURL_FORWARD(void, curl_global_cleanup, (void), (), )
CURL_FORWARD(void, curl_free, (void* p), (p), )
CURL_FORWARD(curl_slist*, curl_slist_append, (curl_slist * list, const char* text), (list, text), nullptr)
CURL_FORWARD(void, curl_slist_free_all, (curl_slist * list), (list), )
CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl could not be loaded")
CURL_FORWARD(CURL*, curl_easy_init, (void), (), nullptr)
CURL_FORWARD(CURLcode, curl_easy_pause, (CURL * easy, int bitmask), (easy, bitmask), CURLE_FAILED_INIT)
CURL_FORWARD(void, curl_easy_cleanup, (CURL * easy), (easy), )
CURL_FORWARD(CURLM*, curl_multi_init, (void), (), nullptr)
CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy), (multi, easy), CURLM_BAD_HANDLE)
CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy), (multi, easy), CURLM_BAD_HANDLE)
CURL_FORWARD(CURLMcode, curl_multi_poll,
             (CURLM * multi, curl_waitfd extra_fds[], unsigned int extra_nfds, int timeout_ms, int* ret),
             (multi, extra_fds, extra_nfds, timeout_ms, ret), CURLM_BAD_HANDLE)
CURL_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * multi), (multi), CURLM_BAD_HANDLE)
CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi, int* running), (multi, running), CURLM_BAD_HANDLE)
CURL_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi), CURLM_BAD_HANDLE)
CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* left), (multi, left), nullptr)
CURL_FORWARD(CURLU*, curl_url, (void), (), nullptr)
CURL_FORWARD(void, curl_url_cleanup, (CURLU * url), (url), )
CURL_FORWARD(CURLUcode, curl_url_get, (CURLU * url, CURLUPart what, char** part, unsigned int flags),
             (url, what, part, flags), CURLUE_BAD_HANDLE)
CURL_FORWARD(CURLUcode, curl_url_set, (CURLU * url, CURLUPart what, const char* part, unsigned int flags),
             (url, what, part, flags), CURLUE_BAD_HANDLE)

// The two variadic calls take exactly one value after the option, whose type
// the option's number range gives (as libcurl itself reads it).
extern "C" CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  using Fn = CURLcode (*)(CURL*, CURLoption, ...);
  // A variadic function cannot hand its own arguments on to another, so the one value is read here
  // with its real type and passed on as a fresh argument.
  static const auto fn = reinterpret_cast<Fn>(dynlib_symbol(&dynlib_curl, "curl_easy_setopt"));
  // With libcurl missing, the variadic value is never read.
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode result;
  // va_arg must name the type the caller passed, and libcurl numbers options in bands by that
  // type: CURLOPT_URL is 10002, not below CURLOPTTYPE_OBJECTPOINT but below
  // CURLOPTTYPE_FUNCTIONPOINT, so it is read as a pointer.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    long value = va_arg(ap, long);
    result = fn(easy, option, value);
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    void* value = va_arg(ap, void*);
    result = fn(easy, option, value);
  } else if (option < CURLOPTTYPE_OFF_T) {
    // Callbacks are read as one generic function pointer type; the value passed on is the same
    // address the caller gave.
    void (*value)(void) = va_arg(ap, void (*)(void));
    result = fn(easy, option, value);
  } else if (option < CURLOPTTYPE_BLOB) {
    curl_off_t value = va_arg(ap, curl_off_t);
    result = fn(easy, option, value);
  } else {
    // Blob options, and any numbered beyond them, take a pointer.
    void* value = va_arg(ap, void*);
    result = fn(easy, option, value);
  }
  va_end(ap);
  return result;
}

// Needs no bands: the single pointer is read once, and va_end runs before the call since nothing
// more is read.
extern "C" CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  using Fn = CURLcode (*)(CURL*, CURLINFO, ...);
  static const auto fn = reinterpret_cast<Fn>(dynlib_symbol(&dynlib_curl, "curl_easy_getinfo"));
  if (!fn) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every kind of information is written through a pointer
  va_end(ap);
  return fn(easy, info, out);
}
