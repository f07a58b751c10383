#include "parser/FragmentAtoms.h"

#include <algorithm>
#include <new>

#include "parser/AtomReader.h"

namespace {

// 'trex' (ISO/IEC 14496-12, 8.8.3).
bool ParseTrex(CAtomReader r, TrackExtends* t) {
  uint8_t version;
  uint32_t flags;
  return r.ReadFullHeader(&version, &flags) && r.ReadU32(&t->trackId) && r.ReadU32(&t->defaultDescriptionIndex) &&
         r.ReadU32(&t->defaultDuration) && r.ReadU32(&t->defaultSize) && r.ReadU32(&t->defaultFlags);
}

// 'tfhd' (8.8.7): the fields its flags name, in order.
bool ParseTfhd(CAtomReader r, const std::vector<TrackExtends>& trex, TrackFragment* traf, uint32_t* defaultDuration,
               uint32_t* defaultSize, uint32_t* defaultFlags) {
  uint8_t version;
  if (!r.ReadFullHeader(&version, &traf->flags) || !r.ReadU32(&traf->trackId)) return false;
  const TrackExtends* defaults = nullptr;
  for (const TrackExtends& t : trex)
    if (t.trackId == traf->trackId) defaults = &t;
  traf->descriptionIndex = defaults ? defaults->defaultDescriptionIndex : 1;
  *defaultDuration = defaults ? defaults->defaultDuration : 0;
  *defaultSize = defaults ? defaults->defaultSize : 0;
  *defaultFlags = defaults ? defaults->defaultFlags : 0;
  const uint32_t f = traf->flags;
  if ((f & kTfhdBaseDataOffset) && !r.ReadU64(&traf->baseDataOffset)) return false;
  if ((f & kTfhdSampleDescriptionIndex) && !r.ReadU32(&traf->descriptionIndex)) return false;
  if ((f & kTfhdDefaultSampleDuration) && !r.ReadU32(defaultDuration)) return false;
  if ((f & kTfhdDefaultSampleSize) && !r.ReadU32(defaultSize)) return false;
  if ((f & kTfhdDefaultSampleFlags) && !r.ReadU32(defaultFlags)) return false;
  return true;
}

// 'tfdt' (8.8.12): version 1 has a 64-bit time.
bool ParseTfdt(CAtomReader r, uint64_t* time) {
  uint8_t version;
  uint32_t flags, narrow;
  if (!r.ReadFullHeader(&version, &flags)) return false;
  if (version == 1) return r.ReadU64(time);
  if (!r.ReadU32(&narrow)) return false;
  *time = narrow;
  return true;
}

// 'trun' (8.8.8). The sample count is bounded by the bytes that hold its
// entries; a run whose entries hold no bytes (every field a default) takes
// its samples from the movie's budget of such samples (bareBudget).
bool ParseTrun(CAtomReader r, uint32_t defaultDuration, uint32_t defaultSize, uint32_t defaultFlags,
               uint32_t* bareBudget, FragmentRun* run) {
  uint8_t version;
  uint32_t flags, count;
  if (!r.ReadFullHeader(&version, &flags) || !r.ReadU32(&count)) return false;
  if (flags & kTrunDataOffset) {
    uint32_t offset;
    if (!r.ReadU32(&offset)) return false;
    run->hasDataOffset = true;
    run->dataOffset = static_cast<int32_t>(offset);
  }
  uint32_t firstFlags = 0;
  const bool hasFirstFlags = (flags & kTrunFirstSampleFlags) != 0;
  if (hasFirstFlags && !r.ReadU32(&firstFlags)) return false;
  const size_t entry = 4 * ((flags & kTrunSampleDuration ? 1 : 0) + (flags & kTrunSampleSize ? 1 : 0) +
                            (flags & kTrunSampleFlags ? 1 : 0) + (flags & kTrunSampleCompositionOffset ? 1 : 0));
  const uint64_t room = entry ? r.GetRemaining() / entry : *bareBudget;
  const auto kept = static_cast<uint32_t>(std::min<uint64_t>(count, room));
  if (entry == 0) *bareBudget -= kept;
  try {
    run->samples.resize(kept);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t i = 0; i < kept; ++i) {
    FragmentSample& s = run->samples[i];
    s.duration = defaultDuration;
    s.size = defaultSize;
    s.flags = i == 0 && hasFirstFlags ? firstFlags : defaultFlags;
    uint32_t offset = 0, sampleFlags = 0;
    if ((flags & kTrunSampleDuration) && !r.ReadU32(&s.duration)) return false;
    if ((flags & kTrunSampleSize) && !r.ReadU32(&s.size)) return false;
    if (flags & kTrunSampleFlags) {
      if (!r.ReadU32(&sampleFlags)) return false;
      // The first sample's flags of the run header win over its entry's.
      if (!(i == 0 && hasFirstFlags)) s.flags = sampleFlags;
    }
    if ((flags & kTrunSampleCompositionOffset) && !r.ReadU32(&offset)) return false;
    // Version 1 offsets are signed; version 0 ones do not reach 31 bits in
    // practice and are read the same way.
    s.compositionOffset = static_cast<int32_t>(offset);
  }
  return true;
}

// 'traf' (8.8.6): 'tfhd' first, then 'tfdt' and any number of 'trun'.
bool ParseTraf(CAtomReader r, const std::vector<TrackExtends>& trex, uint32_t* bareBudget, TrackFragment* traf) {
  FourCC type;
  CAtomReader child(nullptr, 0);
  uint32_t defaultDuration = 0, defaultSize = 0, defaultFlags = 0;
  bool header = false;
  while (r.NextChild(&type, &child)) {
    if (type == "tfhd"_4cc) {
      if (header || !ParseTfhd(child, trex, traf, &defaultDuration, &defaultSize, &defaultFlags)) return false;
      header = true;
    } else if (type == "tfdt"_4cc && header) {
      if (!ParseTfdt(child, &traf->baseMediaDecodeTime)) return false;
      traf->hasDecodeTime = true;
    } else if (type == "trun"_4cc && header) {
      FragmentRun run;
      if (!ParseTrun(child, defaultDuration, defaultSize, defaultFlags, bareBudget, &run)) return false;
      try {
        traf->runs.push_back(std::move(run));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
  }
  return header;
}

}  // namespace

bool ParseMovieExtends(const uint8_t* body, size_t length, MovieExtends* extends) {
  CAtomReader r(body, length);
  FourCC type;
  CAtomReader child(nullptr, 0);
  while (r.NextChild(&type, &child)) {
    if (type == "trex"_4cc) {
      TrackExtends trex;
      if (!ParseTrex(child, &trex)) continue;
      try {
        extends->tracks.push_back(trex);
      } catch (const std::bad_alloc&) {
        return false;
      }
    } else if (type == "mehd"_4cc) {
      uint8_t version;
      uint32_t flags, narrow;
      if (!child.ReadFullHeader(&version, &flags)) continue;
      if (version == 1) {
        if (!child.ReadU64(&extends->fragmentDuration)) extends->fragmentDuration = 0;
      } else if (child.ReadU32(&narrow)) {
        extends->fragmentDuration = narrow;
      }
    }
  }
  return true;
}

bool ParseMovieFragment(const uint8_t* bytes, size_t length, uint64_t offset, const std::vector<TrackExtends>& trex,
                        uint32_t* bareBudget, MovieFragment* fragment) {
  CAtomReader outer(bytes, length);
  FourCC type;
  CAtomReader moof(nullptr, 0);
  if (!outer.NextChild(&type, &moof) || type != "moof"_4cc) return false;
  fragment->offset = offset;
  fragment->size = length;
  CAtomReader child(nullptr, 0);
  while (moof.NextChild(&type, &child)) {
    if (type == "mfhd"_4cc) {
      uint8_t version;
      uint32_t flags;
      if (!child.ReadFullHeader(&version, &flags) || !child.ReadU32(&fragment->sequenceNumber))
        fragment->sequenceNumber = 0;
    } else if (type == "traf"_4cc) {
      TrackFragment traf;
      if (!ParseTraf(child, trex, bareBudget, &traf)) continue;  // this one alone is left out
      try {
        fragment->trafs.push_back(std::move(traf));
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
  }
  return true;
}

std::vector<TopLevelAtom> WalkTopLevelAtoms(CByteStream* stream, std::vector<uint8_t>* kept) {
  std::vector<TopLevelAtom> atoms;
  if (stream) ContinueTopLevelWalk(stream, 0, &atoms, kept);
  return atoms;
}

uint64_t ContinueTopLevelWalk(CByteStream* stream, uint64_t start, std::vector<TopLevelAtom>* list,
                              std::vector<uint8_t>* kept) {
  std::vector<TopLevelAtom>& atoms = *list;
  CStreamUnit unit(stream);
  const uint64_t fileSize = stream->GetSize();
  if (start >= fileSize) return fileSize;
  uint64_t at = start;
  uint8_t header[16];
  uint32_t have = 0;  // header bytes at `at` already read with the atom before
  while (at + 8 <= fileSize && atoms.size() < kMaxTopLevelAtoms) {
    int32_t status = ParseOk;
    const uint32_t want = fileSize - at >= 16 ? 16 : 8;
    if (have < want) {
      stream->SeekTo(at, &status);
      if (status < 0) break;
      stream->Read(header, want, &status);
      if (status < 0) break;
    }
    have = 0;
    CAtomReader r(header, want);
    uint32_t size32 = 0;
    FourCC type = 0;
    uint64_t size = 0;
    if (!r.ReadU32(&size32) || !r.ReadFourCC(&type)) break;
    size = size32;
    uint32_t headerSize = 8;
    if (size32 == 1) {
      if (want < 16 || !r.ReadU64(&size)) break;
      headerSize = 16;
    } else if (size32 == 0) {
      size = fileSize - at;
    }
    if (size < headerSize) break;
    TopLevelAtom atom;
    atom.type = type;
    atom.offset = at;
    atom.runsToEnd = size32 == 0;
    // The last atom of a file cut short claims bytes past its end: it is kept
    // (its samples that are there count), and the walk ends with it.
    atom.size = size;
    const bool whole = size <= fileSize - at;
    if (kept && whole && atom.type == "moof"_4cc && size <= kMaxFragmentHeaderBytes &&
        kept->size() + size <= kMaxKeptFragmentBytes) {
      // The 'moof' and the header after it in one read.
      const uint64_t after = std::min<uint64_t>(16, fileSize - at - size);
      const size_t start = kept->size();
      try {
        kept->resize(start + static_cast<size_t>(size + after));
      } catch (const std::bad_alloc&) {
        break;
      }
      stream->SeekTo(at, &status);
      if (status >= 0) stream->Read(kept->data() + start, static_cast<uint32_t>(size + after), &status);
      if (status < 0) {
        kept->resize(start);
      } else {
        atom.keptAt = start;
        have = static_cast<uint32_t>(after);
        std::copy(kept->begin() + static_cast<std::ptrdiff_t>(start + size), kept->end(), header);
        kept->resize(start + static_cast<size_t>(size));
      }
    }
    try {
      atoms.push_back(atom);
    } catch (const std::bad_alloc&) {
      break;
    }
    if (!whole || atom.runsToEnd) break;
    at += size;
  }
  return at < fileSize ? at : fileSize;
}

bool ReadWholeAtom(CByteStream* stream, const TopLevelAtom& atom, uint32_t limit, std::vector<uint8_t>* bytes) {
  const uint64_t fileSize = stream->GetSize();
  if (atom.size > limit || atom.offset > fileSize || atom.size > fileSize - atom.offset) return false;
  try {
    bytes->resize(static_cast<size_t>(atom.size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  CStreamUnit unit(stream);
  int32_t status = ParseOk;
  stream->SeekTo(atom.offset, &status);
  if (status < 0) return false;
  stream->Read(bytes->data(), static_cast<uint32_t>(atom.size), &status);
  return status >= 0;
}
