/*
 * Exercises static file serving without a network: a file that fails while being sent, the refusal
 * of methods, and the step that turns validators and Range headers into a status and a list of
 * ranges. Each test fills a request by hand, calls one function and inspects the response object
 * it left behind. The first test replaces the sending method to force the failure; the others use
 * the plain response.
 */
#include "app/StaticFiles.h"

#include <gtest/gtest.h>

#include "Protocols/IdHTTPRequestInfo.h"
#include "Protocols/IdHTTPResponseInfo.h"
#include "core/IdContext.h"
#include "core/IdTCPConnection.h"
#include "platform/SysUtils.h"
#include "support/TempHome.h"

namespace httpserver {
namespace {

/// A response whose file cannot be read, as for a file the server may not read (tests may run as
/// root, for whom no permission bit denies a read).
class UnreadableFileResponse : public TIdHTTPResponseInfo {
 public:
  UnreadableFileResponse() : TIdHTTPResponseInfo(nullptr, nullptr) {}
  // Fails at the sending step, when the handler has already made a stream for the file. The
  // message holds the full path, so the test can tell whether it went to the log or to the page.
  std::int64_t SendFileRangesResponse(TIdContext* /*context*/, TFileStream& file,
                                      std::span<const TIdByteRange> /*ranges*/) override {
    throw EFOpenError("Cannot open file \"" + file.FileName() + "\". Permission denied");
  }
};

TEST(StaticFiles, AFileThatCannotBeOpenedGetsAPageWithoutPathsAndTheLogGetsTheMessage) {
  testing::TempHome home;
  // The file has to exist for the request to get as far as the throwing override.
  home.Write("www/secret.txt", "text");
  const std::string webRoot = (home.Path() / "www").string();
  TStaticFileSite site;
  site.WebRoot = webRoot;
  std::vector<std::string> lines;
  site.AppendLog = [&](const std::string& line) { lines.push_back(line); };
  TIdContext context(std::make_unique<TIdTCPConnection>(), nullptr, nullptr);
  TIdHTTPRequestInfo request;
  request.CommandText = "GET";
  request.DocumentPath = "/secret.txt";
  UnreadableFileResponse response;

  ServeStaticFile(context, request, response, site);
  EXPECT_EQ(response.StatusCode(), 500);
  EXPECT_EQ(response.ContentType, "text/html");
  // Comparing the whole body also proves that neither the path nor the exception text is in it.
  EXPECT_EQ(response.BodyText,
            "<html><head><title>Error</title></head><body><h1>Internal Server Error</h1>"
            "The file could not be read.</body></html>");
  // Comparing the whole vector means exactly one line was logged.
  EXPECT_EQ(lines, std::vector<std::string>{"File could not be read: Cannot open file \"" + webRoot +
                                            "/secret.txt\". Permission denied"});
}

struct MethodCase {
  const char* method;
  int status;
  const char* statusText;
  const char* body;
};

// OPTIONS takes the same route as a refused method and gets the same Allow header, but with 204
// and no body, since asking for the methods is not an error.
TEST(StaticFiles, MethodsTheSiteDoesNotHandleAreRefusedWithTheAllowedOnes) {
  const std::vector<MethodCase> cases = {
      {"PUT", 405, "Method Not Allowed",
       "<html><head><title>Error</title></head><body><h1>Method Not Allowed</h1></body></html>"},
      {"DELETE", 405, "Method Not Allowed",
       "<html><head><title>Error</title></head><body><h1>Method Not Allowed</h1></body></html>"},
      {"OPTIONS", 204, "No Content", ""},
  };
  for (const MethodCase& c : cases) {
    TIdHTTPRequestInfo request;
    request.CommandText = c.method;
    TIdHTTPResponseInfo response(nullptr, nullptr);
    FillMethodNotAllowed(request, response);
    EXPECT_EQ(response.StatusCode(), c.status) << c.method;
    EXPECT_EQ(response.StatusText, c.statusText) << c.method;
    EXPECT_EQ(response.ExtraHeaders.ValueByName("Allow"), "GET, HEAD, POST") << c.method;
    EXPECT_EQ(response.BodyText, c.body) << c.method;
  }
}

struct ValidatorsCase {
  const char* what;
  TValidatorsAndRangesRules rules;
  std::vector<std::string> requestLines;
  int status;
  std::vector<std::string> addedLines;
  std::optional<std::vector<TIdByteRange>> ranges;  // none: the response is complete
};

TEST(StaticFiles, TheValidatorsAndRangesStepAnswersAsItsCallerAsks) {
  // The time is in Unix seconds: 1,700,000,000 is the 22:13:20 GMT of the Last-Modified line
  // below.
  const TIdFileValidators validators{"\"v1\"", 1'700'000'000};
  const std::vector<std::string> validatorLines = {"Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT",
                                                   "ETag: \"v1\"", "Accept-Ranges: bytes"};
  const TValidatorsAndRangesRules archive{.GetOrHead = true, .MaxRanges = 1, .ETagOnlyIn304 = true};
  // An empty list means the whole file is still to be sent, unlike nullopt, which means nothing is
  // left to send.
  const std::vector<TIdByteRange> whole;
  // Both ends are inclusive, as in the header: 20 to 29 is ten bytes.
  const std::vector<TIdByteRange> bytes20To29 = {{20, 29}};
  const std::vector<ValidatorsCase> cases = {
      {"a current copy", {}, {"If-None-Match: \"v1\""}, 304, validatorLines, std::nullopt},
      {"a current copy, tag only", archive, {"If-None-Match: \"v1\""}, 304, {"ETag: \"v1\""}, std::nullopt},
      {"neither GET nor HEAD", {.GetOrHead = false}, {"Range: bytes=0-9"}, 200, validatorLines, whole},
      {"more ranges than allowed", archive, {"Range: bytes=0-9,20-29"}, 200, validatorLines, whole},
      {"one range", archive, {"Range: bytes=20-29"}, 200, validatorLines, bytes20To29},
  };
  for (const ValidatorsCase& c : cases) {
    SCOPED_TRACE(c.what);
    TIdHTTPRequestInfo request;
    // No method is set on the request; the step learns it from the GetOrHead rule.
    for (const std::string& line : c.requestLines) request.RawLines.Add(line);
    TIdHTTPResponseInfo response(nullptr, nullptr);
    // The caller's status stays unless the step answers 304. Even the one-range case expects 200
    // afterwards, so the step does not set a partial status itself.
    response.SetStatusCode(200);
    EXPECT_EQ(ApplyValidatorsAndRanges(request, response, validators, 1000, c.rules), c.ranges);
    EXPECT_EQ(response.StatusCode(), c.status);
    std::vector<std::string> added;
    // Collects every added header in order, so an extra or misplaced one fails too.
    for (int i = 0; i < response.ExtraHeaders.Count(); ++i) added.push_back(response.ExtraHeaders[i]);
    EXPECT_EQ(added, c.addedLines);
  }
}

}  // namespace
}  // namespace httpserver
