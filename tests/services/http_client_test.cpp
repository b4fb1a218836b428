// The HTTP client driven from Ruby through FFI::Misc against a loopback peer
// started by each test: chunked delivery and progress, bodies and headers as
// sent, credentials, uploads, refusals, aborts, failures, and requests cut
// loose by a reboot or shutdown.
#include <gtest/gtest.h>
#include <SDL.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/services/ffi_http.h"
#include "engine/services/ffi_register.h"
#include "engine/services/http_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/ruby_harness.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/temp_vfs.h"

namespace {

constexpr const char* k_recorder = R"RUBY(
class Rec
  attr_reader :events, :done_count, :body
  def initialize(opts = {}); @events = []; @done_count = 0; @body = ""; @opts = opts; end
  def http_response_header(name, value)
    @events << [:h, name, value]
    !@opts[:abort_header]
  end
  def http_response_data(chunk)
    @events << [:d, chunk.size, $p[:response_read]]
    raise "receiver broke" if @opts[:raise_data]
    @body << chunk
    true
  end
  def http_done
    @done_count += 1
    @events << [:done, $p[:complete], $p[:http_response_code]]
  end
  def headers; @events.select { |e| e[0] == :h }.map { |e| [e[1], e[2]] }; end
  def chunks; @events.select { |e| e[0] == :d }.map { |e| [e[1], e[2]] }; end
end
$m = FFI::Misc.new
nil
)RUBY";

std::string ok_response(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

LoopbackHttp::Handler reply(const std::string& bytes) {
  return [bytes](LoopbackHttp&, int fd, const LoopbackRequest&) { loopback_send(fd, bytes); };
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_TRUE(msgbuf_pool_init());
    log_drain();
    ASSERT_EQ(rb.load_framework_image(), "");
    ASSERT_EQ(rb.run([](mrb_state* mrb) { ffi_register_natives("game", "", mrb, nullptr); }), "");
    ASSERT_EQ(rb.eval(k_recorder), "nil");
    http_client_limits = {30000, 60, {}};
  }
  void TearDown() override {
    http_client_shutdown();
    EXPECT_EQ(http_client_live_requests(), 0);
    msgbuf_pool_destroy();
    log_drain();
  }
  // Starts `call` (a native call using $rec) and returns the progress Hash's inspect.
  std::string start(const std::string& call, const std::string& opts = "{}") {
    return rb.eval("$rec = Rec.new(" + opts + "); $p = $m." + call);
  }
  // Dispatches until http_done ran (bounded), then gives a few more rounds.
  bool finish(int timeout_ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
      http_client_dispatch();
      if (rb.eval("$rec.done_count") != "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  RubyHarness rb;
};

TEST_F(HttpClient, ABodyArrivesInBoundedChunksWithProgressBeforeEach) {
  std::string body(20000, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  LoopbackHttp server(reply(ok_response(body)));
  ASSERT_NE(start("http_get($rec, '" + server.url("/big") + "', nil)"), "nil");
  ASSERT_TRUE(finish());
  EXPECT_EQ(rb.eval("$rec.body.size"), "20000");
  EXPECT_EQ(rb.eval("$rec.body == '" + body + "'"), "true");
  EXPECT_EQ(rb.eval("$rec.chunks.all? { |size, _| size <= 8192 }"), "true");
  // response_read already counts each chunk when its call arrives.
  EXPECT_EQ(rb.eval("t = 0; $rec.chunks.all? { |size, read| t += size; read == t }"), "true");
  EXPECT_EQ(rb.eval("[$p[:complete], $p[:http_response_code], $p[:response_read], $p[:response_total]]"),
            "[true, 200, 20000, 20000]");
  EXPECT_EQ(rb.eval("$rec.done_count"), "1");
}

TEST_F(HttpClient, WithoutContentLengthTheTotalStaysZero) {
  LoopbackHttp server(reply("HTTP/1.0 200 OK\r\nX-Kind: plain\r\n\r\nhello there"));
  ASSERT_NE(start("http_get($rec, '" + server.url("/") + "', nil)"), "nil");
  ASSERT_TRUE(finish());
  EXPECT_EQ(rb.eval("[$p[:response_read], $p[:response_total], $rec.body]"), "[11, 0, \"hello there\"]");
}

TEST_F(HttpClient, ResponseHeaderLinesAreTrimmedAndSplitAtTheFirstColon) {
  LoopbackHttp server(reply("HTTP/1.1 200 OK\r\nX-A:b:c\r\nX-B  :   spaced  \r\nContent-Length: 0\r\n\r\n"));
  ASSERT_NE(start("http_get($rec, '" + server.url("/") + "', nil)"), "nil");
  ASSERT_TRUE(finish());
  EXPECT_EQ(rb.eval("$rec.headers"),
            "[[\"X-A\", \"b:c\"], [\"X-B\", \"spaced\"], [\"Content-Length\", \"0\"]]");
}

TEST_F(HttpClient, ContentLengthBeyondFourGigabytesIsReportedExactly) {
  LoopbackHttp server(reply("HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n"));
  ASSERT_NE(start("http_head($rec, '" + server.url("/huge") + "', nil)"), "nil");
  ASSERT_TRUE(finish());
  EXPECT_EQ(rb.eval("[$p[:http_response_code], $p[:response_total].to_s]"), "[200, \"5000000000\"]");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].head.rfind("HEAD /huge HTTP/1.1", 0), 0u) << server.requests()[0].head;
}

TEST_F(HttpClient, FormBodiesAreEncodedExactly) {
  struct Row {
    const char* fields;
    const char* body;
  };
  const Row rows[] = {
      {"[]", ""},
      {"['a', 'b', 'c', 'd']", "a=b&c=d"},
      {"['a b', 'x&y', '~ok-._', '%']", "a%20b=x%26y&~ok-._=%25"},
      {"['a', 'b', 'c']", "a=b&c="},
      {"['only']", "only="},
  };
  LoopbackHttp server(reply(ok_response("")));
  for (const Row& row : rows) {
    ASSERT_NE(start(std::string("http_post($rec, '") + server.url("/form") + "', nil, " + row.fields + ")"), "nil")
        << row.fields;
    ASSERT_TRUE(finish()) << row.fields;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(rows));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].body, rows[i].body) << rows[i].fields;
    EXPECT_NE(seen[i].head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos) << seen[i].head;
  }
  EXPECT_EQ(rb.eval("$m.http_post(Rec.new, '" + server.url("/") + "', nil, nil)"), "nil");
}

// The framework's http_post, as a game calls it, down to the bytes the server
// receives: a Hash and a flat Array of names and values give the same body.
TEST_F(HttpClient, TheFrameworksPostSendsHashesAndFlatArraysAsNamesAndValues) {
  struct Row {
    const char* fields;
    const char* body;
  };
  const Row rows[] = {
      {"{ name: 'bob', score: 6 }", "name=bob&score=6"},
      {"['name', 'bob', 'score', '6']", "name=bob&score=6"},
      {"['name', 'bob', 'score', 6, :level, nil]", "name=bob&score=6&level="},
      {"[['name', 'bob'], ['score', 6]]", "name=bob&score=6"},
      {"['name', 'bob', 'lone']", "name=bob&lone="},
      {"['a b', 'x&y=z', '~ok-._', '100%', 'caf\u00e9', '+']", "a%20b=x%26y%3Dz&~ok-._=100%25&caf%C3%A9=%2B"},
      {"{ 'a b' => 'x&y', 'k' => '' }", "a%20b=x%26y&k="},
      {"[]", ""},
  };
  LoopbackHttp server(reply(ok_response("")));
  ASSERT_EQ(rb.eval("$rt = QBK::Runtime.allocate; $rt.instance_variable_set(:@ffi_misc, $m); nil"), "nil");
  for (const Row& row : rows) {
    ASSERT_NE(rb.eval(std::string("$p = $rt.http_post('") + server.url("/form") + "', " + row.fields + ")"), "nil")
        << row.fields;
    bool complete = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!complete && std::chrono::steady_clock::now() < until) {
      http_client_dispatch();
      complete = rb.eval("$p[:complete]") == "true";
      if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(complete) << row.fields;
    EXPECT_EQ(rb.eval("$p[:http_response_code]"), "200") << row.fields;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), std::size(rows));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].body, rows[i].body) << rows[i].fields;
    EXPECT_NE(seen[i].head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos) << seen[i].head;
  }
}

TEST_F(HttpClient, RequestHeadersDefaultContentTypeAndPathAndQueryWithoutFragment) {
  LoopbackHttp server(reply(ok_response("")));
  ASSERT_NE(start("http_get($rec, '" + server.url("/p/a?q=1&r=2#frag") + "', ['X-Game: 1'])"), "nil");
  ASSERT_TRUE(finish());
  ASSERT_NE(start("http_post_body($rec, '" + server.url("/b") + "', ['content-type: text/plain'], 'raw body')"), "nil");
  ASSERT_TRUE(finish());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].head.rfind("GET /p/a?q=1&r=2 HTTP/1.1\r\n", 0), 0u) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nX-Game: 1"), std::string::npos);
  EXPECT_NE(seen[0].head.find("\r\nContent-Type: application/octet-stream"), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[0].head.find("\r\nUser-Agent: Quillbrook-"), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[1].head.find("\r\ncontent-type: text/plain"), std::string::npos) << seen[1].head;
  EXPECT_EQ(seen[1].head.find("octet-stream"), std::string::npos) << seen[1].head;
  EXPECT_EQ(seen[1].body, "raw body");
}

TEST_F(HttpClient, CredentialsInTheUrlGoOutAsBasicAndNeverReachTheLog) {
  LoopbackHttp server(reply(ok_response("")));
  std::string with_user = "http://gamer:s3cr%20et@127.0.0.1:" + std::to_string(server.port) + "/in";
  ASSERT_NE(start("http_get($rec, '" + with_user + "', ['Authorization2: x', 'Cookie: c=tok3n'])"), "nil");
  ASSERT_TRUE(finish());
  ASSERT_NE(start("http_get($rec, '" + server.url("/plain") + "', ['Authorization: Bearer b3arer'])"), "nil");
  ASSERT_TRUE(finish());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // base64("gamer:s3cr et")
  EXPECT_NE(seen[0].head.find("\r\nAuthorization: Basic Z2FtZXI6czNjciBldA=="), std::string::npos) << seen[0].head;
  EXPECT_NE(seen[1].head.find("\r\nAuthorization: Bearer b3arer"), std::string::npos) << seen[1].head;
  bool started_logged = false;
  for (const CapturedLine& line : log_drain()) {
    for (const char* secret : {"s3cr", "Z2FtZXI6", "b3arer", "tok3n"})
      EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    if (line.message.find("Starting HTTP GET for 'http://***@127.0.0.1:") != std::string::npos) started_logged = true;
  }
  EXPECT_TRUE(started_logged);
}

// Header lines stay in the log, but only the values of headers known to be
// harmless do: every other header's value is hidden, whatever its name. The
// request headers at debug level, the response headers at spam level.
// Headers that hold a URL show it as the start line does.
TEST_F(HttpClient, SecretHeaderValuesAreHiddenInTheLogAndSentWhole) {
  struct Row {
    const char* name;
    const char* value;
    bool response;       // sent by the server rather than by the game
    const char* shown;   // the value in the log
    const char* secret;  // must appear in no log line (null: the value is logged whole)
  };
  const Row rows[] = {
      {"Authorization", "Bearer val01", false, "[redacted]", "val01"},
      {"proxy-authorization", "Basic val02", false, "[redacted]", "val02"},
      {"Cookie", "c=val03", false, "[redacted]", "val03"},
      {"X-Api-Key", "val04", false, "[redacted]", "val04"},
      {"X-Session-Token", "val05", false, "[redacted]", "val05"},
      {"Client-SECRET", "val06", false, "[redacted]", "val06"},
      {"X-Auth-User", "val07", false, "[redacted]", "val07"},
      {"Accept-Language", "val08", false, "val08", nullptr},
      {"X-Password", "val21", false, "[redacted]", "val21"},
      {"Password", "val22", false, "[redacted]", "val22"},
      {"X-Session-Id", "val23", false, "[redacted]", "val23"},
      {"X-CSRF", "val24", false, "[redacted]", "val24"},
      {"X-Signature", "val25", false, "[redacted]", "val25"},
      {"Credentials", "val26", false, "[redacted]", "val26"},
      {"Referer", "http://h.test/from?pass=val27&page=2", false, "http://h.test/from?pass=[redacted]&page=[redacted]",
       "val27"},
      // Secrets under names no list of secret words holds, and ordinary
      // values under names that hold such words.
      {"X-Pwd", "val41", false, "[redacted]", "val41"},
      {"X-PIN", "val42", false, "[redacted]", "val42"},
      {"X-Bearer", "val43", false, "[redacted]", "val43"},
      {"X-Keyboard-Layout", "val44", false, "[redacted]", "val44"},
      {"Accept", "text/val45", false, "text/val45", nullptr},
      {"Cache-Control", "no-cache, val46", false, "no-cache, val46", nullptr},
      {"Set-Cookie", "s=val11", true, "[redacted]", "val11"},
      {"X-Refresh-TOKEN", "val12", true, "[redacted]", "val12"},
      {"x-apikey", "val13", true, "[redacted]", "val13"},
      {"X-Kind", "val14", true, "[redacted]", "val14"},
      {"Access-Control-Allow-Credentials", "true", true, "true", nullptr},
      {"Content-Language", "val47", true, "val47", nullptr},
      {"last-modified", "Tue, 01 Jan 2030 00:00:00 GMT val48", true, "Tue, 01 Jan 2030 00:00:00 GMT val48", nullptr},
      {"Refresh", "5; url=https://h.test/next?sid=val49#access_token=val50", true,
       "5; url=https://h.test/next?sid=[redacted]#access_token=[redacted]", "val49"},
      {"Refresh", "0;URL=\"/here?code=val51\"", true, "0;URL=\"/here?code=[redacted]", "val51"},
      {"X-Session", "val31", true, "[redacted]", "val31"},
      {"Location", "https://h.test/next?token=val32;page=3", true,
       "https://h.test/next?token=[redacted];page=[redacted]", "val32"},
      {"Content-Location", "/here?Api_Key=val33", true, "/here?Api_Key=[redacted]", "val33"},
  };
  std::string sent = "[";
  std::string answered;
  for (const Row& row : rows) {
    std::string line = std::string(row.name) + ": " + row.value;
    if (row.response) answered += line + "\r\n";
    else sent += "'" + line + "', ";
  }
  sent += "]";
  // Logging started at spam level, as log.level=spam in a game's cvars.
  cvar_set_by_name("log.level", "spam");
  ASSERT_TRUE(log_startup());
  ASSERT_EQ(log_threshold(), LOG_SPAM);
  LoopbackHttp server(reply(ok_response("", answered)));
  std::string progress = start("http_get($rec, '" + server.url("/") + "', " + sent + ")");
  bool finished = finish();
  std::vector<CapturedLine> lines = log_drain();
  log_shutdown();
  cvar_shutdown();
  ASSERT_TRUE(log_preinit());
  ASSERT_NE(progress, "nil");
  ASSERT_TRUE(finished);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  auto logged = [&](const std::string& text) {
    for (const CapturedLine& l : lines)
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  };
  for (const Row& row : rows) {
    std::string line = std::string(row.name) + ": " + row.value;
    if (row.response) {
      EXPECT_EQ(rb.eval("$rec.headers.include?(['" + std::string(row.name) + "', '" + row.value + "'])"), "true")
          << line;
    } else {
      EXPECT_NE(seen[0].head.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    }
    std::string shown = std::string(row.name) + ": " + row.shown;
    EXPECT_TRUE(logged(row.response ? "RESPONSE HEADER: " + shown : "Request header: '" + shown + "'")) << line;
    if (row.secret) EXPECT_FALSE(logged(row.secret)) << line;
    else EXPECT_TRUE(logged(row.value)) << line;
  }
}

// A URL's query and fragment values are hidden wherever the client logs the
// URL: the start line at info level (which production logs), also for a URL
// it refuses. The request goes out with the query whole.
TEST_F(HttpClient, SecretQueryValuesAreHiddenInTheLogAndSentWhole) {
  LoopbackHttp server(reply(ok_response("")));
  struct Row {
    std::string url;
    std::string shown;
  };
  std::string port = std::to_string(server.port);
  const Row rows[] = {
      {server.url("/q?password=pw01&api_key=ak02&page=2"),
       "'http://127.0.0.1:" + port + "/q?password=[redacted]&api_key=[redacted]&page=[redacted]'"},
      {"http://gamer:pw03@127.0.0.1:" + port + "/q?Session=se04;x=1#sign=f",
       "'http://***@127.0.0.1:" + port + "/q?Session=[redacted];x=[redacted]#sign=[redacted]'"},
      {"ftp://127.0.0.1:" + port + "/q?csrf=cs05", "'ftp://127.0.0.1:" + port + "/q?csrf=[redacted]'"},
      {server.url("/q?sid=sd06&pwd=pw07&sig=sg08&code=cd09&PHPSESSID=ph10#access_token=at11"),
       "'http://127.0.0.1:" + port +
           "/q?sid=[redacted]&pwd=[redacted]&sig=[redacted]&code=[redacted]&PHPSESSID=[redacted]#access_token=[redacted]'"},
  };
  cvar_set_by_name("log.level", "info");
  ASSERT_TRUE(log_startup());
  ASSERT_EQ(log_threshold(), LOG_INFO);
  std::vector<CapturedLine> lines;
  std::vector<std::string> progress;
  for (const Row& row : rows) {
    progress.push_back(start("http_get($rec, '" + row.url + "', nil)"));
    if (progress.back() != "nil") finish();
    for (const CapturedLine& l : log_drain()) lines.push_back(l);
  }
  log_shutdown();
  cvar_shutdown();
  ASSERT_TRUE(log_preinit());
  EXPECT_NE(progress[0], "nil");
  EXPECT_NE(progress[1], "nil");
  EXPECT_EQ(progress[2], "nil");
  EXPECT_NE(progress[3], "nil");
  for (const Row& row : rows) {
    bool started = false;
    for (const CapturedLine& l : lines)
      started = started || l.message.find("Starting HTTP GET for " + row.shown) != std::string::npos;
    EXPECT_TRUE(started) << row.shown;
  }
  for (const CapturedLine& l : lines) {
    for (const char* secret : {"pw01", "ak02", "pw03", "se04", "cs05", "sd06", "pw07", "sg08", "cd09", "ph10", "at11"})
      EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].head.rfind("GET /q?password=pw01&api_key=ak02&page=2 HTTP/1.1\r\n", 0), 0u) << seen[0].head;
  EXPECT_EQ(seen[1].head.rfind("GET /q?Session=se04;x=1 HTTP/1.1\r\n", 0), 0u) << seen[1].head;
  EXPECT_EQ(seen[2].head.rfind("GET /q?sid=sd06&pwd=pw07&sig=sg08&code=cd09&PHPSESSID=ph10 HTTP/1.1\r\n", 0), 0u)
      << seen[2].head;
}

TEST_F(HttpClient, PutStreamsAFileOfTheVirtualFileSystem) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  std::string big(20480, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  vfs.dir.write("empty.bin", "");
  vfs.dir.write("big.bin", big);
  LoopbackHttp server(reply(ok_response("stored")));
  // Spelled as every file call takes it.
  for (const char* name : {"empty.bin", ".//big.bin/."}) {
    ASSERT_NE(start(std::string("http_put($rec, '") + server.url("/up") + "', nil, '" + name + "')"), "nil") << name;
    ASSERT_TRUE(finish()) << name;
    std::string expected_size = std::string(name) == "empty.bin" ? "0" : "20480";
    EXPECT_EQ(rb.eval("[$p[:request_written], $p[:request_total], $p[:http_response_code]]"),
              "[" + expected_size + ", " + expected_size + ", 200]")
        << name;
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].head.rfind("PUT /up", 0), 0u);
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].body, big);
}

// A file that cannot be opened fails the start with a line that names it,
// right after the request's start line (at most 256 bytes of a long name).
TEST_F(HttpClient, APutOfAMissingFileSaysWhyItReturnsNil) {
  TempVfs vfs;
  ASSERT_TRUE(vfs.ok) << vfs.error;
  LoopbackHttp server(reply(ok_response("stored")));
  const std::string long_name = "d/" + std::string(1000, 'n') + ".bin";
  struct Row {
    std::string name;
    std::string logged;
  };
  // The engine's own hidden file is no file of the game's.
  vfs.dir.write(".up.bin.0000abcd.tmp", "engine's");
  const Row rows[] = {{"missing.bin", "missing.bin"}, {"no/such/folder.bin", "no/such/folder.bin"},
                      {long_name, long_name.substr(0, 256)}, {".up.bin.0000abcd.tmp", ".up.bin.0000abcd.tmp"}};
  for (const Row& row : rows) {
    log_drain();
    EXPECT_EQ(rb.eval("$m.http_put(Rec.new, '" + server.url("/") + "', nil, '" + row.name + "')"), "nil");
    std::vector<std::string> messages = log_messages(log_drain());
    size_t start = messages.size();
    for (size_t i = 0; i < messages.size(); ++i)
      if (messages[i].find("Starting HTTP PUT") != std::string::npos) start = i;
    ASSERT_LT(start, messages.size()) << row.name.substr(0, 40);
    const std::string id = messages[start].substr(0, messages[start].find(']') + 1);  // "[7]"
    std::string why;
    for (size_t i = start + 1; i < messages.size() && why.empty(); ++i)
      if (messages[i].rfind(id + " Cannot upload", 0) == 0) why = messages[i];
    EXPECT_EQ(why, id + " Cannot upload '" + row.logged + "': not found") << row.name.substr(0, 40);
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(HttpClient, RefusedRequestsReturnNilAndSendNothing) {
  LoopbackHttp server(reply(ok_response("")));
  std::string host = "127.0.0.1:" + std::to_string(server.port);
  // Refused after the start line is logged.
  for (const char* scheme : {"HTTP://", "ftp://"}) {
    EXPECT_EQ(rb.eval("$m.http_get(Rec.new, '" + std::string(scheme) + host + "/', nil)"), "nil") << scheme;
  }
  log_drain();
  // Refused before anything is allocated or logged.
  const std::string calls[] = {
      "http_get(Rec.new, 'http://" + host + "/a b', nil)",
      "http_get(Rec.new, \"http://" + host + "/a\\tb\", nil)",
      "http_get(Rec.new, 'http://" + host + "/', [\"X-A: 1\\r\\nX-Injected: 1\"])",
      "http_get(Rec.new, 'http://" + host + "/', [\"X-A: 1\\n\"])",
  };
  for (const std::string& call : calls) EXPECT_EQ(rb.eval("$m." + call), "nil") << call;
  for (const CapturedLine& line : log_drain())
    EXPECT_EQ(line.message.find("Starting HTTP"), std::string::npos) << line.message;
  EXPECT_EQ(rb.eval("$m.http_head(Rec.new, '', nil)"), "nil");
  EXPECT_EQ(rb.eval("$m.http_get(Rec.new, 'http://" + host + "/', [1])").rfind("TypeError", 0), 0u);
  EXPECT_EQ(rb.eval("$m.http_post(Rec.new, 'http://" + host + "/', nil, ['a', :b])").rfind("TypeError", 0), 0u);
  EXPECT_EQ(http_client_live_requests(), 0);
  for (int i = 0; i < 20; ++i) http_client_dispatch();
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClient, FailedTransfersEndOnceWithMinusOne) {
  LoopbackHttp ftp_redirect(reply("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"));
  LoopbackHttp silent([](LoopbackHttp& s, int, const LoopbackRequest&) { s.idle(20000); });
  RefusingLoopbackPort refusing;
  ASSERT_NE(refusing.port, 0);
  http_client_limits.low_speed_time_s = 1;
  const std::string urls[] = {
      ftp_redirect.url("/go"),
      "http://127.0.0.1:" + std::to_string(refusing.port) + "/",
      silent.url("/slow"),
  };
  for (const std::string& url : urls) {
    ASSERT_NE(start("http_get($rec, '" + url + "', nil)"), "nil") << url;
    ASSERT_TRUE(finish(15000)) << url;
    for (int i = 0; i < 10; ++i) http_client_dispatch();
    EXPECT_EQ(rb.eval("[$rec.done_count, $p[:complete], $p[:http_response_code]]"), "[1, true, -1]") << url;
  }
}

TEST_F(HttpClient, AnHttpsPageMayNotRedirectToPlainHttp) {
  TempDir dir;
  ProcessSpec make_cert;
  make_cert.args = {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", dir.file("key.pem"), "-out", dir.file("cert.pem")};
  make_cert.timeout_ms = 20000;
  ASSERT_EQ(run_process(make_cert).exit_code, 0);
  LoopbackHttp plain(reply(ok_response("downgraded")));
  ProcessSpec peer;
  peer.args = {"/usr/bin/env", "python3", std::string(QBK_SOURCE_DIR) + "/tests/services/data/tls_redirect_server.py",
               dir.file("cert.pem"), dir.file("key.pem"), dir.file("port"), plain.url("/plain")};
  peer.timeout_ms = 120000;
  ProcessResult peer_result;
  std::thread peer_thread([&] { peer_result = run_process(peer); });
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{peer_thread};  // a failed assertion below still waits for the peer
  // The peer listens on a port of its own choosing and then names it in a
  // file. Python's start alone can take seconds on a loaded machine.
  std::string port;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((port = dir.read("port")).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (port.empty()) peer_thread.join();
  ASSERT_FALSE(port.empty()) << peer_result.out << peer_result.err;
  http_client_limits.ca_file = dir.file("cert.pem");
  std::string base = "https://127.0.0.1:" + port;
  ASSERT_NE(start("http_get($rec, '" + base + "/ok', nil)"), "nil");
  ASSERT_TRUE(finish(15000));
  EXPECT_EQ(rb.eval("[$p[:http_response_code], $rec.body]"), "[200, \"secure\"]");
  ASSERT_NE(start("http_get($rec, '" + base + "/go', nil)"), "nil");
  ASSERT_TRUE(finish(15000));
  EXPECT_EQ(rb.eval("[$rec.done_count, $p[:http_response_code]]"), "[1, -1]");
  peer_thread.join();
  EXPECT_EQ(plain.connections(), 0) << peer_result.out;
  bool refusal_logged = false;
  for (const CapturedLine& line : log_drain())
    refusal_logged = refusal_logged || line.message.find("Refusing a redirect from HTTPS to HTTP") != std::string::npos;
  EXPECT_TRUE(refusal_logged);
}

TEST_F(HttpClient, ARedirectFromHttpsToHttpIsRefused) {
  struct Row {
    const char* from;
    const char* location;
    bool refused;
  };
  const Row rows[] = {
      {"https://a.test/x", " http://b.test/", true},
      {"https://a.test/x", "HTTP://b.test/", true},
      {"https://a.test/x", "https://b.test/", false},
      {"https://a.test/x", "/relative", false},
      {"http://a.test/x", "http://b.test/", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(http_client_redirect_downgrade(r.from, r.location, std::strlen(r.location)), r.refused) << r.location;
}

TEST_F(HttpClient, AReceiverThatSaysStopOrRaisesEndsItsRequestOnce) {
  LoopbackHttp server(reply(ok_response(std::string(30000, 'z'), "X-One: 1\r\nX-Two: 2\r\n")));
  ASSERT_NE(start("http_get($rec, '" + server.url("/") + "', nil)", "{abort_header: true}"), "nil");
  ASSERT_TRUE(finish());
  for (int i = 0; i < 20; ++i) http_client_dispatch();
  EXPECT_EQ(rb.eval("[$rec.done_count, $p[:complete], $p[:http_response_code]]"), "[1, true, -1]");

  ASSERT_NE(start("http_get($rec, '" + server.url("/") + "', nil)", "{raise_data: true}"), "nil");
  ASSERT_TRUE(finish());
  for (int i = 0; i < 20; ++i) http_client_dispatch();
  EXPECT_EQ(rb.eval("[$rec.done_count, $p[:complete], $p[:http_response_code]]"), "[1, true, -1]");
  EXPECT_EQ(rb.eval("$rec.events.last[0]"), ":done");
  EXPECT_EQ(rb.eval("1 + 1"), "2");  // nothing left pending in the interpreter
}

TEST_F(HttpClient, OrphanedAndShutDownRequestsCallNothingAndLeakNothing) {
  LoopbackHttp silent([](LoopbackHttp& s, int, const LoopbackRequest&) { s.idle(20000); });
  ASSERT_NE(start("http_get($rec, '" + silent.url("/a") + "', nil)"), "nil");
  rb.eval("$first = $rec");
  ASSERT_NE(start("http_post_body($rec, '" + silent.url("/b") + "', nil, 'x')"), "nil");
  ffi_http_before_close(rb.mrb);  // what a reboot does before closing the interpreter
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (http_client_live_requests() > 0 && std::chrono::steady_clock::now() < until) {
    http_client_dispatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(http_client_live_requests(), 0);
  EXPECT_EQ(rb.eval("[$first.events, $rec.events]"), "[[], []]");

  ASSERT_NE(start("http_get($rec, '" + silent.url("/c") + "', nil)"), "nil");
  http_client_shutdown();
  EXPECT_EQ(http_client_live_requests(), 0);
  EXPECT_EQ(rb.eval("$rec.events"), "[]");
}

TEST_F(HttpClient, AResponseCutOffInsideItsHeadFails) {
  struct Row {
    const char* bytes;  // all the server sends before closing
    const char* result;
  };
  const Row rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Len", "[1, true, -1]"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "[1, true, -1]"},
      {"HTTP/1.1 200 OK\r\n", "[1, true, -1]"},
      {"HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\n", "[1, true, 200]"},
  };
  for (const Row& row : rows) {
    LoopbackHttp server(reply(row.bytes));
    ASSERT_NE(start("http_get($rec, '" + server.url("/") + "', nil)"), "nil") << row.bytes;
    ASSERT_TRUE(finish()) << row.bytes;
    EXPECT_EQ(rb.eval("[$rec.done_count, $p[:complete], $p[:http_response_code]]"), row.result) << row.bytes;
  }
}

// A head of a thousand lines is delivered whole; one of more fails before any
// of its lines is queued.
TEST_F(HttpClient, AResponseHeadOfTooManyLinesFails) {
  struct Row {
    int lines;  // header lines after the status line
    const char* result;
  };
  const Row rows[] = {{998, "[200, 998]"}, {5000, "[-1, 0]"}};
  for (const Row& row : rows) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < row.lines - 1; ++i) head += "a:\r\n";
    head += "Content-Length: 0\r\n\r\n";
    LoopbackHttp server(reply(head));
    log_drain();
    ASSERT_NE(start("http_get($rec, '" + server.url("/") + "', nil)"), "nil") << row.lines;
    ASSERT_TRUE(finish()) << row.lines;
    EXPECT_EQ(rb.eval("[$p[:http_response_code], $rec.headers.size]"), row.result) << row.lines;
    // Request ids run on across the requests of the process: take this one's
    // from its start line.
    const std::vector<CapturedLine> lines = log_drain();
    const std::string started = "] Starting HTTP GET for '" + server.url("/") + "'";
    std::string id;
    for (const CapturedLine& line : lines) {
      size_t at = line.message.find(started);
      if (line.message.rfind("[", 0) == 0 && at != std::string::npos) id = line.message.substr(1, at - 1);
    }
    ASSERT_FALSE(id.empty()) << row.lines;
    EXPECT_EQ(log_has_message(lines, "[" + id + "] Response head has too many lines."), row.lines > 1000)
        << row.lines;
  }
}

// Lengths of 19 digits and more are read exactly while they fit 63 bits and
// are never wrapped into a small number.
TEST_F(HttpClient, LongContentLengthsAreExactOrIgnored) {
  struct Row {
    const char* value;
    const char* total;
  };
  const Row rows[] = {
      {"1000000000000000000", "1000000000000000000"},
      {"9223372036854775807", "9223372036854775807"},
      {"0000000000000000000042", "42"},
      {"9223372036854775808", "0"},
      {"18446744073709551619", "0"},
      {"99999999999999999999999", "0"},
  };
  for (const Row& row : rows) {
    LoopbackHttp server(reply(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + row.value + "\r\n\r\n"));
    ASSERT_NE(start("http_head($rec, '" + server.url("/") + "', nil)"), "nil") << row.value;
    ASSERT_TRUE(finish()) << row.value;
    EXPECT_EQ(rb.eval("$p[:response_total].to_s"), std::string("\"") + row.total + "\"") << row.value;
  }
}

// An endless fast stream: each dispatch delivers a bounded number of events,
// the transfer pauses while they pile up and resumes, losing nothing, once
// the game has read them; the buffers go back to the pool at their first size.
TEST_F(HttpClient, AFastStreamIsDeliveredInBoundedTicksAndPausesWhileTheQueueIsLong) {
  http_client_limits.dispatch_events = 16;
  http_client_limits.pause_events = 64;
  http_client_limits.resume_events = 16;
  std::atomic<uint64_t> sent{0};
  // Lines "%015d\n" numbered from 0, until the client goes away, the test ends
  // or 48 MiB went out.
  LoopbackHttp server([&sent](LoopbackHttp& s, int fd, const LoopbackRequest&) {
    loopback_send(fd, "HTTP/1.1 200 OK\r\n\r\n");
    std::string block;
    for (uint64_t line = 0; !s.stopping() && sent < (uint64_t{48} << 20);) {
      block.clear();
      for (int i = 0; i < 4096; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "%015llu\n", static_cast<unsigned long long>(line++));
        block += text;
      }
      for (size_t off = 0; off < block.size() && !s.stopping();) {
        ssize_t n = send(fd, block.data() + off, block.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          off += static_cast<size_t>(n);
          sent += static_cast<uint64_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } else {
          return;
        }
      }
    }
  });
  ASSERT_NE(start("http_get($rec, '" + server.url("/stream") + "', nil)"), "nil");
  // Not dispatching: the transfer must come to a stop with a short queue.
  // Stopped: nothing went out for a while with at least `queued` events
  // waiting (waited for within a deadline, however slowly the threads run).
  auto stalled = [&](size_t queued) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    uint64_t last = sent.load();
    int still = 0;
    while (still < 15 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = sent.load();
      still = now == last && static_cast<size_t>(http_client_queued_events()) >= queued ? still + 1 : 0;
      last = now;
    }
    return still >= 15;
  };
  ASSERT_TRUE(stalled(64));
  EXPECT_LE(http_client_queued_events(), 64 + 2);
  EXPECT_GE(http_client_queued_events(), 64);
  EXPECT_LT(sent.load(), uint64_t{16} << 20) << sent.load();
  http_client_dispatch();
  EXPECT_EQ(rb.eval("$rec.events.size"), "15");  // and the status, which calls nothing
  // Reading on resumes the transfer.
  uint64_t before = sent.load();
  const auto resumed = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sent.load() == before && std::chrono::steady_clock::now() < resumed) {
    http_client_dispatch();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(sent.load(), before) << before;
  ASSERT_TRUE(stalled(0));
  for (int i = 0; i < 100 && http_client_queued_events() > 0; ++i) http_client_dispatch();
  // The transfer stops wherever a socket read ended, so the last line may be
  // cut: what arrived is the stream's start, byte for byte.
  EXPECT_EQ(rb.eval("b = $rec.body; n = b.size / 16 + 1; "
                    "[b.size > 64 * 8192, b == ((0...n).map { |i| '%015d' % i }.join(\"\\n\") + \"\\n\")[0, b.size]]"),
            "[true, true]");
  rb.eval("$rec.instance_variable_get(:@opts)[:raise_data] = true");
  ASSERT_TRUE(finish());
  EXPECT_EQ(rb.eval("[$rec.done_count, $p[:http_response_code]]"), "[1, -1]");
  std::vector<MessageBuffer*> pooled;
  for (int i = 0; i < 80; ++i) pooled.push_back(msgbuf_acquire());
  for (MessageBuffer* b : pooled) {
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->capacity, MSGBUF_INITIAL_CAPACITY);
    msgbuf_release(b);
  }
}

// A URL whose user information libcurl cannot parse does not start; the log
// says the URL made no sense and never quotes the password.
TEST_F(HttpClient, ACredentialThatCannotBeParsedNeverReachesTheLog) {
  for (const char* password : {"pa/ss", "pa?ss", "pa#ss"}) {
    log_drain();
    std::string url = std::string("http://gamer:") + password + "@127.0.0.1:9/x";
    EXPECT_EQ(rb.eval("$m.http_get(Rec.new, '" + url + "', nil)"), "nil") << url;
    bool started = false, said_why = false;
    for (const CapturedLine& line : log_drain()) {
      EXPECT_EQ(line.message.find(password), std::string::npos) << line.message;
      EXPECT_EQ(line.message.find("ss@"), std::string::npos) << line.message;
      started = started || line.message.find("Starting HTTP GET for 'http://***@127.0.0.1:9/x'") != std::string::npos;
      said_why = said_why || (started && line.message.find("] Cannot make sense of the URL.") != std::string::npos);
    }
    EXPECT_TRUE(started) << url;
    EXPECT_TRUE(said_why) << url;
  }
}

// A URL the client refuses is logged only once its user information is
// hidden, at every level.
TEST_F(HttpClient, ARefusedUrlIsLoggedRedacted) {
  for (const char* url : {"http:/user:secret@host/e", "ftp://user:secret@host/e", "user:secret@host/e"}) {
    log_drain();
    EXPECT_EQ(rb.eval(std::string("$m.http_get(Rec.new, '") + url + "', nil)"), "nil") << url;
    const std::vector<CapturedLine> lines = log_drain();
    EXPECT_FALSE(lines.empty()) << url;
    for (const CapturedLine& line : lines) EXPECT_EQ(line.message.find("secret"), std::string::npos) << line.message;
  }
}

// Every query and fragment value is hidden, whatever its name (a list of
// secret names is never complete), and the names are kept as written.
TEST(HttpClientText, QueryAndFragmentValuesAreRedactedAndTheirNamesKept) {
  struct Row {
    const char* url;
    const char* logged;
  };
  const Row rows[] = {
      {"http://h.test/q?password=p1&api_key=k2&page=2",
       "http://h.test/q?password=[redacted]&api_key=[redacted]&page=[redacted]"},
      {"http://h.test/q?a=1;Session_ID=s3;b=2", "http://h.test/q?a=[redacted];Session_ID=[redacted];b=[redacted]"},
      // Names no list of secret words holds, and ordinary names that hold such words.
      {"http://h.test/q?sid=s1&pwd=p2&sig=s3&code=c4&PHPSESSID=p5",
       "http://h.test/q?sid=[redacted]&pwd=[redacted]&sig=[redacted]&code=[redacted]&PHPSESSID=[redacted]"},
      {"http://h.test/q?keyword=cats&signup=1&author=me",
       "http://h.test/q?keyword=[redacted]&signup=[redacted]&author=[redacted]"},
      // Names are kept as written, encoded or not.
      {"http://h.test/q?pass%77ord=p4&%74oken=t5&a%2bb=1", "http://h.test/q?pass%77ord=[redacted]&%74oken=[redacted]&a%2bb=[redacted]"},
      {"http://h.test/q?pass+word=p7&key%=k8", "http://h.test/q?pass+word=[redacted]&key%=[redacted]"},
      // A parameter without '=' has no value; empty values and values with '='.
      {"http://h.test/q?password&token=t6&flag", "http://h.test/q?password&token=[redacted]&flag"},
      {"http://h.test/q?signature=&x=&auth=a=b&c=d", "http://h.test/q?signature=[redacted]&x=[redacted]&auth=[redacted]&c=[redacted]"},
      {"http://h.test/q?&&;key=k;", "http://h.test/q?&&;key=[redacted];"},
      {"http://h.test/q?", "http://h.test/q?"},
      // The fragment's values too.
      {"http://h.test/q?csrf=c7#sign=frag", "http://h.test/q?csrf=[redacted]#sign=[redacted]"},
      {"http://h.test/cb#access_token=a1&token_type=bearer&expires_in=3600",
       "http://h.test/cb#access_token=[redacted]&token_type=[redacted]&expires_in=[redacted]"},
      {"http://h.test/q#x?password=y", "http://h.test/q#x?password=[redacted]"},
      {"http://h.test/doc#section-2", "http://h.test/doc#section-2"},
      {"http://h.test/q?a=1#", "http://h.test/q?a=[redacted]#"},
      {"http://h.test/page", "http://h.test/page"},
      // With user information, parsed or not.
      {"https://u:p@h.test/x?cred=c8", "https://***@h.test/x?cred=[redacted]"},
      {"user:secret@h.test/x?apikey=k9", "user:***@h.test/x?apikey=[redacted]"},
      {"/relative?session=s9&n=1", "/relative?session=[redacted]&n=[redacted]"},
  };
  for (const Row& row : rows) EXPECT_EQ(http_client_redact_url(row.url), row.logged) << row.url;
}

// Only the values of harmless headers are shown; a URL's header shows it as
// the start line does.
TEST(HttpClientText, OnlyHarmlessHeaderValuesAreShown) {
  struct Row {
    const char* name;
    const char* value;
    const char* logged;
  };
  const Row rows[] = {
      {"Content-Type", "text/html", "text/html"},
      {" content-LENGTH ", "12", "12"},
      {"ETag", "\"v1\"", "\"v1\""},
      {"Access-Control-Allow-Credentials", "true", "true"},
      {"Set-Cookie", "s=1", "[redacted]"},
      {"Cookies", "c=1", "[redacted]"},
      {"X-Pwd", "hunter2", "[redacted]"},
      {"X-Keyboard-Layout", "qwerty", "[redacted]"},
      {"Content-Type-X", "a", "[redacted]"},
      {"", "a", "[redacted]"},
      {"Origin", "https://u:p@h.test", "https://***@h.test/"},
      {"Refresh", "5", "5"},
      {"Refresh", "5; url = \"http://h.test/?a=1&b\"", "5; url = \"http://h.test/?a=[redacted]&b\""},
      {"Refresh", "1;http://h.test/x?t=2", "1;http://h.test/x?t=[redacted]"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(http_client_loggable_header_value(row.name, std::strlen(row.name), row.value, std::strlen(row.value)),
              row.logged)
        << row.name << ": " << row.value;
}

TEST(HttpClientText, UrlEncodingAndRedaction) {
  EXPECT_EQ(http_client_url_encode("aZ09-._~ /&=%\xff"), "aZ09-._~%20%2F%26%3D%25%FF");
  EXPECT_EQ(http_client_redact_url("https://u:p@h.test/x@y"), "https://***@h.test/x@y");
  EXPECT_EQ(http_client_redact_url("http://h.test/a@b"), "http://h.test/a@b");
  struct Row {
    const char* url;
    const char* logged;
  };
  const Row rows[] = {
      {"http://u:pa/ss@h.test/x", "http://***@h.test/x"},
      {"https://u:p?ss@h.test/x?q", "https://***@h.test/x?q"},
      {"http://u:p#ss@h.test/", "http://***@h.test/"},
      {"http://u:p/a@b/c@h.test/", "http://***@h.test/"},
      {"http://[::1]/a@b", "http://[::1]/a@b"},
      {"http://h.test/x", "http://h.test/x"},
      // An '@' after the authority belongs to the path or the query.
      {"http://127.0.0.1:19477/login?email=alice@example.com", "http://127.0.0.1:19477/login?email=[redacted]"},
      {"http://[::1]:19477/path@evil.example/x", "http://[::1]:19477/path@evil.example/x"},
      {"https://u:p@h.test/x@y#f", "https://***@h.test/x@y#f"},
      // User information as the transfer would read it, however it is written.
      {"http:/user:secret@host/e", "http://***@host/e"},
      {"HTTP://U:P@H.TEST/", "http://***@H.TEST/"},
      {"http://:secret@h.test/", "http://***@h.test/"},
      {"http://user@h.test", "http://***@h.test/"},
      {"http://a@b:c@h.test/", "http://***@h.test/"},
      {"user:secret@h.test/x", "user:***@h.test/x"},
  };
  for (const Row& row : rows) EXPECT_EQ(http_client_redact_url(row.url), row.logged) << row.url;
  EXPECT_TRUE(http_client_url_acceptable("http://h.test/%20"));
  EXPECT_FALSE(http_client_url_acceptable("http://h.test/\x7f"));
  EXPECT_TRUE(http_client_header_shown("content-type ", 13));
  EXPECT_FALSE(http_client_header_shown("Cookies", 7));
}

}  // namespace
