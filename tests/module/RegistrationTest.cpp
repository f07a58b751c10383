// AMovieDllRegisterServer2 over this program's template table, into a private
// registration store: the COM entries and the filter record it writes, what
// unregistration removes and keeps, and the first failure it returns.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/RegistrationStore.h"
#include "platform/Uuids.h"
#include "platform/WidePath.h"
#include "tests/module/TestModule.h"

namespace {

using namespace test_module;

std::string Text(const CRegistrationStore& store, const std::string& key, const std::string& name) {
  const RegistryValue* value = store.GetValue(key, name);
  std::string text;
  if (!value) return "<missing>";
  if (!CRegistrationStore::ValueText(*value, &text)) return "<not a string>";
  return text;
}

DWORD Dword(const CRegistrationStore& store, const std::string& key, const std::string& name) {
  const RegistryValue* value = store.GetValue(key, name);
  DWORD v = 0xDEADBEEF;
  if (value && value->type == REG_DWORD && value->data.size() == 4)
    std::memcpy(&v, value->data.data(), 4);
  return v;
}

std::string ProgramPath() {
  char* full = realpath("/proc/self/exe", nullptr);
  std::string path = full ? full : "";
  std::free(full);
  return path;
}

const std::string kInstanceRoot = "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance";

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.Path().empty());
    storePath_ = (folder_.Path() / "config" / "halvane" / "registry").string();
    environment_ = std::make_unique<ScopedEnvironment>("HALVANE_REGISTRY", storePath_);
    g_hInst = nullptr;
  }
  void TearDown() override { g_hInst = nullptr; }

  CRegistrationStore Load() const {
    CRegistrationStore store;
    EXPECT_EQ(store.Load(storePath_), ERROR_SUCCESS);
    return store;
  }

  TempFolder folder_;
  std::string storePath_;
  std::unique_ptr<ScopedEnvironment> environment_;
};

TEST_F(Registration, WritesTheServerEntriesOfEveryTemplate) {
  ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
  const CRegistrationStore store = Load();
  const std::string program = ProgramPath();
  ASSERT_FALSE(program.empty());
  for (int i = 0; i < g_cTemplates; ++i) {
    const std::string key = "CLSID\\" + Braced(*g_Templates[i].m_ClsID);
    SCOPED_TRACE(key);
    EXPECT_EQ(Text(store, key, ""), Utf16ToUtf8(g_Templates[i].m_Name));
    EXPECT_EQ(Text(store, key + "\\InprocServer32", ""), program)
        << "the module holding the base classes is this program";
    EXPECT_EQ(Text(store, key + "\\InprocServer32", "ThreadingModel"), "Both");
  }
  // Only the filter template has setup data.
  EXPECT_EQ(store.SubKeys(kInstanceRoot), std::vector<std::string>{Braced(kFilterClsid)});
}

TEST_F(Registration, WritesTheFilterRecordFromTheSetupData) {
  ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
  const CRegistrationStore store = Load();
  const std::string key = kInstanceRoot + "\\" + Braced(kFilterClsid);
  EXPECT_EQ(Text(store, key, "FriendlyName"), "Test Filter \u00e9t\u00e9");
  EXPECT_EQ(Text(store, key, "CLSID"), Braced(kFilterClsid));
  EXPECT_EQ(Dword(store, key, "Merit"), static_cast<DWORD>(MERIT_NORMAL + 3));
  ASSERT_EQ(store.SubKeys(key + "\\Pins"), (std::vector<std::string>{"000", "001"}));

  struct Pin {
    const char* name;
    DWORD rendered, output, zero, many;
    std::string connectsToFilter;
    const char* connectsToPin;
    std::vector<std::pair<std::string, std::string>> types;
  };
  const Pin expected[] = {
      {"In \"quoted\" \\ pin",
       1,
       0,
       0,
       1,
       Braced(kConnectsToFilter),
       "Other Pin",
       {{Braced(MEDIATYPE_Video), Braced(MEDIASUBTYPE_RGB24)},
        {Braced(MEDIATYPE_Stream), Braced(GUID_NULL)}}},
      {"Out",
       0,
       1,
       1,
       0,
       Braced(CLSID_NULL),
       "",
       {{Braced(MEDIATYPE_Audio), Braced(MEDIASUBTYPE_PCM)}}},
  };
  for (size_t p = 0; p < 2; ++p) {
    const Pin& pin = expected[p];
    const std::string pinKey = key + "\\Pins\\00" + std::to_string(p);
    SCOPED_TRACE(pinKey);
    EXPECT_EQ(Text(store, pinKey, "Name"), pin.name);
    EXPECT_EQ(Dword(store, pinKey, "Rendered"), pin.rendered);
    EXPECT_EQ(Dword(store, pinKey, "Output"), pin.output);
    EXPECT_EQ(Dword(store, pinKey, "ZeroInstances"), pin.zero);
    EXPECT_EQ(Dword(store, pinKey, "ManyInstances"), pin.many);
    EXPECT_EQ(Text(store, pinKey, "ConnectsToFilter"), pin.connectsToFilter);
    EXPECT_EQ(Text(store, pinKey, "ConnectsToPin"), pin.connectsToPin);
    ASSERT_EQ(store.SubKeys(pinKey + "\\Types").size(), pin.types.size());
    for (size_t t = 0; t < pin.types.size(); ++t) {
      const std::string typeKey = pinKey + "\\Types\\00" + std::to_string(t);
      EXPECT_EQ(Text(store, typeKey, "MajorType"), pin.types[t].first);
      EXPECT_EQ(Text(store, typeKey, "MinorType"), pin.types[t].second);
    }
  }
}

TEST_F(Registration, UnregisterRemovesBothAndKeepsOtherClasses) {
  // Another server's class and filter record, registered before.
  const std::string otherClass = "CLSID\\{11111111-2222-3333-4444-555555555555}";
  const std::string otherFilter = kInstanceRoot + "\\{11111111-2222-3333-4444-555555555555}";
  auto addOthers = [&](CRegistrationStore& s, bool* modified) -> LONG {
    *modified = s.CreateKey(otherClass + "\\InprocServer32") && s.CreateKey(otherFilter) &&
                s.SetValue(otherFilter, CRegistrationStore::StringValue("FriendlyName", "Other"));
    return *modified ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  };
  ASSERT_EQ(CRegistrationStore::Update(storePath_, addOthers), ERROR_SUCCESS);

  ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
  const std::string registered = Load().Serialize();
  ASSERT_EQ(AMovieDllRegisterServer2(TRUE), S_OK);
  EXPECT_EQ(Load().Serialize(), registered) << "registering again changes nothing";

  ASSERT_EQ(AMovieDllRegisterServer2(FALSE), S_OK);
  CRegistrationStore store = Load();
  for (int i = 0; i < g_cTemplates; ++i)
    EXPECT_FALSE(store.KeyExists("CLSID\\" + Braced(*g_Templates[i].m_ClsID)));
  EXPECT_FALSE(store.KeyExists(kInstanceRoot + "\\" + Braced(kFilterClsid)));
  EXPECT_TRUE(store.KeyExists(otherClass + "\\InprocServer32"));
  EXPECT_EQ(Text(store, otherFilter, "FriendlyName"), "Other");

  EXPECT_EQ(AMovieDllRegisterServer2(FALSE), S_OK) << "nothing left to remove is no failure";
}

TEST_F(Registration, ModuleThatCannotBeFoundFailsWithItsWin32Error) {
  auto notAModule = std::make_unique<int>(0);
  g_hInst = reinterpret_cast<HINSTANCE>(notAModule.get());
  EXPECT_EQ(AMovieDllRegisterServer2(TRUE), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(std::filesystem::exists(storePath_)) << "nothing is written";
}

TEST_F(Registration, StoreThatCannotBeWrittenGivesTheFirstFailure) {
  // The store's folder would be below a regular file.
  const std::filesystem::path blocker = folder_.Path() / "file";
  std::ofstream(blocker) << "not a folder";
  ScopedEnvironment blocked("HALVANE_REGISTRY", (blocker / "registry").string());
  EXPECT_EQ(AMovieDllRegisterServer2(TRUE), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(AMovieDllRegisterServer2(FALSE), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
}

TEST_F(Registration, ServerEntriesReadBackThroughTheRegistryCalls) {
  ASSERT_EQ(AMovieSetupRegisterServer(kCounterClsid, WIDE("Counter"), WIDE("/opt/x/\u00e9.ax")),
            S_OK);
  const std::u16string key = Utf8ToUtf16("CLSID\\" + Braced(kCounterClsid) + "\\InprocServer32");
  HKEY hKey = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hKey), ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExW(hKey, nullptr, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  std::u16string path(size / 2, u'\0');
  ASSERT_EQ(RegQueryValueExW(hKey, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(path.data()),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(path, std::u16string(u"/opt/x/\u00e9.ax") + u'\0') << "with its terminator";
  EXPECT_EQ(RegCloseKey(hKey), ERROR_SUCCESS);

  ASSERT_EQ(AMovieSetupUnregisterServer(kCounterClsid), S_OK);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &hKey),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
