/*
 * Checks the functions that shape replies and read requests by calling them directly, with no
 * server running. Inputs and wanted outputs are literals, often in tables, so a failing row names
 * its own input. The tests share a small request builder and otherwise keep no common state, so
 * their order does not matter. One test chains several functions: a stored location is escaped,
 * sent through a redirect, percent-decoded, routed and mapped back to a path. A change to one link
 * of that chain can fail there even when the function's own table still passes.
 */
#include <gtest/gtest.h>

#include "runtime/util/percent.h"
#include "server/middleware.h"
#include "server/response.h"
#include "server/server.h"
#include "server/sniff.h"

namespace {

using server::Reply;
using server::Request;

// The path is given in its decoded form, as MatchRoute takes it, so a blank in a table row is a
// real blank and not %20. Headers stay empty unless a test fills them in.
Request R(std::string method, std::string path, std::string query = "") {
  Request r;
  r.Method = std::move(method);
  r.Path = std::move(path);
  r.RawQuery = std::move(query);
  return r;
}

TEST(PackageStatusJSON, KeyOrderEmptyKeysAndHTMLEscapes) {
  EXPECT_EQ(server::PackageStatusJSON({"DoesNotExists", 501, "invalid url!"}),
            "{\"status\":\"DoesNotExists\",\"code\":501,\"message\":\"invalid url!\"}\n");
  // A field that is empty or zero is left out together with its key, so an empty status leaves
  // code and message, and a value with nothing set gives a bare pair of braces. The line feed
  // after the closing brace is part of the body.
  EXPECT_EQ(server::PackageStatusJSON({"", 200, "up"}), "{\"code\":200,\"message\":\"up\"}\n");
  EXPECT_EQ(server::PackageStatusJSON({"", 0, ""}), "{}\n");
  EXPECT_EQ(server::PackageStatusJSON({"", 400, "a<b>&\"c\\\n"}),
            "{\"code\":400,\"message\":\"a\\u003cb\\u003e\\u0026\\\"c\\\\\\n\"}\n");
  // Other control characters as \u00XX between runs of plain text; DEL is plain.
  EXPECT_EQ(server::PackageStatusJSON({"", 2, "ab\x01\tc\x1f\x7f d"}),
            "{\"code\":2,\"message\":\"ab\\u0001\\tc\\u001f\x7f d\"}\n");
  // Invalid UTF-8 becomes U+FFFD; line and paragraph separators are escaped.
  EXPECT_EQ(server::PackageStatusJSON({"", 1, "\xff\xe2\x80\xa8\xc3\xa9"}),
            "{\"code\":1,\"message\":\"\\ufffd\\u2028\xc3\xa9\"}\n");
}

TEST(Redirect, LocationTypeAndBodyByMethod) {
  Request get = R("GET", "/download/");
  Reply w;
  // The path is cleaned before it is sent, and the link in the body is built from the cleaned
  // form, so both must show the single slash.
  server::Redirect(w, get, "/file//srv/gw/download/SHA256/ab/pkg.msi", 302);
  EXPECT_EQ(w.Status, 302);
  EXPECT_EQ(w.Get("Location"), "/file/srv/gw/download/SHA256/ab/pkg.msi");
  EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Body, "<a href=\"/file/srv/gw/download/SHA256/ab/pkg.msi\">Found</a>.\n\n");

  // Windows locations keep their backslashes; dot segments go; non-ASCII bytes are escaped.
  Reply win;
  // Only forward slashes separate here, so the dot segment goes while the backslashes stay
  // ordinary characters. The two bytes c3 a9 leave as %C3%A9, but blank and angle brackets stay
  // raw in the header and are escaped for HTML only in the body. A fully encoded address therefore
  // needs EscapeFileLocation first, as in the round trip below.
  server::Redirect(win, get, "/file/./C:\\gw\\download\\MD5\\x\\caf\xc3\xa9 <1>.msi", 302);
  EXPECT_EQ(win.Get("Location"), "/file/C:\\gw\\download\\MD5\\x\\caf%C3%A9 <1>.msi");
  EXPECT_NE(win.Body.find("href=\"/file/C:\\gw\\download\\MD5\\x\\caf%C3%A9 &lt;1&gt;.msi\""),
            std::string::npos);

  // HEAD announces the type a GET would get but carries no body, while POST gets neither type nor
  // body.
  Request head = R("HEAD", "/download/");
  Reply h;
  server::Redirect(h, head, "/file/a", 302);
  EXPECT_EQ(h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(h.Body.empty());
  Request post = R("POST", "/download/");
  Reply p;
  server::Redirect(p, post, "/file/a", 302);
  EXPECT_TRUE(p.Get("Content-Type").empty());
  EXPECT_TRUE(p.Body.empty());
  // A trailing slash and the query survive the cleaning, whether the path needs it or not.
  Reply q;
  // CleanSlashPath drops a trailing slash, so Redirect has to put it back. Without that the client
  // would be sent to "/download", which the router redirects to "/download/", and the two would go
  // round in a loop.
  server::Redirect(q, get, "/a/../download/?x=1", 301);
  EXPECT_EQ(q.Get("Location"), "/download/?x=1");
  Reply clean;
  server::Redirect(clean, get, "/file/a/b/?x=1", 301);
  EXPECT_EQ(clean.Get("Location"), "/file/a/b/?x=1");
  // A relative location is resolved against the request's directory.
  Reply rel;
  // The directory of "/dir/page" is "/dir/", so "../x" is joined to "/dir/../x" and cleaned to
  // "/x".
  server::Redirect(rel, R("GET", "/dir/page"), "../x", 302);
  EXPECT_EQ(rel.Get("Location"), "/x");
}

// The rules work on the text alone. A ".." removes the name before it, stays at the front of a
// relative path and vanishes at the root. In "abc/def/../../../ghi/jkl/../../../mno" the first two
// remove def and abc and the third stays; the next two remove jkl and ghi and the last stays,
// which leaves "../../mno". Names such as "..a" and "b.." are ordinary.
TEST(CleanSlashPath, LexicalRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"/", "/"},
      {"/abc/", "/abc"},
      {"//abc//", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..a/b..", "/..a/b.."},
      {"/file//srv/x.msi", "/file/srv/x.msi"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(server::CleanSlashPath(in), want) << in;
}

TEST(MatchRoute, MultiplexerRules) {
  struct Case {
    std::string path, query;
    server::Route route;
    bool limited;
    // Empty means that no redirect is expected. Route and limited are compared only then, so their
    // values in the redirect rows carry no meaning.
    std::string redirect;
  };
  using RT = server::Route;
  // Routes that end in a slash cover what lies below them, "/health" only itself. Cleaning comes
  // before the choice of a route: "/file/srv/../../etc/passwd" cleans to "/etc/passwd" and leaves
  // the file tree altogether. A blank does not make a path unclean, so "/file/a b" is served as it
  // is, but when a redirect is due for another reason the blank goes out as %20.
  const std::vector<Case> cases = {
      {"/download/", "", RT::Download, true, ""},
      {"/download/anything/below", "", RT::Download, true, ""},
      {"/file/srv/x.msi", "", RT::File, false, ""},
      {"/health", "", RT::Health, true, ""},
      {"/health/", "", RT::NotImplemented, true, ""},
      {"/anything", "", RT::NotImplemented, true, ""},
      {"/", "", RT::NotImplemented, true, ""},
      {"/download", "a=b", RT::NotImplemented, false, "/download/?a=b"},
      {"/file", "", RT::NotImplemented, false, "/file/"},
      {"/file//srv/x", "", RT::NotImplemented, false, "/file/srv/x"},
      {"/file/srv/../../etc/passwd", "", RT::NotImplemented, false, "/etc/passwd"},
      {"/./download/", "", RT::NotImplemented, false, "/download/"},
      {"/download/..", "", RT::NotImplemented, false, "/"},
      {"/file/a b", "", RT::File, false, ""},
      {"/x/../file/a b", "", RT::NotImplemented, false, "/file/a%20b"},
  };
  for (const auto& c : cases) {
    Request r = R("GET", c.path, c.query);
    const auto d = server::MatchRoute(r);
    EXPECT_EQ(d.redirectTo, c.redirect) << c.path;
    if (c.redirect.empty()) {
      EXPECT_EQ(d.route, c.route) << c.path;
      EXPECT_EQ(d.limited, c.limited) << c.path;
    }
  }
}

TEST(RemoteHost, SplitsHostFromPort) {
  EXPECT_EQ(server::RemoteHost("127.0.0.1:5000"), "127.0.0.1");
  EXPECT_EQ(server::RemoteHost("[::1]:80"), "::1");
  EXPECT_EQ(server::RemoteHost("pipe"), "pipe");
  // Text that does not split into host and port comes back whole: "pipe" has no colon, and "::1"
  // has several without brackets to show where the host ends.
  EXPECT_EQ(server::RemoteHost("::1"), "::1");
}

TEST(CanonicalHeaderKey, GoesToCanonicalForm) {
  // The first letter and the letter after a hyphen are raised and the others lowered, so the inner
  // capitals of "endpointID" are lost. Look-ups in a header map must use "Endpointid". A name with
  // a blank is no valid header name and is left unchanged.
  EXPECT_EQ(server::CanonicalHeaderKey("endpointID"), "Endpointid");
  EXPECT_EQ(server::CanonicalHeaderKey("x-forwarded-for"), "X-Forwarded-For");
  EXPECT_EQ(server::CanonicalHeaderKey("bad name"), "bad name");
}

TEST(FilePaths, CleaningAndRequestMappingOnBothPlatforms) {
  struct Case {
    std::string in;
    bool windows;
    std::string want;
  };
  // With Windows rules both kinds of slash separate and come out as backslashes. Otherwise a
  // backslash is a plain byte of a name, so "download\..\..\x" does not climb. Nothing lies above
  // a drive's root, so "C:\..\x" stays on the drive.
  const std::vector<Case> clean = {
      {"/srv/gw//download/./a/../b", false, "/srv/gw/download/b"},
      {"/srv/gw/download\\..\\..\\x", false, "/srv/gw/download\\..\\..\\x"},
      {"C:\\gw\\download\\..\\..\\Windows", true, "C:\\Windows"},
      {"C:/gw/download/MD5/a", true, "C:\\gw\\download\\MD5\\a"},
      {"C:\\..\\x", true, "C:\\x"},
      {"relative/../x", false, "x"},
      {"", false, "."},
  };
  for (const auto& c : clean) EXPECT_EQ(server::CleanFilePath(c.in, c.windows), c.want) << c.in;

  // The redirect's clean form of "/file/" + "/srv/..." loses the doubled slash; the handler puts
  // the root back. On Windows the drive starts the location.
  EXPECT_EQ(server::FilePathFromRequest("/file/srv/gw/download/a.msi", false),
            "/srv/gw/download/a.msi");
  EXPECT_EQ(server::FilePathFromRequest("/file//srv/gw/download/a.msi", false),
            "/srv/gw/download/a.msi");
  EXPECT_EQ(server::FilePathFromRequest("/file/C:\\gw\\download\\a.msi", true),
            "C:\\gw\\download\\a.msi");
  // The path is cleaned after the prefix is cut off, so the caller sees where it really leads: the
  // two ".." remove download and gw and leave "C:\x".
  EXPECT_EQ(server::FilePathFromRequest("/file/C:\\gw\\download\\..\\..\\x", true), "C:\\x");
}

// The redirect to a stored file and the "/file/" handler must agree on every name a package can
// be stored under: whatever the client sends back must decode to the very bytes of the location.
// A stored name goes out as one quoted parameter whatever its bytes: nothing in it can close the
// quotes, add a parameter, or end the header line; a name outside ASCII also goes out exactly.
TEST(AttachmentDisposition, QuotesTheNameAndEncodesWhatIsOutsideASCII) {
  struct Case {
    std::string name, want;
  };
  // In the quoted form a double quote, a backslash, a control byte or a character outside ASCII
  // turns into one underscore; a character of three bytes counts once. The extended parameter is
  // added only when the name goes beyond ASCII and is valid UTF-8. It keeps quotes, blanks and
  // backslashes as percent escapes, but a control byte is an underscore there too, so the line
  // feed in the seventh row never appears as %0A.
  const std::vector<Case> cases = {
      {"setup.msi", R"(attachment; filename="setup.msi")"},
      {"setup.txt; filename*=UTF-8''evil.exe",
       R"(attachment; filename="setup.txt; filename*=UTF-8''evil.exe")"},
      {"say \"hi\".msi", R"(attachment; filename="say _hi_.msi")"},
      {"back\\slash.msi", R"(attachment; filename="back_slash.msi")"},
      {"two\r\nlines\t\x01\x7f.msi", R"(attachment; filename="two__lines___.msi")"},
      {"\xc3\x9c"
       "ber \xe6\x97\xa5\xe6\x9c\xac.msi",
       R"(attachment; filename="_ber __.msi"; filename*=UTF-8''%C3%9Cber%20%E6%97%A5%E6%9C%AC.msi)"},
      {"\xc3\xa9t\xc3\xa9 \"v2\";x\\y\n.msi",
       R"(attachment; filename="_t_ _v2_;x_y_.msi"; filename*=UTF-8''%C3%A9t%C3%A9%20%22v2%22%3Bx%5Cy_.msi)"},
      // Not UTF-8: nothing can be labelled as such, the fallback alone goes out.
      {"latin\xe9.msi", R"(attachment; filename="latin_.msi")"},
      {"", R"(attachment; filename="")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::AttachmentDisposition(c.name), c.want);
  }
}

TEST(FileLocationURL, RedirectThenFileRequestGivesBackTheLocation) {
  struct Case {
    std::string location;
    bool windows;
  };
  // These names go wrong when they are decoded once too often or too seldom: "My%20Setup" must not
  // come back as "My Setup", "a%2Fb" must not gain a separator, and "100%" ends in a sign that
  // starts no escape. Literals are split after \x9c because the following letters b and e are
  // hexadecimal digits and would be read as part of the escape.
  const std::vector<Case> cases = {
      {"/srv/gw/SHA256/abc/My%20Setup.msi", false},
      {"/srv/gw/SHA256/abc/My Setup.msi", false},
      {"/srv/gw/SHA256/abc/Setup#2.msi", false},
      {"/srv/gw/SHA256/abc/Setup+v2.msi", false},
      {"/srv/gw/SHA256/abc/what?id=5.msi", false},
      {"/srv/gw/SHA256/abc/\xc3\x9c"
       "ber \xe6\x97\xa5\xe6\x9c\xac.msi",
       false},
      {"/srv/gw/SHA256/abc/a%2Fb.msi", false},
      {"/srv/gw/SHA256/abc/100%.msi", false},
      {"/srv/gw/SHA256/abc/back\\slash.msi", false},
      {"/srv/gw dir/SHA256/abc/R&D's <pkg>;v=1\t\"x\".msi", false},
      {"C:\\gw\\SHA256\\abc\\My Setup.msi", true},
      {"C:\\gw\\SHA256\\abc\\My%20Setup#1?.msi", true},
      {"C:\\gw\\SHA256\\abc\\\xc3\x9c"
       "ber+a%2Fb.msi",
       true},
      {"\\\\server\\share\\gw\\SHA256\\abc\\a b.msi", true},
  };
  // A separate copy of the HTML escaping, so that the check of the body does not compare the
  // server's function with itself.
  const auto htmlEscaped = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '\'':
          out += "&#39;";
          break;
        case '"':
          out += "&#34;";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    Reply w;
    // The prefix is joined before escaping, so a POSIX location starts as "/file//srv". Redirect
    // cleans the doubled slash away and FilePathFromRequest has to restore the root.
    server::Redirect(w, R("GET", "/download/"),
                     server::EscapeFileLocation("/file/" + c.location, c.windows), 302);
    const std::string loc = w.Get("Location");
    ASSERT_TRUE(loc.starts_with("/file/")) << loc;
    // Nothing a client would cut off (query, fragment) or have to encode itself.
    for (unsigned char ch : loc) {
      EXPECT_TRUE(ch > 0x20 && ch < 0x7f && ch != '?' && ch != '#' && ch != '"' && ch != '<' &&
                  ch != '>')
          << loc;
    }
    if (!c.windows) {
      EXPECT_EQ(loc.find('\\'), std::string::npos) << "an escaped byte of a name, not a separator";
    }
    EXPECT_EQ(w.Body, "<a href=\"" + htmlEscaped(loc) + "\">Found</a>.\n\n");
    EXPECT_EQ(w.Get("Content-Type"), "text/html; charset=utf-8");

    // From here the test plays the client's next request, decoding exactly once. A redirect at
    // this point would mean that the address sent was not yet in its clean form.
    auto path = util::PercentDecode(loc);
    ASSERT_TRUE(path.has_value()) << loc;
    const auto route = server::MatchRoute(R("GET", *path));
    EXPECT_TRUE(route.redirectTo.empty()) << route.redirectTo;
    EXPECT_EQ(route.route, server::Route::File);
    EXPECT_EQ(server::FilePathFromRequest(*path, c.windows), c.location);
  }
  // The forms on the wire.
  EXPECT_EQ(server::EscapeFileLocation("/file/C:\\gw\\SHA256\\abc\\My Setup.msi", true),
            "/file/C:\\gw\\SHA256\\abc\\My%20Setup.msi");
  // The percent sign of a stored name is escaped itself, so %20 leaves as %2520 and one decoding
  // gives %20 back. The doubled slash stays, since cleaning is left to Redirect.
  EXPECT_EQ(server::EscapeFileLocation("/file//srv/My%20Setup.msi", false),
            "/file//srv/My%2520Setup.msi");
}

TEST(RequestHeaderMap, LeavesOutWhatBelongsToTheConnectionToTheGateway) {
  Request r = R("GET", "/download/");
  // Names are matched in any letter case and as a whole, so "TRAILER" and "te" are dropped while
  // "X-Host" stays. The two spellings of X-Token merge under one canonical key, with the values in
  // the order they arrived.
  r.Headers = {{"Host", "gw:8080"},
               {"content-length", "0"},
               {"Transfer-Encoding", "chunked"},
               {"TRAILER", "Expires"},
               {"Connection", "Keep-Alive"},
               {"Keep-Alive", "timeout=5"},
               {"Proxy-Connection", "close"},
               {"te", "trailers"},
               {"Upgrade", "h2c"},
               {"Accept-Encoding", "gzip"},
               {"accept-encoding", "br"},
               {"Authorization", "Bearer t"},
               {"endpointID", "ep"},
               {"Accept", "*/*"},
               {"X-Host", "h"},
               {"X-Token", "1"},
               {"x-token", "2"}};
  EXPECT_EQ(r.HeaderMap(), (model::HeaderMap{{"Accept", {"*/*"}},
                                             {"Authorization", {"Bearer t"}},
                                             {"Endpointid", {"ep"}},
                                             {"X-Host", {"h"}},
                                             {"X-Token", {"1", "2"}}}));
}

TEST(DetectContentType, SniffsTheZeroFilledBuffer) {
  // Fills the sample up to 512 bytes with zeros, like a fixed read buffer that a short file fills
  // only in part. The zeros count as data, which is why the same text is plain text without them
  // and binary with them.
  auto padded = [](std::string s) {
    s.resize(512, '\0');
    return s;
  };
  struct Case {
    std::string data, want;
  };
  // Samples with zero bytes inside are built with an explicit length, because conversion from a
  // literal stops at the first zero. Blanks before a tag are skipped, and a byte order mark makes
  // the sample text even though zeros follow.
  const std::vector<Case> cases = {
      {padded("hello text"),
       "application/octet-stream"},  // the zeros after a short file look binary
      {"hello text", "text/plain; charset=utf-8"},
      {padded("<html><body>x"), "text/html; charset=utf-8"},
      {padded("  <!DOCTYPE html >"), "text/html; charset=utf-8"},
      {padded("<html"), "application/octet-stream"},  // no tag-terminating byte: zeros follow
      {padded("<?xml version"), "text/xml; charset=utf-8"},
      {padded("%PDF-1.7"), "application/pdf"},
      {padded("\x89PNG\r\n\x1a\n"), "image/png"},
      {padded("GIF89a"), "image/gif"},
      {padded("\xff\xd8\xff\xe0"), "image/jpeg"},
      {padded("PK\x03\x04"), "application/zip"},
      {padded(std::string("\x1f\x8b\x08\x00", 4)), "application/x-gzip"},
      {padded(std::string("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8)), "application/octet-stream"},
      {padded(std::string("\x00\x00\x00\x18"
                          "ftypmp42\x00\x00\x00\x00mp41isom",
                          24)),
       "video/mp4"},
      {padded("\xef\xbb\xbfhi"), "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::DetectContentType(c.data), c.want) << c.data.substr(0, 12);
}

TEST(ParseBool, AcceptsExactlyTheFlagTexts) {
  // The fallback is the opposite of the wanted value, so a failed parse fails the check just as a
  // wrong result does.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(server::ParseBool(t).value_or(false)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(server::ParseBool(f).value_or(true)) << f;
  // Letter case is not simply ignored, as "tRUE" shows, and blanks are not trimmed.
  for (const char* bad : {"yes", "tRUE", " true", "2", "on"}) {
    auto r = server::ParseBool(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Text().find(bad), std::string::npos)
        << "the error names the rejected value";
  }
}

TEST(ValidateDownloadRequestHeaders, EveryCombinationOfMissingHeaders) {
  // The bits of the mask stand for url, endpoint and host, so 0 to 7 covers the eight combinations
  // and only 7 is complete. Mask 5 has url and host, and the message then shows nothing after
  // "endpointID:". The checksum is well formed throughout, so it never causes the refusal.
  for (int mask = 0; mask < 8; ++mask) {
    const std::string url = mask & 1 ? "http://u/p.msi" : "";
    const std::string ep = mask & 2 ? "ep1" : "";
    const std::string host = mask & 4 ? "h1" : "";
    auto err = server::ValidateDownloadRequestHeaders(url, ep, host, "SHA1", std::string(40, 'c'));
    if (mask == 7) {
      EXPECT_FALSE(err);
    } else {
      EXPECT_EQ(err.Text(), "invalid parameter passed in request header url: " + url +
                                " endpointID: " + ep + " hostName: " + host + " ");
    }
  }
  // An empty value is an error only when the type calls for one: SHA1 does, while NONE and an
  // empty type do not.
  EXPECT_EQ(server::ValidateDownloadRequestHeaders("u", "e", "h", "SHA1", "").Text(),
            "invalid parameter passed in request header for checksumType SHA1 checksumValue: ");
  EXPECT_FALSE(server::ValidateDownloadRequestHeaders("u", "e", "h", "NONE", ""));
  EXPECT_FALSE(server::ValidateDownloadRequestHeaders("u", "e", "h", "", ""));
}

}  // namespace
