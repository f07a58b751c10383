// The file-backed registration store: values of every type survive the file,
// keys compare without case, corrupt and hostile files load what is valid in
// them and nothing else, writes replace the file whole, concurrent writers lose
// nothing, and the registry calls behave as their Win32 namesakes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/RegistrationStore.h"
#include "platform/WidePath.h"
#include "tests/module/TestModule.h"

namespace {

using namespace test_module;
namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

std::vector<uint8_t> Utf16Bytes(const std::u16string& text, bool terminate = true) {
  std::vector<uint8_t> out((text.size() + (terminate ? 1 : 0)) * 2, 0);
  std::memcpy(out.data(), text.data(), text.size() * 2);
  return out;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CRegistrationStore Parsed(const std::string& text) {
  CRegistrationStore store;
  store.Parse(text);
  return store;
}

// Serialising what was parsed gives a file that parses to the same store.
void ExpectStable(const CRegistrationStore& store) {
  const std::string once = store.Serialize();
  EXPECT_EQ(Parsed(once).Serialize(), once);
}

TEST(RegistrationStore, EveryValueTypeSurvivesTheFile) {
  struct Case {
    const char* what;
    RegistryValue value;
    const char* line;  // the line it is written as
  };
  const Case cases[] = {
      {"plain string",
       {"Name", REG_SZ, Utf16Bytes(u"Halvane QT Source Filter")},
       "\"Name\"=\"Halvane QT Source Filter\""},
      {"escapes and non-ASCII",
       {"q\"\\", REG_SZ, Utf16Bytes(u"a\"b\\c\nd\te\x01 \u00e9\U0001F600")},
       "\"q\\\"\\\\\"=\"a\\\"b\\\\c\\nd\\te\\x01 \u00e9\U0001F600\""},
      {"default value", {"", REG_SZ, Utf16Bytes(u"")}, "@=\"\""},
      {"string without terminator",
       {"s", REG_SZ, Utf16Bytes(u"ab", false)},
       "\"s\"=hex(1):61,00,62,00"},
      {"string with an inner zero", {"s", REG_SZ, Utf16Bytes(u"a\0b")}, nullptr},
      {"string of odd length", {"s", REG_SZ, Bytes({0x41, 0x00, 0x00})}, "\"s\"=hex(1):41,00,00"},
      {"unpaired surrogate", {"s", REG_SZ, Utf16Bytes(u"\xD800x")}, nullptr},
      {"dword", {"Merit", REG_DWORD, Bytes({0x00, 0x00, 0x40, 0x00})}, "\"Merit\"=dword:00400000"},
      {"short dword", {"d", REG_DWORD, Bytes({1, 2, 3})}, "\"d\"=hex(4):01,02,03"},
      {"binary", {"b", REG_BINARY, Bytes({0, 0xFF, 0x10})}, "\"b\"=hex:00,ff,10"},
      {"empty binary", {"b", REG_BINARY, {}}, "\"b\"=hex:"},
      {"multi-string", {"m", REG_MULTI_SZ, Utf16Bytes(std::u16string(u"a\0b\0", 4))}, nullptr},
      {"large type number", {"x", 0xFFFFFFFFu, Bytes({7})}, "\"x\"=hex(ffffffff):07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRegistrationStore store;
    ASSERT_TRUE(store.CreateKey("CLSID\\{K}"));
    ASSERT_TRUE(store.SetValue("CLSID\\{K}", c.value));
    const std::string text = store.Serialize();
    if (c.line) {
      EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << text;
    }
    const CRegistrationStore back = Parsed(text);
    const RegistryValue* value = back.GetValue("CLSID\\{K}", c.value.name);
    ASSERT_NE(value, nullptr) << text;
    EXPECT_EQ(value->type, c.value.type);
    EXPECT_EQ(value->data, c.value.data);
  }
}

TEST(RegistrationStore, KeysAndValueNamesCompareWithoutCase) {
  CRegistrationStore store;
  ASSERT_TRUE(store.CreateKey("CLSID\\{AbC}\\InprocServer32"));
  EXPECT_TRUE(store.KeyExists("clsid\\{ABC}\\inprocserver32"));
  EXPECT_TRUE(store.KeyExists("\\CLSID\\\\{abc}\\"));
  ASSERT_TRUE(store.SetValue("clsid\\{abc}", CRegistrationStore::DwordValue("Merit", 1)));
  ASSERT_TRUE(store.SetValue("CLSID\\{ABC}", CRegistrationStore::DwordValue("MERIT", 2)));
  ASSERT_EQ(store.Values("CLSID\\{abc}").size(), 1u);
  EXPECT_EQ(store.Values("CLSID\\{abc}")[0].name, "Merit") << "the first spelling stays";
  EXPECT_EQ(store.Values("CLSID\\{abc}")[0].data, Bytes({2, 0, 0, 0}));
  EXPECT_EQ(store.SubKeys("CLSID"), std::vector<std::string>{"{AbC}"});
}

TEST(RegistrationStore, DeleteTreeTakesTheSubtreeAndNotItsNeighbours) {
  CRegistrationStore store;
  for (const char* key : {"a\\b\\c\\d", "a\\b0", "a\\b!", "a\\bc\\x", "a\\b\\e", "ab"})
    ASSERT_TRUE(store.CreateKey(key));
  EXPECT_EQ(store.SubKeys("a"), (std::vector<std::string>{"b", "b!", "b0", "bc"}));
  EXPECT_EQ(store.SubKeys("a\\b"), (std::vector<std::string>{"c", "e"}));
  EXPECT_EQ(store.SubKeys(""), (std::vector<std::string>{"a", "ab"}));
  ASSERT_TRUE(store.DeleteTree("A\\B"));
  EXPECT_FALSE(store.KeyExists("a\\b"));
  EXPECT_FALSE(store.KeyExists("a\\b\\c\\d"));
  EXPECT_FALSE(store.KeyExists("a\\b\\e"));
  for (const char* key : {"a", "a\\b0", "a\\b!", "a\\bc\\x", "ab"})
    EXPECT_TRUE(store.KeyExists(key)) << key;
  EXPECT_FALSE(store.DeleteTree("a\\b"));
  EXPECT_EQ(store.GetKeyCount(), 6u);
}

TEST(RegistrationStore, CorruptFilesKeepWhatIsValid) {
  const std::string good = "[HKEY_CLASSES_ROOT\\k]\n\"good\"=dword:00000001\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> values;  // the names found in key "k", in order
  };
  const Case cases[] = {
      {"no header line", good, {"good"}},
      {"CRLF line ends and blanks",
       "\r\n  [HKEY_CLASSES_ROOT\\k]  \r\n\t\"good\"=dword:1\r\n",
       {"good"}},
      {"value before any section", "\"early\"=dword:1\n" + good, {"good"}},
      {"other root", "[HKEY_LOCAL_MACHINE\\k]\n\"x\"=dword:1\n" + good, {"good"}},
      {"root prefix only", "[HKEY_CLASSES_ROOTk]\n\"x\"=dword:1\n" + good, {"good"}},
      {"unclosed section", "[HKEY_CLASSES_ROOT\\k\n\"x\"=dword:1\n" + good, {"good"}},
      {"unterminated string", good + "\"x\"=\"abc\n", {"good"}},
      {"unknown escape", good + "\"x\"=\"a\\qb\"\n", {"good"}},
      {"short \\x escape", good + "\"x\"=\"a\\x4\"\n", {"good"}},
      {"junk after a string", good + "\"x\"=\"a\" junk\n", {"good"}},
      {"dword of nine digits", good + "\"x\"=dword:000000001\n", {"good"}},
      {"dword without digits", good + "\"x\"=dword:\n", {"good"}},
      {"dword not hex", good + "\"x\"=dword:zz\n", {"good"}},
      {"odd hex digit", good + "\"x\"=hex:0\n", {"good"}},
      {"trailing comma", good + "\"x\"=hex:00,\n", {"good"}},
      {"bad type number", good + "\"x\"=hex(zz):00\n", {"good"}},
      {"unknown form", good + "\"x\"=qword:1\n", {"good"}},
      {"no equals sign", good + "\"x\" dword:1\n", {"good"}},
      {"NUL bytes",
       good + std::string("\"x\0\"=dword:1\n\0\0\0", 16),
       {"good", std::string("x\0", 2)}},
      {"control character in a key",
       "[HKEY_CLASSES_ROOT\\k\x01]\n\"x\"=dword:1\n" + good,
       {"good"}},
      {"key name too long",
       "[HKEY_CLASSES_ROOT\\" + std::string(300, 'n') + "]\n\"x\"=dword:1\n" + good,
       {"good"}},
      {"invalid UTF-8", good + "\"x\"=\"\xff\xfe\"\n", {"good", "x"}},
      {"later value replaces earlier", good + "\"good\"=dword:2\n", {"good"}},
      {"truncated mid-line", good + "\"x\"=hex:00,0", {"good"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CRegistrationStore store = Parsed(c.text);
    std::vector<std::string> names;
    for (const RegistryValue& v : store.Values("k")) names.push_back(v.name);
    EXPECT_EQ(names, c.values);
    ExpectStable(store);
  }
  const CRegistrationStore replaced = Parsed(good + "\"good\"=dword:2\n");
  EXPECT_EQ(replaced.GetValue("k", "good")->data, Bytes({2, 0, 0, 0}));
}

TEST(RegistrationStore, RandomlyDamagedFilesLoadWithoutHarm) {
  CRegistrationStore source;
  ASSERT_TRUE(source.CreateKey("CLSID\\{B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2}\\InprocServer32"));
  ASSERT_TRUE(source.SetValue("CLSID\\{B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2}",
                              CRegistrationStore::StringValue("", "Halvane \"QT\"\n\\ Filter")));
  ASSERT_TRUE(source.SetValue("CLSID\\{B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2}",
                              CRegistrationStore::DwordValue("Merit", 0x400000)));
  ASSERT_TRUE(source.SetValue("CLSID\\{B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2}",
                              CRegistrationStore::BinaryValue("Data", Bytes({1, 2, 3, 4, 5}))));
  const std::string text = source.Serialize();
  std::mt19937 random(20240521);
  const std::string alphabet =
      "[]\\\"@=:,()\n\r\x00\xff"
      "0123456789abcdefhexdword";
  for (int round = 0; round < 400; ++round) {
    std::string damaged = text;
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits && !damaged.empty(); ++e) {
      const size_t at = random() % damaged.size();
      switch (random() % 4) {
        case 0:
          damaged[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          damaged.erase(at, 1 + random() % 8);
          break;
        case 2:
          damaged.insert(at, damaged.substr(random() % damaged.size(), random() % 40));
          break;
        default:
          damaged.resize(at);
      }
    }
    ExpectStable(Parsed(damaged));
  }
}

TEST(RegistrationStore, HostileSizesStayWithinTheBounds) {
  // A file above the read limit: the lines past it are not read.
  std::string big = "[HKEY_CLASSES_ROOT\\k]\n\"first\"=dword:1\n";
  while (big.size() < CRegistrationStore::kMaxFileBytes + 100)
    big += "; " + std::string(1000, 'x') + "\n";
  big += "\"last\"=dword:2\n";
  TempFolder folder;
  const fs::path file = folder.Path() / "registry";
  WriteFile(file, big);
  CRegistrationStore store;
  ASSERT_EQ(store.Load(file.string()), ERROR_SUCCESS);
  EXPECT_NE(store.GetValue("k", "first"), nullptr);
  EXPECT_EQ(store.GetValue("k", "last"), nullptr);

  // Many values in one key, many deep keys.
  std::string many = "[HKEY_CLASSES_ROOT\\k]\n";
  for (size_t i = 0; i < CRegistrationStore::kMaxValuesPerKey + 50; ++i)
    many += "\"v" + std::to_string(i) + "\"=dword:1\n";
  for (size_t i = 0; i < CRegistrationStore::kMaxKeys / 8; ++i) {
    many += "[HKEY_CLASSES_ROOT\\d" + std::to_string(i);
    for (int level = 0; level < 20; ++level) many += "\\level";
    many += "]\n";
  }
  CRegistrationStore bounded = Parsed(many);
  EXPECT_EQ(bounded.Values("k").size(), CRegistrationStore::kMaxValuesPerKey);
  EXPECT_LE(bounded.GetKeyCount(), CRegistrationStore::kMaxKeys);
  EXPECT_FALSE(bounded.CreateKey("one\\more"));

  std::string deep;
  for (size_t level = 0; level <= CRegistrationStore::kMaxKeyDepth; ++level) deep += "\\a";
  EXPECT_FALSE(CRegistrationStore::IsValidKeyPath(deep));
  EXPECT_TRUE(CRegistrationStore::IsValidKeyPath(deep.substr(2)));
}

TEST(RegistrationStore, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  TempFolder folder;
  const fs::path fifo = folder.Path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CRegistrationStore store;
  EXPECT_EQ(store.Load(fifo.string()), ERROR_BADDB);
  EXPECT_EQ(store.Load(folder.Path().string()), ERROR_BADDB);
  EXPECT_EQ(store.Load((folder.Path() / "missing").string()), ERROR_SUCCESS);
  EXPECT_EQ(store.GetKeyCount(), 0u);
}

TEST(RegistrationStore, SaveReplacesTheFileWholeAndLeavesNothingBehind) {
  TempFolder folder;
  const fs::path file = folder.Path() / "a" / "b" / "registry";
  CRegistrationStore store;
  ASSERT_TRUE(store.CreateKey("CLSID\\{X}\\Empty"));
  ASSERT_TRUE(store.SetValue("CLSID\\{X}", CRegistrationStore::StringValue("", "x")));
  ASSERT_EQ(store.Save(file.string()), ERROR_SUCCESS) << "the folders are made";
  const std::string first = ReadFile(file);
  EXPECT_EQ(first.rfind("Halvane Registration Store 1\n", 0), 0u);
  EXPECT_NE(first.find("[HKEY_CLASSES_ROOT\\CLSID\\{X}\\Empty]\n"), std::string::npos)
      << "an empty key keeps its section";

  ASSERT_TRUE(store.SetValue("CLSID\\{X}", CRegistrationStore::StringValue("", "y")));
  ASSERT_EQ(store.Save(file.string()), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"registry"});
  CRegistrationStore back;
  ASSERT_EQ(back.Load(file.string()), ERROR_SUCCESS);
  EXPECT_EQ(back.Serialize(), store.Serialize());
  EXPECT_TRUE(back.KeyExists("CLSID\\{X}\\Empty"));

  // A store kept as a link elsewhere stays a link.
  const fs::path link = folder.Path() / "link";
  fs::create_symlink(file, link);
  ASSERT_TRUE(store.SetValue("CLSID\\{X}", CRegistrationStore::StringValue("", "z")));
  ASSERT_EQ(store.Save(link.string()), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(file), store.Serialize());
}

TEST(RegistrationStore, ConcurrentWritersLoseNothing) {
  TempFolder folder;
  const std::string file = (folder.Path() / "registry").string();
  ScopedEnvironment environment("HALVANE_REGISTRY", file);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"Shared", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  constexpr int kWriters = 4;
  constexpr int kValues = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int v = 0; v < kValues; ++v) {
        const std::u16string name = Utf8ToUtf16("w" + std::to_string(w) + "v" + std::to_string(v));
        const DWORD data = static_cast<DWORD>(w * 100 + v);
        failures += RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&data), 4) != ERROR_SUCCESS;
      }
      _exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  RegCloseKey(key);
  CRegistrationStore store;
  ASSERT_EQ(store.Load(file), ERROR_SUCCESS);
  EXPECT_EQ(store.Values("Shared").size(), static_cast<size_t>(kWriters * kValues));
}

TEST(RegistryCalls, QueryReportsSizesAndShortBuffers) {
  TempFolder folder;
  ScopedEnvironment environment("HALVANE_REGISTRY", (folder.Path() / "registry").string());
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{Q}", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const char16_t text[] = u"Both";
  ASSERT_EQ(RegSetValueExW(key, u"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                           sizeof text),
            ERROR_SUCCESS);

  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"threadingmodel", nullptr, &type, nullptr, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, sizeof text);
  char16_t buffer[8] = {};
  size = 4;
  EXPECT_EQ(RegQueryValueExW(key, u"ThreadingModel", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof text);
  size = sizeof buffer;
  EXPECT_EQ(RegQueryValueExW(key, u"ThreadingModel", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(buffer), u"Both");
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);

  HKEY again = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"clsid\\{q}", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &again, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(again), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST(RegistryCalls, DeleteTreeAndDeletedKeys) {
  TempFolder folder;
  ScopedEnvironment environment("HALVANE_REGISTRY", (folder.Path() / "registry").string());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{T}\\InprocServer32", 0, nullptr, 0,
                            KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{T}", 0, KEY_WRITE, &parent), ERROR_SUCCESS);
  const DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(parent, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);

  // Without a subkey: the key's values and subkeys go, the key stays.
  ASSERT_EQ(RegDeleteTreeW(parent, nullptr), ERROR_SUCCESS);
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyExW(parent, u"InprocServer32", 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(parent, u"v", nullptr, nullptr, nullptr, nullptr),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExW(key, u"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_KEY_DELETED);

  ASSERT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{T}"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(HKEY_CLASSES_ROOT, u"CLSID\\{T}"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{T}", 0, KEY_READ, &probe),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
  EXPECT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u"bad\x01name", 0, nullptr, 0, KEY_WRITE, nullptr,
                            &probe, nullptr),
            ERROR_BAD_PATHNAME);
}

TEST(RegistrationStore, DefaultPathFollowsTheSettingThenTheUsersConfigFolder) {
  struct Case {
    std::optional<std::string> registry, config, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/x/reg", "/cfg", "/home/u", "/x/reg"},
      {"", "/cfg", "/home/u", "/cfg/halvane/registry"},
      {std::nullopt, "/cfg", "/home/u", "/cfg/halvane/registry"},
      {std::nullopt, "relative", "/home/u", "/home/u/.config/halvane/registry"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/halvane/registry"},
  };
  for (const Case& c : cases) {
    ScopedEnvironment registry("HALVANE_REGISTRY", c.registry);
    ScopedEnvironment config("XDG_CONFIG_HOME", c.config);
    ScopedEnvironment home("HOME", c.home);
    EXPECT_EQ(CRegistrationStore::GetDefaultPath(), c.expected);
    EXPECT_EQ(RegistrationStorePath(HKEY_CLASSES_ROOT), c.expected);
  }
}

}  // namespace
