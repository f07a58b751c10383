#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "dshow/Streams.h"

namespace {

// An allocator held by a reference for the test's duration.
struct Allocator {
  Allocator() {
    HRESULT hr = S_OK;
    p = new CMemAllocator(nullptr, nullptr, &hr);
    p->AddRef();
  }
  ~Allocator() { p->Release(); }
  HRESULT Set(LONG count, LONG size, LONG align, LONG prefix, ALLOCATOR_PROPERTIES* actual) {
    ALLOCATOR_PROPERTIES request = {count, size, align, prefix};
    return p->SetProperties(&request, actual);
  }
  CMemAllocator* p;
};

TEST(Allocator, HonoursAlignmentAndPrefix) {
  Allocator a;
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(a.Set(3, 100, 64, 16, &actual), S_OK);
  EXPECT_EQ(actual.cBuffers, 3);
  EXPECT_EQ(actual.cbBuffer, 112);  // prefix plus buffer rounded to 128
  EXPECT_EQ(actual.cbAlign, 64);
  EXPECT_EQ(actual.cbPrefix, 16);
  ASSERT_EQ(a.p->Commit(), S_OK);
  IMediaSample* samples[3] = {};
  for (auto& s : samples) {
    ASSERT_EQ(a.p->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(s->GetPointer(&data), S_OK);
    EXPECT_EQ((reinterpret_cast<uintptr_t>(data) - 16) % 64, 0u);
    EXPECT_EQ(s->GetSize(), 112);
    std::memset(data - 16, 0xAB, 16 + 112);  // the prefix and the buffer are the sample's
  }
  for (auto& s : samples) s->Release();
  EXPECT_EQ(a.p->Decommit(), S_OK);
}

TEST(Allocator, RefusesBadPropertiesAndChangesWhileCommitted) {
  Allocator a;
  ALLOCATOR_PROPERTIES actual{};
  EXPECT_EQ(a.Set(1, 10, 3, 0, &actual), VFW_E_BADALIGN);
  EXPECT_EQ(a.Set(1, 10, 0, 0, &actual), VFW_E_BADALIGN);
  EXPECT_EQ(a.Set(-1, 10, 1, 0, &actual), E_INVALIDARG);
  EXPECT_EQ(a.p->Commit(), VFW_E_SIZENOTSET);
  ASSERT_EQ(a.Set(1, 10, 1, 0, &actual), S_OK);
  ASSERT_EQ(a.p->Commit(), S_OK);
  EXPECT_EQ(a.Set(2, 10, 1, 0, &actual), VFW_E_ALREADY_COMMITTED);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a.p->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  a.p->Decommit();
  EXPECT_EQ(a.Set(2, 10, 1, 0, &actual), VFW_E_BUFFERS_OUTSTANDING);
  s->Release();
  EXPECT_EQ(a.Set(2, 10, 1, 0, &actual), S_OK);
}

TEST(Allocator, GetBufferWaitsForAReleasedSample) {
  Allocator a;
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(a.Set(1, 10, 1, 0, &actual), S_OK);
  ASSERT_EQ(a.p->Commit(), S_OK);
  IMediaSample* first = nullptr;
  ASSERT_EQ(a.p->GetBuffer(&first, nullptr, nullptr, 0), S_OK);
  IMediaSample* none = nullptr;
  EXPECT_EQ(a.p->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  EXPECT_EQ(none, nullptr);

  std::atomic<bool> got{false};
  IMediaSample* second = nullptr;
  std::thread waiter([&] {
    EXPECT_EQ(a.p->GetBuffer(&second, nullptr, nullptr, 0), S_OK);
    got = true;
  });
  Sleep(30);
  EXPECT_FALSE(got);
  first->Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(second, first);  // the same buffer, back from the free list
  second->Release();
}

TEST(Allocator, DecommitReleasesAWaitingGetBuffer) {
  Allocator a;
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(a.Set(1, 10, 1, 0, &actual), S_OK);
  ASSERT_EQ(a.p->Commit(), S_OK);
  IMediaSample* held = nullptr;
  ASSERT_EQ(a.p->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  HRESULT result = S_OK;
  std::thread waiter([&] {
    IMediaSample* s = nullptr;
    result = a.p->GetBuffer(&s, nullptr, nullptr, 0);
  });
  Sleep(20);
  a.p->Decommit();
  waiter.join();
  EXPECT_EQ(result, VFW_E_NOT_COMMITTED);
  held->Release();  // the last sample back: the pool's memory goes
  ASSERT_EQ(a.p->Commit(), S_OK);
  ASSERT_EQ(a.p->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
  held->Release();
}

TEST(Allocator, SampleOutlivesItsAllocatorsLastOtherReference) {
  HRESULT hr = S_OK;
  auto* allocator = new CMemAllocator(nullptr, nullptr, &hr);
  allocator->AddRef();
  ALLOCATOR_PROPERTIES request = {1, 10, 1, 0}, actual{};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  allocator->Decommit();
  allocator->Release();  // the sample still holds the allocator
  BYTE* data = nullptr;
  ASSERT_EQ(s->GetPointer(&data), S_OK);
  std::memset(data, 1, 10);
  s->Release();  // frees both (checked by the sanitizer builds)
}

TEST(MediaSample, PropertiesFollowTheirSettersAndClearOnRelease) {
  Allocator a;
  ALLOCATOR_PROPERTIES actual{};
  ASSERT_EQ(a.Set(1, 32, 1, 0, &actual), S_OK);
  ASSERT_EQ(a.p->Commit(), S_OK);
  IMediaSample* s = nullptr;
  ASSERT_EQ(a.p->GetBuffer(&s, nullptr, nullptr, 0), S_OK);

  REFERENCE_TIME start = 5, stop = 9;
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  start = 100;
  EXPECT_EQ(s->SetTime(&start, nullptr), S_OK);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
  EXPECT_EQ(stop, 101);
  stop = 150;
  s->SetTime(&start, &stop);
  stop = 0;
  EXPECT_EQ(s->GetTime(&start, &stop), S_OK);
  EXPECT_EQ(stop, 150);
  LONGLONG mstart = 0, mstop = 0;
  EXPECT_EQ(s->GetMediaTime(&mstart, &mstop), VFW_E_MEDIA_TIME_NOT_SET);

  EXPECT_EQ(s->SetActualDataLength(33), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(7), S_OK);
  EXPECT_EQ(s->GetActualDataLength(), 7);

  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  s->SetSyncPoint(TRUE);
  s->SetPreroll(TRUE);
  s->SetDiscontinuity(TRUE);
  EXPECT_EQ(s->IsSyncPoint(), S_OK);
  EXPECT_EQ(s->IsPreroll(), S_OK);
  EXPECT_EQ(s->IsDiscontinuity(), S_OK);

  AM_MEDIA_TYPE* pmt = reinterpret_cast<AM_MEDIA_TYPE*>(1);
  EXPECT_EQ(s->GetMediaType(&pmt), S_FALSE);
  EXPECT_EQ(pmt, nullptr);
  CMediaType type(&MEDIATYPE_Audio);
  EXPECT_EQ(s->SetMediaType(&type), S_OK);
  ASSERT_EQ(s->GetMediaType(&pmt), S_OK);
  EXPECT_TRUE(pmt->majortype == MEDIATYPE_Audio);
  DeleteMediaType(pmt);

  s->Release();
  ASSERT_EQ(a.p->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->IsPreroll(), S_FALSE);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(s->GetMediaType(&pmt), S_FALSE);
  EXPECT_EQ(s->GetActualDataLength(), 32);
  s->Release();
}

}  // namespace
