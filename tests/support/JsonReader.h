// A strict reader for the JSON the halvane tool and ffprobe print: any syntax
// error fails the whole document. Values keep their members in document
// order; a missing member or item reads as a null value.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_json {

struct JsonValue {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  const JsonValue* Find(const std::string& key) const {
    for (const auto& member : members) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  }
  const JsonValue& operator[](const std::string& key) const {
    static const JsonValue missing;
    const JsonValue* value = Find(key);
    return value ? *value : missing;
  }
  const JsonValue& operator[](size_t index) const {
    static const JsonValue missing;
    return index < items.size() ? items[index] : missing;
  }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  std::optional<JsonValue> ReadDocument() {
    JsonValue value;
    if (!ReadValue(&value, 0)) return std::nullopt;
    SkipSpace();
    if (position_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void SkipSpace() {
    while (position_ < text_.size() && std::strchr(" \t\r\n", text_[position_]) && text_[position_] != '\0') {
      ++position_;
    }
  }
  bool Consume(const char* word) {
    const size_t length = std::strlen(word);
    if (text_.compare(position_, length, word) != 0) return false;
    position_ += length;
    return true;
  }

  bool ReadValue(JsonValue* value, int depth) {
    if (depth > 64) return false;
    SkipSpace();
    if (position_ >= text_.size()) return false;
    const char c = text_[position_];
    if (c == '{') return ReadObject(value, depth);
    if (c == '[') return ReadArray(value, depth);
    if (c == '"') {
      value->type = JsonValue::String;
      return ReadString(&value->text);
    }
    if (Consume("true")) {
      value->type = JsonValue::Bool;
      value->boolean = true;
      return true;
    }
    if (Consume("false")) {
      value->type = JsonValue::Bool;
      return true;
    }
    if (Consume("null")) return true;
    return ReadNumber(value);
  }

  bool ReadObject(JsonValue* value, int depth) {
    value->type = JsonValue::Object;
    ++position_;
    SkipSpace();
    if (Consume("}")) return true;
    for (;;) {
      SkipSpace();
      std::string key;
      if (position_ >= text_.size() || text_[position_] != '"' || !ReadString(&key)) return false;
      SkipSpace();
      if (!Consume(":")) return false;
      JsonValue member;
      if (!ReadValue(&member, depth + 1)) return false;
      value->members.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (Consume("}")) return true;
      if (!Consume(",")) return false;
    }
  }

  bool ReadArray(JsonValue* value, int depth) {
    value->type = JsonValue::Array;
    ++position_;
    SkipSpace();
    if (Consume("]")) return true;
    for (;;) {
      JsonValue item;
      if (!ReadValue(&item, depth + 1)) return false;
      value->items.push_back(std::move(item));
      SkipSpace();
      if (Consume("]")) return true;
      if (!Consume(",")) return false;
    }
  }

  bool ReadHex4(uint32_t* code) {
    if (position_ + 4 > text_.size()) return false;
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[position_++];
      const int digit = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (digit < 0) return false;
      *code = *code << 4 | static_cast<uint32_t>(digit);
    }
    return true;
  }

  static void AppendUtf8(std::string* out, uint32_t c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | c >> 6);
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | c >> 12);
      *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | c >> 18);
      *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  bool ReadString(std::string* out) {
    ++position_;  // the opening quote
    while (position_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[position_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters must be escaped
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (position_ >= text_.size()) return false;
      const char e = text_[position_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t code;
          if (!ReadHex4(&code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low;
            if (!Consume("\\u") || !ReadHex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool ReadNumber(JsonValue* value) {
    const size_t start = position_;
    auto digits = [&] {
      const size_t from = position_;
      while (position_ < text_.size() && text_[position_] >= '0' && text_[position_] <= '9') ++position_;
      return position_ > from;
    };
    Consume("-");
    const size_t integerStart = position_;
    if (!digits()) return false;
    if (text_[integerStart] == '0' && position_ - integerStart > 1) return false;  // no leading zeros
    if (Consume(".") && !digits()) return false;
    if (position_ < text_.size() && (text_[position_] == 'e' || text_[position_] == 'E')) {
      ++position_;
      if (!Consume("+")) Consume("-");
      if (!digits()) return false;
    }
    value->type = JsonValue::Number;
    value->number = std::strtod(text_.substr(start, position_ - start).c_str(), nullptr);
    return true;
  }

  const std::string& text_;
  size_t position_ = 0;
};

}  // namespace test_json
