#include "tools/CompressedDecode.h"

#include <atomic>

#include "compressed/TrackSource.h"
#include "host/GraphHost.h"
#include "host/Md5.h"
#include "host/SinkFilter.h"
#include "movie/Movie.h"
#include "platform/WidePath.h"
#include "tools/CommandSupport.h"
#include "tools/MediaTypeDecoder.h"
#include "tools/TrackFacts.h"

namespace {

// Hands each delivered sample to the decoder on the streaming thread.
class CDecodingSink : public CSinkFilter {
 public:
  CDecodingSink(const GUID& major, CMediaTypeDecoder* decoder, HRESULT* status)
      : CSinkFilter(major, status), decoder_(decoder) {}
  bool Failed() const { return failed_.load(); }

 protected:
  void OnMediaType(const AM_MEDIA_TYPE& type) override {
    if (failed_.load()) return;
    std::string why;
    if (!decoder_->Reopen(CMediaType(type), &why)) failed_.store(true);
  }
  void OnSampleData(const BYTE* data, LONG length, SinkSample* record) override {
    if (failed_.load()) return;
    if (!decoder_->Decode(data, static_cast<size_t>(length), record->start, record->stop, record->preroll))
      failed_.store(true);
  }

 private:
  CMediaTypeDecoder* decoder_;
  std::atomic<bool> failed_{false};
};

// Streams the movie's chosen track of the kind through its compressed pin
// into the decoder; ready(decoder) runs once the decoder is open.
bool StreamThroughDecoder(const std::string& file, bool video, CMediaTypeDecoder* decoder,
                          const std::function<bool()>& ready, std::string* error) {
  const std::u16string widePath = Utf8ToUtf16(file);
  int32_t status = 0;
  CHeld<CTrackSource> source(new CTrackSource(widePath.c_str(), &status));
  CMovie* movie = source->GetMovieFile() ? source->GetMovieFile()->GetMovie() : nullptr;
  if (status < 0 || !movie) {
    *error = "not a movie: no readable 'moov' atom";
    return false;
  }
  const uint32_t index = FindTrackIndex(movie, video ? movie->GetVideoTrack() : movie->GetAudioTrack());
  if (index == 0xFFFFFFFF) {
    *error = video ? "no video track" : "no sound track";
    return false;
  }
  HRESULT hr = S_OK;
  CCompressedStreamPin* pin = source->AddTrackPin(index, &hr);
  if (!pin) {
    *error = "track " + std::to_string(index) + ": no media type describes its codec";
    return false;
  }
  HRESULT sinkStatus = S_OK;
  CHeld<CDecodingSink> sink(new CDecodingSink(video ? MEDIATYPE_Video : MEDIATYPE_Audio, decoder, &sinkStatus));
  CGraphHost host;
  if (!ConnectToSink(&host, source.get(), pin, sink.get(), sinkStatus, u"decoder", "the compressed pin", error))
    return false;
  std::string why;
  if (!decoder->Open(sink->GetConnectionType(), &why)) {
    *error = "the connected media type does not configure a decoder: " + why;
    return false;
  }
  if (!ready()) {
    *error = "cannot write the output";
    return false;
  }
  StreamToEndOptions streaming;
  streaming.missing = "no sample";
  if (FAILED(StreamToEnd(&host, sink.get(), error, streaming))) return false;
  host.Stop();
  if (sink->Failed() || !decoder->Finish()) {
    *error = decoder->LastError();
    return false;
  }
  return true;
}

}  // namespace

bool DecodeCompressedPictures(const std::string& file, std::vector<CompressedPicture>* pictures, std::string* error) {
  CMediaTypeDecoder decoder;
  decoder.SetPictureSink([pictures](const DecodedPicture& picture) {
    CompressedPicture out;
    out.start = picture.start;
    out.stop = picture.stop;
    out.md5 = Md5Hex(picture.rows, static_cast<size_t>(picture.width) * 3 * static_cast<size_t>(picture.height));
    pictures->push_back(std::move(out));
  });
  return StreamThroughDecoder(file, true, &decoder, [] { return true; }, error);
}

bool DecodeCompressedSound(const std::string& file, const std::function<void(int rate, int channels)>& format,
                           const std::function<bool(const int16_t* samples, size_t frames)>& samples,
                           std::string* error) {
  CMediaTypeDecoder decoder;
  std::atomic<bool> writeFailed{false};
  decoder.SetSoundSink([&](const int16_t* data, size_t frames) {
    if (!writeFailed.load() && !samples(data, frames)) writeFailed.store(true);
  });
  const bool ok = StreamThroughDecoder(
      file, false, &decoder,
      [&] {
        format(decoder.GetOutputRate(), decoder.GetOutputChannels());
        return true;
      },
      error);
  if (ok && writeFailed.load()) {
    *error = "cannot write the output";
    return false;
  }
  return ok;
}
