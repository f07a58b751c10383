// The base classes' module support over this program's own template table:
// DllGetClassObject, the class factory's aggregation rules and failure paths,
// server locks and DllCanUnloadNow, and DllEntryPoint's initialisation calls.
#include <gtest/gtest.h>

#include <new>

#include "platform/Uuids.h"
#include "tests/module/TestModule.h"

namespace test_module {

// One record for the whole process, built on first use and starting at zero. CounterInit changes
// it through the reference, and it is never reset, so tests compare it with an earlier copy.
InitCalls& Init() {
  static InitCalls calls;
  return calls;
}

// Runs on across all tests, like the record above; a test notes the value first and checks the
// difference.
int& Destroyed() {
  static int count = 0;
  return count;
}

namespace {

int g_created = 0;

// Can be created alone or inside an outer object. DECLARE_IUNKNOWN sends the ordinary IUnknown
// calls to the owner, which is the outer object if there is one, while the NonDelegating methods
// act on this object itself.
class CTestObject : public CUnknown, public ITestValue {
 public:
  explicit CTestObject(LPUNKNOWN outer) : CUnknown(nullptr, outer) { ++g_created; }
  ~CTestObject() override { ++Destroyed(); }

  DECLARE_IUNKNOWN
  STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The object has two bases, so the cast is needed to hand out the address of the ITestValue
    // part; GetInterface also takes the reference the caller will release.
    if (riid == IID_ITestValue) return GetInterface(static_cast<ITestValue*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  int STDMETHODCALLTYPE Value() override { return 42; }
};

// Writes the status only on failure, so on success the value the caller put there stands. The
// plain new in the tests' other creators would throw instead of giving null.
CUnknown* WINAPI CreateCounter(LPUNKNOWN outer, HRESULT* phr) {
  auto* object = new (std::nothrow) CTestObject(outer);
  if (!object) *phr = E_OUTOFMEMORY;
  return object;
}

// Returns an object together with a failure status, so the factory has to delete the object and
// must not hand it out.
CUnknown* WINAPI CreateFailing(LPUNKNOWN outer, HRESULT* phr) {
  *phr = E_ABORT;
  return new CTestObject(outer);
}

// Gives neither an object nor a status, so the factory has to supply the error itself.
CUnknown* WINAPI CreateSilent(LPUNKNOWN, HRESULT*) { return nullptr; }

// The exception must end inside the factory and become a status, because COM callers expect an
// HRESULT and not a C++ exception.
CUnknown* WINAPI CreateThrowing(LPUNKNOWN, HRESULT*) { throw std::bad_alloc(); }

// Both branches name an int counter, so the increment applies to whichever one is chosen. The
// class pointer is kept to show which template the call was made for.
void CALLBACK CounterInit(BOOL loading, const CLSID* clsid) {
  ++(loading ? Init().loading : Init().unloading);
  Init().lastClsid = clsid;
}

const AMOVIESETUP_MEDIATYPE kInputTypes[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB24},
                                             {&MEDIATYPE_Stream, nullptr}};
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
// The two pins have opposite values in all four flags, so a mixed-up flag shows. The quotes and
// backslash in the first name test escaping. The counts 2 and 1 must match the lengths of the type
// arrays, since the arrays are passed as bare pointers.
const AMOVIESETUP_PIN kFilterPins[] = {
    {const_cast<LPWSTR>(WIDE("In \"quoted\" \\ pin")), TRUE, FALSE, FALSE, TRUE, &kConnectsToFilter,
     WIDE("Other Pin"), 2, kInputTypes},
    {const_cast<LPWSTR>(WIDE("Out")), FALSE, TRUE, TRUE, FALSE, nullptr, nullptr, 1, kOutputTypes},
};

}  // namespace

// The merit is a little above a named constant, so it cannot be confused with a default. The pin
// count must match kFilterPins.
const AMOVIESETUP_FILTER kFilterSetup = {&kFilterClsid, WIDE("Test Filter \u00e9t\u00e9"),
                                         MERIT_NORMAL + 3, 2, kFilterPins};

}  // namespace test_module

using namespace test_module;

// The base classes find this table and its count by these exact global names, so neither can be
// renamed or moved into a namespace. One entry has an initialisation routine and one has filter
// setup data; the DllEntryPoint test relies on the first of these.
CFactoryTemplate g_Templates[] = {
    {WIDE("Counter"), &kCounterClsid, test_module::CreateCounter, test_module::CounterInit,
     nullptr},
    {WIDE("Failing"), &kFailingClsid, test_module::CreateFailing, nullptr, nullptr},
    {WIDE("Silent"), &kSilentClsid, test_module::CreateSilent, nullptr, nullptr},
    {WIDE("Throwing"), &kThrowingClsid, test_module::CreateThrowing, nullptr, nullptr},
    {WIDE("Test Filter"), &kFilterClsid, test_module::CreateCounter, nullptr, &kFilterSetup},
};
int g_cTemplates = sizeof g_Templates / sizeof g_Templates[0];

namespace {

constexpr CLSID kUnknownClsid = GuidFromText("D1E2F3A4-B5C6-4D7E-8F90-A1B2C3D4E5F6");

// A factory for a class, held by one reference.
struct Factory {
  // p is null before this body runs, so a failed call leaves nothing for the destructor to
  // release. A test that releases the factory early must set p to null, or it is released twice.
  explicit Factory(REFCLSID clsid) {
    hr = DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&p));
  }
  ~Factory() {
    if (p) p->Release();
  }
  HRESULT hr;
  IClassFactory* p = nullptr;
};

// An outer object that aggregates one inner object and hands out its
// interfaces as its own. It lives on the stack: references are only counted.
class COuter : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    // inner is filled in by CreateInstance, so before that just IUnknown is answered. The inner
    // object takes the new reference through its owner, which raises refs here and not its own
    // count.
    if (inner) return inner->QueryInterface(riid, ppv);
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

  IUnknown* inner = nullptr;
  LONG refs = 1;
};

TEST(DllGetClassObject, RefusesOtherInterfacesBeforeLookingAtTheClass) {
  for (const IID& iid : {IID_IMediaSeeking, IID_IBaseFilter, IID_ITestValue}) {
    // The known and the unknown class give the same error, which shows that the interface is
    // checked first.
    for (const CLSID& clsid : {kCounterClsid, kUnknownClsid}) {
      // A non-null start value makes the null afterwards prove that the call cleared the pointer.
      void* pv = reinterpret_cast<void*>(1);
      EXPECT_EQ(DllGetClassObject(clsid, iid, &pv), E_NOINTERFACE);
      EXPECT_EQ(pv, nullptr);
    }
  }
}

TEST(DllGetClassObject, UnknownClassIsNotAvailable) {
  for (const IID& iid : {IID_IClassFactory, IID_IUnknown}) {
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(DllGetClassObject(kUnknownClsid, iid, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
  }
  EXPECT_EQ(DllGetClassObject(kCounterClsid, IID_IClassFactory, nullptr), E_POINTER);
}

TEST(DllGetClassObject, FactoryAnswersForItsUnknownAndCreatesTheTemplatesClass) {
  IUnknown* unknown = nullptr;
  ASSERT_EQ(DllGetClassObject(kCounterClsid, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
            S_OK);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(unknown->QueryInterface(IID_IBaseFilter, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  // The factory pointer holds its own reference, so the factory outlives the unknown it was
  // obtained from.
  unknown->Release();

  ITestValue* value = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITestValue, reinterpret_cast<void**>(&value)),
            S_OK);
  EXPECT_EQ(value->Value(), 42);
  const int destroyed = Destroyed();
  EXPECT_EQ(value->Release(), 0u);
  EXPECT_EQ(Destroyed(), destroyed + 1);
  factory->Release();
}

TEST(ClassFactory, OuterUnknownOnlyWithIUnknown) {
  Factory factory(kCounterClsid);
  ASSERT_EQ(factory.hr, S_OK);
  COuter outer;
  const int created = g_created;
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory.p->CreateInstance(&outer, IID_ITestValue, &pv), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(g_created, created) << "no object is made for a refused aggregation";
  EXPECT_EQ(outer.refs, 1);
}

TEST(ClassFactory, AggregatedObjectDelegatesToItsOuterUnknown) {
  Factory factory(kCounterClsid);
  COuter outer;
  // With an outer object, IID_IUnknown yields the inner object's own, non-delegating IUnknown. The
  // outer object must keep this pointer, as it is the one that controls the inner object's life.
  ASSERT_EQ(factory.p->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  ASSERT_NE(outer.inner, nullptr);
  EXPECT_EQ(outer.refs, 1) << "creation takes no reference on the outer object";

  ITestValue* value = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_ITestValue, reinterpret_cast<void**>(&value)), S_OK);
  EXPECT_EQ(value->Value(), 42);
  EXPECT_EQ(outer.refs, 2) << "the inner object's interface counts on the outer one";
  // COM identity: asking an aggregated interface for IUnknown must lead to the outer object. refs
  // goes from 1 to 2 for value and 3 for identity, and the two releases bring it back to 1.
  IUnknown* identity = nullptr;
  ASSERT_EQ(value->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  value->Release();
  EXPECT_EQ(outer.refs, 1);

  const int destroyed = Destroyed();
  EXPECT_EQ(outer.inner->Release(), 0u);
  EXPECT_EQ(Destroyed(), destroyed + 1);
}

// The object has to exist before it can be asked for the interface, so unlike a refused
// aggregation this creates one and must destroy it again.
TEST(ClassFactory, UnsupportedInterfaceLeavesNoObject) {
  Factory factory(kCounterClsid);
  const int destroyed = Destroyed();
  void* pv = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory.p->CreateInstance(nullptr, IID_IMediaSeeking, &pv), E_NOINTERFACE);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(Destroyed(), destroyed + 1);
  EXPECT_EQ(factory.p->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
}

TEST(ClassFactory, FailedCreationReturnsItsStatusAndNoObject) {
  struct Case {
    const char* name;
    CLSID clsid;
    HRESULT expected;
    int destroyed;  // objects the factory must delete
  };
  const Case cases[] = {
      {"object with a failure status", kFailingClsid, E_ABORT, 1},
      {"no object, no status", kSilentClsid, E_OUTOFMEMORY, 0},
      {"std::bad_alloc", kThrowingClsid, E_OUTOFMEMORY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Factory factory(c.clsid);
    ASSERT_EQ(factory.hr, S_OK);
    // Taken after the factory is made, so the factory is in both counts and any difference comes
    // from CreateInstance.
    const LONG objects = CBaseObject::ObjectsActive();
    const int destroyed = Destroyed();
    void* pv = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory.p->CreateInstance(nullptr, IID_IUnknown, &pv), c.expected);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(Destroyed(), destroyed + c.destroyed);
    EXPECT_EQ(CBaseObject::ObjectsActive(), objects);
  }
}

TEST(DllCanUnloadNow, CountsObjectsFactoriesAndServerLocks) {
  ASSERT_EQ(DllCanUnloadNow(), S_OK) << "an earlier test left an object alive";

  IClassFactory* factory = nullptr;
  ASSERT_EQ(DllGetClassObject(kCounterClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "a factory is an object of the module";

  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  IUnknown* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)),
            S_OK);
  // The factory goes first, leaving the object and the lock to keep the module loaded; then the
  // object goes and the lock does so alone.
  factory->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  object->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the server lock is still held";

  // The lock belongs to the module and not to the factory that set it, so a new factory can undo
  // it.
  ASSERT_EQ(DllGetClassObject(kCounterClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the factory itself";
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)),
            S_OK);
  factory->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE) << "the object outlives its factory";
  object->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_OK) << "after the last release";
}

// If two extra unlocks took the count to -2, the lock after them would give -1 and go unnoticed;
// the count has to stop at zero. The factories are released by hand because a live one would cause
// S_FALSE by itself.
TEST(DllCanUnloadNow, UnbalancedUnlockDoesNotHideALaterLock) {
  Factory factory(kCounterClsid);
  factory.p->LockServer(FALSE);
  factory.p->LockServer(FALSE);
  factory.p->LockServer(TRUE);
  factory.p->Release();
  factory.p = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  Factory again(kCounterClsid);
  again.p->LockServer(FALSE);
  again.p->Release();
  again.p = nullptr;
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST(DllEntryPoint, RecordsTheInstanceAndRunsInitialisationOnAttachAndDetach) {
  static const int anchor = 0;
  // Any distinct address will do as an instance handle here, since the test only compares it.
  const auto instance = reinterpret_cast<HINSTANCE>(const_cast<int*>(&anchor));
  // A copy, not a reference, so that it keeps the old counts while the calls change the record.
  const InitCalls before = Init();
  EXPECT_TRUE(DllEntryPoint(instance, DLL_PROCESS_ATTACH, nullptr));
  EXPECT_EQ(g_hInst, instance);
  EXPECT_EQ(Init().loading, before.loading + 1) << "only the template with a routine";
  EXPECT_EQ(Init().unloading, before.unloading);
  ASSERT_NE(Init().lastClsid, nullptr);
  EXPECT_EQ(*Init().lastClsid, kCounterClsid);

  EXPECT_TRUE(DllEntryPoint(instance, DLL_THREAD_ATTACH, nullptr));
  EXPECT_EQ(Init().loading, before.loading + 1);

  EXPECT_TRUE(DllEntryPoint(instance, DLL_PROCESS_DETACH, nullptr));
  EXPECT_EQ(Init().loading, before.loading + 1);
  EXPECT_EQ(Init().unloading, before.unloading + 1);
  // Puts the global back so that no later test sees the made-up handle.
  g_hInst = nullptr;
}

}  // namespace
