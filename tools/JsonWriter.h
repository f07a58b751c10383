// A small streaming JSON writer: indented output, proper string escaping,
// shortest round-trip numbers, null for values that are not finite.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CJsonWriter {
 public:
  explicit CJsonWriter(std::string* out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);

  // Bytes that are not valid UTF-8 are written as U+FFFD.
  void String(std::string_view value);
  void Int(int64_t value);
  void UInt(uint64_t value);
  void Double(double value);
  void Float(float value);  // shortest digits of the float itself ("3.1", not "3.0999999")
  void Bool(bool value);
  void Null();

  // Key and value in one call.
  void Field(std::string_view key, std::string_view value) { Key(key); String(value); }
  void Field(std::string_view key, const char* value) { Key(key); value ? String(value) : Null(); }
  void Field(std::string_view key, int64_t value) { Key(key); Int(value); }
  void Field(std::string_view key, int32_t value) { Key(key); Int(value); }
  void Field(std::string_view key, uint64_t value) { Key(key); UInt(value); }
  void Field(std::string_view key, uint32_t value) { Key(key); UInt(value); }
  void Field(std::string_view key, uint16_t value) { Key(key); UInt(value); }
  void Field(std::string_view key, uint8_t value) { Key(key); UInt(value); }
  void Field(std::string_view key, double value) { Key(key); Double(value); }
  void Field(std::string_view key, float value) { Key(key); Float(value); }
  void Field(std::string_view key, bool value) { Key(key); Bool(value); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void NewLine();

  struct Level {
    bool empty = true;
  };
  std::string* out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// value escaped for a JSON string literal, without the quotes.
std::string JsonEscape(std::string_view value);
