// 'elst' (under 'edts'): the edit list that places a track's media on the
// movie's time line. Versions 0 (32-bit fields) and 1 (64-bit fields).
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "parser/Atom.h"
#include "parser/AtomReader.h"

struct EditEntry {
  uint64_t segmentDuration;  // in the movie's time scale ('mvhd')
  int64_t mediaTime;         // in the track's media time scale; -1: an empty edit
  int16_t rateInteger;       // media rate, 16.16 fixed point: 1 plays, 0 dwells
  uint16_t rateFraction;
};

class CElstAtom : public CAtom {
 public:
  // A real movie has a handful of edits; a hostile list is kept to this many
  // (about 1.5 MB here, and a bounded walk when the time line is built).
  static constexpr uint32_t kMaxEntries = 65536;

  // The atom, or null when its version is not 0 or 1 or its body does not
  // hold its header fields.
  static std::unique_ptr<CElstAtom> Create(const AtomPlace& place);
  uint8_t GetVersion() const { return version_; }
  const std::vector<EditEntry>& GetEntries() const { return entries_; }
  // The count the atom declares, before bounding by its size and kMaxEntries.
  uint32_t GetDeclaredCount() const { return declaredCount_; }

 private:
  explicit CElstAtom(const AtomPlace& place) : CAtom(place) {}
  bool ReadEntries(CAtomReader& r, uint32_t kept);

  uint8_t version_ = 0;
  uint32_t declaredCount_ = 0;
  std::vector<EditEntry> entries_;
};
