#include "tools/JsonWriter.h"

#include <charconv>
#include <cmath>

#include "platform/HexText.h"

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto b = static_cast<uint8_t>(text[i]);
  if (b < 0x80) return 1;
  size_t length;
  uint32_t c;
  if ((b & 0xE0) == 0xC0) {
    length = 2;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    length = 3;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    length = 4;
    c = b & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<uint8_t>(text[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kSmallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string JsonEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    const auto b = static_cast<uint8_t>(value[i]);
    if (b >= 0x80) {
      const size_t length = Utf8SequenceLength(value, i);
      if (length == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(value.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\u00";
          out += HexDigit(b >> 4);
          out += HexDigit(b);
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  return out;
}

void CJsonWriter::NewLine() {
  *out_ += '\n';
  out_->append(2 * levels_.size(), ' ');
}

void CJsonWriter::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  if (!levels_.back().empty) *out_ += ',';
  levels_.back().empty = false;
  NewLine();
}

void CJsonWriter::Open(char bracket) {
  BeforeValue();
  *out_ += bracket;
  levels_.push_back({});
}

void CJsonWriter::Close(char bracket) {
  const bool empty = levels_.empty() || levels_.back().empty;
  if (!levels_.empty()) levels_.pop_back();
  if (!empty) NewLine();
  *out_ += bracket;
  if (levels_.empty()) *out_ += '\n';
}

void CJsonWriter::BeginObject() { Open('{'); }
void CJsonWriter::EndObject() { Close('}'); }
void CJsonWriter::BeginArray() { Open('['); }
void CJsonWriter::EndArray() { Close(']'); }

void CJsonWriter::Key(std::string_view key) {
  BeforeValue();
  *out_ += '"';
  *out_ += JsonEscape(key);
  *out_ += "\": ";
  afterKey_ = true;
}

void CJsonWriter::String(std::string_view value) {
  BeforeValue();
  *out_ += '"';
  *out_ += JsonEscape(value);
  *out_ += '"';
}

namespace {

// A number as std::to_chars writes it (the shortest round-trip form for
// floating point; callers write null for what is not finite).
template <class Number>
void AppendNumber(std::string* out, Number value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out->append(text, result.ptr);
}

}  // namespace

void CJsonWriter::Int(int64_t value) {
  BeforeValue();
  AppendNumber(out_, value);
}

void CJsonWriter::UInt(uint64_t value) {
  BeforeValue();
  AppendNumber(out_, value);
}

void CJsonWriter::Double(double value) {
  if (!std::isfinite(value)) return Null();
  BeforeValue();
  AppendNumber(out_, value);
}

void CJsonWriter::Float(float value) {
  if (!std::isfinite(value)) return Null();
  BeforeValue();
  AppendNumber(out_, value);
}

void CJsonWriter::Bool(bool value) {
  BeforeValue();
  *out_ += value ? "true" : "false";
}

void CJsonWriter::Null() {
  BeforeValue();
  *out_ += "null";
}
