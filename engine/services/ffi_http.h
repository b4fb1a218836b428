// Ruby side of the HTTP client and server: the natives of FFI::Misc
// (http_get, http_head, http_post, http_post_body, http_put, http_respond,
// httpserver_init), the receiver callbacks, and the tick's hand-over of
// completed server requests to the runtime's new_http_request.
#pragma once
#include <mruby.h>

struct RClass;

// Defines the request natives (http_get ... http_respond) as instance methods
// of FFI::Misc; ffi_httpserver_define defines httpserver_init. FFI::Misc's
// definition calls each at its place in the class's order.
void ffi_http_define(mrb_state* mrb, RClass* misc_class);
void ffi_httpserver_define(mrb_state* mrb, RClass* misc_class);
// A request record bound to `receiver` with a new progress Hash (both kept
// from the garbage collector) and the three receiver callbacks; the header
// Strings (already checked) are copied to a null-terminated list returned in
// *out_headers (null for nil). Null when out of memory.
struct HttpRequest;
HttpRequest* http_client_request_new(mrb_state* mrb, mrb_value receiver, mrb_value headers, char*** out_headers);
// Writes the six progress keys from the record.
void http_client_sync_progress(HttpRequest* req);
// Polls the server and hands each completed request to `runtime`.
void httpd_hand_requests_to(mrb_state* mrb, mrb_value runtime);
// The tick's step: the same, to the booted runtime object.
void httpd_hand_requests(mrb_state* mrb);
// Before the interpreter `mrb` closes: its client requests are orphaned and
// the server requests handed to it are answered with 503.
void ffi_http_before_close(mrb_state* mrb);
