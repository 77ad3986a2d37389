// The registration form's handlers: the page and script served from the embedded trees (compared
// with their sources), the path rules, the escaping of the served path, ranges and listings, the
// console's policy header, and /api/entries against a private PostgreSQL.
#include "cmd/client/portal/forms/forms.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/db/pg_handle.hpp"
#include "internal/db/registry.hpp"
#include "tests/support/loop/loop.hpp"
#include "tests/support/postgres/postgres_env.hpp"
#include "tests/support/sqlrunner/sqlrunner.hpp"

namespace {

using namespace std::chrono_literals;
using portal::Answer;
using testing::HasSubstr;
using testing::Not;
using testsupport::Postgres;

// Registered during static initialisation, so it is in place before googletest runs the first
// test. Googletest owns the object and deletes it.
const auto* const kPostgres =
    ::testing::AddGlobalTestEnvironment(new testsupport::PostgresEnvironment);

// Reads in binary mode so that the comparison is byte for byte. A file that cannot be opened gives
// an empty string, which is why several tests first assert that the source is not empty.
std::string source(const std::string& relative) {
  std::ifstream in(std::string(FORMS_WEB_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string header(const Answer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// The page as it should be served: its source with the served path put in.
std::string pageServedAs(const std::string& escaped) {
  // The escaped text goes in without quotes, as the source already has them around the field. Only
  // one occurrence is replaced, hence the check that there is no second.
  std::string page = source("templates/forms/register.html");
  const std::string field = "{{.Served}}";
  auto at = page.find(field);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(page.find(field, at + 1), std::string::npos) << "the page takes one value";
  return page.replace(at, field.size(), escaped);
}

// The file name works as a glob pattern under forms/, and a failed lookup prints the pattern that
// was tried. The output is compared too, since it shows how the name was joined and cleaned.
TEST(FormHandler, TemplatePathRules) {
  struct Case {
    std::string file;
    bool found;
    std::string pattern;  // printed when nothing matches
  };
  // The name is joined to "forms/" before the dots are resolved. So "../forms/./register" comes
  // back to forms/register and is found, while "../../../etc/passwd" uses up "forms" with its
  // first "..", leaving "../../etc/passwd.html", which matches nothing. "register.htm" still gets
  // ".html" added, and "[!r]egister" excludes the very letter the page begins with.
  const std::vector<Case> cases = {
      {"register", true, ""},
      {"register.html", true, ""},
      {"regist?r", true, ""},
      {"[pqr]egister", true, ""},
      {"*", true, ""},
      {"../forms/./register", true, ""},
      {"other", false, "forms/other.html"},
      {"register.htm", false, "forms/register.htm.html"},
      {"[!r]egister", false, "forms/[!r]egister.html"},
      {"../templates/forms/register", false, "templates/forms/register.html"},
      {"../../../etc/passwd", false, "../../etc/passwd.html"},
  };
  for (const auto& c : cases) {
    // The capture spans just the handler's call, so what is compared is this row's output and
    // nothing googletest prints itself.
    testing::internal::CaptureStdout();
    Answer a = portal::formHandler(c.file, "/forms/" + c.file);
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.found) {
      EXPECT_EQ(a.status, 200u) << c.file;
      EXPECT_EQ(header(a, "Content-Type"), "text/html; charset=utf-8") << c.file;
      EXPECT_THAT(a.body, HasSubstr("<title>Corvanta Alerts Registration Form</title>")) << c.file;
      EXPECT_EQ(printed, "") << c.file;
    } else {
      EXPECT_EQ(a.status, 404u) << c.file;
      EXPECT_EQ(a.body, "404 page not found\n") << c.file;
      EXPECT_EQ(header(a, "Content-Type"), "text/plain; charset=utf-8") << c.file;
      EXPECT_EQ(printed, "can't find " + c.pattern + ": template: pattern matches no files: `" +
                             c.pattern + "`\n")
          << c.file;
    }
  }
}

// The served path lands inside a quoted string of an inline script, so it must be unable to end
// either the string or the script element.
TEST(FormHandler, ServedPathEscapedAsScriptString) {
  struct Case {
    std::string served;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"/forms/register", R"(\/forms\/register)"},
      {"/p/\"</script><script>alert('x')</script>",
       R"(\/p\/\u0022\u003c\/script\u003e\u003cscript\u003ealert(\u0027x\u0027)\u003c\/script\u003e)"},
      {"/a+b=c&d`e", R"(\/a\u002bb\u003dc\u0026d\u0060e)"},
      {"back\\slash\nline\ttab\r\f\x01\x7f", R"(back\\slash\nline\ttab\r\f\u0001\u007f)"},
      {"/gr\xc3\xbc\xc3\x9f\xe2\x80\xa8\xe2\x80\xa9", "\\/gr\xc3\xbc\xc3\x9f\\u2028\\u2029"},
  };
  for (const auto& c : cases) {
    Answer a = portal::formHandler("register", c.served);
    // Comparing the whole body shows that nothing else in the page changed; the next check shows
    // that the value sits between the script's double quotes.
    EXPECT_EQ(a.body, pageServedAs(c.literal)) << c.served;
    EXPECT_THAT(a.body, HasSubstr("var served = \"" + c.literal + "\";")) << c.served;
  }
  // Needs no expected literal: whatever form the escaping takes, the raw closing tag must not come
  // through.
  EXPECT_THAT(portal::formHandler("register", "/x</script><b>").body,
              Not(HasSubstr("</script><b>")));
}

TEST(ServeStaticFiles, FilesFoldersAndRedirects) {
  const std::string script = source("static/forms/register.js");
  ASSERT_FALSE(script.empty());
  // Listings are compared byte for byte, so a change to this head, the link format or the order of
  // entries breaks the two listing rows.
  const std::string listingHead =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  struct Case {
    std::string rest;
    unsigned status;
    std::string contentType;  // "<none>" for none
    std::string location;     // "<none>" for none
    std::string body;
  };
  // Paths are cleaned before the lookup, and ".." at the root stays at the root. A folder without
  // its slash and a file with one are redirected to the right form by a relative Location: "forms"
  // to "forms/", "forms/register.js/" to "../register.js". "forms/index.html" is redirected to
  // "./" although the listing of forms/ shows no such file, so that rule goes by the name alone.
  const std::vector<Case> cases = {
      {"forms/register.js", 200, "text/javascript; charset=utf-8", "<none>", script},
      {"/forms//./register.js", 200, "text/javascript; charset=utf-8", "<none>", script},
      {"forms/", 200, "text/html; charset=utf-8", "<none>",
       listingHead + "<a href=\"register.js\">register.js</a>\n</pre>\n"},
      {"", 200, "text/html; charset=utf-8", "<none>",
       listingHead + "<a href=\"console/\">console/</a>\n<a href=\"forms/\">forms/</a>\n</pre>\n"},
      {"forms", 301, "<none>", "forms/", ""},
      {"forms/../forms", 301, "<none>", "forms/", ""},
      {"forms/register.js/", 301, "<none>", "../register.js", ""},
      {"forms/index.html", 301, "<none>", "./", ""},
      {"missing.js", 404, "text/plain; charset=utf-8", "<none>", "404 page not found\n"},
      {"forms/register.JS.map", 404, "text/plain; charset=utf-8", "<none>", "404 page not found\n"},
      {"../forms/register.js", 200, "text/javascript; charset=utf-8", "<none>", script},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    Answer a = portal::serveStaticFiles(c.rest, "");
    // The path is printed as it was received, before cleaning, and for redirects and missing files
    // as well.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "filepath: " + c.rest + "\n") << c.rest;
    EXPECT_EQ(a.status, c.status) << c.rest;
    EXPECT_EQ(header(a, "Content-Type"), c.contentType) << c.rest;
    EXPECT_EQ(header(a, "Location"), c.location) << c.rest;
    EXPECT_EQ(a.body, c.body) << c.rest;
    if (c.status == 200 && c.rest.ends_with(".js")) {
      EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
    }
    // Only the console's files carry a policy.
    EXPECT_EQ(header(a, "Content-Security-Policy"), "<none>") << c.rest;
    EXPECT_EQ(header(a, "Referrer-Policy"), "<none>") << c.rest;
  }
}

// Counts repeated fields, which header() cannot reveal because it stops at the first match.
std::size_t fieldCount(const Answer& a, const std::string& name) {
  std::size_t n = 0;
  for (const auto& [field, value] : a.headers) n += field == name ? 1 : 0;
  return n;
}

// Compared as one exact string, so order and spacing count. base-uri, form-action and
// frame-ancestors do not fall back to default-src, so each has to be spelled out.
constexpr const char* kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The console's folder is served as the rest of the tree (folders, redirects, ranges), and every
// answer for it carries the strict policy, once.
TEST(ServeStaticFiles, ConsoleFilesCarryAStrictPolicy) {
  const std::string page = source("static/console/index.html");
  const std::string script = source("static/console/console.js");
  // Without these checks an unreadable source would turn the expected bodies into empty strings.
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(script.empty());
  struct Case {
    std::string rest;
    std::string range;
    unsigned status;
    std::string contentType;  // "<none>" for none
    std::string location;     // "<none>" for none
    std::string body;         // "*": not compared
  };
  // Redirects, partial answers and the 404 are listed because the policy must be on them too. The
  // last row reaches the folder through "forms/..", which shows that the policy is chosen by the
  // cleaned path and not by how the request begins.
  const std::vector<Case> cases = {
      {"console/", "", 200, "text/html; charset=utf-8", "<none>", page},
      {"console", "", 301, "<none>", "console/", ""},
      {"console/index.html", "", 301, "<none>", "./", ""},
      {"console/./console.js", "", 200, "text/javascript; charset=utf-8", "<none>", script},
      {"console/console.js", "bytes=0-9", 206, "text/javascript; charset=utf-8", "<none>",
       script.substr(0, 10)},
      {"console/console.css", "", 200, "text/css; charset=utf-8", "<none>", "*"},
      {"console/favicon.svg", "", 200, "image/svg+xml", "<none>", "*"},
      {"console/regions.json", "", 200, "application/json", "<none>", "*"},
      {"console/missing.js", "", 404, "text/plain; charset=utf-8", "<none>",
       "404 page not found\n"},
      {"forms/../console/console.js", "", 200, "text/javascript; charset=utf-8", "<none>", script},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    Answer a = portal::serveStaticFiles(c.rest, c.range);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.status, c.status) << c.rest;
    EXPECT_EQ(header(a, "Content-Type"), c.contentType) << c.rest;
    EXPECT_EQ(header(a, "Location"), c.location) << c.rest;
    if (c.body != "*") {
      EXPECT_EQ(a.body, c.body) << c.rest;
    }
    EXPECT_EQ(header(a, "Content-Security-Policy"), kConsolePolicy) << c.rest;
    EXPECT_EQ(fieldCount(a, "Content-Security-Policy"), 1u) << c.rest;
    EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff") << c.rest;
    EXPECT_EQ(fieldCount(a, "X-Content-Type-Options"), 1u) << c.rest;
    EXPECT_EQ(header(a, "Referrer-Policy"), "no-referrer") << c.rest;
  }
  // A name that only begins like the folder's is not the console's.
  testing::internal::CaptureStdout();
  // A plain prefix test on "console" would match this name; the folder has to match as a whole
  // path element.
  Answer other = portal::serveStaticFiles("consoles/x.js", "");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(other.status, 404u);
  EXPECT_EQ(header(other, "Content-Security-Policy"), "<none>");
}

// The policy refuses inline script and style: the page holds none, only files of its own folder.
TEST(ServeStaticFiles, ConsolePageNeedsNothingThePolicyRefuses) {
  const std::string page = source("static/console/index.html");
  EXPECT_THAT(page, Not(HasSubstr("<style")));
  EXPECT_THAT(page, Not(HasSubstr(" style=")));
  EXPECT_THAT(page, Not(HasSubstr("javascript:")));
  // Finds inline event handlers such as onclick=. The leading space keeps attributes that merely
  // contain "on", such as content=, from matching.
  EXPECT_THAT(page, Not(testing::ContainsRegex(" on[a-z]+=")));
  std::size_t scripts = 0;
  // Closing tags are not counted, as "</script" does not contain "<script".
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    ++scripts;
    const auto end = page.find('>', at);
    EXPECT_THAT(page.substr(at, end - at), HasSubstr(" src=\"console.js\"")) << "an inline script";
    // "</script>" is nine characters long, so it must follow the opening tag at once; even a space
    // between them fails.
    EXPECT_EQ(page.substr(end + 1, 9), "</script>") << "a script element with content";
  }
  // Keeps the loop from passing for want of anything to check: with no script element its
  // expectations would never run.
  EXPECT_EQ(scripts, 1u);
  for (const std::string ref : {"href=\"console.css\"", "href=\"favicon.svg\""}) {
    EXPECT_THAT(page, HasSubstr(ref));
  }
  EXPECT_THAT(page, Not(HasSubstr("http:")));
  EXPECT_THAT(page, Not(HasSubstr("https:")));
  // The script keeps the token out of lasting storage and cookies.
  const std::string script = source("static/console/console.js");
  // Matches a use, localStorage followed by "." or "[", so a comment in the script may still
  // mention the word.
  EXPECT_THAT(script, Not(testing::ContainsRegex("localStorage *[.[]")));
  EXPECT_THAT(script, Not(HasSubstr(".cookie")));
  // Text assigned through innerHTML is parsed as markup, so the script has to build its content
  // another way.
  EXPECT_THAT(script, Not(HasSubstr("innerHTML")));
}

// ",2-2,4-4,…": one-byte ranges that make `count` in all after a first "0-0"; none overlap.
std::string everyOther(int count) {
  // A count of 3 gives ",2-2,4-4", which with the leading "0-0" makes three ranges. The odd bytes
  // between them stay out, so the number of ranges is tested without any overlap.
  std::string out;
  for (int i = 1; i < count; ++i) out += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  return out;
}

TEST(ServeStaticFiles, ByteRanges) {
  const std::string script = source("static/forms/register.js");
  const std::size_t n = script.size();
  const std::string size = std::to_string(n);
  struct Case {
    std::string range;
    unsigned status;
    std::string contentRange;  // "<none>" for none
    std::string body;
  };
  // Range ends are inclusive, so 0-9 is ten bytes, and an end past the file is cut to its last
  // byte. A well-formed range that reaches no byte, such as one starting at the file's size, gets
  // 416 with the size in Content-Range; a malformed one gets 416 without that field. In
  // "20-29,0-4,3-3" the overlap counts although the ranges are not in ascending order. Sixteen
  // ranges are still answered in parts, seventeen are not.
  const std::vector<Case> cases = {
      {"bytes=0-9", 206, "bytes 0-9/" + size, script.substr(0, 10)},
      {"bytes=10-", 206, "bytes 10-" + std::to_string(n - 1) + "/" + size, script.substr(10)},
      {"bytes=-7", 206, "bytes " + std::to_string(n - 7) + "-" + std::to_string(n - 1) + "/" + size,
       script.substr(n - 7)},
      {"bytes= 5 - 5 ", 206, "bytes 5-5/" + size, script.substr(5, 1)},
      {"bytes=3-99999999", 206, "bytes 3-" + std::to_string(n - 1) + "/" + size, script.substr(3)},
      {"bytes=-99999999", 206, "bytes 0-" + std::to_string(n - 1) + "/" + size, script},
      {"bytes=" + size + "-", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */" + size, "invalid range: failed to overlap\n"},
      {"bytes=9-5", 416, "<none>", "invalid range\n"},
      {"bytes=x-5", 416, "<none>", "invalid range\n"},
      {"bytes=5", 416, "<none>", "invalid range\n"},
      {"items=0-5", 416, "<none>", "invalid range\n"},
      {"bytes=0-,0-", 200, "<none>", script},  // more than the file: sent once, whole
      // Ranges that overlap, or more than 16, would answer a few bytes of request with many
      // copies of the file: the file is sent once, whole.
      {"bytes=0-9,5-14", 200, "<none>", script},
      {"bytes=20-29,0-4,3-3", 200, "<none>", script},
      {"bytes=0-0" + everyOther(16), 206, "<none>", ""},
      {"bytes=0-0" + everyOther(17), 200, "<none>", script},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    Answer a = portal::serveStaticFiles("forms/register.js", c.range);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.status, c.status) << c.range;
    // An empty expected body marks the multipart row. Its Content-Range fields stand inside the
    // parts, so the comparisons below would not fit it.
    if (c.status == 206 && c.body.empty()) continue;  // multipart: only the status matters here
    EXPECT_EQ(header(a, "Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
  }
}

TEST(ServeStaticFiles, SeveralRangesAnsweredAsMultipart) {
  const std::string script = source("static/forms/register.js");
  const std::string size = std::to_string(script.size());
  testing::internal::CaptureStdout();
  Answer a = portal::serveStaticFiles("forms/register.js", "bytes=0-4, 20-29");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(a.status, 206u);
  const std::string type = header(a, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary is taken from the answer's own header, so the test needs no fixed value and also
  // proves that header and body agree.
  const std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  const std::string part = "\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n";
  // The first delimiter has no line break before it, the later ones do, and the closing one ends
  // in "--". Each part repeats the file's type and gives its own range; 20-29 makes ten bytes. The
  // blank after the comma in the request is accepted.
  EXPECT_EQ(a.body, "--" + b + "\r\nContent-Range: bytes 0-4/" + size + part + script.substr(0, 5) +
                        "\r\n--" + b + "\r\nContent-Range: bytes 20-29/" + size + part +
                        script.substr(20, 10) + "\r\n--" + b + "--\r\n");
}

// The type is compared as a whole string: a charset parameter or different capitals are enough for
// a 400. A refused body is not printed.
TEST(HandleSubmit, OnlyExactJsonContentType) {
  struct Case {
    std::string contentType;
    unsigned status;
    std::string body;
    std::string printed;
  };
  const std::string sent = R"({"last_name": "Lindqvist"})";
  const std::vector<Case> cases = {
      {"application/json", 200, "", "Received\n" + sent + "\n"},
      {"application/json; charset=utf-8", 400, "Content-Type not application/json\n", ""},
      {"Application/JSON", 400, "Content-Type not application/json\n", ""},
      {"", 400, "Content-Type not application/json\n", ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    Answer a = portal::handleSubmit(c.contentType, sent);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.contentType;
    EXPECT_EQ(a.status, c.status) << c.contentType;
    EXPECT_EQ(a.body, c.body) << c.contentType;
    if (c.status == 200) {
      EXPECT_TRUE(a.headers.empty());
    }
  }
}

// Runs getAllowedEntries on a fresh copy of the seeded alerts database after `setup` (SQL).
Answer entriesAfter(const std::string& setup) {
  auto& pg = Postgres::shared();
  // Each call gets a database of its own, so the rows that one test deletes are still there for
  // the next.
  const std::string db = pg.freshAlertsDb();
  if (!setup.empty()) pg.exec(db, setup);
  db::Settings fast;
  fast.retry_wait = 10ms;
  auto h = db::open(pg.config("forms_" + db, db), fast);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the early return below keeps the bad result from being dereferenced.
  EXPECT_TRUE(h.ok()) << h.error().message;
  Answer got;
  if (!h.ok()) return got;
  logging::Logger log{logging::stderr_sink()};
  {
    // The inner block ends the store and the runner, which work on the handle, before closeAll
    // closes it.
    testsupport::HandleRunner runner(*h);
    store::AlertStore store(runner, log);
    // The answer leaves the coroutine through the captured reference. If connecting fails,
    // CO_ASSERT_TRUE ends the coroutine and the answer keeps its default value.
    testsupport::runLoop([&]() -> task::Task<> {
      auto st = co_await (*h)->Connect();
      CO_ASSERT_TRUE(st.ok()) << st.error().message;
      got = co_await portal::getAllowedEntries(store);
    });
  }
  db::closeAll();
  return got;
}

TEST(GetAllowedEntries, MembersInOrderRolesSortedEmptyListsPresent) {
  // The rows are chosen so that each rule shows. "Zeta Keeper" comes before "Alpha" to tell row
  // order from name order, the inactive role must be left out, a role without topics must keep an
  // empty list, and the hive without a timezone must still appear. Two hives share Fargo, which
  // may be listed once.
  Answer a = entriesAfter(R"(
      DELETE FROM protected.roles;
      DELETE FROM protected.hives;
      INSERT INTO protected.roles (title, topics, active, can_ack) VALUES
        ('Zeta Keeper', '{critical,warning}', true, true),
        ('Alpha "<&>"', '{}', true, false),
        ('Retired', '{critical}', false, true);
      INSERT INTO protected.hives (id, name, timezone, location) VALUES
        ('3f1c2a9e-5b7d-4e21-9c3a-1d2e3f405161', 'Hive B', 'America/Chicago', 'Fargo'),
        ('7a8b9c0d-1e2f-4a3b-8c4d-5e6f7a8b9c0d', 'Hive A', NULL, 'Fargo');)");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(header(a, "Content-Type"), "application/json");
  // Compared as text because parsing would lose the order of members and the indentation. The
  // roles list keeps Zeta first, while the keys of can_ack and topics are sorted. "<&>" stays as
  // it is, with just the quotes escaped.
  EXPECT_EQ(a.body, R"({
  "roles": [
    "Zeta Keeper",
    "Alpha \"<&>\""
  ],
  "can_ack": {
    "Alpha \"<&>\"": false,
    "Zeta Keeper": true
  },
  "topics": {
    "Alpha \"<&>\"": [],
    "Zeta Keeper": [
      "critical",
      "warning"
    ]
  },
  "hives": [
    "Hive B",
    "Hive A"
  ],
  "locations": [
    "Fargo"
  ]
})");
}

TEST(GetAllowedEntries, NoRoles) {
  Answer a = entriesAfter("DELETE FROM protected.roles;");
  EXPECT_EQ(a.status, 200u);
  // With no roles the three members remain, as empty lists or objects and not as null, so a client
  // can go through them without a check.
  EXPECT_THAT(a.body,
              testing::StartsWith(
                  "{\n  \"roles\": [],\n  \"can_ack\": {},\n  \"topics\": {},\n  \"hives\": [\n"));
  // With the last argument false, a parse error gives a discarded value instead of an exception,
  // and the assertion can then print the body.
  auto doc = nlohmann::json::parse(a.body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << a.body;
  EXPECT_THAT(doc["hives"].get<std::vector<std::string>>(),
              testing::UnorderedElementsAre("Fargo North 1", "Fargo North 2", "Berlin Dach",
                                            "Berlin Garten", "Test Rig"));
  // The five seeded hives give three locations, as repeated ones are merged. Order is left open
  // here, unlike in the test above.
  EXPECT_THAT(doc["locations"].get<std::vector<std::string>>(),
              testing::UnorderedElementsAre("Fargo", "Berlin", "Lab"));
}

}  // namespace
