#include <gtest/gtest.h>

#include <vector>

#include "dshow/Streams.h"
#include "host/SinkFilter.h"

namespace {

constexpr CLSID kTestSource = GuidFromText("1F0C2B7E-3D4A-4E5B-8C6D-7E8F9A0B1C2D");

// An output pin offering a list of media types; its DecideBufferSize can be made
// to refuse the first allocators it is offered.
class CTypedPin : public CSourceStream {
 public:
  CTypedPin(HRESULT* phr, CSource* pFilter, LPCWSTR name, std::vector<CMediaType> offeredTypes)
      : CSourceStream(nullptr, phr, pFilter, name), types(std::move(offeredTypes)) {}

  HRESULT CheckMediaType(const CMediaType* pmt) override {
    for (const auto& t : types)
      if (t == *pmt) return S_OK;
    return E_FAIL;
  }
  HRESULT GetMediaType(int iPosition, CMediaType* pmt) override {
    if (iPosition < 0) return E_INVALIDARG;
    if (iPosition >= static_cast<int>(types.size())) return VFW_S_NO_MORE_ITEMS;
    *pmt = types[static_cast<size_t>(iPosition)];
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* request) override {
    offered.push_back(pAlloc);
    if (refusals > 0) {
      --refusals;
      return E_FAIL;
    }
    request->cBuffers = 2;
    request->cbBuffer = 1000;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = pAlloc->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    return actual.cbBuffer < 1000 ? E_FAIL : S_OK;
  }
  HRESULT FillBuffer(IMediaSample*) override { return S_FALSE; }
  IMemAllocator* Allocator() const { return m_pAllocator; }

  std::vector<CMediaType> types;
  std::vector<IMemAllocator*> offered;
  int refusals = 0;
};

class CTypedSource : public CSource {
 public:
  CTypedSource() : CSource(nullptr, nullptr, kTestSource, &hr) {}
  HRESULT hr = S_OK;
};

CMediaType Type(const GUID& major, const GUID& sub = GUID_NULL) {
  CMediaType mt(&major);
  mt.SetSubtype(&sub);
  return mt;
}

// A source with one pin and a sink, each held by a reference.
struct Graph {
  explicit Graph(std::vector<CMediaType> types, const GUID& sinkMajor = GUID_NULL)
      : source(new CTypedSource), sink(new CSinkFilter(sinkMajor)) {
    source->AddRef();
    sink->AddRef();
    HRESULT hr = S_OK;
    pin = new CTypedPin(&hr, source, WIDE("Out"), std::move(types));
  }
  ~Graph() {
    pin->Disconnect();
    sink->GetPin(0)->Disconnect();
    sink->Release();
    source->Release();
  }
  IPin* In() { return sink->GetPin(0); }
  CTypedSource* source;
  CSinkFilter* sink;
  CTypedPin* pin;
};

TEST(PinConnection, TheFirstTypeBothSidesAcceptIsChosen) {
  Graph g({Type(MEDIATYPE_Audio), Type(MEDIATYPE_Video, MEDIASUBTYPE_RGB24),
           Type(MEDIATYPE_Video, MEDIASUBTYPE_H264)},
          MEDIATYPE_Video);
  ASSERT_EQ(g.pin->Connect(g.In(), nullptr), S_OK);
  AM_MEDIA_TYPE mt;
  ASSERT_EQ(g.pin->ConnectionMediaType(&mt), S_OK);
  EXPECT_TRUE(mt.subtype == MEDIASUBTYPE_RGB24);
  FreeMediaType(mt);
  EXPECT_TRUE(g.sink->GetConnectionType().subtype == MEDIASUBTYPE_RGB24);
  IPin* other = nullptr;
  ASSERT_EQ(g.In()->ConnectedTo(&other), S_OK);
  EXPECT_EQ(other, static_cast<IPin*>(g.pin));
  other->Release();
}

TEST(PinConnection, APartialTypeNarrowsTheChoice) {
  Graph g({Type(MEDIATYPE_Video, MEDIASUBTYPE_RGB24), Type(MEDIATYPE_Video, MEDIASUBTYPE_H264)});
  const CMediaType wanted = Type(MEDIATYPE_Video, MEDIASUBTYPE_H264);
  ASSERT_EQ(g.pin->Connect(g.In(), &wanted), S_OK);
  EXPECT_TRUE(g.sink->GetConnectionType().subtype == MEDIASUBTYPE_H264);
}

TEST(PinConnection, RefusalsLeaveBothPinsFree) {
  const struct {
    const char* what;
    GUID sinkMajor;
    bool sameDirection;
    HRESULT expected;
  } table[] = {
      {"no common type", MEDIATYPE_Audio, false, VFW_E_NO_ACCEPTABLE_TYPES},
      {"two outputs", GUID_NULL, true, VFW_E_INVALID_DIRECTION},
  };
  for (const auto& row : table) {
    Graph g({Type(MEDIATYPE_Video)}, row.sinkMajor);
    Graph other({Type(MEDIATYPE_Video)});
    IPin* target = row.sameDirection ? static_cast<IPin*>(other.pin) : g.In();
    EXPECT_EQ(g.pin->Connect(target, nullptr), row.expected) << row.what;
    EXPECT_FALSE(g.pin->IsConnected()) << row.what;
    IPin* connected = nullptr;
    EXPECT_EQ(target->ConnectedTo(&connected), VFW_E_NOT_CONNECTED) << row.what;
    AM_MEDIA_TYPE mt;
    EXPECT_EQ(g.pin->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
    EXPECT_TRUE(mt.majortype == GUID_NULL);
  }
}

TEST(PinConnection, AConnectedPinRefusesAnotherConnection) {
  Graph g({Type(MEDIATYPE_Video)});
  ASSERT_EQ(g.pin->Connect(g.In(), nullptr), S_OK);
  Graph second({Type(MEDIATYPE_Video)});
  EXPECT_EQ(g.pin->Connect(second.In(), nullptr), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(second.pin->Connect(g.In(), nullptr), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(g.pin->Disconnect(), S_OK);
  EXPECT_EQ(g.pin->Disconnect(), S_FALSE);
}

TEST(PinConnection, TheDownstreamAllocatorIsUsedWhenItCanBeSized) {
  Graph g({Type(MEDIATYPE_Video)});
  ASSERT_EQ(g.pin->Connect(g.In(), nullptr), S_OK);
  ASSERT_EQ(g.pin->offered.size(), 1u);
  IMemInputPin* input = nullptr;
  ASSERT_EQ(g.In()->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input)), S_OK);
  IMemAllocator* theirs = nullptr;
  ASSERT_EQ(input->GetAllocator(&theirs), S_OK);
  EXPECT_EQ(theirs, g.pin->Allocator());
  ALLOCATOR_PROPERTIES props{};
  theirs->GetProperties(&props);
  EXPECT_EQ(props.cBuffers, 2);
  EXPECT_EQ(props.cbBuffer, 1000);
  theirs->Release();
  input->Release();
}

TEST(PinConnection, ARefusedDownstreamAllocatorGivesWayToTheProjectsOwn) {
  Graph g({Type(MEDIATYPE_Video)});
  g.pin->refusals = 1;
  ASSERT_EQ(g.pin->Connect(g.In(), nullptr), S_OK);
  ASSERT_EQ(g.pin->offered.size(), 2u);
  EXPECT_NE(g.pin->offered[0], g.pin->offered[1]);
  EXPECT_EQ(g.pin->Allocator(), g.pin->offered[1]);
  EXPECT_NE(dynamic_cast<CMemAllocator*>(g.pin->Allocator()), nullptr);
}

TEST(PinConnection, NoUsableAllocatorFailsTheConnection) {
  Graph g({Type(MEDIATYPE_Video)});
  g.pin->refusals = 2;
  EXPECT_TRUE(FAILED(g.pin->Connect(g.In(), nullptr)));
  EXPECT_FALSE(g.pin->IsConnected());
  EXPECT_EQ(g.pin->Allocator(), nullptr);
  IPin* connected = nullptr;
  EXPECT_EQ(g.In()->ConnectedTo(&connected), VFW_E_NOT_CONNECTED);
  g.pin->refusals = 0;
  EXPECT_EQ(g.pin->Connect(g.In(), nullptr), S_OK);
}

TEST(PinConnection, MediaTypesAreEnumeratedInOrder) {
  Graph g({Type(MEDIATYPE_Audio), Type(MEDIATYPE_Video), Type(MEDIATYPE_Stream)});
  IEnumMediaTypes* pEnum = nullptr;
  ASSERT_EQ(g.pin->EnumMediaTypes(&pEnum), S_OK);
  AM_MEDIA_TYPE* types[4] = {};
  ULONG fetched = 0;
  EXPECT_EQ(pEnum->Next(4, types, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 3u);
  EXPECT_TRUE(types[0]->majortype == MEDIATYPE_Audio);
  EXPECT_TRUE(types[2]->majortype == MEDIATYPE_Stream);
  for (ULONG i = 0; i < fetched; ++i) DeleteMediaType(types[i]);
  EXPECT_EQ(pEnum->Reset(), S_OK);
  EXPECT_EQ(pEnum->Skip(3), S_OK);
  EXPECT_EQ(pEnum->Skip(1), S_FALSE);
  pEnum->Reset();
  EXPECT_EQ(pEnum->Skip(1), S_OK);
  IEnumMediaTypes* clone = nullptr;
  ASSERT_EQ(pEnum->Clone(&clone), S_OK);
  ASSERT_EQ(clone->Next(1, types, nullptr), S_OK);
  EXPECT_TRUE(types[0]->majortype == MEDIATYPE_Video);
  DeleteMediaType(types[0]);
  EXPECT_EQ(clone->Next(2, types, nullptr), E_INVALIDARG);
  clone->Release();
  pEnum->Release();
}

TEST(PinConnection, PinsAreFoundByNameAndEnumeratedUntilTheSetChanges) {
  Graph g({Type(MEDIATYPE_Video)});
  HRESULT hr = S_OK;
  auto* second = new CTypedPin(&hr, g.source, WIDE("Second"), {Type(MEDIATYPE_Audio)});
  IPin* found = nullptr;
  ASSERT_EQ(g.source->FindPin(WIDE("Second"), &found), S_OK);
  EXPECT_EQ(found, static_cast<IPin*>(second));
  found->Release();
  EXPECT_EQ(g.source->FindPin(WIDE("Third"), &found), VFW_E_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  LPWSTR id = nullptr;
  ASSERT_EQ(second->QueryId(&id), S_OK);
  EXPECT_EQ(lstrcmpW(id, WIDE("Second")), 0);
  CoTaskMemFree(id);
  PIN_INFO info;
  ASSERT_EQ(second->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(g.source));
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  EXPECT_EQ(lstrcmpW(info.achName, WIDE("Second")), 0);
  info.pFilter->Release();

  IEnumPins* pEnum = nullptr;
  ASSERT_EQ(g.source->EnumPins(&pEnum), S_OK);
  IPin* pins[3] = {};
  ULONG fetched = 0;
  ASSERT_EQ(pEnum->Next(1, pins, &fetched), S_OK);
  EXPECT_EQ(pins[0], static_cast<IPin*>(g.pin));
  pins[0]->Release();
  // Taken out of the pin set, not deleted: the enumerator notices.
  EXPECT_EQ(g.source->RemovePin(second), S_OK);
  EXPECT_EQ(g.source->RemovePin(second), S_FALSE);
  EXPECT_EQ(pEnum->Next(1, pins, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
  pEnum->Reset();
  EXPECT_EQ(pEnum->Next(3, pins, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  pins[0]->Release();
  pEnum->Release();
  EXPECT_EQ(g.source->GetPinCount(), 1);
  EXPECT_EQ(g.source->FindPinNumber(second), -1);
  g.source->AddPin(second);  // back, so that the filter deletes it
  EXPECT_EQ(g.source->FindPinNumber(second), 1);
}

TEST(PinConnection, PinReferencesAreTheFiltersAndQueryInterfaceIsSymmetric) {
  Graph g({Type(MEDIATYPE_Video)});
  IPin* pin = g.pin;
  IQualityControl* quality = nullptr;
  ASSERT_EQ(pin->QueryInterface(IID_IQualityControl, reinterpret_cast<void**>(&quality)), S_OK);
  Quality q{};
  EXPECT_EQ(quality->Notify(g.source, q), E_NOTIMPL);
  IPin* back = nullptr;
  ASSERT_EQ(quality->QueryInterface(IID_IPin, reinterpret_cast<void**>(&back)), S_OK);
  EXPECT_EQ(back, pin);
  back->Release();
  quality->Release();
  void* none = nullptr;
  EXPECT_EQ(pin->QueryInterface(IID_IMemInputPin, &none), E_NOINTERFACE);
  // Two more references on the pin are two more on its filter.
  const ULONG before = g.source->AddRef();
  pin->AddRef();
  EXPECT_EQ(g.source->AddRef(), before + 2);
  g.source->Release();
  pin->Release();
  g.source->Release();
}

}  // namespace
