// Ruby bindings of the HTTP client and server: the FFI::Misc natives, the
// three receiver callbacks of a request, and the tick's hand-over of server
// requests to the runtime.
#include "engine/services/ffi_http.h"

#include <mruby.h>
#include <mruby/array.h>
#include <mruby/data.h>
#include <mruby/hash.h>
#include <mruby/string.h>

#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "engine/core/log.h"
#include "engine/core/rt_bridge.h"
#include "engine/core/rt_call.h"
#include "engine/services/ffi_register.h"
#include "engine/services/ffi_support.h"
#include "engine/services/http_client.h"
#include "engine/services/httpd.h"

namespace {

// Converts an unsigned progress counter to a Ruby Integer by a plain cast to mrb_int.
mrb_value uint_value(mrb_state* mrb, uint64_t v) { return mrb_int_value(mrb, static_cast<mrb_int>(v)); }

}  // namespace

// Called once when the record is made and again before each receiver callback, so the Hash that
// Ruby holds carries current numbers; the six keys are interned on every call, and complete
// becomes a true Boolean from the nonzero test.
void http_client_sync_progress(HttpRequest* req) {
  HttpRubyBinding* b = req->user;
  mrb_state* mrb = b->mrb;
  mrb_value h = b->progress;
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "complete")), mrb_bool_value(req->complete != 0));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "http_response_code")),
               mrb_int_value(mrb, req->response_code));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "request_written")), uint_value(mrb, req->request_written));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "request_total")), uint_value(mrb, req->request_total));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "response_read")), uint_value(mrb, req->response_read));
  mrb_hash_set(mrb, h, mrb_symbol_value(mrb_intern_lit(mrb, "response_total")), uint_value(mrb, req->response_total));
}

namespace {


// Carries the request through the void pointer that rt_protect hands to its body.
struct SyncArgs {
  HttpRequest* req;
};
// Protected body: any exception from the Hash writes stays inside rt_protect rather than leaving
// the C callback.
mrb_value sync_body(mrb_state* mrb, void* user) {
  http_client_sync_progress(static_cast<SyncArgs*>(user)->req);
  return mrb_nil_value();
}

// Syncs the progress Hash, then calls the receiver under protection;
// 1 when it returned a truthy value, 0 when falsy or when it raised.
int call_receiver(HttpRequest* req, const char* method, mrb_int argc, const char* a, uint32_t alen, const char* b,
                  uint32_t blen) {
  // Everything made here, the two Strings and the method symbol, lives in the arena only until the
  // restore below, so many header or data callbacks in one transfer do not make the arena grow.
  mrb_state* mrb = req->user->mrb;
  int ai = mrb_gc_arena_save(mrb);
  SyncArgs sync{req};
  bool ok = false;
  // If the progress update raised, ok stays false, the receiver is not called and the callback
  // answers 0.
  rt_protect(mrb, "the HTTP progress update", sync_body, &sync, &ok);
  mrb_value result = mrb_nil_value();
  if (ok) {
    // The second slot is nil when argc is 1 and is not passed, since rt_call is given only argc
    // entries.
    mrb_value argv[2] = {mrb_str_new(mrb, a, alen), argc > 1 ? mrb_str_new(mrb, b, blen) : mrb_nil_value()};
    result = rt_call(mrb, req->user->receiver, mrb_intern_cstr(mrb, method), argc, argv, &ok);
  }
  mrb_gc_arena_restore(mrb, ai);
  return ok && mrb_test(result) ? 1 : 0;
}

// A header reaches Ruby only when both name and value are present; otherwise the answer is 0
// without a call.
int http_client_on_header(HttpRequest* req) {
  if (!req->current_name || !req->current_value) return 0;
  return call_receiver(req, "http_response_header", 2, req->current_name, req->current_name_len, req->current_value,
                       req->current_value_len);
}

// Passes the current chunk as one String, which may hold any bytes because its length is given.
int http_client_on_data(HttpRequest* req) {
  if (!req->current_value) return 0;
  return call_receiver(req, "http_response_data", 1, req->current_value, req->current_value_len, nullptr, 0);
}

// Clearing b->mrb makes the unregistering run at most once for a record, and a record whose
// interpreter is already cleared is only released.
void unbind(HttpRequest* req) {
  HttpRubyBinding* b = req->user;
  if (b->mrb) {
    mrb_gc_unregister(b->mrb, b->progress);
    mrb_gc_unregister(b->mrb, b->receiver);
    b->mrb = nullptr;
  }
  http_client_request_release(req);
}

// The final progress sync runs before http_done, so the receiver sees complete and the last
// counters; unbind comes last because the calls above still read req->user.
void http_client_on_done(HttpRequest* req) {
  mrb_state* mrb = req->user->mrb;
  int ai = mrb_gc_arena_save(mrb);
  SyncArgs sync{req};
  rt_protect(mrb, "the HTTP progress update", sync_body, &sync);
  rt_call0(mrb, req->user->receiver, mrb_intern_lit(mrb, "http_done"));
  mrb_gc_arena_restore(mrb, ai);
  unbind(req);
}

// A C copy of every String of `list` (null-terminated array), or null for a
// nil list. Call only after check_lines: nothing here raises.
char** copy_lines(mrb_state* mrb, mrb_value list, bool* failed) {
  *failed = false;
  // A nil list means no lines at all: null is returned and failed stays false.
  if (mrb_nil_p(list)) return nullptr;
  mrb_int n = RARRAY_LEN(list);
  // n + 1 zeroed slots leave a null terminator. If a String's copy fails at slot i, that slot and
  // every later one stay null, so free_lines frees exactly the i copies made; with n = 2 and the
  // second copy failing, it frees one String and the array.
  auto** out = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (!out) {
    *failed = true;
    return nullptr;
  }
  for (mrb_int i = 0; i < n; ++i) {
    mrb_value s = mrb_ary_entry(list, i);
    out[i] = static_cast<char*>(std::malloc(RSTRING_LEN(s) + 1));
    if (!out[i]) {
      *failed = true;
      break;
    }
    std::memcpy(out[i], RSTRING_PTR(s), RSTRING_LEN(s));
    out[i][RSTRING_LEN(s)] = '\0';
  }
  return out;
}

// Accepts null, and stops at the first null slot.
void free_lines(char** lines) {
  if (!lines) return;
  for (char** p = lines; *p; ++p) std::free(*p);
  std::free(lines);
}

// Every entry must be a String without a NUL byte (raises otherwise, before
// anything is allocated); returns false, after a log line, when one holds a
// CR or LF and `refuse_line_ends` is set.
bool check_lines(mrb_state* mrb, mrb_value list, bool refuse_line_ends) {
  if (mrb_nil_p(list)) return true;
  for (mrb_int i = 0; i < RARRAY_LEN(list); ++i) {
    mrb_value s = mrb_ary_entry(list, i);
    // Run over every entry before copy_lines so that a raise here happens while nothing is
    // allocated yet.
    mrb_string_cstr(mrb, s);  // raises TypeError / ArgumentError
    if (refuse_line_ends && !http_client_header_acceptable(RSTRING_PTR(s), static_cast<size_t>(RSTRING_LEN(s)))) {
      log_errorf("HTTP", "Refusing a request whose header line holds a CR or LF.");
      return false;
    }
  }
  return true;
}

// method picks the client call in start_request; text is unused by GET, HEAD and the form POST.
struct StartArgs {
  int32_t method;
  mrb_value receiver;
  const char* url;
  mrb_value headers;
  mrb_value fields;     // POST form
  const char* text;     // POST body or PUT path
};

}  // namespace

// The progress Hash is made before any allocation; if the copy or the record allocation fails, the
// copied lines are freed and *out_headers is reset to null before returning.
HttpRequest* http_client_request_new(mrb_state* mrb, mrb_value receiver, mrb_value headers, char*** out_headers) {
  mrb_value progress = mrb_hash_new(mrb);
  bool failed = false;
  *out_headers = copy_lines(mrb, headers, &failed);
  HttpRequest* req = failed ? nullptr : http_client_request_alloc();
  if (!req) {
    free_lines(*out_headers);
    *out_headers = nullptr;
    log_errorf("HTTP", "Out of memory!");
    return nullptr;
  }
  req->binding = {mrb, progress, receiver};
  req->on_header = http_client_on_header;
  req->on_data = http_client_on_data;
  req->on_done = http_client_on_done;
  // Both values stay registered with the garbage collector for as long as the record is bound;
  // unbind removes them.
  mrb_gc_register(mrb, progress);
  mrb_gc_register(mrb, receiver);
  // Fills the six keys so the Hash is complete before the first callback.
  http_client_sync_progress(req);
  return req;
}

namespace {

// All refusals and any raise from check_lines happen before the record exists, so a refused
// request leaves nothing registered or allocated.
mrb_value start_request(mrb_state* mrb, const StartArgs& a) {
  if (!http_client_url_acceptable(a.url)) {
    log_errorf("HTTP", "Refusing a URL that holds a control character or a blank.");
    return mrb_nil_value();
  }
  // Header lines may not hold CR or LF; form fields only have to be Strings without NUL bytes.
  if (!check_lines(mrb, a.headers, true) || !check_lines(mrb, a.fields, false)) return mrb_nil_value();
  if (a.method == HTTP_METHOD_POST_FORM && mrb_nil_p(a.fields)) {
    log_errorf("HTTP", "Refusing a form POST without fields.");
    return mrb_nil_value();
  }
  char** header_list = nullptr;
  HttpRequest* req = http_client_request_new(mrb, a.receiver, a.headers, &header_list);
  if (!req) return mrb_nil_value();
  bool failed = false;
  // A failed field copy leaves started at 0, which leads to the unbind below; a partly made list
  // is still freed.
  char** field_list = copy_lines(mrb, a.fields, &failed);
  int started = 0;
  if (!failed) {
    switch (a.method) {
      case HTTP_METHOD_GET: started = http_client_get(a.url, header_list, req); break;
      case HTTP_METHOD_HEAD: started = http_client_head(a.url, header_list, req); break;
      case HTTP_METHOD_POST_FORM: started = http_client_post_form(a.url, header_list, field_list, req); break;
      case HTTP_METHOD_POST_BODY:
        started = http_client_post_body(a.url, header_list, a.text, std::strlen(a.text), req);
        break;
      case HTTP_METHOD_PUT: started = http_client_put_file(a.url, header_list, a.text, req); break;
    }
  }
  // Both lists are freed as soon as the start call returns, whatever it returned.
  free_lines(header_list);
  free_lines(field_list);
  // On success the record stays bound until on_done unbinds it; on failure it is unbound here, so
  // no callback runs for it.
  if (started) return mrb_value(req->binding.progress);
  unbind(req);
  return mrb_nil_value();
}

// http_get(receiver, url, headers or nil) -> progress Hash or nil
mrb_value misc_http_get(mrb_state* mrb, mrb_value self) {
  StartArgs a{HTTP_METHOD_GET, mrb_nil_value(), nullptr, mrb_nil_value(), mrb_nil_value(), nullptr};
  // receiver is any object, url a String, headers an Array or nil (A!).
  mrb_get_args(mrb, "ozA!", &a.receiver, &a.url, &a.headers);
  return start_request(mrb, a);
}

mrb_value misc_http_head(mrb_state* mrb, mrb_value self) {
  StartArgs a{HTTP_METHOD_HEAD, mrb_nil_value(), nullptr, mrb_nil_value(), mrb_nil_value(), nullptr};
  mrb_get_args(mrb, "ozA!", &a.receiver, &a.url, &a.headers);
  return start_request(mrb, a);
}

// http_post(receiver, url, headers, fields or nil)
mrb_value misc_http_post(mrb_state* mrb, mrb_value self) {
  StartArgs a{HTTP_METHOD_POST_FORM, mrb_nil_value(), nullptr, mrb_nil_value(), mrb_nil_value(), nullptr};
  // fields may be nil at this point, but start_request then refuses the form POST.
  mrb_get_args(mrb, "ozA!A!", &a.receiver, &a.url, &a.headers, &a.fields);
  return start_request(mrb, a);
}

// http_post_body(receiver, url, headers, body)
mrb_value misc_http_post_body(mrb_state* mrb, mrb_value self) {
  StartArgs a{HTTP_METHOD_POST_BODY, mrb_nil_value(), nullptr, mrb_nil_value(), mrb_nil_value(), nullptr};
  // The body's length is taken with strlen on the C string that z gave.
  mrb_get_args(mrb, "ozA!z", &a.receiver, &a.url, &a.headers, &a.text);
  return start_request(mrb, a);
}

// http_put(receiver, url, headers, path)
mrb_value misc_http_put(mrb_state* mrb, mrb_value self) {
  StartArgs a{HTTP_METHOD_PUT, mrb_nil_value(), nullptr, mrb_nil_value(), mrb_nil_value(), nullptr};
  // The last argument is a local path, sent as the PUT body.
  mrb_get_args(mrb, "ozA!z", &a.receiver, &a.url, &a.headers, &a.text);
  return start_request(mrb, a);
}

// http_respond(handle, status, body or nil, header lines or nil) -> nil
mrb_value misc_http_respond(mrb_state* mrb, mrb_value self) {
  mrb_value handle;
  mrb_int status = 0;
  const char* bytes = nullptr;
  mrb_int len = 0;
  mrb_value lines = mrb_nil_value();
  // s! sets bytes to null for a nil body, and A! accepts nil for the lines.
  mrb_get_args(mrb, "ois!A!", &handle, &status, &bytes, &len, &lines);
  // Refused before anything is sent, so the request can still be answered.
  if (status < HTTPD_STATUS_MIN || status > HTTPD_STATUS_MAX)
    mrb_raisef(mrb, E_ARGUMENT_ERROR, "HTTP status %i is outside %d..%d", status, HTTPD_STATUS_MIN, HTTPD_STATUS_MAX);
  // A handle that is not a Data object is ignored without a raise, like a request that is no
  // longer live.
  if (!mrb_data_p(handle)) return mrb_nil_value();
  auto* req = static_cast<HttpServerRequest*>(ffi_cptr_get(mrb, handle));
  if (!httpd_request_live(req)) return mrb_nil_value();
  // With line ends allowed, check_lines can only raise, so its result needs no test.
  check_lines(mrb, lines, false);
  bool failed = false;
  char** copies = copy_lines(mrb, lines, &failed);
  uint32_t count = 0;
  // If copying fails, the answer goes out with no header lines, since count stays 0.
  if (failed) {
    free_lines(copies);
    copies = nullptr;
  }
  // Counts up to the null terminator; for two lines, count is 2.
  for (char** p = copies; p && *p; ++p) ++count;
  httpd_respond_and_free(req, static_cast<int>(status), copies, count, bytes, bytes ? static_cast<uint64_t>(len) : 0);
  free_lines(copies);
  // Clears the handle so it no longer points at the answered record.
  DATA_PTR(handle) = nullptr;
  return mrb_nil_value();
}

// httpserver_init(port, allow_remote) -> nil
mrb_value misc_httpserver_init(mrb_state* mrb, mrb_value self) {
  mrb_int port = 0;
  mrb_bool remote = FALSE;
  mrb_get_args(mrb, "ib", &port, &remote);
  // A port of 0 starts no server and writes nothing to the log.
  if (port == 0) return mrb_nil_value();
  // A number no TCP port has is refused, not folded onto some other port.
  if (port < 1 || port > 65535) {
    log_errorf("HTTP", "Not starting the web server: %lld is not a TCP port (1 to 65535).", static_cast<long long>(port));
    return mrb_nil_value();
  }
  SDL_Log("Starting Web Server on port %d, allow_remote_clients: %d", static_cast<int>(port), remote ? 1 : 0);
  // The range test above makes the cast to uint16_t exact.
  httpd_init(static_cast<uint16_t>(port), remote ? 1 : 0);
  return mrb_nil_value();
}

// Row order is the order in which the methods are defined on FFI::Misc.
const FfiNativeRow k_http_rows[] = {
    {"http_get", misc_http_get, MRB_ARGS_REQ(3)},
    {"http_head", misc_http_head, MRB_ARGS_REQ(3)},
    {"http_post", misc_http_post, MRB_ARGS_REQ(4)},
    {"http_post_body", misc_http_post_body, MRB_ARGS_REQ(4)},
    {"http_put", misc_http_put, MRB_ARGS_REQ(4)},
    {"http_respond", misc_http_respond, MRB_ARGS_REQ(4)},
};

const FfiNativeRow k_httpserver_rows[] = {
    {"httpserver_init", misc_httpserver_init, MRB_ARGS_REQ(2)},
};

// The header lines as a Hash: the key before the first ':', the value after
// it without leading blanks; a later line replaces an earlier one.
mrb_value header_hash(mrb_state* mrb, const HttpServerRequest* req) {
  // A line without a colon becomes a key with an empty value. For "Host:  a:b " the key is "Host"
  // and the value is "a:b ": only blanks before the value are dropped. Keys are kept as sent, so
  // "Host" and "host" are separate keys.
  mrb_value h = mrb_hash_new(mrb);
  for (uint32_t i = 0; i < req->header_count; ++i) {
    const char* line = req->header_lines[i];
    const char* colon = std::strchr(line, ':');
    if (!colon) {
      mrb_hash_set(mrb, h, mrb_str_new_cstr(mrb, line), mrb_str_new_lit(mrb, ""));
      continue;
    }
    const char* v = colon + 1;
    while (*v == ' ' || *v == '\t') ++v;
    mrb_hash_set(mrb, h, mrb_str_new(mrb, line, colon - line), mrb_str_new_cstr(mrb, v));
  }
  return h;
}

struct HandArgs {
  HttpServerRequest* req;
  mrb_value runtime;
};

// A null peer, method, path or body becomes an empty String. The body keeps body_len bytes, so it
// may hold NULs, and the last argument wraps the record as the handle that http_respond takes.
mrb_value hand_body(mrb_state* mrb, void* user) {
  auto* a = static_cast<HandArgs*>(user);
  HttpServerRequest* req = a->req;
  mrb_value argv[6] = {
      mrb_str_new_cstr(mrb, req->peer ? req->peer : ""),
      mrb_str_new_cstr(mrb, req->method ? req->method : ""),
      mrb_str_new_cstr(mrb, req->path ? req->path : ""),
      header_hash(mrb, req),
      mrb_str_new(mrb, req->body ? req->body : "", static_cast<mrb_int>(req->body ? req->body_len : 0)),
      ffi_cptr_wrap(mrb, req),
  };
  return mrb_funcall_argv(mrb, a->runtime, mrb_intern_lit(mrb, "new_http_request"), 6, argv);
}

}  // namespace

void ffi_http_define(mrb_state* mrb, RClass* misc_class) { ffi_define_rows(mrb, misc_class, k_http_rows); }

void ffi_httpserver_define(mrb_state* mrb, RClass* misc_class) {
  ffi_define_rows(mrb, misc_class, k_httpserver_rows);
}

// next is read before the hand-over, because the Ruby call may answer the request through
// http_respond, which passes the record to httpd_respond_and_free.
void httpd_hand_requests_to(mrb_state* mrb, mrb_value runtime) {
  HttpServerRequest* req = httpd_poll();
  while (req) {
    HttpServerRequest* next = req->next;
    int ai = mrb_gc_arena_save(mrb);
    HandArgs a{req, runtime};
    // Each request gets its own protected call and arena restore, so a handler that raises does
    // not stop the requests after it.
    rt_protect(mrb, "new_http_request", hand_body, &a);
    mrb_gc_arena_restore(mrb, ai);
    req = next;
  }
}

void httpd_hand_requests(mrb_state* mrb) { httpd_hand_requests_to(mrb, rt_bridge.runtime); }

// Client requests are orphaned before the handed server requests are abandoned; both steps happen
// while the interpreter is still open.
void ffi_http_before_close(mrb_state* mrb) {
  http_client_orphan_all(mrb);
  httpd_abandon_handed();
}
