// The text atoms of a movie: its tags from the classic QuickTime user data
// ('udta' text atoms such as '©nam', each a list of length, language and
// text records), from the 3GPP user data atoms ('titl', 'auth', ...), from
// the iTunes-style list ('udta'/'meta'/'ilst' items holding 'data' atoms)
// and from the QuickTime metadata keys ('meta' with 'keys' and an 'ilst'
// indexed by key); Nero's chapter list ('udta'/'chpl'); and each track's
// language ('mdhd', 'elng'), name ('udta'/'name', else the handler's) and
// references ('tref').
//
// These atoms are read from their bytes, bounded by the atom that holds them,
// with no atom objects built below 'udta' and 'meta': every count, length
// and offset is checked against the bytes there are, and the lists are cut
// at the limits below. Text comes out as well-formed UTF-8 (TextEncoding.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "parser/Atom.h"

namespace metadata {

// A movie has tens of tags; a hostile list stops here.
constexpr size_t kMaxItems = 1024;
// Nero's list counts its chapters in one byte.
constexpr size_t kMaxNeroChapters = 255;
// So no more of a Nero list is read than its header and 256 chapters of a
// start, a length byte and a title of 255 bytes each.
constexpr uint32_t kMaxNeroListBytes = 256 * (9 + 255) + 16;
// No text item is read past this many bytes (cover art and other binary
// items are skipped, not read).
constexpr uint32_t kMaxItemBytes = 64 * 1024;

// A box inside an atom's bytes; offset from the start of the holding atom.
struct BoxRef {
  FourCC type = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t headerSize = 8;
  uint64_t GetBodyOffset() const { return offset + headerSize; }
  uint64_t GetBodySize() const { return size - headerSize; }
};

// The boxes between start and end of holder's bytes (header included in
// the offsets), at most max; a box whose size runs past end ends the list.
std::vector<BoxRef> ListBoxes(CAtom* holder, uint64_t start, uint64_t end, size_t max = kMaxItems);
// At most limit bytes of holder from offset (fewer at its end).
std::vector<uint8_t> ReadBytes(CAtom* holder, uint64_t offset, uint64_t length, uint32_t limit = kMaxItemBytes);

struct Tag {
  std::string key;    // ffmpeg's name for it: "title", "artist", ... or the metadata key itself
  std::string value;  // UTF-8
};

// The tags of the movie whose 'moov' this is, first occurrence of each key
// kept, in the order: metadata keys, the iTunes list, classic and 3GPP atoms.
std::vector<Tag> ReadMovieTags(CAtom* moov);

struct NeroChapter {
  int64_t start = 0;  // 100-ns units
  std::string title;
};
// 'moov'/'udta'/'chpl'; empty without one.
std::vector<NeroChapter> ReadNeroChapters(CAtom* moov);

// The track's language: 'mdia'/'elng' when there is one, else the packed
// ISO 639-2/T code of 'mdhd' (a Macintosh language code mapped to its ISO
// code); "und" when neither says.
std::string ReadTrackLanguage(CAtom* trak);
// The language code of 'mdhd' as stored; 0x7FFF when there is none.
uint16_t ReadMediaLanguageCode(CAtom* trak);
// The language of a stored 'mdhd' code: "eng", "fre", ...; "und" when unknown.
std::string LanguageFromCode(uint16_t code);
// 'udta'/'name' when there is one, else the handler's name ('mdia'/'hdlr'),
// which is a counted (QuickTime) or zero-terminated (MPEG-4) string.
std::string ReadTrackName(CAtom* trak);
std::string ReadHandlerName(CAtom* trak);
// The track IDs of one reference type of 'tref' ('chap', ...), at most kMaxItems.
std::vector<uint32_t> ReadTrackReferences(CAtom* trak, FourCC type);

}  // namespace metadata
