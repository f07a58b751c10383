// The registry of a COM server's registration. On Windows it is the system
// registry (winreg.h). On Linux it is a small file of the platform layer, and the
// Win32 calls that registration needs (RegCreateKeyExW, RegOpenKeyExW,
// RegSetValueExW, RegQueryValueExW, RegDeleteValueW, RegDeleteTreeW,
// RegCloseKey, under HKEY_CLASSES_ROOT only) work on that file.
//
// Where the file is: the environment variable HALVANE_REGISTRY (a file path)
// when it is set and not empty, else ${XDG_CONFIG_HOME:-$HOME/.config}/halvane/registry.
// The place is looked up at every call that starts from HKEY_CLASSES_ROOT; an
// opened key keeps the file it was opened in.
//
// File format: UTF-8 text in the manner of a .reg export, one item a line.
//
//   Halvane Registration Store 1
//
//   [HKEY_CLASSES_ROOT\CLSID\{B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2}]
//   @="Halvane QT Source Filter"           the key's default (unnamed) value
//   "ThreadingModel"="Both"                REG_SZ: \\ \" \n \r \t escapes
//   "Merit"=dword:00400000                 REG_DWORD, eight hex digits
//   "FilterData"=hex:02,00,00,00           REG_BINARY
//   "Other"=hex(7):41,00,00,00             any other type (or a REG_SZ / REG_DWORD
//                                          whose bytes the forms above cannot carry)
//
// A key's section lists its values; a key with no values still has its section,
// so that empty keys survive. Reading is forgiving and bounded: at most
// kMaxFileBytes are read, a line that does not parse is skipped, a value before
// any section or in a section whose path is invalid is skipped, a later value of
// the same name replaces an earlier one, and keys and values beyond the bounds
// below are dropped. Key paths and value names
// compare without regard to ASCII case, as in the registry.
//
// Writing replaces the file atomically (a temporary file "<file>.XXXXXX" in the
// same folder, flushed, then renamed over it; a symbolic link is followed),
// creating the folders on the way. A change is
// a read-modify-write under an exclusive lock on "<file>.lock", so that two
// processes registering at once do not lose each other's keys.
#pragma once

#include "platform/HResult.h"
#include "platform/WinTypes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------- the store

struct RegistryValue {
  std::string name;           // UTF-8; empty for the default value
  DWORD type = 0;             // REG_SZ, REG_DWORD, REG_BINARY, ...
  std::vector<uint8_t> data;  // exactly the bytes RegQueryValueExW returns
};

class CRegistrationStore {
 public:
  // Bounds on what the store holds and reads.
  static constexpr size_t kMaxFileBytes = 4u << 20;
  static constexpr size_t kMaxKeys = 16384;
  static constexpr size_t kMaxKeyPathBytes = 1024;
  static constexpr size_t kMaxKeyNameBytes = 255;
  static constexpr size_t kMaxKeyDepth = 32;
  static constexpr size_t kMaxValues = 65536;
  static constexpr size_t kMaxValuesPerKey = 1024;
  static constexpr size_t kMaxValueNameBytes = 16383;
  static constexpr size_t kMaxValueBytes = 1u << 20;

  // HALVANE_REGISTRY, else the per-user default; empty when neither it nor a
  // home folder is known.
  static std::string GetDefaultPath();

  // Reads the file at path into this store (a missing file gives an empty
  // store). ERROR_SUCCESS, or the Win32 error of a failed read; the store is
  // then empty.
  LONG Load(const std::string& path);
  // Replaces the file at path by this store's contents, atomically.
  LONG Save(const std::string& path) const;

  // Reads the text form; what does not parse is skipped.
  void Parse(std::string_view text);
  std::string Serialize() const;

  // Key paths are relative to HKEY_CLASSES_ROOT, components separated by
  // backslashes; empty components are ignored, so "" is the root itself.
  // A valid path has at most kMaxKeyDepth components of 1 to kMaxKeyNameBytes
  // bytes, no control characters, kMaxKeyPathBytes in all.
  static bool IsValidKeyPath(std::string_view path);

  // Creates the key and its ancestors. False for an invalid path or when the
  // store already holds kMaxKeys keys.
  bool CreateKey(std::string_view path, bool* created = nullptr);
  bool KeyExists(std::string_view path) const;
  // Removes the key with its subkeys and values; false when it did not exist.
  // The root itself cannot be removed: DeleteTree("") empties it.
  bool DeleteTree(std::string_view path);

  // Sets a value of an existing key; false when the key does not exist, the
  // name or data exceeds its bound, or a new value would pass kMaxValuesPerKey
  // or kMaxValues.
  bool SetValue(std::string_view path, const RegistryValue& value);
  const RegistryValue* GetValue(std::string_view path, std::string_view name) const;
  bool DeleteValue(std::string_view path, std::string_view name);
  // Removes the values and the subkeys of an existing key, keeping the key.
  bool ClearKey(std::string_view path);

  // The names of a key's immediate subkeys, and its values, in the order the
  // store keeps them (subkeys by name without regard to case; values in the
  // order they were first set).
  std::vector<std::string> SubKeys(std::string_view path) const;
  std::vector<RegistryValue> Values(std::string_view path) const;
  size_t GetKeyCount() const { return keys_.size(); }

  // Runs change on the contents of the file at path under the file's lock and
  // saves them when change returns ERROR_SUCCESS and set *modified. Returns
  // change's result or the first Win32 error of locking, reading or writing.
  static LONG Update(const std::string& path,
                     const std::function<LONG(CRegistrationStore& store, bool* modified)>& change);

  // Helpers for values of the common types.
  static RegistryValue StringValue(std::string name, std::string_view utf8);
  static RegistryValue DwordValue(std::string name, DWORD value);
  static RegistryValue BinaryValue(std::string name, std::vector<uint8_t> bytes);
  // The text of a REG_SZ value (UTF-8, without its terminator); false when the
  // value is not a string.
  static bool ValueText(const RegistryValue& value, std::string* utf8);

 private:
  struct Key {
    std::string path;  // as first created, components joined by one backslash
    std::vector<RegistryValue> values;
  };
  // By folded path (lower-case ASCII), so that a key's subtree follows it.
  std::map<std::string, Key> keys_;
  size_t valueCount_ = 0;

  static std::string Normalize(std::string_view path);
  static std::string Fold(std::string_view text);
  Key* FindKey(std::string_view path);
  const Key* FindKey(std::string_view path) const;
};

// ---------------------------------------------------------------- Win32 calls

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

// Access rights are accepted and not enforced.
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   PHKEY phkResult);
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);
// lpData null: only the size (and type). Buffer too small: ERROR_MORE_DATA with
// the size needed in *lpcbData.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                      LPBYTE lpData, LPDWORD lpcbData);
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// lpSubKey null or empty: removes hKey's values and subkeys, keeping hKey.
LONG RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LONG RegCloseKey(HKEY hKey);

// The file that hKey belongs to (for HKEY_CLASSES_ROOT: where the next call
// would go). Empty for an invalid handle.
std::string RegistrationStorePath(HKEY hKey);
#endif
