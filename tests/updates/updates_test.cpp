/*
 * Tests for the update check: strict version parsing, numeric version comparison, validation of
 * the update document with an exact error message per fault, and check_for_update against a local
 * HTTP server. Two helpers support them: one builds a JSON document, the other passes only when an
 * UpdateCheckError with the exact message is thrown. The server tests share a fixture that clears
 * the HTTP test overrides after each test, so a shortened timeout set in one test does not carry
 * into the next.
 */
#include "brimvale/updates/updates.h"

#include <gtest/gtest.h>

#include <string>

#include "brimvale/example_data/http_stream.h"
#include "tests/example_data/local_http_server.h"

namespace brimvale {
namespace {

// The only download page a document may name. The cases below reject it with its last character
// dropped, with an http scheme, or with a file name appended.
const std::string kPage(OFFICIAL_DOWNLOAD_PAGE);

// If the action returns normally, a failure is recorded but the test goes on. An exception of any
// other type escapes and is reported by the test framework.
template <typename F>
void expect_update_error(F&& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no failure, expected: " << message;
  } catch (const UpdateCheckError& error) {
    EXPECT_EQ(error.what(), message);
  }
}

// The extra text is spliced in just before the closing brace, so it must start with a comma. For
// example, extra `, "published": null` yields {"version": "1.6.0", "download_page": "<page>",
// "published": null}.
std::string document(const std::string& version, const std::string& page = kPage,
                     const std::string& extra = "") {
  return R"({"version": ")" + version + R"(", "download_page": ")" + page + "\"" + extra + "}";
}

TEST(VersionTuple, ReadsThreeNumbersAndNothingElse) {
  EXPECT_EQ(_version_tuple("1.5.0"), (VersionTriple{1, 5, 0}));
  EXPECT_EQ(_version_tuple("0.0.0"), (VersionTriple{0, 0, 0}));
  EXPECT_EQ(_version_tuple("10.200.3000"), (VersionTriple{10, 200, 3000}));
  // These are rejected for leading zeros, suffixes, blanks, a fourth or empty part, a part too
  // large to hold, or no text at all. The message quotes the input unchanged, trailing newline
  // included.
  for (const std::string bad : {"1.5", "01.5.0", "1.05.0", "1.5.0-beta", " 1.5.0", "1.5.0\n", "1.5.0.1",
                                "v1.5.0", "", "1..0", "99999999999999999999.0.0"}) {
    expect_update_error([&] { _version_tuple(bad); }, "Invalid version number: '" + bad + "'");
  }
}

TEST(UpdateAvailable, ComparesNumbersNotText) {
  // "1.10.0" must count as newer than "1.5.0" even though it sorts before it as text, so the
  // triples are compared as numbers.
  auto available = [](const std::string& latest, const std::string& current) {
    return UpdateCheckResult{current, UpdateInfo{latest, kPage, ""}}.update_available();
  };
  EXPECT_TRUE(available("1.10.0", "1.5.0"));
  EXPECT_TRUE(available("1.5.1", "1.5.0"));
  EXPECT_TRUE(available("2.0.0", "1.99.99"));
  EXPECT_FALSE(available("1.5.0", "1.5.0"));
  EXPECT_FALSE(available("1.4.9", "1.5.0"));
  EXPECT_FALSE(available("0.99.0", "1.5.0"));
}

// A byte-order mark or an invalid byte counts as unreadable, just like text that is not JSON. JSON
// that is not an object has an invalid format. A version that is missing or is not a string has no
// version number. A missing download page counts as an unexpected one. A "published" field that is
// present but not a string is refused.
TEST(ParseUpdateInfo, RefusesEachFaultWithItsMessage) {
  const struct {
    std::string payload;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF" + document("1.6.0"), "The update information is unreadable."},
      {"{\"version\": \"1.6.0\xFF\"}", "The update information is unreadable."},
      {"<html>", "The update information is unreadable."},
      {"", "The update information is unreadable."},
      {R"(["1.6.0"])", "The update information has an invalid format."},
      {R"("1.6.0")", "The update information has an invalid format."},
      {R"({"download_page": ")" + kPage + "\"}", "The update information does not contain a version number."},
      {R"({"version": 160})", "The update information does not contain a version number."},
      {document("1.6"), "Invalid version number: '1.6'"},
      {document("1.6.0 "), "Invalid version number: '1.6.0 '"},
      {R"({"version": "1.6.0"})", "The update information contains an unexpected download page."},
      {document("1.6.0", kPage.substr(0, kPage.size() - 1)),
       "The update information contains an unexpected download page."},
      {document("1.6.0", "http" + kPage.substr(5)), "The update information contains an unexpected download page."},
      {document("1.6.0", "https://downloads.example.net/downloads/veltrane/"),
       "The update information contains an unexpected download page."},
      {document("1.6.0", kPage + "setup.exe"), "The update information contains an unexpected download page."},
      {document("1.6.0", kPage, R"(, "published": null)"), "The update publication date is invalid."},
      {document("1.6.0", kPage, R"(, "published": 20250101)"), "The update publication date is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    expect_update_error([&] { _parse_update_info(c.payload); }, c.message);
  }
}

TEST(ParseUpdateInfo, AcceptsAValidDocument) {
  // Unknown fields such as "notes" are ignored, and an absent "published" field gives an empty
  // string.
  const UpdateInfo plain = _parse_update_info(document("1.6.0", kPage, R"(, "notes": [1, 2])"));
  EXPECT_EQ(plain.version, "1.6.0");
  EXPECT_EQ(plain.download_page, kPage);
  EXPECT_EQ(plain.published, "");
  EXPECT_EQ(_parse_update_info(document("1.6.0", kPage, R"(, "published": "2026-12-01")")).published,
            "2026-12-01");
}

class CheckForUpdateTest : public ::testing::Test {
 protected:
  void TearDown() override { detail::set_http_test_overrides({}); }
};

// Called without a version, check_for_update uses 1.5.0 both for the comparison and in the
// User-Agent header. Passing "1.10.0" changes both.
TEST_F(CheckForUpdateTest, ReadsTheDocumentAndSendsItsHeaders) {
  testing::LocalHttpServer server([](const testing::SeenRequest&, testing::HttpConnection& connection) {
    connection.send(testing::http_response(200, "OK", document("1.10.0", kPage, R"(, "published": "2026-12-01")")));
  });
  const UpdateCheckResult result = check_for_update(server.url("/downloads/veltrane/latest.json"));
  EXPECT_EQ(result.current_version, "1.5.0");
  EXPECT_EQ(result.latest.version, "1.10.0");
  EXPECT_EQ(result.latest.published, "2026-12-01");
  EXPECT_TRUE(result.update_available());
  EXPECT_FALSE(check_for_update(server.url("/x"), "1.10.0").update_available());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/downloads/veltrane/latest.json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Veltrane/1.5.0");
  EXPECT_EQ(requests[1].header("User-Agent"), "Veltrane/1.10.0");
}

// The own version is checked before any connection is made, so the server records no request.
TEST_F(CheckForUpdateTest, InvalidOwnVersionFailsBeforeAnyRequest) {
  testing::LocalHttpServer server([](const testing::SeenRequest&, testing::HttpConnection& connection) {
    connection.send(testing::http_response(200, "OK", document("1.6.0")));
  });
  expect_update_error([&] { check_for_update(server.url("/x"), "1.5"); }, "Invalid version number: '1.5'");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(CheckForUpdateTest, SizeLimitsAndBadServers) {
  // The hang case below expects the transfer to be abandoned after one second of stalling, so this
  // override must be in place before the requests are made.
  detail::set_http_test_overrides({1L, {}});
  // A valid document padded with blanks to an exact size.
  auto padded = [](std::size_t size) {
    std::string text = document("1.6.0");
    text.append(size - text.size(), ' ');
    return text;
  };
  testing::LocalHttpServer server([&](const testing::SeenRequest& request, testing::HttpConnection& connection) {
    const std::string& target = request.target;
    if (target == "/exact") {
      connection.send(testing::http_response(200, "OK", padded(MAX_UPDATE_INFO_BYTES)));
    } else if (target == "/one-more") {
      // This raw response sends no length and closes the connection, so the limit can only be
      // noticed while reading. The expected message differs from the announced case below.
      connection.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + padded(MAX_UPDATE_INFO_BYTES + 1));
    } else if (target == "/announced") {
      connection.send(testing::http_response(200, "OK", padded(MAX_UPDATE_INFO_BYTES + 1)));
    } else if (target == "/hang") {
      // Never answers, so only the stall timeout ends the request.
      connection.wait_for_client_to_leave();
    } else if (target == "/loop") {
      // Redirects to itself, so the client's redirect limit ends the request.
      connection.send(testing::http_response(301, "Moved Permanently", "", {"Location: /loop"}));
    } else if (target == "/foreign") {
      connection.send(testing::http_response(200, "OK", document("9.0.0", "https://elsewhere.example/x/")));
    } else {
      // Any other target, such as /down, gets a 503 whose status text is passed through after the
      // common prefix.
      connection.send(testing::http_response(503, "Service Unavailable", "busy"));
    }
  });
  // A body of exactly the limit is still accepted.
  EXPECT_EQ(check_for_update(server.url("/exact")).latest.version, "1.6.0");
  expect_update_error([&] { check_for_update(server.url("/one-more")); },
                      "The update information exceeded the size limit.");
  expect_update_error([&] { check_for_update(server.url("/announced")); },
                      "The update information is unexpectedly large.");
  // The download-page check applies to fetched documents as well, even when they announce a newer
  // version.
  expect_update_error([&] { check_for_update(server.url("/foreign")); },
                      "The update information contains an unexpected download page.");
  const std::string prefix = "The update check could not be completed: ";
  expect_update_error([&] { check_for_update(server.url("/down")); }, prefix + "HTTP Error 503: Service Unavailable");
  expect_update_error([&] { check_for_update(server.url("/loop")); }, prefix + "Maximum (10) redirects followed");
  expect_update_error([&] { check_for_update(server.url("/hang")); },
                      prefix + "Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
}

TEST(UpdateAddresses, PointAtTheDownloadServer) {
  EXPECT_TRUE(std::string(UPDATE_INFO_URL).starts_with("https://"));
  EXPECT_TRUE(std::string(UPDATE_INFO_URL).ends_with("/downloads/veltrane/latest.json"));
  // The info address is the download page with latest.json appended.
  EXPECT_EQ(std::string(UPDATE_INFO_URL), kPage + "latest.json");
}

}  // namespace
}  // namespace brimvale
