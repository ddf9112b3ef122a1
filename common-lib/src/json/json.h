// The JSON writer used for message bodies and headers: keys in the order the value holds them,
// '<', '>' and '&' (and U+2028, U+2029) written as Unicode escapes so the text is safe to embed.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"
#include "runtime/io/io.h"

namespace json {

using Value = nlohmann::ordered_json;

// Writes the value indented by three blanks per level, followed by a line break. Fails with an
// error value coded "ErrJSONFailedToSerialize" (cause: why) when the value cannot be written as
// JSON (a NaN or infinite number) or the writer fails.
errors::Error Serialize(io::Writer& out, const Value& value);

// Serialize through a 4096-byte buffer into memory; a failing final flush gives "ErrFlushData".
errors::Result<std::string> WriteByteStream(const Value& value);

// The compact form (no blanks between tokens), with the same escaping and no line break.
errors::Result<std::string> Marshal(const Value& value);

// The escaping above, applied to a JSON text written without it (for a text put together from
// the compact forms of its parts).
std::string EscapeForEmbedding(const std::string& text);

// Appends `s` as a JSON string, for a text written without a Value: quotation mark and backslash
// get a backslash; line feed, carriage return and tab become \n, \r and \t, other control
// characters \u00 and two lower-case hexadecimal digits; each byte that is not part of valid UTF-8
// becomes \ufffd; every other character is written as it is, unless `embedSafe` asks for the
// escaping above as well.
void AppendString(std::string& out, std::string_view s, bool embedSafe);

}  // namespace json
