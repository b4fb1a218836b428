// The HTTP client's transfer thread: one libcurl multi handle driving every
// request, fed through a locked inbox. It turns libcurl's callbacks into the
// client's events (upload chunk written, status, Content-Length, header
// lines of the final response, body chunks, the end or an error).
// Internal to the client (http_client.cpp, http_transport.cpp).
#pragma once
#include <curl/curl.h>
#include <physfs.h>

#include <cstdint>
#include <string>

#include "engine/services/http_client.h"

// One started transfer. Built on the simulation thread, then owned by the
// transfer thread, which frees it when the transfer ends or is cancelled.
struct HttpClientHandles {
  HttpRequest* req;  // holds one reference on it
  CURL* easy;
  curl_slist* header_list;
  std::string url;   // without user information
  std::string user;
  std::string password;
  std::string body;  // form or raw body
  PHYSFS_File* put_file;
  uint64_t put_left;
  std::string block;  // header lines of the response being received
  bool published;     // status and headers went out as events
  bool head_done;     // the blank line ending the current head arrived
  uint32_t head_lines;  // lines of the current head so far
  bool paused;        // waiting for the event queue to shrink
  bool https;
  char error[CURL_ERROR_SIZE];
  char io[HTTP_CHUNK_SIZE];
  HttpClientHandles* next;  // inbox link
};

// Starts the thread and its multi handle once; false on failure.
bool http_transport_start();
// Hands a prepared transfer to the thread.
void http_transport_submit(HttpClientHandles* h);
// Wakes the thread so it notices cancellations and resumes paused transfers.
void http_transport_wake();
// True while some transfer is paused because the event queue is long.
bool http_transport_paused();
// Stops and joins the thread; transfers still running are dropped quietly.
void http_transport_stop();
// Frees a transfer's resources and drops its reference on the request.
void http_transport_free(HttpClientHandles* h);

// Event writers (any thread); false when the event could not be queued, in
// which case the request has been ended with failure.
bool http_client_queue_i32(HttpRequest* req, int32_t code, int32_t value);
bool http_client_queue_i64(HttpRequest* req, int32_t code, int64_t value);
bool http_client_queue_header(HttpRequest* req, const char* name, uint32_t name_len, const char* value,
                              uint32_t value_len);
bool http_client_queue_data(HttpRequest* req, const char* data, uint32_t len);

void http_client_request_retain(HttpRequest* req);
void http_client_request_unref(HttpRequest* req);
// The user agent built by the first request.
const char* http_client_user_agent();
