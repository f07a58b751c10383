// An output pin that streams one track's samples as stored, each in one media
// sample, with time stamps from the track's tables, and seeks in the track.
#pragma once
#include <cstdint>
#include <vector>

#include "dshow/MediaType.h"
#include "dshow/SeekingSourcePin.h"

class CTrack;

class CCompressedStreamPin : public CSeekingSourcePin {
 public:
  CCompressedStreamPin(CTrack* track, CSource* filter, LPCWSTR name, HRESULT* status);
  ~CCompressedStreamPin() override;

  // Fills the media types from the track; 0 when its codec cannot be described.
  // sessionAudioBytesPerSecond: the decoding session's audio byte rate, or null.
  uint32_t BuildMediaTypes(const uint32_t* sessionAudioBytesPerSecond = nullptr);

  HRESULT CheckMediaType(const CMediaType* type) override;
  HRESULT GetMediaType(int position, CMediaType* type) override;
  HRESULT GetMediaType(CMediaType*) override { return E_UNEXPECTED; }
  // One buffer of the track's largest sample with the largest configuration
  // prefix of its sample descriptions: a sample of any description fits.
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;

  const std::vector<uint8_t>& GetConfigPrefix() const { return configPrefix_; }
  CTrack* GetTrack() const;
  // The presentation time delivery has reached (100-ns units).
  REFERENCE_TIME GetPosition();

  // Streams another track of the same kind from here on: stopped, the pin
  // starts there at the seeking start; streaming, it flushes and goes on from
  // the time reached, in the same segment. A new media type is taken by a
  // reconnection while stopped, and while streaming when the downstream pin
  // accepts it (it comes with the first sample); VFW_E_TYPE_NOT_ACCEPTED
  // (the old track kept) when it is not.
  HRESULT SwitchTrack(CTrack* track);

 protected:
  // The media types the pin offers, for a pin that builds its own.
  std::vector<CMediaType>* GetMutableMediaTypes() { return &mediaTypes_; }
  // Builds the media types of a track: BuildMediaTypes' work for SwitchTrack.
  virtual uint32_t BuildTypesFor(CTrack* track, std::vector<CMediaType>* types, std::vector<uint8_t>* prefix);
  // Puts the bytes of a sample into the buffer (capacity bytes); *skip leaves
  // the sample out of the stream. Called under the pin's lock.
  virtual HRESULT ReadSampleData(uint32_t index, BYTE* buffer, uint32_t capacity, uint32_t* size, bool* skip);

  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadCreate() override;
  // A start from which no sample is shown fails (E_FAIL): a running delivery
  // ends at its next sample.
  HRESULT AcceptStart() override;
  // A stop ahead of delivery moves the end of delivery at once.
  bool StopNeedsRestart() override;
  void MoveDelivery(bool toStart, bool streaming) override;

 private:
  // Under the lock: the sample to deliver first for the seeking start, and the last for the stop.
  HRESULT PositionAtStart();
  // The same from a time inside the segment: samples before it are preroll.
  HRESULT PositionAt(int64_t time);
  void PositionAtStop();
  // Under the lock: the next sample uses another sample description; its
  // media type goes with it when the downstream pin accepts it.
  void ChangeDescription(uint32_t description);
  // The longest configuration prefix of the track's sample descriptions.
  uint64_t GetLongestConfigPrefix();

  CTrack* track_;
  std::vector<CMediaType> mediaTypes_;
  std::vector<uint8_t> configPrefix_;
  // Delivery walks the time line's spans: the next sample and the span it is
  // delivered in, up to the last sample of the last span the stop leaves.
  uint32_t span_ = 0;
  uint32_t nextSample_ = 0;
  uint32_t endSpan_ = 0;
  uint32_t endSample_ = 0;
  bool startFound_ = false;  // the start lies before the last sample shown
  bool endFound_ = false;    // the stop leaves a sample to show
  bool stopLimited_ = false;  // the stop lies before the end: samples at or after it are not shown
  // The seeking start that stamps count from, and the time from which samples
  // are shown (the start, or where a track switch goes on); position_ is the
  // presentation time reached.
  int64_t segmentStart_ = 0;
  int64_t shownFrom_ = 0;
  // The sample description (1-based) of the samples delivered last.
  uint32_t description_ = 1;
  // The byte swap of the connection (see StoredByteSwapWidth), for the track and type it was found for.
  CTrack* swapTrack_ = nullptr;
  CMediaType swapType_;
  uint32_t swapWidth_ = 0;
};
