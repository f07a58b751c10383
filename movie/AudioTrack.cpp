#include "movie/AudioTrack.h"

#include <bit>

#include "parser/ParseStatus.h"

namespace {

uint32_t SwapBytes(uint32_t v) {
  return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

}  // namespace

CAudioTrack::CAudioTrack(CAtom* trak) : CTrack(trak) {
  kind_ = TrackKindAudio;
  CreateReadAheadReader();
  ReadSoundSampleDescription();
  RegroupIntoPackets();
}

void CAudioTrack::ReadSoundSampleDescription() {
  if (!GetSampleDescription()) return;
  CStreamUnit unit(GetSampleDescription()->GetByteStream());
  sampleEntry_ = FindFirstSampleEntry();
  if (!sampleEntry_) return;
  int32_t status = ParseOk;
  format_ = sampleEntry_->GetType();

  CByteStream* s = sampleEntry_->GetByteStream();
  s->SeekTo(sampleEntry_->GetOffset() + sampleEntry_->GetHeaderSize() + 8, &status);
  if (status < 0) return;
  version_ = s->ReadU16(&status);
  s->ReadU16(&status);  // revision
  s->ReadU32(&status);  // vendor
  channelCount_ = s->ReadU16(&status);
  sampleSize_ = s->ReadU16(&status);
  s->ReadU16(&status);  // compression ID
  s->ReadU16(&status);  // packet size
  if (version_ == 0 || version_ == 1) {
    sampleRate_ = static_cast<uint32_t>(s->ReadFixed16_16(&status));
    if (version_ == 1) {
      samplesPerPacket_ = s->ReadU32(&status);
      bytesPerPacket_ = s->ReadU32(&status);
      bytesPerFrame_ = s->ReadU32(&status);
      bytesPerSample_ = s->ReadU32(&status);
    }
    // A 16-bit integer part cannot hold these rates; they arrive wrapped.
    if (sampleRate_ + 65536 == 96000 || sampleRate_ + 65536 == 88200) sampleRate_ += 65536;
  } else if (version_ == 2) {
    s->ReadFixed16_16(&status);  // always 1.0
    s->ReadFixed16_16(&status);  // size of the structure
    const double rate = s->ReadFloat64(&status);
    sampleRate_ = rate >= 0.0 && rate < 4294967296.0 ? static_cast<uint32_t>(rate) : 0;
  }

  CAtom* chan = nullptr;
  if (version_ == 0) {
    CAtom* child = sampleEntry_->GetFirstChild(28);
    if (child && child->GetType() == "esds"_4cc) esds_ = dynamic_cast<CEsdsAtom*>(child);
  } else if (version_ == 1 || version_ == 2) {
    CAtom* wave = nullptr;
    for (CAtom* child = sampleEntry_->GetFirstChild(version_ == 1 ? 44 : 64); child;
         child = child->GetNextSibling()) {
      if (child->GetType() == "wave"_4cc) wave = child;
      if (child->GetType() == "chan"_4cc) chan = child;
    }
    if (wave) {
      for (CAtom* child = wave->GetFirstChild(0); child; child = child->GetNextSibling()) {
        if (child->GetType() == "esds"_4cc) esds_ = dynamic_cast<CEsdsAtom*>(child);
        if (child->GetType() == kFourCCMsWave) waveFormat_ = child;
      }
    }
  }

  if (waveFormat_) {
    // A Windows wave format structure: little-endian fields.
    CByteStream* w = waveFormat_->GetByteStream();
    w->SeekTo(waveFormat_->GetOffset() + waveFormat_->GetHeaderSize() + 4, &status);
    if (status < 0) return;
    sampleRate_ = SwapBytes(w->ReadU32(&status));
    bitRateCache_ = SwapBytes(w->ReadU32(&status)) * 8;
  }
  if (chan) ReadChannelLayout(chan);
}

void CAudioTrack::ReadChannelLayout(CAtom* chan) {
  CByteStream* s = chan->GetByteStream();
  int32_t status = ParseOk;
  s->SeekTo(chan->GetOffset() + chan->GetHeaderSize() + 4, &status);
  if (status < 0) return;
  const uint32_t tag = s->ReadU32(&status);
  if (tag == 0) {
    s->ReadU32(&status);  // channel bitmap
    channelCount_ = static_cast<uint16_t>(s->ReadU32(&status));
  } else if (tag == 0x10000) {
    channelCount_ = static_cast<uint16_t>(std::popcount(s->ReadU32(&status)));
  } else if (tag > 0x10000) {
    channelCount_ = static_cast<uint16_t>(tag & 0xFFFF);
  }
}

void CAudioTrack::RegroupIntoPackets() {
  CStszAtom* stsz = GetSampleSizes();
  CStscAtom* stsc = GetSampleToChunk();
  CSttsAtom* stts = GetTimeToSample();
  const uint32_t p = samplesPerPacket_, b = bytesPerFrame_;
  if (!GetSampleDescription() || !stsz || !stsc || !stts || stsz->GetSampleSize() != 1 || p == 0 || b == 0)
    return;
  for (ChunkRun& run : stsc->GetRuns()) {
    run.samplesPerChunk /= p;
    run.firstSample = (run.firstSample - 1) / p + 1;
  }
  const uint32_t packets = stsz->GetSampleCount() / p;
  stsz->RegroupIntoPackets(packets, b);
  std::vector<TimeRun>& runs = stts->GetMutableRuns();
  if (!runs.empty()) runs[0] = TimeRun{packets, p};
}
