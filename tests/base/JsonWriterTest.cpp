#include "base/JsonWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace cvl {
namespace {

std::string escaped(std::string_view text) {
    std::string out;
    JsonWriter::appendString(out, text);
    return out;
}

// Escapes as the project file has always had them; each byte sequence that is not UTF-8 becomes
// one U+FFFD per longest start of a sequence, and the byte that broke a sequence is read again.
TEST(JsonWriter, EscapesTextAndReplacesWhatIsNotUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5\""},
        {"bad\xff", "\"bad" + fffd + "\""},
        {"\xC3", "\"" + fffd + "\""},                       // cut short at the end
        {"\xE2\x82" "a", "\"" + fffd + "a\""},              // cut short before a plain byte
        {"\xC0\xAF", "\"" + fffd + fffd + "\""},            // overlong: no valid start
        {"\xE0\x80\x80", "\"" + fffd + fffd + fffd + "\""},  // overlong three-byte form
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},  // a surrogate
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // beyond U+10FFFF
        {"\xE2\x82\xE2\x82\xAC", "\"" + fffd + "\xE2\x82\xAC\""},        // the breaking byte starts anew
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.out;
}

TEST(JsonWriter, WritesNumbersInTheProjectFilesForm) {
    const struct {
        double in;
        const char* out;
    } cases[] = {
        {0.0, "0.0"},           {-0.0, "-0.0"},         {1.0, "1.0"},     {-2.5, "-2.5"},
        {0.07, "0.07"},         {1e14, "100000000000000.0"}, {1e15, "1e+15"}, {0.0001, "0.0001"},
        {0.00001, "1e-05"},     {123.456, "123.456"},    {1.5e-300, "1.5e-300"},
        {std::numeric_limits<double>::quiet_NaN(), "null"}, {INFINITY, "null"},
    };
    for (const auto& c : cases) {
        JsonWriter j;
        j.value(c.in);
        EXPECT_EQ(j.text(), c.out) << c.in;
    }
}

// The writer places commas and colons; with an indent each member and element has a line of
// its own and empty containers stay on one.
TEST(JsonWriter, PlacesSeparatorsCompactOrIndented) {
    const auto write = [](JsonWriter& j) {
        j.beginObject().key("a").value(std::int64_t(-3)).key("b").beginArray().value(true).null().raw("{\"x\":1}");
        j.beginArray().endArray().endArray().key("c").beginObject().endObject().key("d").value("t").endObject();
    };
    JsonWriter compact;
    write(compact);
    EXPECT_EQ(compact.text(), R"({"a":-3,"b":[true,null,{"x":1},[]],"c":{},"d":"t"})");
    JsonWriter indented(2);
    write(indented);
    EXPECT_EQ(indented.text(), "{\n  \"a\": -3,\n  \"b\": [\n    true,\n    null,\n    {\"x\":1},\n    []\n  ],\n"
                               "  \"c\": {},\n  \"d\": \"t\"\n}");
}

}  // namespace
}  // namespace cvl
