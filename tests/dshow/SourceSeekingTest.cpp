#include <gtest/gtest.h>

#include <string>

#include "dshow/Streams.h"

namespace {

// Records the order of the Change calls and the positions each one saw.
class CSeeking : public CSourceSeeking {
 public:
  CSeeking() : CSourceSeeking(nullptr, nullptr, nullptr, &m_lock) {
    m_rtDuration = m_rtStop = 1000;
  }
  std::string calls;
  LONGLONG startSeen = -1;
  LONGLONG stopSeen = -1;

 protected:
  HRESULT ChangeStart() override {
    calls += "start;";
    startSeen = m_rtStart;
    stopSeen = m_rtStop;
    return S_OK;
  }
  HRESULT ChangeStop() override {
    calls += "stop;";
    return S_OK;
  }
  HRESULT ChangeRate() override {
    calls += "rate;";
    return S_OK;
  }

 private:
  CCritSec m_lock;
};

struct Seeking {
  Seeking() : p(new CSeeking) { p->NonDelegatingAddRef(); }
  ~Seeking() { p->NonDelegatingRelease(); }
  CSeeking* p;
};

TEST(SourceSeeking, SetPositionsStoresBothThenChangesStopBeforeStart) {
  Seeking s;
  LONGLONG start = 300, stop = 700;
  ASSERT_EQ(s.p->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop,
                              AM_SEEKING_AbsolutePositioning),
            S_OK);
  EXPECT_EQ(s.p->calls, "stop;start;");
  EXPECT_EQ(s.p->startSeen, 300);
  EXPECT_EQ(s.p->stopSeen, 700);
  LONGLONG current = 0;
  ASSERT_EQ(s.p->GetPositions(&current, &stop), S_OK);
  EXPECT_EQ(current, 300);
  EXPECT_EQ(stop, 700);
}

TEST(SourceSeeking, OnlyWhatChangedIsAnnounced) {
  const struct {
    DWORD startFlags;
    DWORD stopFlags;
    const char* calls;
    LONGLONG start;
    LONGLONG stop;
  } table[] = {
      {AM_SEEKING_AbsolutePositioning, AM_SEEKING_NoPositioning, "start;", 50, 1000},
      {AM_SEEKING_NoPositioning, AM_SEEKING_AbsolutePositioning, "stop;", 0, 50},
      {AM_SEEKING_RelativePositioning, AM_SEEKING_NoPositioning, "start;", 50, 1000},
      {AM_SEEKING_NoPositioning, AM_SEEKING_RelativePositioning, "stop;", 0, 1050},
      {AM_SEEKING_AbsolutePositioning, AM_SEEKING_IncrementalPositioning, "stop;start;", 50, 100},
      {AM_SEEKING_NoPositioning, AM_SEEKING_NoPositioning, "", 0, 1000},
  };
  for (const auto& row : table) {
    Seeking s;
    LONGLONG start = 50, stop = 50;
    ASSERT_EQ(s.p->SetPositions(&start, row.startFlags, &stop, row.stopFlags), S_OK);
    EXPECT_EQ(s.p->calls, row.calls);
    s.p->GetPositions(&start, &stop);
    EXPECT_EQ(start, row.start) << row.calls;
    EXPECT_EQ(stop, row.stop) << row.calls;
  }
}

TEST(SourceSeeking, ReturnTimeWritesTheNewPositionsBack) {
  Seeking s;
  LONGLONG start = 100;
  ASSERT_EQ(s.p->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  LONGLONG delta = 20, stop = 30;
  ASSERT_EQ(s.p->SetPositions(&delta, AM_SEEKING_RelativePositioning | AM_SEEKING_ReturnTime,
                              &stop, AM_SEEKING_IncrementalPositioning | AM_SEEKING_ReturnTime),
            S_OK);
  EXPECT_EQ(delta, 120);
  EXPECT_EQ(stop, 150);
}

TEST(SourceSeeking, RefusesWhatItCannotDo) {
  Seeking s;
  EXPECT_EQ(s.p->SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_POINTER);
  LONGLONG start = 1;
  EXPECT_EQ(s.p->SetPositions(&start, AM_SEEKING_IncrementalPositioning, nullptr, 0),
            E_INVALIDARG);
  EXPECT_EQ(s.p->calls, "");
  LONGLONG current = 0;
  EXPECT_EQ(s.p->GetCurrentPosition(&current), E_NOTIMPL);
  GUID frames = GuidFromText("7B785570-8C82-11CF-BC0C-00AA00AC74F6");
  EXPECT_EQ(s.p->SetTimeFormat(&frames), E_INVALIDARG);
  EXPECT_EQ(s.p->IsFormatSupported(&frames), S_FALSE);
  EXPECT_EQ(s.p->IsFormatSupported(&TIME_FORMAT_MEDIA_TIME), S_OK);
  LONGLONG converted = 0;
  EXPECT_EQ(s.p->ConvertTimeFormat(&converted, &frames, 5, nullptr), E_INVALIDARG);
  EXPECT_EQ(s.p->ConvertTimeFormat(&converted, nullptr, 5, &TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(converted, 5);
}

TEST(SourceSeeking, CapabilitiesAreTheSourceOnes) {
  Seeking s;
  DWORD caps = 0;
  ASSERT_EQ(s.p->GetCapabilities(&caps), S_OK);
  EXPECT_EQ(caps, DWORD(AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                        AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetStopPos |
                        AM_SEEKING_CanGetDuration));
  DWORD ask = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanGetCurrentPos;
  EXPECT_EQ(s.p->CheckCapabilities(&ask), S_FALSE);
  EXPECT_EQ(ask, DWORD(AM_SEEKING_CanSeekAbsolute));
  ask = AM_SEEKING_CanPlayBackwards;
  EXPECT_EQ(s.p->CheckCapabilities(&ask), E_FAIL);
  ask = AM_SEEKING_CanGetDuration;
  EXPECT_EQ(s.p->CheckCapabilities(&ask), S_OK);
}

TEST(SourceSeeking, RateIsStoredThenAnnounced) {
  Seeking s;
  double rate = 0;
  ASSERT_EQ(s.p->GetRate(&rate), S_OK);
  EXPECT_EQ(rate, 1.0);
  ASSERT_EQ(s.p->SetRate(2.5), S_OK);
  EXPECT_EQ(s.p->calls, "rate;");
  s.p->GetRate(&rate);
  EXPECT_EQ(rate, 2.5);
  LONGLONG duration = 0;
  s.p->GetDuration(&duration);
  EXPECT_EQ(duration, 1000);
}

TEST(SourceSeeking, AnswersForItsOuterObject) {
  Seeking s;
  IMediaSeeking* seeking = nullptr;
  ASSERT_EQ(s.p->NonDelegatingQueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking)),
            S_OK);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(seeking->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  IMediaSeeking* again = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&again)), S_OK);
  EXPECT_EQ(again, seeking);
  again->Release();
  unknown->Release();
  seeking->Release();
  void* none = nullptr;
  EXPECT_EQ(s.p->NonDelegatingQueryInterface(IID_IPin, &none), E_NOINTERFACE);
}

}  // namespace
