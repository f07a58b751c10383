// The built module (its path in HALVANE_MODULE), loaded as a client loads it:
// what its dynamic symbol table exports, what DllGetClassObject and
// DllCanUnloadNow answer, and what DllRegisterServer writes and
// DllUnregisterServer removes.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>

#include "platform/RegistrationStore.h"
#include "platform/Uuids.h"
#include "tests/module/TestModule.h"

namespace {

using namespace test_module;

constexpr CLSID kSourceFilter = GuidFromText("B671297A-924B-4CAD-8BF9-B5EFE9BEEFC2");

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using NoArgumentFn = HRESULT (*)();

// The defined global and weak symbols of an ELF64 file's dynamic symbol table;
// empty when the file cannot be read as one.
std::set<std::string> ExportedSymbols(const std::string& path) {
  // A file that cannot be opened gives an empty vector, which the size check below turns into an
  // empty set.
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  std::set<std::string> names;
  Elf64_Ehdr header;
  if (file.size() < sizeof header) return names;
  // Headers and symbols are copied out because the byte buffer need not have the alignment these
  // structures require.
  std::memcpy(&header, file.data(), sizeof header);
  // The offset is compared with the file size before it is subtracted, so the subtraction cannot
  // wrap; dividing the rest by the entry size avoids a product that could overflow.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shoff > file.size() ||
      header.e_shnum > (file.size() - header.e_shoff) / sizeof(Elf64_Shdr))
    return names;
  // Does no bounds check of its own: the index must be below e_shnum, which the loop and the
  // sh_link test ensure.
  auto section = [&](size_t i) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + i * sizeof s, sizeof s);
    return s;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    // In a dynamic symbol section sh_link is the index of the section that holds its names.
    if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= header.e_shnum) continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    if (symbols.sh_offset > file.size() || symbols.sh_size > file.size() - symbols.sh_offset ||
        strings.sh_offset > file.size() || strings.sh_size > file.size() - strings.sh_offset)
      return {};
    // The division drops a partial entry at the end, so the copy stays inside the section.
    for (size_t k = 0; k < symbols.sh_size / sizeof(Elf64_Sym); ++k) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, file.data() + symbols.sh_offset + k * sizeof symbol, sizeof symbol);
      const int binding = ELF64_ST_BIND(symbol.st_info);
      // Undefined symbols are what the module imports, and local ones cannot be seen from outside,
      // so neither counts as an export.
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      if (symbol.st_name >= strings.sh_size) continue;
      const char* name = file.data() + strings.sh_offset + symbol.st_name;
      // strnlen stops at the end of the string section, so a name without a terminating zero
      // cannot run past it.
      names.insert(std::string(name, strnlen(name, strings.sh_size - symbol.st_name)));
    }
  }
  return names;
}

// The module is loaded once for the whole suite, so the tests share its lock and object counts and
// each must leave them balanced for the next.
class Module : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* path = std::getenv("HALVANE_MODULE");
    if (!path || !*path) {
      problem_ = "HALVANE_MODULE is not set";
      return;
    }
    path_ = path;
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call. RTLD_LOCAL keeps
    // the module's names out of the global scope, as this program may define entry points of the
    // same names.
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) problem_ = std::string("dlopen: ") + dlerror();
  }
  static void TearDownTestSuite() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
  }
  // A load problem is recorded by the suite set-up and reported here, so that a test fails with
  // the reason and its body, which would use a null handle, does not run.
  void SetUp() override { ASSERT_TRUE(problem_.empty()) << problem_; }

  // Gives null for an unknown name, so callers check the result before the first call. Fn is not
  // checked against the real signature and must match it.
  template <typename Fn>
  static Fn Entry(const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle_, name));
  }

  static inline std::string path_;
  static inline std::string problem_;
  static inline void* handle_ = nullptr;
};

// The comparison catches extra exports as well as absent ones; dlsym then shows that the loader
// finds the names too.
TEST_F(Module, ExportsExactlyTheFiveEntryPoints) {
  const std::set<std::string> expected = {"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                          "DllRegisterServer", "DllUnregisterServer"};
  EXPECT_EQ(ExportedSymbols(path_), expected);
  for (const std::string& name : expected) EXPECT_NE(dlsym(handle_, name.c_str()), nullptr) << name;
}

TEST_F(Module, ClassObjectOnlyForTheFilterClassAndItsFactoryInterfaces) {
  const auto getClassObject = Entry<GetClassObjectFn>("DllGetClassObject");
  ASSERT_NE(getClassObject, nullptr);
  // Random classes cannot be satisfied by a fixed list of refusals. The seed differs between runs,
  // so the failing class is printed with the message.
  std::mt19937_64 random(std::random_device{}());
  for (int i = 0; i < 8; ++i) {
    GUID clsid;
    const uint64_t words[2] = {random(), random()};
    std::memcpy(&clsid, words, sizeof clsid);
    if (clsid == kSourceFilter) continue;
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(clsid, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE)
        << GuidToString(clsid);
    EXPECT_EQ(pv, nullptr);
  }
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject(kSourceFilter, IID_IBaseFilter, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
}

TEST_F(Module, CanUnloadOnlyWhenTheFactoryIsReleased) {
  const auto getClassObject = Entry<GetClassObjectFn>("DllGetClassObject");
  const auto canUnloadNow = Entry<NoArgumentFn>("DllCanUnloadNow");
  ASSERT_NE(getClassObject, nullptr);
  ASSERT_NE(canUnloadNow, nullptr);
  EXPECT_EQ(canUnloadNow(), S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(getClassObject(kSourceFilter, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(canUnloadNow(), S_FALSE);

  // An outer unknown asking for anything but IUnknown is refused before any
  // object is made.
  IUnknown* outer = factory;
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(outer, IID_IBaseFilter, &pv), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(pv, nullptr);

  factory->LockServer(TRUE);
  // The count reaches zero although the server is locked: the lock keeps the module loaded, not
  // this factory.
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(canUnloadNow(), S_FALSE) << "locked";
  ASSERT_EQ(getClassObject(kSourceFilter, IID_IUnknown, reinterpret_cast<void**>(&factory)), S_OK);
  factory->LockServer(FALSE);
  factory->Release();
  EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(Module, RegistrationRoundTrip) {
  TempFolder folder;
  const std::string store = (folder.Path() / "registry").string();
  // Must come before DllRegisterServer is called, so that the module writes to a file in the
  // temporary folder. The folder is declared first and is therefore destroyed last, after the
  // variable has gone out of scope.
  ScopedEnvironment environment("HALVANE_REGISTRY", store);
  const auto registerServer = Entry<NoArgumentFn>("DllRegisterServer");
  const auto unregisterServer = Entry<NoArgumentFn>("DllUnregisterServer");
  ASSERT_NE(registerServer, nullptr);
  ASSERT_NE(unregisterServer, nullptr);

  ASSERT_EQ(registerServer(), S_OK);
  CRegistrationStore s;
  ASSERT_EQ(s.Load(store), ERROR_SUCCESS);
  // The placeholder separates an absent value from an empty one, which matters for ConnectsToPin:
  // it has to be present and empty.
  auto text = [&](const std::string& key, const std::string& name) {
    std::string t = "<missing>";
    if (const RegistryValue* v = s.GetValue(key, name)) CRegistrationStore::ValueText(*v, &t);
    return t;
  };
  // The start value stays unless the entry is a REG_DWORD of exactly four bytes, so a wrong type
  // or size fails the comparison instead of being read as a number.
  auto dword = [&](const std::string& key, const std::string& name) {
    DWORD d = 0xDEADBEEF;
    const RegistryValue* v = s.GetValue(key, name);
    if (v && v->type == REG_DWORD && v->data.size() == 4) std::memcpy(&d, v->data.data(), 4);
    return d;
  };
  // The registered path is expected to be absolute with links resolved, while the variable may
  // hold a relative one. realpath allocates its result, which is why it is copied and freed.
  char* real = realpath(path_.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string modulePath = real;
  std::free(real);

  // An empty value name stands for the key's default value, here the class's display name and,
  // below it, the module's path.
  const std::string classKey = "CLSID\\" + Braced(kSourceFilter);
  EXPECT_EQ(text(classKey, ""), "Halvane QT Source Filter");
  EXPECT_EQ(text(classKey + "\\InprocServer32", ""), modulePath);
  EXPECT_EQ(text(classKey + "\\InprocServer32", "ThreadingModel"), "Both");

  const std::string filter =
      "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + Braced(kSourceFilter);
  EXPECT_EQ(text(filter, "FriendlyName"), "Halvane QT Source Filter");
  EXPECT_EQ(text(filter, "CLSID"), Braced(kSourceFilter));
  EXPECT_EQ(dword(filter, "Merit"), 0x00400000u);
  // Stops the test if the pin keys differ, as the loop builds its paths from these three-digit
  // names.
  ASSERT_EQ(s.SubKeys(filter + "\\Pins"), (std::vector<std::string>{"000", "001"}));
  // The video pin registers a null subtype, and the loop expects it written out as a GUID of
  // zeros, not left away.
  const struct {
    const char* name;
    GUID major, minor;
  } pins[] = {{"Video Output", MEDIATYPE_Video, GUID_NULL},
              {"Audio Output", MEDIATYPE_Audio, MEDIASUBTYPE_PCM}};
  for (int p = 0; p < 2; ++p) {
    const std::string pin = filter + "\\Pins\\00" + std::to_string(p);
    SCOPED_TRACE(pins[p].name);
    EXPECT_EQ(text(pin, "Name"), pins[p].name);
    EXPECT_EQ(dword(pin, "Rendered"), 0u);
    EXPECT_EQ(dword(pin, "Output"), 1u);
    EXPECT_EQ(dword(pin, "ZeroInstances"), 1u);
    EXPECT_EQ(dword(pin, "ManyInstances"), 0u);
    EXPECT_EQ(text(pin, "ConnectsToFilter"), Braced(CLSID_NULL));
    EXPECT_EQ(text(pin, "ConnectsToPin"), "");
    ASSERT_EQ(s.SubKeys(pin + "\\Types"), std::vector<std::string>{"000"});
    EXPECT_EQ(text(pin + "\\Types\\000", "MajorType"), Braced(pins[p].major));
    EXPECT_EQ(text(pin + "\\Types\\000", "MinorType"), Braced(pins[p].minor));
  }

  ASSERT_EQ(unregisterServer(), S_OK);
  // s still holds what was read before unregistering, so the file is loaded again before the keys
  // are checked.
  ASSERT_EQ(s.Load(store), ERROR_SUCCESS);
  EXPECT_FALSE(s.KeyExists(classKey));
  EXPECT_FALSE(s.KeyExists(filter));
  EXPECT_TRUE(s.KeyExists("CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance"))
      << "the category stays for other filters";
}

}  // namespace
