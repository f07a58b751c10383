#include "movie/Movie.h"

#include <algorithm>
#include <new>

#include "movie/FragmentSampleTable.h"
#include "movie/ScaleTime.h"
#include "movie/Sentinels.h"
#include "parser/FragmentAtoms.h"
#include "parser/FragmentIndexAtoms.h"
#include "parser/ParseStatus.h"

CMovie::CMovie(CFileStream* fileStream, int32_t* status) {
  *status = ParseFailed;
  AddStream(fileStream, status);
  if (*status < 0) {
    delete fileStream;
    return;
  }
  std::lock_guard<CRecursiveLock> hold(streamLock_);
  topLevelAtom_ = ReadFirstAtom(fileStream);
  CAtom* moov = topLevelAtom_;
  while (moov && moov->GetType() != "moov"_4cc) moov = moov->GetNextSibling();
  if (!moov) {
    *status = ParseFailed;
    return;
  }
  movieHeader_ = moov->FindChild("mvhd"_4cc);
  for (CAtom* child = moov->GetFirstChild(0); child; child = child->GetNextSibling()) {
    if (child->GetType() == "trak"_4cc) {
      CTrack* track = CreateTrack(child);
      if (!track) {
        *status = ParseFailed;
        return;
      }
      try {
        tracks_.push_back(track);
      } catch (const std::bad_alloc&) {
        delete track;
        *status = ParseFailed;
        return;
      }
    } else if (child->GetType() == "iods"_4cc && !initialObjectDescriptor_) {
      initialObjectDescriptor_ = child;
    }
  }
  if (CAtom* mvex = moov->FindChild("mvex"_4cc)) ReadFragments(mvex, fileStream);
  for (CTrack* track : tracks_) ChooseTrack(track);
  *status = ParseOk;
  if (initialObjectDescriptor_) ReadProfileLevels(initialObjectDescriptor_);
}

namespace {

// The decode times that the 'tfra' tables give the fragments past a break in
// the walk that have no 'tfdt' (Smooth Streaming's, say): without them such
// a fragment would continue from the end of the one before, which is
// missing. A 'tfra' time is meant to be the presentation time of its sample,
// but muxers write its decode time too, and may count from another origin
// (before the priming of the sound, say); what a track's times are is learnt
// from its fragments before the break, whose decode times are known: the
// times and those decode times differ by one amount throughout, with or
// without the first sample's composition offset. Without fragments to learn
// from, a time is taken as the decode time.
class CRandomAccessTimes {
 public:
  explicit CRandomAccessTimes(const FragmentIndexUse& index) {
    for (const TrackRandomAccess& track : index.randomAccess)
      for (const RandomAccessEntry& e : track.entries)
        if (e.trunNumber == 1 && e.sampleNumber == 1) {
          try {
            starts_.push_back(Start{track.trackId, e.trafNumber, e.moofOffset, e.time});
          } catch (const std::bad_alloc&) {
            starts_.clear();
            return;
          }
        }
    std::sort(starts_.begin(), starts_.end(), Before);
  }

  // A 'traf' before the break: how its first sample's entry stands to its decode time.
  void Learn(const TrackFragment& traf, uint64_t moofOffset, uint32_t trafNumber, const CFragmentSampleTable* table) {
    const Start* start = Find(traf.trackId, moofOffset, trafNumber);
    if (!start || traf.runs.empty() || traf.runs[0].samples.empty()) return;
    // Where the table will start the fragment (it does not go back in time);
    // the first fragment without 'tfdt' starts after the stored samples.
    if (!table && !traf.hasDecodeTime) return;
    uint64_t decode = table ? table->GetEndTime() : 0;
    if (traf.hasDecodeTime && traf.baseMediaDecodeTime > decode) decode = traf.baseMediaDecodeTime;
    Track* track = TrackOf(traf.trackId);
    if (!track) return;
    const uint64_t asDecode = decode - start->time;
    const uint64_t asPresentation = asDecode + FirstOffset(traf);
    if (track->learnt == 0) {
      track->decodeDifference = asDecode;
      track->presentationDifference = asPresentation;
    }
    track->decodeHolds = track->decodeHolds && asDecode == track->decodeDifference;
    track->presentationHolds = track->presentationHolds && asPresentation == track->presentationDifference;
    ++track->learnt;
  }

  // A 'traf' past the break without 'tfdt': its decode time from its first sample's entry.
  void SetDecodeTime(TrackFragment* traf, uint64_t moofOffset, uint32_t trafNumber) {
    const Start* start = Find(traf->trackId, moofOffset, trafNumber);
    if (!start || traf->runs.empty() || traf->runs[0].samples.empty()) return;
    uint64_t time = start->time;
    const Track* track = TrackOf(traf->trackId);
    if (track && track->learnt > 0) {
      // Unsigned arithmetic: the differences may be negative.
      if (track->decodeHolds)
        time += track->decodeDifference;
      else if (track->presentationHolds)
        time += track->presentationDifference - FirstOffset(*traf);
      else
        return;
    }
    if (time > INT64_MAX) return;
    traf->hasDecodeTime = true;
    traf->baseMediaDecodeTime = time;
  }

 private:
  struct Start {
    uint32_t trackId, trafNumber;
    uint64_t moofOffset, time;
  };
  struct Track {
    uint32_t trackId;
    uint32_t learnt = 0;
    uint64_t decodeDifference = 0, presentationDifference = 0;
    bool decodeHolds = true, presentationHolds = true;
  };
  static bool Before(const Start& a, const Start& b) {
    if (a.trackId != b.trackId) return a.trackId < b.trackId;
    if (a.moofOffset != b.moofOffset) return a.moofOffset < b.moofOffset;
    return a.trafNumber < b.trafNumber;
  }
  static uint64_t FirstOffset(const TrackFragment& traf) {
    return static_cast<uint64_t>(static_cast<int64_t>(traf.runs[0].samples[0].compositionOffset));
  }
  const Start* Find(uint32_t trackId, uint64_t moofOffset, uint32_t trafNumber) const {
    const Start key{trackId, trafNumber, moofOffset, 0};
    const auto it = std::lower_bound(starts_.begin(), starts_.end(), key, Before);
    return it != starts_.end() && !Before(key, *it) ? &*it : nullptr;
  }
  // The track's record; the movie's tracks are few, and only tracks with entries get one.
  Track* TrackOf(uint32_t trackId) {
    for (Track& t : tracks_)
      if (t.trackId == trackId) return &t;
    try {
      tracks_.push_back(Track{trackId});
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return &tracks_.back();
  }

  std::vector<Start> starts_;
  std::vector<Track> tracks_;
};

}  // namespace

void CMovie::ReadFragments(CAtom* mvex, CByteStream* file) {
  // 'mvex' holds a 'trex' of 32 bytes per track and a 'mehd': a larger one is not a real movie's.
  constexpr uint32_t kMaxMovieExtendsBytes = 1u << 16;
  std::vector<uint8_t> body;
  uint32_t length = 0;
  int32_t status = ParseOk;
  mvex->CopyPayload(nullptr, &length, &status);
  if (status == ParseBufferTooSmall && length <= kMaxMovieExtendsBytes) {
    try {
      body.resize(length);
    } catch (const std::bad_alloc&) {
      return;
    }
    mvex->CopyPayload(body.data(), &length, &status);
  }
  MovieExtends extends;
  if (status >= 0) ParseMovieExtends(body.data(), body.size(), &extends);
  fragmentDuration_ = extends.fragmentDuration;

  // The headers that sample data may not overlap: the movie's and every
  // fragment's, those past damage in the middle of the file too (found through
  // the fragment indexes, 'sidx' and 'mfra').
  std::vector<uint8_t> kept;
  FragmentIndexUse index;
  const std::vector<TopLevelAtom> atoms = WalkFragmentedFile(file, &kept, &index);
  CRandomAccessTimes randomAccess(index);
  std::vector<ByteRange> headers;
  for (const TopLevelAtom& atom : atoms) {
    if (atom.type != "moof"_4cc && atom.type != "moov"_4cc) continue;
    try {
      headers.push_back(ByteRange{atom.offset, atom.size});
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  const uint64_t fileSize = file->GetSize();
  std::vector<uint8_t> bytes;
  uint32_t fragments = 0;
  uint32_t bareBudget = BareRunBudget(fileSize);
  for (const TopLevelAtom& atom : atoms) {
    if (atom.type != "moof"_4cc) continue;
    if (fragments++ >= kMaxMovieFragments) break;
    // The walk kept most; a 'moof' cut short is left out: its samples come after it.
    const uint8_t* moof = atom.keptAt != TopLevelAtom::kNotKept ? kept.data() + atom.keptAt : nullptr;
    if (!moof) {
      if (!ReadWholeAtom(file, atom, kMaxFragmentHeaderBytes, &bytes)) continue;
      moof = bytes.data();
    }
    MovieFragment fragment;
    if (!ParseMovieFragment(moof, static_cast<size_t>(atom.size), atom.offset, extends.tracks, &bareBudget, &fragment)) continue;
    uint64_t implicitBase = atom.offset;
    const bool pastBreak = index.brokeOff && atom.offset > index.brokeAt;
    for (size_t k = 0; k < fragment.trafs.size(); ++k) {
      TrackFragment& traf = fragment.trafs[k];
      for (CTrack* track : tracks_) {
        if (track->GetTrackId() != traf.trackId) continue;
        const auto trafNumber = static_cast<uint32_t>(k + 1);
        if (!pastBreak)
          randomAccess.Learn(traf, atom.offset, trafNumber, track->GetFragments());
        else if (!traf.hasDecodeTime)
          randomAccess.SetDecodeTime(&traf, atom.offset, trafNumber);
        track->AddFragment(traf, atom.offset, &implicitBase, fileSize, headers);
        break;
      }
    }
  }
  for (CTrack* track : tracks_) track->FinishFragments();
  fragmented_ = true;
}

CMovie::~CMovie() {
  while (!tracks_.empty()) {
    delete tracks_.back();
    tracks_.pop_back();
  }
  // The tree before the streams it was read from, though it reads nothing as it goes.
  delete topLevelAtom_;
  while (!streams_.empty()) {
    delete streams_.back();
    streams_.pop_back();
  }
}

void CMovie::ChooseTrack(CTrack* track) {
  CTrack** chosen = nullptr;
  switch (track->GetKind()) {
    case TrackKindVideo: chosen = &videoTrack_; break;
    case TrackKindAudio: chosen = &audioTrack_; break;
    default: return;
  }
  // The longest track of its kind wins; an unknown duration (all ones) counts as longest.
  if (!*chosen || static_cast<uint64_t>(track->GetDuration(kMillisecondScale)) >
                      static_cast<uint64_t>((*chosen)->GetDuration(kMillisecondScale)))
    *chosen = track;
}

void CMovie::ReadProfileLevels(CAtom* iods) {
  CByteStream* stream = iods->GetByteStream();
  std::lock_guard<CRecursiveLock> hold(streamLock_);
  int32_t status = ParseOk;
  stream->SeekTo(iods->GetOffset() + iods->GetHeaderSize() + 4, &status);
  if (status < 0) return;
  stream->ReadU8(&status);  // descriptor tag
  ReadDescriptorLength(iods);
  stream->ReadU32(&status);  // descriptor ID, flags, OD and scene profile levels
  audioProfileLevel_ = stream->ReadU8(&status);
  visualProfileLevel_ = stream->ReadU8(&status);
}

namespace {

// The time scale and duration of 'mvhd'; false when they cannot be read.
bool ReadMovieHeader(CAtom* mvhd, uint32_t* timeScale, uint64_t* duration) {
  CByteStream* stream = mvhd->GetByteStream();
  CStreamUnit unit(stream);
  int32_t status = ParseOk;
  const uint64_t body = mvhd->GetOffset() + mvhd->GetHeaderSize();
  stream->SeekTo(body, &status);
  if (status < 0) return false;
  // Version 1 has 64-bit creation and modification times and duration.
  const bool wide = stream->ReadU8(&status) == 1;
  if (status < 0) return false;
  stream->SeekTo(body + (wide ? 20 : 12), &status);
  if (status < 0) return false;
  *timeScale = stream->ReadU32(&status);
  if (status < 0) return false;
  *duration = wide ? stream->ReadU64(&status) : stream->ReadU32(&status);
  return status >= 0;
}

}  // namespace

uint32_t ReadMovieTimeScale(CAtom* moov) {
  CAtom* mvhd = moov ? moov->FindChild("mvhd"_4cc) : nullptr;
  uint32_t timeScale = 0;
  uint64_t duration = 0;
  if (!mvhd || !ReadMovieHeader(mvhd, &timeScale, &duration)) return 0;
  return timeScale;
}

int64_t CMovie::GetMovieDuration(uint32_t scale) const {
  uint32_t timeScale = 0;
  uint64_t duration = 0;
  if (!movieHeader_ || !ReadMovieHeader(movieHeader_, &timeScale, &duration)) return kUnknownTime;
  if (!fragmented_) return ScaleTime(static_cast<int64_t>(duration), timeScale, scale);
  // All ones: not known when the header was written.
  if (duration == 0xFFFFFFFF || duration == UINT64_MAX) duration = 0;
  int64_t movieDuration = ScaleTime(static_cast<int64_t>(std::min<uint64_t>(duration, INT64_MAX)), timeScale, scale);
  // The header of a fragmented movie counts only its stored samples (often
  // none): the fragments' duration ('mehd') and the tracks' count too.
  movieDuration = std::max(movieDuration, ScaleTime(static_cast<int64_t>(std::min<uint64_t>(fragmentDuration_, INT64_MAX)),
                                                    timeScale, scale));
  for (CTrack* track : tracks_) movieDuration = std::max(movieDuration, track->GetDuration(scale));
  return movieDuration;
}

int32_t CMovie::AddStream(CByteStream* stream, int32_t* status) {
  try {
    streams_.push_back(stream);
  } catch (const std::bad_alloc&) {
    *status = ParseFailed;
    return kNoStreamIndex;
  }
  stream->SetOwner(this);
  stream->SetUnitLock(&streamLock_);
  *status = ParseOk;
  return static_cast<int32_t>(streams_.size() - 1);
}

CByteStream* CMovie::GetStream(uint8_t index, int32_t* status) {
  if (index >= streams_.size()) {
    *status = ParseFailed;
    return nullptr;
  }
  *status = ParseOk;
  return streams_[index];
}

CMovie* GetOwningMovie(const CAtom* atom) {
  CByteStream* stream = atom ? atom->GetByteStream() : nullptr;
  return stream ? dynamic_cast<CMovie*>(stream->GetOwner()) : nullptr;
}
