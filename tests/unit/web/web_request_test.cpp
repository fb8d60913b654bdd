// Taking a web panel request apart: query values and numbers, the key
// routes, the session cookie and the login body, good and bad.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "web/web_request.h"

namespace hfamp {
namespace {

// Runs each request parser over a table of inputs with the results they must give, with no panel
// or server involved. The query readers tell a name that is absent from one whose value is bad,
// and the number readers build on that: an absent number is fine, a bad one is not. Most outputs
// hold a marker before the call, so the tables also show what a failure does to them: texts are
// emptied, numbers keep their old value.
TEST(WebQueryValue, Table) {
    using F = QueryFind;
    // The query is split at & and = before it is decoded, so an encoded %26 or %3D can stand
    // inside a value: "1%3D2%263" gives "1=2&3". The name ends at the first =, which is why
    // "a=b=c" gives "b=c".
    struct Case {
        const char* query;
        const char* name;
        F find;
        std::string value;
    } cases[] = {
        {"", "a", F::Absent, ""},
        {"a=1", "a", F::Found, "1"},
        {"a=1&b=2", "b", F::Found, "2"},
        {"b=2&a=1&a=3", "a", F::Found, "1"},  // the first one counts
        {"ab=1&a=2", "a", F::Found, "2"},     // names compared whole
        {"a", "a", F::Found, ""},
        {"a=", "a", F::Found, ""},
        {"&&a=x&&", "a", F::Found, "x"},
        {"a=x+y%20z", "a", F::Found, "x y z"},
        {"a=%41%62%2b", "a", F::Found, "Ab+"},
        {"a=1%3D2%263", "a", F::Found, "1=2&3"},
        {"a=b=c", "a", F::Found, "b=c"},
        {"%61=decoded+name", "a", F::Found, "decoded name"},
        {"x+y=1", "x y", F::Found, "1"},
        {"a=%00", "a", F::Found, std::string(1, '\0')},
        {"a=%", "a", F::Bad, ""},
        {"a=%4", "a", F::Bad, ""},
        {"a=%g1", "a", F::Bad, ""},
        {"a=%1g", "a", F::Bad, ""},
        {"a=ok%", "a", F::Bad, ""},
        {"a=%zz&a=1", "a", F::Bad, ""},   // the first is bad, the second does not save it
        {"%zz=1&a=2", "a", F::Found, "2"},  // a broken name is nobody's
        {"b=%zz&a=2", "a", F::Found, "2"},  // another's broken value is not ours
        {"A=1", "a", F::Absent, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("query \"") + c.query + "\" name " + c.name);
        // Absent and Bad must both empty the value, so the marker may not survive in any row.
        std::string value = "junk";
        EXPECT_EQ(FindQueryValue(c.query, c.name, value), c.find);
        EXPECT_EQ(value, c.value);
        std::string again;
        // True for Found alone: Absent and Bad both read false here, so code that must tell them
        // apart needs FindQueryValue.
        EXPECT_EQ(QueryValue(c.query, c.name, again), c.find == F::Found);
    }
}

TEST(WebQueryInt, Table) {
    struct Case {
        const char* query;
        // Both ends are allowed: with 1 to 900, 1 and 900 pass while 0 and 901 are refused.
        int lo, hi;
        // Two separate answers: an absent number is ok but not present, a bad one is present but
        // not ok. Code that has a default needs both, or a mistyped number would pass for none at
        // all.
        bool ok, present;
        int out;  // 77: left as it was
    } cases[] = {
        {"", 1, 900, true, false, 77},
        {"other=5", 1, 900, true, false, 77},
        {"n=1", 1, 900, true, true, 1},
        {"n=900", 1, 900, true, true, 900},
        {"n=0900", 1, 900, true, true, 900},
        {"n=%35", 1, 900, true, true, 5},
        {"n=0", 1, 900, false, true, 77},
        {"n=901", 1, 900, false, true, 77},
        {"n=", 1, 900, false, true, 77},
        {"n", 1, 900, false, true, 77},
        {"n=-5", -10, 10, false, true, 77},  // no signs, even where negatives are in range
        {"n=+5", 1, 900, false, true, 77},   // '+' is a space
        {"n=%2B5", 1, 900, false, true, 77},
        {"n= 5", 1, 900, false, true, 77},
        {"n=5 ", 1, 900, false, true, 77},
        {"n=5x", 1, 900, false, true, 77},
        {"n=x5", 1, 900, false, true, 77},
        {"n=5.0", 1, 900, false, true, 77},
        {"n=0x10", 0, 900, false, true, 77},
        {"n=1e2", 0, 900, false, true, 77},
        {"n=%zz", 1, 900, false, true, 77},
        {"n=2147483647", 0, INT_MAX, true, true, INT_MAX},
        {"n=2147483648", 0, INT_MAX, false, true, 77},
        {"n=4294967297", 0, INT_MAX, false, true, 77},  // wraps to 1 in 32 bits
        {"n=99999999999999999999999", 0, INT_MAX, false, true, 77},
        {"n=000000000000000000000042", 0, 100, true, true, 42},
        {"n=3&n=x", 1, 9, true, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        int out = 77;
        // Starts as the opposite of what the row expects, so the call has to write it each time.
        bool present = !c.present;
        EXPECT_EQ(QueryInt(c.query, "n", c.lo, c.hi, out, present), c.ok);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(out, c.out);
    }
}

TEST(WebQueryU64, TakesTheWholeRangeAndRefusesPastIt) {
    struct Case {
        // The second row is the largest 64-bit value, 2^64 - 1. The one after it is a single step
        // more and must be refused, not wrapped to 0.
        const char* query;
        bool ok;
        std::uint64_t out;
    } cases[] = {
        {"after=0", true, 0},
        {"after=18446744073709551615", true, UINT64_MAX},
        {"after=18446744073709551616", false, 5},
        {"after=-1", false, 5},
        {"after=1x", false, 5},
        {"", true, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // 5 marks "untouched": the refused rows and the absent one must keep it.
        std::uint64_t out = 5;
        bool present = false;
        EXPECT_EQ(QueryU64(c.query, "after", out, present), c.ok);
        EXPECT_EQ(out, c.out);
    }
}

TEST(WebKeyPath, Table) {
    // The key is exactly one digit from 1 to 6, so 01 and 12 fail. The path is compared as it
    // came, without percent decoding: %31 would be a 1 in a query but is no key here.
    struct Case {
        const char* path;
        bool ok;
        int key;
        bool down;
    } cases[] = {
        {"/api/keys/1/down", true, 1, true},  {"/api/keys/6/up", true, 6, false},
        {"/api/keys/3/up", true, 3, false},   {"/api/keys/0/down", false, 0, false},
        {"/api/keys/7/down", false, 0, false}, {"/api/keys/12/down", false, 0, false},
        {"/api/keys/01/down", false, 0, false}, {"/api/keys//down", false, 0, false},
        {"/api/keys/1", false, 0, false},      {"/api/keys/1/", false, 0, false},
        {"/api/keys/1/Down", false, 0, false}, {"/api/keys/1/downs", false, 0, false},
        {"/api/keys/1/down/", false, 0, false}, {"/api/keys/a/up", false, 0, false},
        {"/api/keys/%31/up", false, 0, false}, {"/api/key/1/up", false, 0, false},
        {"api/keys/1/up", false, 0, false},    {"", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        int key = 0;
        bool down = false;
        EXPECT_EQ(ParseKeyPath(c.path, key, down), c.ok);
        // After a refusal key and down are not looked at, so nothing may be relied on about them.
        if (c.ok) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(down, c.down);
        }
    }
}

TEST(WebSessionCookie, Table) {
    // 32 lowercase hex digits, the only form taken: one digit more or less, a capital, a g or
    // quotes around it all mean no session.
    const std::string id = "0123456789abcdef0123456789abcdef";
    // Names are compared whole and in their exact case, so neither "my_hfamp_session" nor a value
    // that contains the name counts. Spaces around the name and the value are dropped.
    struct Case {
        std::string header;
        bool ok;
    } cases[] = {
        {"hfamp_session=" + id, true},
        {"theme=dark; hfamp_session=" + id + "; lang=en", true},
        {"  hfamp_session = " + id + "  ", true},
        {"hfamp_session=; hfamp_session=" + id, true},  // the first well-formed one
        {"x=hfamp_session=" + id, false},
        {"", false},
        {"hfamp_session", false},
        {"hfamp_session=" + id.substr(1), false},
        {"hfamp_session=" + id + "0", false},
        {"hfamp_session=0123456789ABCDEF0123456789abcdef", false},
        {"hfamp_session=0123456789abcdeg0123456789abcdef", false},
        {"hfamp_session=\"" + id + "\"", false},
        {"Hfamp_session=" + id, false},
        {"my_hfamp_session=" + id, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string out = "junk";
        EXPECT_EQ(SessionCookie(c.header, out), c.ok);
        // A refusal must leave the text empty, so that neither the old content nor part of an id
        // can be taken for a session.
        EXPECT_EQ(out, c.ok ? id : "");
    }
}

TEST(WebLoginBody, Table) {
    // Only the form is judged here, so an empty passphrase is ok. 99 bytes pass and 100 do not.
    // The last row nests 3000 arrays: that is valid JSON, so it must get as far as the check for
    // an object and be refused there, without running out of stack on the way.
    struct Case {
        std::string body;
        bool ok;
        std::string passphrase;  // or the error text
    } cases[] = {
        {R"({"passphrase":"secret words"})", true, "secret words"},
        {R"({"passphrase":"","other":1})", true, ""},
        {R"( { "passphrase" : "caf\u00e9" } )", true, "caf\xc3\xa9"},
        {"{\"passphrase\":\"" + std::string(99, 'x') + "\"}", true, std::string(99, 'x')},
        {"{\"passphrase\":\"" + std::string(100, 'x') + "\"}", false, "passphrase: at most 99 bytes"},
        {R"({"passphrase":"a\u0000b"})", false, "passphrase: no NUL characters"},
        {R"({"passphrase":5})", false, "passphrase: must be a string"},
        {R"({"passphrase":null})", false, "passphrase: must be a string"},
        {R"({"passphrase":["x"]})", false, "passphrase: must be a string"},
        {R"({"Passphrase":"x"})", false, "passphrase: missing"},
        {R"({})", false, "passphrase: missing"},
        {R"(["passphrase","x"])", false, "the body must be a JSON object"},
        {R"("x")", false, "the body must be a JSON object"},
        {"", false, "the body is not JSON"},
        {R"({"passphrase":"x")", false, "the body is not JSON"},
        {R"({"passphrase":"x"} trailing)", false, "the body is not JSON"},
        {"{\"passphrase\":\"\xff\"}", false, "the body is not JSON"},
        {"passphrase=x", false, "the body is not JSON"},
        {std::string(3000, '[') + std::string(3000, ']'), false, "the body must be a JSON object"},
    };
    for (const Case& c : cases) {
        // Cut short because one body is 6000 characters long and would flood the output of a
        // failure.
        SCOPED_TRACE(c.body.substr(0, 60));
        // A refused body must empty the passphrase, so the marker has to be gone in either case.
        std::string passphrase = "junk", error;
        EXPECT_EQ(ParseLoginBody(c.body, passphrase, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(passphrase, c.passphrase);
        } else {
            EXPECT_EQ(error, c.passphrase);
            EXPECT_EQ(passphrase, "");
        }
    }
}

TEST(WebJsonContentType, Table) {
    // Upper and lower case, spaces around the type and parameters after the ';' make no
    // difference.
    for (const char* good : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                             " application/json ;charset=UTF-8"})
        EXPECT_TRUE(IsJsonContentType(good)) << good;
    // The type must match as a whole: "application/jsonx" only begins like it, and the last one
    // has it just as a parameter of another type. An empty header is refused too.
    for (const char* bad : {"", "text/plain", "application/jsonx", "application/x-www-form-urlencoded",
                            "application/json-patch+json", "multipart/form-data; application/json"})
        EXPECT_FALSE(IsJsonContentType(bad)) << bad;
}

}  // namespace
}  // namespace hfamp
