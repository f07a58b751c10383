// The module this test program stands for: its factory template table
// (g_Templates, defined in ClassFactoryTest.cpp) with small test classes, and
// helpers for a private registration store.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "dshow/ClassFactory.h"
#include "platform/GuidText.h"

namespace test_module {

// A class with a creation function that succeeds, and an initialisation routine.
inline constexpr CLSID kCounterClsid = GuidFromText("5D0F6A52-8E1B-4C37-9A64-0B7E3F2C1D90");
// Creation returns an object together with a failure status.
inline constexpr CLSID kFailingClsid = GuidFromText("A3E95C07-62D4-4B1F-8E20-7C5B9D1F4A36");
// Creation returns no object and no failure.
inline constexpr CLSID kSilentClsid = GuidFromText("0C7B2E94-1D5A-4F68-B3E2-96A4C8D05F17");
// Creation throws std::bad_alloc.
inline constexpr CLSID kThrowingClsid = GuidFromText("E4829B3D-7F06-4A2C-9D51-3B6E0C8F7A25");
// A filter class with setup data: two pins, the first with two media types.
inline constexpr CLSID kFilterClsid = GuidFromText("7B1D4E86-C92A-4035-8F7E-D6A3B05C9E41");

inline constexpr IID IID_ITestValue = GuidFromText("96C3A1F8-2B7D-4E50-A4C9-18F0D3E6B72A");
inline constexpr GUID kConnectsToFilter = GuidFromText("3F6B8D21-A04C-47E9-B5D3-C29E7108FA64");

struct ITestValue : public IUnknown {
  virtual int STDMETHODCALLTYPE Value() = 0;

 protected:
  ~ITestValue() = default;
};

// Calls of the counter class's initialisation routine.
struct InitCalls {
  int loading = 0;
  int unloading = 0;
  const CLSID* lastClsid = nullptr;
};
InitCalls& Init();
// Objects of the test classes destroyed so far.
int& Destroyed();

// The filter setup data registered for kFilterClsid.
extern const AMOVIESETUP_FILTER kFilterSetup;

// A temporary folder removed with the object.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "halvane-module-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object (unsets it for
// nullopt) and restores what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnvironment() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string Braced(REFGUID guid) { return "{" + GuidToString(guid) + "}"; }

}  // namespace test_module
