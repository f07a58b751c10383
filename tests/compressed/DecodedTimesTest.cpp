// What a real reordering decoder makes of the pin's stamps: FFmpeg's H.264
// decoder behind a sink turns out frames whose times rise, because samples
// are stamped with their presentation times.
#include <gtest/gtest.h>

#include <algorithm>

#include "compressed/TrackSource.h"
#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "movie/VideoTrack.h"
#include "platform/WidePath.h"
#include "tests/support/FfmpegFixtures.h"

#ifdef HALVANE_HAVE_AVCODEC
extern "C" {
#include <libavcodec/avcodec.h>
}
#endif

namespace {

// Every sample the pin delivers for the movie's video track, in order.
std::vector<SinkSample> StreamVideo(const std::string& path, std::vector<uint8_t>* avcC) {
  const std::u16string wide = Utf8ToUtf16(path);
  int32_t status = 0;
  auto* source = new CTrackSource(wide.c_str(), &status);
  CGraphHost host;
  EXPECT_EQ(host.AddFilter(source, WIDE("source")), S_OK);
  EXPECT_EQ(status, 0);
  CMovieFile* file = source->GetMovieFile();
  CTrack* video = file->GetMovie()->GetVideoTrack();
  // AddTrackPin takes the track's number in the file, so the video track is looked up by pointer.
  // The search ends only at a match.
  uint32_t index = 0;
  while (file->GetTrack(index) != video) ++index;
  auto* track = dynamic_cast<CVideoTrack*>(video);
  uint32_t length = 0;
  // The call without a buffer asks for the payload's length; the second call fills the buffer
  // sized from it.
  track->GetAvcCAtom()->CopyPayload(nullptr, &length, &status);
  avcC->resize(length);
  track->GetAvcCAtom()->CopyPayload(avcC->data(), &length, &status);

  HRESULT hr = S_OK;
  CCompressedStreamPin* pin = source->AddTrackPin(index, &hr);
  EXPECT_NE(pin, nullptr);
  auto* sink = new CSinkFilter(MEDIATYPE_Video);
  // Must be on before the graph runs, since the test feeds each sample's bytes to the decoder.
  sink->SetKeepData(true);
  EXPECT_EQ(host.AddFilter(sink, nullptr), S_OK);
  EXPECT_EQ(host.Connect(pin, sink->GetPin(0)), S_OK);
  EXPECT_EQ(host.Run(), S_OK);
  EXPECT_EQ(host.WaitForEndOfStream(20000), S_OK);
  EXPECT_EQ(host.Stop(), S_OK);
  return sink->Samples();
}

TEST(DecodedTimes, ReorderedFramesComeOutInRisingTimeOrder) {
#ifndef HALVANE_HAVE_AVCODEC
  GTEST_SKIP() << "built without libavcodec";
#else
  HALVANE_FFMPEG_MOVIE(movie, "h264-high-bframes");
  std::vector<uint8_t> avcC;
  const std::vector<SinkSample> samples = StreamVideo(movie->path, &avcC);
  ASSERT_FALSE(samples.empty());

  // The stored order has B-frames: decode order differs from display order.
  bool reordered = false;
  // Starts of 0, 3, 1, 2 in delivery order set the flag at the third sample, as 1 < 3.
  for (size_t i = 1; i < samples.size(); ++i) reordered |= samples[i].start < samples[i - 1].start;
  ASSERT_TRUE(reordered) << "the movie has no B-frames";

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  // The decoder needs the avcC before it is opened, with zeroed padding behind it. The buffer
  // comes from FFmpeg's allocator because avcodec_free_context frees it.
  context->extradata = static_cast<uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::copy(avcC.begin(), avcC.end(), context->extradata);
  context->extradata_size = static_cast<int>(avcC.size());
  ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<int64_t> shown;
  // One packet may yield no frame or several, so this reads until the decoder has none ready.
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) shown.push_back(frame->best_effort_timestamp);
  };
  for (const SinkSample& s : samples) {
    ASSERT_EQ(av_new_packet(packet, static_cast<int>(s.data.size())), 0);
    std::copy(s.data.begin(), s.data.end(), packet->data);
    // The decoder carries pts through to its frame without converting units, so the frame times
    // can be compared with the sample starts directly.
    packet->pts = s.start;
    packet->flags = s.sync ? AV_PKT_FLAG_KEY : 0;
    ASSERT_EQ(avcodec_send_packet(context, packet), 0);
    av_packet_unref(packet);
    drain();
  }
  // A null packet marks the end of the stream and releases the frames still held back for
  // reordering; without it the count below could fall short.
  avcodec_send_packet(context, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);

  ASSERT_EQ(shown.size(), samples.size());
  for (size_t i = 1; i < shown.size(); ++i) ASSERT_GT(shown[i], shown[i - 1]) << "frame " << i;
  // Sorted, 0, 3, 1, 2 becomes 0, 1, 2, 3: every stamp has to come back exactly once and
  // unchanged, not merely in rising order.
  std::vector<int64_t> stamps;
  for (const SinkSample& s : samples) stamps.push_back(s.start);
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(shown, stamps);
#endif
}

}  // namespace
