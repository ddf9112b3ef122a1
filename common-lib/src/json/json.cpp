#include "json/json.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "exception/exception.h"

namespace json {
namespace {

constexpr std::size_t kWriteBufferSize = 4096;

errors::Error CheckNumbers(const Value& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    return errors::Error::New("json: unsupported value: " + std::to_string(v.get<double>()));
  }
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (auto err = CheckNumbers(e)) return err;
    }
  }
  return {};
}

// Appends `in` with '<', '>', '&', U+2028 and U+2029 written as Unicode escapes.
void AppendEmbedSafe(std::string& out, std::string_view in) {
  std::size_t from = 0;  // the start of the text not yet copied
  auto special = [](char c) { return c == '<' || c == '>' || c == '&' || c == '\xe2'; };
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (!special(c)) {  // the common case: copied later with its neighbours, in one piece
      ++i;
      continue;
    }
    const char* escape = nullptr;
    std::size_t width = 1;
    if (c == '<') {
      escape = "\\u003c";
    } else if (c == '>') {
      escape = "\\u003e";
    } else if (c == '&') {
      escape = "\\u0026";
    } else if (i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      escape = in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      width = 3;
    }
    if (escape == nullptr) {  // another character starting with 0xe2
      ++i;
      continue;
    }
    out.append(in.substr(from, i - from)).append(escape);
    i += width;
    from = i;
  }
  out.append(in.substr(from));
}

// Length of the valid UTF-8 sequence starting at s[i] (i holds a byte >= 0x80), 0 when invalid.
std::size_t Utf8Len(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  const unsigned b = at(i);
  const auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned c = at(k);
    return k < s.size() && c >= lo && c <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

// '<', '>' and '&' only ever occur inside strings of the dumped text, and so do the bytes of
// U+2028 and U+2029, so a plain pass over the text is enough.
std::string EscapeForEmbedding(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  AppendEmbedSafe(out, in);
  return out;
}

// The library writes \b and \f for those two controls and one raw U+FFFD for a whole broken
// sequence; the texts built here (replies, log records) keep an escape per control and per byte.
void AppendString(std::string& out, std::string_view s, bool embedSafe) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const std::size_t start = out.size();
  std::size_t from = 0;  // the start of the text not yet copied
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.substr(from, i - from)); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\') {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      from = ++i;
      continue;
    }
    const std::size_t len = Utf8Len(s, i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      from = ++i;
      continue;
    }
    i += len;
  }
  flush();
  if (embedSafe) {
    // Only the characters copied as they are can be special here, never an escape written above.
    std::string plain = out.substr(start);
    out.resize(start);
    AppendEmbedSafe(out, plain);
  }
  out += '"';
}

namespace {

errors::Result<std::string> Dump(const Value& value, int indent) {
  if (auto err = CheckNumbers(value)) return errors::Fail(err);
  try {
    // Invalid UTF-8 in a text is written as U+FFFD instead of failing the whole message.
    return EscapeForEmbedding(
        value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
  } catch (const std::exception& e) {
    return errors::Fail(errors::Error::New(e.what()));
  }
}

// Collects writes in a fixed buffer and hands them on in chunks.
class BufferedWriter final : public io::Writer {
 public:
  BufferedWriter(io::Writer& out, std::size_t size) : out_(out), size_(size) { buf_.reserve(size); }

  errors::Result<std::size_t> Write(std::span<const char> data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t n = std::min(size_ - buf_.size(), data.size() - done);
      buf_.insert(buf_.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                  data.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      if (buf_.size() == size_) {
        if (auto err = Flush()) return errors::Fail(err);
      }
    }
    return data.size();
  }

  errors::Error Flush() {
    if (buf_.empty()) return {};
    auto n = out_.Write(std::span<const char>(buf_.data(), buf_.size()));
    if (!n) return n.error();
    buf_.clear();
    return {};
  }

 private:
  io::Writer& out_;
  const std::size_t size_;
  std::vector<char> buf_;
};

class StringWriter final : public io::Writer {
 public:
  errors::Result<std::size_t> Write(std::span<const char> data) override {
    out.append(data.data(), data.size());
    return data.size();
  }
  std::string out;
};

}  // namespace

errors::Error Serialize(io::Writer& out, const Value& value) {
  auto text = Dump(value, 3);
  if (!text) return exception::New("ErrJSONFailedToSerialize", text.error());
  *text += '\n';
  if (auto n = io::WriteString(out, *text); !n)
    return exception::New("ErrJSONFailedToSerialize", n.error());
  return {};
}

errors::Result<std::string> WriteByteStream(const Value& value) {
  StringWriter sink;
  BufferedWriter buffered(sink, kWriteBufferSize);
  if (auto err = Serialize(buffered, value)) return errors::Fail(err);
  if (auto err = buffered.Flush()) return errors::Fail(exception::New("ErrFlushData", err));
  return std::move(sink.out);
}

errors::Result<std::string> Marshal(const Value& value) {
  auto text = Dump(value, -1);
  if (!text) return errors::Fail(exception::New("ErrJSONFailedToSerialize", text.error()));
  return text;
}

}  // namespace json
