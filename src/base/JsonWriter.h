#pragma once
// The one JSON writer: the project file and every tool that prints JSON write through it (reading
// is simdjson's, in the layers that read JSON).
//
// Compact by default (no white space between tokens, which is the project file's form); with an
// indent, each member and element goes on a line of its own for a person to read. Commas and
// colons are placed by the writer, so callers only open, name and close.
//
// Numbers keep the form the project file has always had: shortest round-trip digits, "1.0" for a
// whole number, an exponent only beyond 1e15 and below 1e-4. Texts are escaped the way that file's
// first writer did (\" \\ \b \f \n \r \t, \u00xx in lower case for other controls, everything else
// as UTF-8), and each byte sequence that is not UTF-8 becomes U+FFFD. A number that is not finite
// has no JSON form and is written as null (the project file refuses such a number before writing).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvl {

class JsonWriter {
public:
    explicit JsonWriter(int indent = 0) : indent_(indent) {}

    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }
    // The name of the next member of the open object; its value follows.
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
    JsonWriter& value(double number);
    JsonWriter& value(std::int64_t number);
    JsonWriter& value(int number) { return value(std::int64_t(number)); }
    JsonWriter& value(bool truth);
    JsonWriter& null();
    // A value that is JSON text already (made by another JsonWriter), written as it is.
    JsonWriter& raw(std::string_view json);

    void reserve(std::size_t bytes) { text_.reserve(bytes); }
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

    // The pieces on their own, appended to `out`.
    static void appendNumber(std::string& out, double number);
    static void appendString(std::string& out, std::string_view text);

private:
    JsonWriter& open(char bracket);
    JsonWriter& close(char bracket);
    void beforeValue();
    void newline();

    std::string text_;
    // One entry per open object or array: whether it has had a member or element yet.
    std::vector<bool> hasItems_;
    bool afterKey_ = false;
    int indent_ = 0;
};

}  // namespace cvl
