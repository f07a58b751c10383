#include "platform/RegistrationStore.h"

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "platform/HexText.h"
#include "platform/WidePath.h"

namespace {

constexpr std::string_view kHeader = "Halvane Registration Store 1";
constexpr std::string_view kRoot = "HKEY_CLASSES_ROOT";

LONG Win32ErrorFromErrno(int error, LONG otherwise) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    default:
      return otherwise;
  }
}

// A file descriptor closed on every path out.
struct FileDescriptor {
  int fd = -1;
  explicit FileDescriptor(int f) : fd(f) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
};

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p, the folders private to the user.
LONG MakeFolders(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0)
    return S_ISDIR(info.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
  if (errno != ENOENT) return Win32ErrorFromErrno(errno, ERROR_PATH_NOT_FOUND);
  const std::string parent = ParentFolder(folder);
  if (parent != folder) {
    const LONG result = MakeFolders(parent);
    if (result != ERROR_SUCCESS) return result;
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Win32ErrorFromErrno(errno, ERROR_PATH_NOT_FOUND);
  return ERROR_SUCCESS;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool EqualsFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && !(x < 0x80 && y < 0x80 && std::tolower(x) == std::tolower(y))) return false;
  }
  return true;
}

// ---------------------------------------------------------------- text form

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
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
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          AppendHex(out, &c, 1);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string at text[*pos] (the opening quote), leaving *pos after
// the closing one.
bool ReadQuoted(std::string_view text, size_t* pos, size_t maxBytes, std::string* out) {
  size_t i = *pos;
  if (i >= text.size() || text[i] != '"') return false;
  ++i;
  out->clear();
  while (i < text.size()) {
    const char c = text[i++];
    if (c == '"') {
      *pos = i;
      return true;
    }
    if (out->size() >= maxBytes) return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (i >= text.size()) return false;
    const char e = text[i++];
    switch (e) {
      case '\\':
      case '"':
        *out += e;
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'x': {
        if (i + 2 > text.size()) return false;
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        *out += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// 1 to 8 hex digits.
bool ReadHexNumber(std::string_view text, size_t* pos, DWORD* value) {
  size_t i = *pos;
  DWORD v = 0;
  size_t digits = 0;
  while (i < text.size() && HexDigit(text[i]) >= 0) {
    if (++digits > 8) return false;
    v = (v << 4) | static_cast<DWORD>(HexDigit(text[i]));
    ++i;
  }
  if (digits == 0) return false;
  *pos = i;
  *value = v;
  return true;
}

// "aa,bb,cc" to the end of the text; an empty list is no bytes.
bool ReadHexBytes(std::string_view text, size_t pos, size_t maxBytes, std::vector<uint8_t>* out) {
  out->clear();
  if (pos == text.size()) return true;
  while (true) {
    if (pos + 2 > text.size() || out->size() >= maxBytes) return false;
    const int high = HexDigit(text[pos]);
    const int low = HexDigit(text[pos + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<uint8_t>(high * 16 + low));
    pos += 2;
    if (pos == text.size()) return true;
    if (text[pos] != ',') return false;
    ++pos;
  }
}

// The UTF-16 code units of a REG_SZ value that the quoted form can carry: one
// terminating zero, no other, and no unpaired surrogate.
bool IsPlainString(const std::vector<uint8_t>& data, std::u16string* units) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const size_t count = data.size() / 2 - 1;
  units->resize(count);
  std::memcpy(units->data(), data.data(), count * 2);
  char16_t last = 0;
  std::memcpy(&last, data.data() + count * 2, 2);
  if (last != 0) return false;
  for (size_t i = 0; i < count; ++i) {
    const char16_t c = (*units)[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= count || (*units)[i + 1] < 0xDC00 || (*units)[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> StringBytes(std::string_view utf8) {
  const std::u16string units = Utf8ToUtf16(std::string(utf8));
  std::vector<uint8_t> bytes((units.size() + 1) * 2, 0);
  std::memcpy(bytes.data(), units.data(), units.size() * 2);
  return bytes;
}

void AppendValue(std::string& out, const RegistryValue& value) {
  if (value.name.empty())
    out += '@';
  else
    AppendQuoted(out, value.name);
  out += '=';
  std::u16string units;
  if (value.type == REG_SZ && IsPlainString(value.data, &units)) {
    AppendQuoted(out, Utf16ToUtf8(units.c_str()));
  } else if (value.type == REG_DWORD && value.data.size() == 4) {
    DWORD v = 0;
    std::memcpy(&v, value.data.data(), 4);
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(v));
    out += text;
  } else {
    if (value.type == REG_BINARY) {
      out += "hex:";
    } else {
      char text[24];
      std::snprintf(text, sizeof text, "hex(%x):", static_cast<unsigned>(value.type));
      out += text;
    }
    for (size_t i = 0; i < value.data.size(); ++i) {
      if (i) out += ',';
      AppendHex(out, &value.data[i], 1);
    }
  }
  out += '\n';
}

// One value line: @=... or "name"=...
bool ParseValueLine(std::string_view line, RegistryValue* value) {
  size_t pos = 0;
  value->name.clear();
  if (line[0] == '@') {
    pos = 1;
  } else if (!ReadQuoted(line, &pos, CRegistrationStore::kMaxValueNameBytes, &value->name)) {
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  ++pos;
  const std::string_view data = line.substr(pos);
  if (!data.empty() && data[0] == '"') {
    std::string text;
    size_t end = 0;
    if (!ReadQuoted(data, &end, CRegistrationStore::kMaxValueBytes / 2, &text) ||
        end != data.size())
      return false;
    value->type = REG_SZ;
    value->data = StringBytes(text);
    return true;
  }
  if (data.substr(0, 6) == "dword:") {
    size_t end = 6;
    DWORD v = 0;
    if (!ReadHexNumber(data, &end, &v) || end != data.size()) return false;
    value->type = REG_DWORD;
    value->data.resize(4);
    std::memcpy(value->data.data(), &v, 4);
    return true;
  }
  if (data.substr(0, 4) == "hex:") {
    value->type = REG_BINARY;
    return ReadHexBytes(data, 4, CRegistrationStore::kMaxValueBytes, &value->data);
  }
  if (data.substr(0, 4) == "hex(") {
    size_t end = 4;
    DWORD type = 0;
    if (!ReadHexNumber(data, &end, &type) || data.substr(end, 2) != "):") return false;
    value->type = type;
    return ReadHexBytes(data, end + 2, CRegistrationStore::kMaxValueBytes, &value->data);
  }
  return false;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// ---------------------------------------------------------------- CRegistrationStore

std::string CRegistrationStore::GetDefaultPath() {
  const char* setting = std::getenv("HALVANE_REGISTRY");
  if (setting && *setting) return setting;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::string(config) + "/halvane/registry";
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) return {};
  return home + "/.config/halvane/registry";
}

std::string CRegistrationStore::Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
}

std::string CRegistrationStore::Normalize(std::string_view path) {
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      if (!out.empty()) out += '\\';
      out.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return out;
}

bool CRegistrationStore::IsValidKeyPath(std::string_view path) {
  if (path.size() > kMaxKeyPathBytes) return false;
  size_t depth = 0;
  size_t component = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\') {
      if (component > kMaxKeyNameBytes) return false;
      if (component > 0 && ++depth > kMaxKeyDepth) return false;
      component = 0;
      continue;
    }
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return false;
    ++component;
  }
  return true;
}

CRegistrationStore::Key* CRegistrationStore::FindKey(std::string_view path) {
  const auto it = keys_.find(Fold(Normalize(path)));
  return it == keys_.end() ? nullptr : &it->second;
}

const CRegistrationStore::Key* CRegistrationStore::FindKey(std::string_view path) const {
  const auto it = keys_.find(Fold(Normalize(path)));
  return it == keys_.end() ? nullptr : &it->second;
}

bool CRegistrationStore::CreateKey(std::string_view path, bool* created) {
  if (created) *created = false;
  if (!IsValidKeyPath(path)) return false;
  const std::string normal = Normalize(path);
  if (normal.empty()) return true;  // the root always exists
  // The ancestors first, each in the case it is given here unless it exists.
  size_t end = 0;
  while (true) {
    end = normal.find('\\', end);
    const std::string prefix = normal.substr(0, end);
    const std::string folded = Fold(prefix);
    if (keys_.find(folded) == keys_.end()) {
      if (keys_.size() >= kMaxKeys) return false;
      keys_[folded].path = prefix;
      if (created) *created = true;
    }
    if (end == std::string::npos) break;
    ++end;
  }
  return true;
}

bool CRegistrationStore::KeyExists(std::string_view path) const {
  return IsValidKeyPath(path) && (Normalize(path).empty() || FindKey(path) != nullptr);
}

bool CRegistrationStore::ClearKey(std::string_view path) {
  if (!KeyExists(path)) return false;
  const std::string folded = Fold(Normalize(path));
  if (folded.empty()) {
    keys_.clear();
    valueCount_ = 0;
    return true;
  }
  Key& key = keys_[folded];
  valueCount_ -= key.values.size();
  key.values.clear();
  const std::string prefix = folded + '\\';
  for (auto it = keys_.lower_bound(prefix);
       it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    valueCount_ -= it->second.values.size();
    it = keys_.erase(it);
  }
  return true;
}

bool CRegistrationStore::DeleteTree(std::string_view path) {
  if (!KeyExists(path)) return false;
  const std::string folded = Fold(Normalize(path));
  ClearKey(path);
  if (!folded.empty()) keys_.erase(folded);
  return true;
}

bool CRegistrationStore::SetValue(std::string_view path, const RegistryValue& value) {
  if (value.name.size() > kMaxValueNameBytes || value.data.size() > kMaxValueBytes) return false;
  if (!KeyExists(path)) return false;
  Key& key = keys_[Fold(Normalize(path))];
  for (RegistryValue& existing : key.values) {
    if (EqualsFolded(existing.name, value.name)) {
      existing.type = value.type;
      existing.data = value.data;
      return true;
    }
  }
  if (key.values.size() >= kMaxValuesPerKey || valueCount_ >= kMaxValues) return false;
  key.values.push_back(value);
  ++valueCount_;
  return true;
}

const RegistryValue* CRegistrationStore::GetValue(std::string_view path,
                                                  std::string_view name) const {
  if (!IsValidKeyPath(path)) return nullptr;
  const Key* key = FindKey(path);
  if (!key) return nullptr;
  for (const RegistryValue& value : key->values)
    if (EqualsFolded(value.name, name)) return &value;
  return nullptr;
}

bool CRegistrationStore::DeleteValue(std::string_view path, std::string_view name) {
  if (!IsValidKeyPath(path)) return false;
  Key* key = FindKey(path);
  if (!key) return false;
  for (auto it = key->values.begin(); it != key->values.end(); ++it) {
    if (EqualsFolded(it->name, name)) {
      key->values.erase(it);
      --valueCount_;
      return true;
    }
  }
  return false;
}

std::vector<std::string> CRegistrationStore::SubKeys(std::string_view path) const {
  std::vector<std::string> names;
  if (!KeyExists(path)) return names;
  const std::string folded = Fold(Normalize(path));
  const std::string prefix = folded.empty() ? std::string() : folded + '\\';
  for (auto it = keys_.lower_bound(prefix);
       it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.size() == prefix.size()) continue;  // the root's own entry
    if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
    names.push_back(it->second.path.substr(prefix.size()));
  }
  return names;
}

std::vector<RegistryValue> CRegistrationStore::Values(std::string_view path) const {
  if (!IsValidKeyPath(path)) return {};
  const Key* key = FindKey(path);
  return key ? key->values : std::vector<RegistryValue>();
}

void CRegistrationStore::Parse(std::string_view text) {
  if (text.size() > kMaxFileBytes) text = text.substr(0, kMaxFileBytes);
  bool inKey = false;
  std::string current;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (line.front() == '[') {
      inKey = false;
      if (line.size() < 2 || line.back() != ']') continue;
      const std::string_view inner = line.substr(1, line.size() - 2);
      if (!EqualsFolded(inner.substr(0, kRoot.size()), kRoot)) continue;
      const std::string_view rest = inner.substr(kRoot.size());
      if (!rest.empty() && rest.front() != '\\') continue;
      if (!IsValidKeyPath(rest)) continue;
      current = Normalize(rest);
      inKey = CreateKey(current);
      continue;
    }
    if (!inKey || (line.front() != '@' && line.front() != '"')) continue;
    RegistryValue value;
    if (!ParseValueLine(line, &value)) continue;
    SetValue(current, value);
  }
}

std::string CRegistrationStore::Serialize() const {
  std::string out;
  out += kHeader;
  out += "\n";
  for (const auto& [folded, key] : keys_) {
    if (key.path.empty() && key.values.empty()) continue;
    out += "\n[";
    out += kRoot;
    if (!key.path.empty()) {
      out += '\\';
      out += key.path;
    }
    out += "]\n";
    for (const RegistryValue& value : key.values) AppendValue(out, value);
  }
  return out;
}

LONG CRegistrationStore::Load(const std::string& path) {
  keys_.clear();
  valueCount_ = 0;
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ERROR_SUCCESS;
    return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
  }
  struct stat info {};
  if (fstat(file.fd, &info) != 0) return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
  if (!S_ISREG(info.st_mode)) return ERROR_BADDB;
  std::string text;
  const size_t expected =
      info.st_size > 0 ? std::min<size_t>(static_cast<size_t>(info.st_size), kMaxFileBytes) : 0;
  text.resize(expected);
  size_t done = 0;
  bool more = false;
  while (true) {
    if (done == text.size()) {
      // The file may have grown since fstat: read on, up to the bound.
      if (text.size() >= kMaxFileBytes) {
        char probe = 0;
        more = read(file.fd, &probe, 1) > 0;
        break;
      }
      text.resize(std::min(kMaxFileBytes, text.size() + 65536));
    }
    const ssize_t n = read(file.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  // A file cut at the bound ends inside a line: leave that line out.
  if (more) {
    const size_t lastLine = text.find_last_of('\n');
    text.resize(lastLine == std::string::npos ? 0 : lastLine);
  }
  Parse(text);
  return ERROR_SUCCESS;
}

LONG CRegistrationStore::Save(const std::string& givenPath) const {
  if (givenPath.empty()) return ERROR_PATH_NOT_FOUND;
  // A store that is a symbolic link is replaced where the link points.
  std::string path = givenPath;
  if (char* target = realpath(givenPath.c_str(), nullptr)) {
    path = target;
    std::free(target);
  }
  const std::string folder = ParentFolder(path);
  LONG result = MakeFolders(folder);
  if (result != ERROR_SUCCESS) return result;
  const std::string text = Serialize();
  std::string temporary = path + ".XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Win32ErrorFromErrno(errno, ERROR_WRITE_FAULT);
  bool written = WriteAll(fd, text) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(temporary.c_str());
    return Win32ErrorFromErrno(error, ERROR_WRITE_FAULT);
  }
  return ERROR_SUCCESS;
}

LONG CRegistrationStore::Update(
    const std::string& path,
    const std::function<LONG(CRegistrationStore& store, bool* modified)>& change) {
  try {
    if (path.empty()) return ERROR_PATH_NOT_FOUND;
    LONG result = MakeFolders(ParentFolder(path));
    if (result != ERROR_SUCCESS) return result;
    const std::string lockPath = path + ".lock";
    FileDescriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.fd < 0) return Win32ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
    while (flock(lock.fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Win32ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
    }
    CRegistrationStore store;
    result = store.Load(path);
    if (result != ERROR_SUCCESS) return result;
    bool modified = false;
    result = change(store, &modified);
    if (result == ERROR_SUCCESS && modified) result = store.Save(path);
    return result;  // the lock goes with the descriptor
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

RegistryValue CRegistrationStore::StringValue(std::string name, std::string_view utf8) {
  return RegistryValue{std::move(name), REG_SZ, StringBytes(utf8)};
}

RegistryValue CRegistrationStore::DwordValue(std::string name, DWORD value) {
  RegistryValue v{std::move(name), REG_DWORD, std::vector<uint8_t>(4)};
  std::memcpy(v.data.data(), &value, 4);
  return v;
}

RegistryValue CRegistrationStore::BinaryValue(std::string name, std::vector<uint8_t> bytes) {
  return RegistryValue{std::move(name), REG_BINARY, std::move(bytes)};
}

bool CRegistrationStore::ValueText(const RegistryValue& value, std::string* utf8) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
  std::u16string units(value.data.size() / 2, u'\0');
  std::memcpy(units.data(), value.data.data(), units.size() * 2);
  const size_t zero = units.find(u'\0');
  if (zero != std::u16string::npos) units.resize(zero);
  *utf8 = Utf16ToUtf8(units.c_str());
  return true;
}

// ---------------------------------------------------------------- Win32 calls

struct HKEY__ {
  std::string store;  // the file
  std::string path;   // the key, normalised
};

namespace {

std::mutex g_handleLock;
std::set<HKEY__*>& LiveHandles() {
  static std::set<HKEY__*> handles;
  return handles;
}

// The file and key path behind a handle.
LONG Resolve(HKEY hKey, std::string* store, std::string* path) {
  if (hKey == HKEY_CLASSES_ROOT) {
    *store = CRegistrationStore::GetDefaultPath();
    path->clear();
    return store->empty() ? ERROR_PATH_NOT_FOUND : ERROR_SUCCESS;
  }
  std::lock_guard<std::mutex> guard(g_handleLock);
  if (!hKey || !LiveHandles().count(hKey)) return ERROR_INVALID_HANDLE;
  *store = hKey->store;
  *path = hKey->path;
  return ERROR_SUCCESS;
}

std::string Narrow(LPCWSTR text) { return text ? Utf16ToUtf8(text) : std::string(); }

LONG Join(const std::string& base, LPCWSTR subKey, std::string* path) {
  const std::string sub = Narrow(subKey);
  std::string joined = base.empty() ? sub : sub.empty() ? base : base + '\\' + sub;
  if (!CRegistrationStore::IsValidKeyPath(joined)) return ERROR_BAD_PATHNAME;
  *path = joined;
  return ERROR_SUCCESS;
}

LONG NewHandle(const std::string& store, const std::string& path, PHKEY result) {
  auto* handle = new HKEY__{store, path};
  std::lock_guard<std::mutex> guard(g_handleLock);
  try {
    LiveHandles().insert(handle);
  } catch (...) {
    delete handle;
    throw;
  }
  *result = handle;
  return ERROR_SUCCESS;
}

template <typename Body>
LONG Guarded(Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    return ERROR_GEN_FAILURE;
  }
}

}  // namespace

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM,
                     LPSECURITY_ATTRIBUTES, PHKEY phkResult, LPDWORD lpdwDisposition) {
  return Guarded([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    std::string store, base, path;
    LONG result = Resolve(hKey, &store, &base);
    if (result == ERROR_SUCCESS) result = Join(base, lpSubKey, &path);
    if (result != ERROR_SUCCESS) return result;
    bool created = false;
    result = CRegistrationStore::Update(store, [&](CRegistrationStore& s, bool* modified) {
      if (!s.CreateKey(path, &created)) return ERROR_BAD_PATHNAME;
      *modified = created;
      return ERROR_SUCCESS;
    });
    if (result != ERROR_SUCCESS) return result;
    if (lpdwDisposition) *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return NewHandle(store, path, phkResult);
  });
}

LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM, PHKEY phkResult) {
  return Guarded([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    std::string store, base, path;
    LONG result = Resolve(hKey, &store, &base);
    if (result == ERROR_SUCCESS) result = Join(base, lpSubKey, &path);
    if (result != ERROR_SUCCESS) return result;
    CRegistrationStore s;
    result = s.Load(store);
    if (result != ERROR_SUCCESS) return result;
    if (!s.KeyExists(path)) return ERROR_FILE_NOT_FOUND;
    return NewHandle(store, path, phkResult);
  });
}

LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
  return Guarded([&]() -> LONG {
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    if (cbData > CRegistrationStore::kMaxValueBytes) return ERROR_INVALID_PARAMETER;
    std::string store, path;
    LONG result = Resolve(hKey, &store, &path);
    if (result != ERROR_SUCCESS) return result;
    RegistryValue value{Narrow(lpValueName), dwType,
                        std::vector<uint8_t>(lpData, lpData + (lpData ? cbData : 0))};
    if (value.name.size() > CRegistrationStore::kMaxValueNameBytes) return ERROR_INVALID_PARAMETER;
    return CRegistrationStore::Update(store, [&](CRegistrationStore& s, bool* modified) {
      if (!s.KeyExists(path)) return ERROR_KEY_DELETED;
      const RegistryValue* old = s.GetValue(path, value.name);
      if (old && old->type == value.type && old->data == value.data) return ERROR_SUCCESS;
      if (!s.SetValue(path, value)) return ERROR_INVALID_PARAMETER;
      *modified = true;
      return ERROR_SUCCESS;
    });
  });
}

LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
  return Guarded([&]() -> LONG {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    std::string store, path;
    LONG result = Resolve(hKey, &store, &path);
    if (result != ERROR_SUCCESS) return result;
    CRegistrationStore s;
    result = s.Load(store);
    if (result != ERROR_SUCCESS) return result;
    if (!s.KeyExists(path)) return ERROR_KEY_DELETED;
    const RegistryValue* value = s.GetValue(path, Narrow(lpValueName));
    if (!value) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = value->type;
    if (!lpcbData) return ERROR_SUCCESS;
    const auto size = static_cast<DWORD>(value->data.size());
    if (lpData && *lpcbData < size) {
      *lpcbData = size;
      return ERROR_MORE_DATA;
    }
    if (lpData && size) std::memcpy(lpData, value->data.data(), size);
    *lpcbData = size;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName) {
  return Guarded([&]() -> LONG {
    std::string store, path;
    LONG result = Resolve(hKey, &store, &path);
    if (result != ERROR_SUCCESS) return result;
    const std::string name = Narrow(lpValueName);
    return CRegistrationStore::Update(store, [&](CRegistrationStore& s, bool* modified) {
      if (!s.KeyExists(path)) return ERROR_KEY_DELETED;
      if (!s.DeleteValue(path, name)) return ERROR_FILE_NOT_FOUND;
      *modified = true;
      return ERROR_SUCCESS;
    });
  });
}

LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey) {
  return Guarded([&]() -> LONG {
    std::string store, base, path;
    LONG result = Resolve(hKey, &store, &base);
    if (result == ERROR_SUCCESS) result = Join(base, lpSubKey, &path);
    if (result != ERROR_SUCCESS) return result;
    const bool wholeKey = Narrow(lpSubKey).find_first_not_of('\\') == std::string::npos;
    return CRegistrationStore::Update(store, [&](CRegistrationStore& s, bool* modified) {
      if (wholeKey) {
        if (!s.ClearKey(path)) return ERROR_KEY_DELETED;
      } else if (!s.DeleteTree(path)) {
        return ERROR_FILE_NOT_FOUND;
      }
      *modified = true;
      return ERROR_SUCCESS;
    });
  });
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_CLASSES_ROOT) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> guard(g_handleLock);
  if (!hKey || !LiveHandles().erase(hKey)) return ERROR_INVALID_HANDLE;
  delete hKey;
  return ERROR_SUCCESS;
}

std::string RegistrationStorePath(HKEY hKey) {
  try {
    std::string store, path;
    return Resolve(hKey, &store, &path) == ERROR_SUCCESS ? store : std::string();
  } catch (...) {
    return {};
  }
}
#endif
