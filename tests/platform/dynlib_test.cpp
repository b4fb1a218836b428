// Libraries opened on first use: a missing library gives the callers their
// failure values and one clear error; the forwarders reach the real library
// (variadic options included) and open it only when first called; the
// executable does not load any of them before main.
#include "engine/platform/dynlib.h"

#include <SDL2/SDL.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "engine/core/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/subprocess.h"

namespace {

std::string mapped_files() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str();
}

size_t write_nothing(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

TEST(Dynlib, MissingLibraryGivesNullAndOneClearError) {
  ASSERT_TRUE(log_preinit());
  log_drain();
  DynLib missing = {"libqbk-not-installed.so.7", "Testing", nullptr, false};
  EXPECT_EQ(dynlib_symbol(&missing, "anything"), nullptr);
  EXPECT_EQ(dynlib_symbol(&missing, "anything_else"), nullptr);
  EXPECT_FALSE(dynlib_is_open(&missing));
  EXPECT_NE(std::string(SDL_GetError()).find("Testing needs libqbk-not-installed.so.7"), std::string::npos)
      << SDL_GetError();
  int errors = 0;
  for (const CapturedLine& line : log_drain()) {
    if (line.message.rfind("Testing needs libqbk-not-installed.so.7, which could not be loaded: ", 0) == 0) {
      EXPECT_EQ(line.level, LOG_ERROR);
      errors++;
    }
  }
  EXPECT_EQ(errors, 1);
  log_shutdown();
}

TEST(Dynlib, MissingFunctionIsNull) {
  // A library every process here has loaded: libcurl must stay unopened for
  // the first-use test, whichever order the tests run in.
  DynLib libm = {"libm.so.6", "Testing", nullptr, false};
  EXPECT_EQ(dynlib_symbol(&libm, "qbk_no_such_function"), nullptr);
  EXPECT_TRUE(dynlib_is_open(&libm));
  EXPECT_NE(std::string(SDL_GetError()).find("qbk_no_such_function"), std::string::npos);
}

TEST(Dynlib, CurlOpensOnFirstCallAndForwardsEveryArgumentKind) {
  // Nothing in this process has called libcurl yet.
  EXPECT_FALSE(dynlib_is_open(&dynlib_curl));
  EXPECT_EQ(mapped_files().find("libcurl"), std::string::npos);
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_TRUE(dynlib_is_open(&dynlib_curl));
  EXPECT_NE(mapped_files().find("libcurl"), std::string::npos);

  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 2500L), CURLE_OK);                 // long
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/x"), CURLE_OK);       // pointer
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_nothing), CURLE_OK);      // function
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, (curl_off_t)1 << 40), CURLE_OK);  // off_t
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, -5L), CURLE_BAD_FUNCTION_ARGUMENT);  // the value arrived
  char* url = nullptr;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  curl_easy_cleanup(easy);

  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "http://example.invalid:8080/a/b?q=1", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8080");
  curl_free(port);
  curl_url_cleanup(u);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

TEST(Dynlib, TheExecutableLoadsNoneOfThemBeforeMain) {
  // The dynamic loader lists what it would load, without running the program.
  ProcessSpec spec;
  spec.args = {QBK_EXECUTABLE, "--version"};
  spec.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}};
  ProcessResult r = run_process(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("libSDL2"), std::string::npos) << r.out;
  for (const char* lib : {"libcurl", "libopenal", "libvorbisfile", "liblodepng", "libstb"})
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << " is loaded before main:\n" << r.out;
}
