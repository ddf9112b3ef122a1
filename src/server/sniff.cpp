#include "server/sniff.h"

#include <cstdint>
#include <vector>

namespace server {
namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWS(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// An HTML tag: letters compared without regard to case, followed by a space or ">".
bool HTMLSig(std::string_view data, std::size_t firstNonWS, std::string_view sig) {
  data = data.substr(firstNonWS);
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto db = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 folds lower case to upper: 'h' is 0x68 and becomes 0x48, 'H'. Only
    // positions holding a letter in the signature are folded, so "<", "!" and digits must match
    // exactly.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  return IsTT(static_cast<unsigned char>(data[sig.size()]));
}

// `mask` and `pat` must be of equal length, or MaskedMatch refuses the entry. Where a mask byte is
// 0x00 the data byte is ignored and the pattern byte must be 0x00 too, as for the four bytes after
// "RIFF".
struct Masked {
  std::string_view mask, pat;
  bool skipWS;
  const char* ct;
};

bool MaskedMatch(std::string_view data, std::size_t firstNonWS, const Masked& m) {
  if (m.skipWS) data = data.substr(firstNonWS);
  if (m.pat.size() != m.mask.size() || data.size() < m.pat.size()) return false;
  for (std::size_t i = 0; i < m.pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pat[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

const std::vector<std::string_view>& HTMLTags() {
  static const std::vector<std::string_view> tags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  return tags;
}

const std::vector<Masked>& MaskedSigs() {
  static const std::vector<Masked> sigs = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false,
       "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
       false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false,
       "audio/wave"},
      {"\xFF\xFF\xFF\xFF"sv, "\x1A\x45\xDF\xA3"sv, false, "video/webm"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x01\x00\x00"sv, false, "font/ttf"},
      {"\xFF\xFF\xFF\xFF"sv, "OTTO"sv, false, "font/otf"},
      {"\xFF\xFF\xFF\xFF"sv, "ttcf"sv, false, "font/collection"},
      {"\xFF\xFF\xFF\xFF"sv, "wOFF"sv, false, "font/woff"},
      {"\xFF\xFF\xFF\xFF"sv, "wOF2"sv, false, "font/woff2"},
      {"\xFF\xFF\xFF"sv, "\x1F\x8B\x08"sv, false, "application/x-gzip"},
      {"\xFF\xFF\xFF\xFF"sv, "PK\x03\x04"sv, false, "application/zip"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x00"sv, false,
       "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "Rar!\x1A\x07\x01\x00"sv, false,
       "application/x-rar-compressed"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x61\x73\x6D"sv, false, "application/wasm"},
  };
  return sigs;
}

// Reads four bytes unchecked; IsMP4 has tested the length before.
std::uint32_t BE32(std::string_view d) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  const std::size_t boxSize = BE32(data);
  // Keeps the reads of the loop below inside the data; a box running past the 512-byte cut is not
  // recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Steps through four-byte brands: a box of 24 checks offsets 8, 16 and 20, and "mp42" matches by
  // its first three bytes. A box of 8 or less has none and gives false.
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool IsEOT(std::string_view data) {
  // An embedded OpenType font: "LP" at offset 34.
  return data.size() >= 36 && data[34] == 'L' && data[35] == 'P';
}

// Escape (0x1B) and the white space of IsWS pass as text, as do bytes from 0x80 up, so UTF-8
// letters are not taken for binary.
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && IsWS(static_cast<unsigned char>(data[firstNonWS])))
    ++firstNonWS;

  for (auto tag : HTMLTags()) {
    if (HTMLSig(data, firstNonWS, tag)) return "text/html; charset=utf-8";
  }
  const auto& sigs = MaskedSigs();
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    if (MaskedMatch(data, firstNonWS, sigs[i])) return sigs[i].ct;
    // The font signatures follow the video ones in the table; the embedded-font check sits there.
    if (std::string_view(sigs[i].ct) == "video/webm" && IsEOT(data))
      return "application/vnd.ms-fontobject";
  }
  if (IsMP4(data)) return "video/mp4";
  for (std::size_t i = firstNonWS; i < data.size(); ++i) {
    if (IsBinaryByte(static_cast<unsigned char>(data[i]))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace server
