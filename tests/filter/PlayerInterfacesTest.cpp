// The player interfaces of the source filter on a movie ffmpeg makes at test
// time, against ffprobe and the .srt the subtitles were made from:
// IAMMediaContent's title, author, copyright and description, the chapters
// through IAMExtendedSeeking, the tracks through IAMStreamSelect, the
// subtitle pin's lines and times, and audio track switches while streaming.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dshow/PlayerInterfaces.h"
#include "filter/MovieSourceFilter.h"
#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "movie/Track.h"
#include "platform/WidePath.h"
#include "tests/support/PlayerMovies.h"
#include "tests/support/ToolRunner.h"

namespace {

struct HeldFilter {
  HeldFilter() {
    HRESULT hr = S_OK;
    filter = static_cast<CMovieSourceFilter*>(CMovieSourceFilter::CreateInstance(nullptr, &hr));
    filter->NonDelegatingAddRef();
  }
  ~HeldFilter() { filter->NonDelegatingRelease(); }
  HRESULT Load(const std::string& path) {
    const std::u16string wide = Utf8ToUtf16(path);
    return filter->Load(reinterpret_cast<LPCOLESTR>(wide.c_str()), nullptr);
  }
  template <class T>
  T* Query(REFIID iid) {
    void* p = nullptr;
    EXPECT_EQ(filter->QueryInterface(iid, &p), S_OK);
    return static_cast<T*>(p);
  }
  CMovieSourceFilter* filter = nullptr;
};

std::string FromBstr(BSTR value) {
  std::string text = value ? Utf16ToUtf8(reinterpret_cast<const char16_t*>(value)) : "<null>";
  SysFreeString(value);
  return text;
}

CBasePin* FindPin(CMovieSourceFilter* filter, const std::u16string& name) {
  for (int i = 0; i < filter->GetPinCount(); ++i) {
    PIN_INFO info{};
    filter->GetPin(i)->QueryPinInfo(&info);
    if (info.pFilter) info.pFilter->Release();
    if (name == reinterpret_cast<const char16_t*>(info.achName)) return filter->GetPin(i);
  }
  return nullptr;
}

TEST(PlayerInterfaces, MediaContentGivesTheTags) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  auto* content = held.Query<IAMMediaContent>(kIidMediaContent);
  ASSERT_NE(content, nullptr);
  BSTR value = nullptr;
  EXPECT_EQ(content->get_Title(&value), S_OK);
  EXPECT_EQ(FromBstr(value), movie->formatTags.at("title"));
  EXPECT_EQ(content->get_AuthorName(&value), S_OK);
  EXPECT_EQ(FromBstr(value), movie->formatTags.at("artist"));
  EXPECT_EQ(content->get_Copyright(&value), S_OK);
  EXPECT_EQ(FromBstr(value), movie->formatTags.at("copyright"));
  EXPECT_EQ(content->get_Description(&value), S_OK);  // the comment stands in for a description
  EXPECT_EQ(FromBstr(value), movie->formatTags.at("comment"));
  EXPECT_EQ(content->get_Rating(&value), VFW_E_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(content->get_BaseURL(&value), E_NOTIMPL);
  UINT count = 7;
  EXPECT_EQ(content->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);
  content->Release();
}

TEST(PlayerInterfaces, ExtendedSeekingGivesTheChapters) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  auto* seeking = held.Query<IAMExtendedSeeking>(kIidExtendedSeeking);
  ASSERT_NE(seeking, nullptr);
  LONG count = 0, capabilities = 0;
  EXPECT_EQ(seeking->get_ExSeekCapabilities(&capabilities), S_OK);
  EXPECT_TRUE(capabilities & AM_EXSEEK_MARKERSEEK);
  ASSERT_EQ(seeking->get_MarkerCount(&count), S_OK);
  ASSERT_EQ(static_cast<size_t>(count), movie->chapters.size());
  for (LONG i = 1; i <= count; ++i) {
    double seconds = -1;
    EXPECT_EQ(seeking->GetMarkerTime(i, &seconds), S_OK);
    EXPECT_EQ(std::llround(seconds * 1000), movie->chapters[static_cast<size_t>(i) - 1].startMs);
    BSTR name = nullptr;
    EXPECT_EQ(seeking->GetMarkerName(i, &name), S_OK);
    EXPECT_EQ(FromBstr(name), movie->chapters[static_cast<size_t>(i) - 1].title);
  }
  double seconds = 0;
  EXPECT_EQ(seeking->GetMarkerTime(0, &seconds), E_INVALIDARG);
  EXPECT_EQ(seeking->GetMarkerTime(count + 1, &seconds), E_INVALIDARG);
  LONG current = -1;
  EXPECT_EQ(seeking->get_CurrentMarker(&current), S_OK);
  EXPECT_EQ(current, 1);
  seeking->Release();
}

TEST(PlayerInterfaces, StreamSelectListsTheTracksByKind) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  auto* select = held.Query<IAMStreamSelect>(kIidStreamSelect);
  ASSERT_NE(select, nullptr);
  DWORD count = 0;
  ASSERT_EQ(select->Count(&count), S_OK);
  // Video, two audio tracks and the subtitles; the chapter track is no stream.
  ASSERT_EQ(count, 4u);
  const DWORD groups[] = {0, 1, 1, 2};
  const DWORD enabled[] = {3, 3, 0, 3};
  const LCID locales[] = {0, 0x0409, 0x040C, 0};
  for (LONG i = 0; i < 4; ++i) {
    AM_MEDIA_TYPE* type = nullptr;
    DWORD flags = 9, group = 9;
    LCID lcid = 9;
    WCHAR* name = nullptr;
    IUnknown* object = reinterpret_cast<IUnknown*>(1);
    IUnknown* unk = reinterpret_cast<IUnknown*>(1);
    ASSERT_EQ(select->Info(i, &type, &flags, &lcid, &group, &name, &object, &unk), S_OK);
    EXPECT_EQ(group, groups[i]) << i;
    EXPECT_EQ(flags, enabled[i]) << i;
    EXPECT_EQ(lcid, locales[i]) << i;
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->majortype, i == 0 ? MEDIATYPE_Video : i == 3 ? kMediaTypeSubtitle : MEDIATYPE_Audio);
    ASSERT_NE(name, nullptr);
    const std::string text = Utf16ToUtf8(reinterpret_cast<const char16_t*>(name));
    EXPECT_NE(text.find(movie->streamLanguages[static_cast<size_t>(i)]), std::string::npos) << text;
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(unk, nullptr);
    DeleteMediaType(type);
    CoTaskMemFree(name);
  }
  EXPECT_EQ(select->Info(4, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), S_FALSE);
  // Enabling the French track makes it the audio the records describe.
  ASSERT_EQ(select->Enable(2, AMSTREAMSELECTENABLE_ENABLE), S_OK);
  AudioStreamInfo audio{};
  ASSERT_EQ(held.filter->GetAudioStreamInfo(&audio), S_OK);
  EXPECT_EQ(audio.trackId, 3u);
  DWORD flags = 0;
  select->Info(1, nullptr, &flags, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(select->Enable(2, 0), E_NOTIMPL);
  EXPECT_EQ(select->Enable(9, AMSTREAMSELECTENABLE_ENABLE), E_INVALIDARG);
  select->Release();
}

// The audio record after a switch is the new track's: its bit rate is
// ffprobe's for that stream, not the figure of the track the decoding
// session opened at the load.
TEST(PlayerInterfaces, AudioRecordAfterASwitchDescribesTheNewTrack) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  const tool_runner::ProcessResult probe =
      tool_runner::RunProcess({"ffprobe", "-v", "error", "-select_streams", "2", "-show_entries", "stream=bit_rate",
                               "-of", "csv=p=0", movie->path},
                              ffmpeg_fixtures::TemporaryFolder());
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  const uint32_t french = static_cast<uint32_t>(std::stoul(tool_runner::Trim(probe.out)));
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  auto* select = held.Query<IAMStreamSelect>(kIidStreamSelect);
  ASSERT_NE(select, nullptr);
  AudioStreamInfo before{};
  ASSERT_EQ(held.filter->GetAudioStreamInfo(&before), S_OK);
  ASSERT_EQ(select->Enable(2, AMSTREAMSELECTENABLE_ENABLE), S_OK);
  AudioStreamInfo after{};
  ASSERT_EQ(held.filter->GetAudioStreamInfo(&after), S_OK);
  EXPECT_EQ(after.trackId, 3u);
  EXPECT_EQ(after.bitRate, french);
  // And back: the load's track has the load's record again.
  ASSERT_EQ(select->Enable(1, AMSTREAMSELECTENABLE_ENABLE), S_OK);
  AudioStreamInfo again{};
  ASSERT_EQ(held.filter->GetAudioStreamInfo(&again), S_OK);
  EXPECT_EQ(std::memcmp(&again, &before, sizeof before), 0);
  select->Release();
}

TEST(PlayerInterfaces, SubtitlePinDeliversTheLinesOfTheSrt) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  CBasePin* pin = FindPin(held.filter, u"Subtitle Output");
  ASSERT_NE(pin, nullptr);
  CMediaType type;
  ASSERT_EQ(pin->GetMediaType(0, &type), S_OK);
  EXPECT_EQ(type.majortype, kMediaTypeSubtitle);
  EXPECT_EQ(type.subtype, kMediaSubtypeUtf8);
  ASSERT_EQ(type.formattype, kFormatSubtitleInfo);
  ASSERT_EQ(type.cbFormat, sizeof(SUBTITLEINFO));
  const auto* info = reinterpret_cast<const SUBTITLEINFO*>(type.pbFormat);
  EXPECT_EQ(info->dwOffset, sizeof(SUBTITLEINFO));
  EXPECT_EQ(std::string(info->IsoLang), movie->streamLanguages[3]);

  CGraphHost host;
  auto* sink = new CSinkFilter(kMediaTypeSubtitle);
  sink->SetKeepData(true);
  ASSERT_EQ(host.AddFilter(held.filter, nullptr), S_OK);
  ASSERT_EQ(host.AddFilter(sink, nullptr), S_OK);
  ASSERT_EQ(host.Connect(pin, sink->GetPin(0)), S_OK);
  ASSERT_EQ(host.Run(), S_OK);
  ASSERT_EQ(host.WaitForEndOfStream(30000), S_OK);
  host.Stop();
  const std::vector<player_movies::SrtCue> cues = player_movies::ParseSrt(player_movies::kSubtitleSource);
  const std::vector<SinkSample> samples = sink->Samples();
  ASSERT_EQ(samples.size(), cues.size());
  for (size_t i = 0; i < cues.size(); ++i) {
    EXPECT_EQ(std::string(samples[i].data.begin(), samples[i].data.end()), cues[i].text) << i;
    EXPECT_EQ((samples[i].segmentStart + samples[i].start) / 10000, cues[i].start / 10000) << i;
    EXPECT_EQ((samples[i].segmentStart + samples[i].stop) / 10000, cues[i].stop / 10000) << i;
    EXPECT_FALSE(samples[i].preroll);
  }
}

// The stored bytes' MD5 of every sample of a track.
std::vector<std::string> TrackHashes(CTrack* track) {
  std::vector<std::string> hashes;
  std::vector<uint8_t> buffer(track->GetMaxSampleSize());
  for (uint32_t i = 0; i < track->GetSampleCount(); ++i) {
    uint32_t size = static_cast<uint32_t>(buffer.size());
    int32_t status = 0;
    track->ReadSample(i, buffer.data(), &size, &status);
    hashes.push_back(status < 0 ? std::string() : Md5Hex(buffer.data(), size));
  }
  return hashes;
}

TEST(PlayerInterfaces, AudioSwitchesWhileRunningDeliverTheNewTracksSamples) {
  HALVANE_PLAYER_MOVIE(movie, "multi.mp4");
  HeldFilter held;
  ASSERT_EQ(held.Load(movie->path), S_OK);
  ASSERT_EQ(held.filter->CreateCompressedPins(FALSE, TRUE), S_OK);
  CBasePin* pin = FindPin(held.filter, u"Audio Output");
  ASSERT_NE(pin, nullptr);
  int32_t status = -1;
  const auto file = ffmpeg_fixtures::OpenMovieFile(movie->path, &status);
  ASSERT_TRUE(file && status >= 0);
  const std::vector<std::string> hashes[2] = {TrackHashes(file->GetTrack(1)), TrackHashes(file->GetTrack(2))};
  ASSERT_NE(hashes[0], hashes[1]);

  auto* select = held.Query<IAMStreamSelect>(kIidStreamSelect);
  CGraphHost host;
  auto* sink = new CHashSink(MEDIATYPE_Audio);
  sink->SetRenderDelay(1);  // a switch comes in the middle of the stream, as it plays
  ASSERT_EQ(host.AddFilter(held.filter, nullptr), S_OK);
  ASSERT_EQ(host.AddFilter(sink, nullptr), S_OK);
  ASSERT_EQ(host.Connect(pin, sink->GetPin(0)), S_OK);
  ASSERT_EQ(host.Run(), S_OK);
  // Which track plays after each flush: the first (stream 1) until a switch.
  std::vector<int> trackAfterFlush = {0};
  int playing = 0;
  for (int i = 0; i < 100; ++i) {
    playing = 1 - playing;
    ASSERT_EQ(select->Enable(1 + playing, AMSTREAMSELECTENABLE_ENABLE), S_OK) << i;
    trackAfterFlush.push_back(playing);
    // A switch after the end of the stream has nothing left to deliver but its end.
    const REFERENCE_TIME to = (i * 7 % 28) * 1000000;
    ASSERT_EQ(host.Seek(static_cast<IPin*>(pin), to), S_OK) << i;
    trackAfterFlush.push_back(playing);
    ASSERT_TRUE(sink->WaitForSamples(sink->SampleCount() + 1, 30000)) << i;
  }
  EXPECT_EQ(host.WaitForEndOfStream(30000), S_OK);  // the stream after the last switch ends
  host.Stop();
  const std::vector<SinkSample> samples = sink->Samples();
  size_t flushes = 0, checked = 0, switchesWithSamples = 0;
  bool counted = false;
  for (const SinkEvent& event : sink->Events()) {
    if (event.kind == SinkEvent::EndFlush) ++flushes, counted = false;
    if (event.kind != SinkEvent::Sample) continue;
    if (flushes % 2 == 1 && !counted) ++switchesWithSamples, counted = true;
    ASSERT_LT(flushes, trackAfterFlush.size());
    const SinkSample& sample = samples[event.sample];
    const int track = trackAfterFlush[flushes];
    ASSERT_EQ(sample.mediaTimeResult, S_OK);
    ASSERT_LT(static_cast<size_t>(sample.mediaStart), hashes[track].size());
    EXPECT_EQ(sample.md5, hashes[track][static_cast<size_t>(sample.mediaStart)]) << "after flush " << flushes;
    ++checked;
  }
  EXPECT_EQ(flushes, 200u);
  EXPECT_GE(checked, 100u);
  EXPECT_GT(switchesWithSamples, 0u);  // some switches went on in the middle of the stream
  select->Release();
}

}  // namespace
