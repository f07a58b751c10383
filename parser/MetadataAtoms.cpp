#include "parser/MetadataAtoms.h"

#include <algorithm>
#include <cstring>

#include "parser/AtomReader.h"
#include "parser/TextEncoding.h"

namespace metadata {
namespace {

uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t U64(const uint8_t* p) { return uint64_t{U32(p)} << 32 | U32(p + 4); }
FourCC TypeAt(const uint8_t* p) { return MakeFourCC(static_cast<char>(p[0]), static_cast<char>(p[1]), static_cast<char>(p[2]), static_cast<char>(p[3])); }

constexpr FourCC C(char b, char c, char d) { return MakeFourCC('\xA9', b, c, d); }

// ffmpeg's names for the item and text atom types.
const char* KeyOf(FourCC type) {
  switch (type) {
    case C('n', 'a', 'm'): return "title";
    case C('A', 'R', 'T'): return "artist";
    case "aART"_4cc: return "album_artist";
    case C('a', 'l', 'b'): return "album";
    case C('c', 'm', 't'): return "comment";
    case C('i', 'n', 'f'): return "comment";
    case C('c', 'p', 'y'): return "copyright";
    case "cprt"_4cc: return "copyright";
    case C('d', 'a', 'y'): return "date";
    case C('d', 'e', 's'): return "description";
    case "desc"_4cc: return "description";
    case "ldes"_4cc: return "synopsis";
    case C('g', 'e', 'n'): return "genre";
    case C('t', 'o', 'o'): return "encoder";
    case C('s', 'w', 'r'): return "encoder";
    case C('e', 'n', 'c'): return "encoder";
    case C('w', 'r', 't'): return "composer";
    case C('a', 'u', 't'): return "author";
    case C('g', 'r', 'p'): return "grouping";
    case C('l', 'y', 'r'): return "lyrics";
    case C('d', 'i', 'r'): return "director";
    case C('p', 'r', 'd'): return "producer";
    case C('p', 'r', 'f'): return "performers";
    case C('k', 'e', 'y'): return "keywords";
    case C('x', 'y', 'z'): return "location";
    case C('P', 'R', 'D'): return "product";
    case C('m', 'a', 'k'): return "make";
    case C('m', 'o', 'd'): return "model";
    case "tvsh"_4cc: return "show";
    case "tven"_4cc: return "episode_id";
    case "tvnn"_4cc: return "network";
    case "trkn"_4cc: return "track";
    case "disk"_4cc: return "disc";
    // 3GPP user data
    case "titl"_4cc: return "title";
    case "auth"_4cc: return "author";
    case "perf"_4cc: return "performer";
    case "dscp"_4cc: return "description";
    case "gnre"_4cc: return "genre";
    case "albm"_4cc: return "album";
    case "yrrc"_4cc: return "year";
    default: return nullptr;
  }
}

bool IsThreeGppAtom(FourCC type) {
  switch (type) {
    case "titl"_4cc: case "auth"_4cc: case "perf"_4cc: case "dscp"_4cc: case "cprt"_4cc: case "gnre"_4cc:
    case "albm"_4cc:
      return true;
    default:
      return false;
  }
}

void AddTag(std::vector<Tag>* tags, std::string key, std::string value) {
  if (key.empty() || value.empty() || tags->size() >= kMaxItems) return;
  for (const Tag& tag : *tags)
    if (tag.key == key) return;
  tags->push_back({std::move(key), std::move(value)});
}

// The value of one 'data' atom (body: type indicator, locale, value).
std::string DataValue(const std::vector<uint8_t>& body, FourCC itemType) {
  if (body.size() < 8) return {};
  const uint32_t wellKnown = U32(body.data()) & 0x00FFFFFF;
  const uint8_t* value = body.data() + 8;
  const size_t length = body.size() - 8;
  switch (wellKnown) {
    case 1:  // UTF-8
    case 4:  // UTF-8, for sorting
      return text::FromUtf8(value, length);
    case 2:  // UTF-16 (big-endian)
    case 5:
      return text::FromUtf16(value, length, true);
    case 21:  // big-endian signed integer of 1 to 8 bytes
    case 22: {  // unsigned
      if (length == 0 || length > 8) return {};
      int64_t n = wellKnown == 21 && (value[0] & 0x80) ? -1 : 0;
      for (size_t i = 0; i < length; ++i) n = static_cast<int64_t>(static_cast<uint64_t>(n) << 8 | value[i]);
      return std::to_string(n);
    }
    case 0:
      // Track and disc numbers: reserved 16 bits, number, total.
      if ((itemType == "trkn"_4cc || itemType == "disk"_4cc) && length >= 6) {
        const uint16_t number = U16(value + 2), total = U16(value + 4);
        if (number == 0) return {};
        return total ? std::to_string(number) + "/" + std::to_string(total) : std::to_string(number);
      }
      return {};
    default:
      return {};  // pictures, JPEG, PNG, ... are not text
  }
}

// The first 'data' atom's value of an item atom.
std::string ItemValue(CAtom* holder, const BoxRef& item) {
  for (const BoxRef& child : ListBoxes(holder, item.GetBodyOffset(), item.offset + item.size, 16)) {
    if (child.type != "data"_4cc) continue;
    const std::vector<uint8_t> body = ReadBytes(holder, child.GetBodyOffset(), child.GetBodySize());
    std::string value = DataValue(body, item.type);
    if (!value.empty()) return value;
  }
  return {};
}

// A classic QuickTime text atom: records of 16-bit length, 16-bit language, text.
std::string ClassicText(const std::vector<uint8_t>& body) {
  if (body.size() < 4) return {};
  const size_t length = std::min<size_t>(U16(body.data()), body.size() - 4);
  const uint16_t language = U16(body.data() + 2);
  const uint8_t* p = body.data() + 4;
  if (length >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE))) return text::FromUtf8OrUtf16(p, length);
  // Macintosh language codes (below 0x400) mark Mac Roman; packed ISO codes UTF-8.
  return language < 0x400 ? text::FromMacRoman(p, length) : text::FromUtf8(p, length);
}

// A 3GPP text atom: version and flags, pad bit and packed language, string.
std::string ThreeGppText(const std::vector<uint8_t>& body) {
  if (body.size() < 6) return {};
  return text::FromUtf8OrUtf16(body.data() + 6, body.size() - 6);
}

// The list box of a 'meta' atom: its body starts with version and flags in
// MPEG-4 files and with its first child ('hdlr') in QuickTime ones.
uint64_t MetaChildrenStart(CAtom* meta) {
  const std::vector<uint8_t> head = ReadBytes(meta, meta->GetHeaderSize(), 8, 8);
  if (head.size() == 8 && TypeAt(head.data() + 4) == "hdlr"_4cc) return meta->GetHeaderSize();
  return meta->GetHeaderSize() + 4;
}

// 'keys': version and flags, count, then (size, namespace, key) entries.
std::vector<std::string> ReadKeys(CAtom* meta, const BoxRef& keys) {
  std::vector<std::string> names;
  const std::vector<BoxRef> entries = ListBoxes(meta, keys.GetBodyOffset() + 8, keys.offset + keys.size);
  for (const BoxRef& entry : entries) {
    // The entry's "type" is its namespace ('mdta'); the key follows.
    const std::vector<uint8_t> key = ReadBytes(meta, entry.GetBodyOffset(), entry.GetBodySize(), 1024);
    names.push_back(entry.type == "mdta"_4cc ? text::FromUtf8(key.data(), key.size()) : std::string());
  }
  return names;
}

void ReadMeta(CAtom* meta, std::vector<Tag>* tags) {
  const uint64_t start = MetaChildrenStart(meta);
  const std::vector<BoxRef> children = ListBoxes(meta, start, meta->GetSize(), 16);
  std::vector<std::string> keys;
  for (const BoxRef& child : children)
    if (child.type == "keys"_4cc) keys = ReadKeys(meta, child);
  for (const BoxRef& child : children) {
    if (child.type != "ilst"_4cc) continue;
    for (const BoxRef& item : ListBoxes(meta, child.GetBodyOffset(), child.offset + child.size)) {
      std::string key;
      if (!keys.empty()) {
        // Items of a keyed list are numbered from 1 in the order of 'keys'.
        const uint32_t n = __builtin_bswap32(item.type);
        if (n >= 1 && n <= keys.size()) key = keys[n - 1];
      } else if (const char* name = KeyOf(item.type)) {
        key = name;
      }
      if (!key.empty()) AddTag(tags, key, ItemValue(meta, item));
    }
  }
}

void ReadUserData(CAtom* udta, std::vector<Tag>* tags) {
  for (const BoxRef& box : ListBoxes(udta, udta->GetHeaderSize(), udta->GetSize())) {
    const char* key = KeyOf(box.type);
    if (!key) continue;
    const std::vector<uint8_t> body = ReadBytes(udta, box.GetBodyOffset(), box.GetBodySize());
    if (body.size() >= 8 && TypeAt(body.data() + 4) == "data"_4cc) {
      AddTag(tags, key, ItemValue(udta, box));  // an item atom here, as in 'ilst'
    } else if (IsThreeGppAtom(box.type)) {
      AddTag(tags, key, ThreeGppText(body));
    } else if (box.type != "trkn"_4cc && box.type != "disk"_4cc) {
      AddTag(tags, key, ClassicText(body));
    }
  }
}

// Apple's Macintosh language codes 0 to 32 as ISO 639-2 codes, in the
// bibliographic form ("fre", "ger") that writers also pack into 'mdhd'.
constexpr const char* kMacLanguages[] = {
    "eng", "fre", "ger", "ita", "dut", "swe", "spa", "dan", "por", "nor", "heb", "jpn", "ara", "fin", "gre", "ice", "mlt",
    "tur", "hrv", "chi", "urd", "hin", "tha", "kor", "lit", "pol", "hun", "est", "lav", "sme", "fao", "per", "rus"};

}  // namespace

std::vector<BoxRef> ListBoxes(CAtom* holder, uint64_t start, uint64_t end, size_t max) {
  std::vector<BoxRef> boxes;
  if (!holder) return boxes;
  end = std::min(end, holder->GetSize());
  uint64_t offset = start;
  while (offset + 8 <= end && boxes.size() < max) {
    uint8_t header[16];
    uint32_t got = 16;
    holder->ReadData(header, offset, &got);
    if (got < 8) break;
    BoxRef box;
    box.offset = offset;
    box.type = TypeAt(header + 4);
    uint64_t size = U32(header);
    if (size == 1) {
      if (got < 16) break;
      size = U64(header + 8);
      box.headerSize = 16;
    } else if (size == 0) {
      size = end - offset;  // to the end of the holder
    }
    if (size < box.headerSize || size > end - offset) break;
    box.size = size;
    boxes.push_back(box);
    offset += size;
  }
  return boxes;
}

std::vector<uint8_t> ReadBytes(CAtom* holder, uint64_t offset, uint64_t length, uint32_t limit) {
  std::vector<uint8_t> bytes;
  if (!holder || offset >= holder->GetSize()) return bytes;
  length = std::min<uint64_t>({length, holder->GetSize() - offset, limit});
  bytes.resize(static_cast<size_t>(length));
  uint32_t got = static_cast<uint32_t>(length);
  holder->ReadData(bytes.data(), offset, &got);
  bytes.resize(got);
  return bytes;
}

std::vector<Tag> ReadMovieTags(CAtom* moov) {
  std::vector<Tag> tags;
  if (!moov) return tags;
  if (CAtom* meta = moov->FindChild("meta"_4cc)) ReadMeta(meta, &tags);
  if (CAtom* udta = moov->FindChild("udta"_4cc)) {
    // Only the 'meta' atom itself joins the atom tree: what it holds is read from its bytes.
    if (CAtom* meta = udta->FindChild("meta"_4cc)) ReadMeta(meta, &tags);
    ReadUserData(udta, &tags);
  }
  return tags;
}

std::vector<NeroChapter> ReadNeroChapters(CAtom* moov) {
  std::vector<NeroChapter> chapters;
  CAtom* udta = moov ? moov->FindChild("udta"_4cc) : nullptr;
  if (!udta) return chapters;
  for (const BoxRef& box : ListBoxes(udta, udta->GetHeaderSize(), udta->GetSize())) {
    if (box.type != "chpl"_4cc) continue;
    // Version and flags; in version 1 four reserved bytes; a count; then
    // each chapter's start (100 ns) and counted UTF-8 title.
    const std::vector<uint8_t> body = ReadBytes(udta, box.GetBodyOffset(), box.GetBodySize(), kMaxNeroListBytes);
    CAtomReader r(body.data(), body.size());
    uint8_t version = 0, count = 0;
    uint32_t flags = 0;
    if (body.size() < 5 || !r.ReadFullHeader(&version, &flags) || (version == 1 && !r.Skip(4)) || !r.ReadU8(&count))
      break;
    for (size_t i = 0; i < count && i < kMaxNeroChapters; ++i) {
      uint64_t start = 0;
      uint8_t length = 0;
      if (!r.ReadU64(&start) || !r.ReadU8(&length)) break;
      NeroChapter chapter;
      chapter.start = start > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(start);
      // A title cut short by the end of the list keeps what there is of it.
      const auto kept = static_cast<size_t>(std::min<uint64_t>(length, r.GetRemaining()));
      chapter.title = text::FromUtf8(body.data() + r.GetPosition(), kept);
      if (!r.Skip(kept)) break;
      chapters.push_back(std::move(chapter));
    }
    break;
  }
  return chapters;
}

uint16_t ReadMediaLanguageCode(CAtom* trak) {
  CAtom* mdhd = trak ? trak->FindPath("mdia.mdhd") : nullptr;
  if (!mdhd) return 0x7FFF;
  const std::vector<uint8_t> body = ReadBytes(mdhd, mdhd->GetHeaderSize(), 40, 40);
  CAtomReader r(body.data(), body.size());
  // Version 1 has 64-bit times: the language follows at 32 instead of 20.
  uint8_t version = 0;
  uint16_t code = 0;
  if (!r.ReadU8(&version) || !r.Skip(version == 1 ? 31 : 19) || !r.ReadU16(&code)) return 0x7FFF;
  return code;
}

std::string LanguageFromCode(uint16_t code) {
  if (code < 0x400) return code < std::size(kMacLanguages) ? kMacLanguages[code] : "und";
  if (code == 0x7FFF) return "und";
  std::string language;
  for (int shift = 10; shift >= 0; shift -= 5) {
    const int letter = (code >> shift) & 0x1F;
    if (letter < 1 || letter > 26) return "und";
    language.push_back(static_cast<char>('a' + letter - 1));
  }
  return language;
}

std::string ReadTrackLanguage(CAtom* trak) {
  if (CAtom* elng = trak ? trak->FindPath("mdia.elng") : nullptr) {
    const std::vector<uint8_t> body = ReadBytes(elng, elng->GetHeaderSize(), elng->GetSize(), 64);
    if (body.size() > 4) {
      std::string tag = text::FromUtf8(body.data() + 4, body.size() - 4);
      // A BCP 47 tag is letters, digits and hyphens.
      const bool plain = !tag.empty() && std::all_of(tag.begin(), tag.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      });
      if (plain) return tag;
    }
  }
  return LanguageFromCode(ReadMediaLanguageCode(trak));
}

std::string ReadHandlerName(CAtom* trak) {
  CAtom* hdlr = trak ? trak->FindPath("mdia.hdlr") : nullptr;
  if (!hdlr) return {};
  // Version and flags, component type, handler type, 12 reserved bytes, name.
  const std::vector<uint8_t> body = ReadBytes(hdlr, hdlr->GetHeaderSize(), hdlr->GetSize(), 24 + 256);
  if (body.size() <= 24) return {};
  const uint8_t* name = body.data() + 24;
  const size_t length = body.size() - 24;
  // A QuickTime name is counted by its first byte.
  if (name[0] != 0 && name[0] <= length - 1 && (name[0] == length - 1 || name[0] < 0x20))
    return text::FromUtf8OrMacRoman(name + 1, name[0]);
  return text::FromUtf8OrMacRoman(name, length);
}

std::string ReadTrackName(CAtom* trak) {
  if (CAtom* udta = trak ? trak->FindChild("udta"_4cc) : nullptr) {
    for (const BoxRef& box : ListBoxes(udta, udta->GetHeaderSize(), udta->GetSize())) {
      if (box.type != "name"_4cc) continue;
      const std::vector<uint8_t> body = ReadBytes(udta, box.GetBodyOffset(), box.GetBodySize(), 1024);
      std::string name = text::FromUtf8OrMacRoman(body.data(), body.size());
      if (!name.empty()) return name;
    }
  }
  return ReadHandlerName(trak);
}

std::vector<uint32_t> ReadTrackReferences(CAtom* trak, FourCC type) {
  std::vector<uint32_t> ids;
  CAtom* tref = trak ? trak->FindChild("tref"_4cc) : nullptr;
  if (!tref) return ids;
  for (const BoxRef& box : ListBoxes(tref, tref->GetHeaderSize(), tref->GetSize(), 64)) {
    if (box.type != type) continue;
    const std::vector<uint8_t> body = ReadBytes(tref, box.GetBodyOffset(), box.GetBodySize(), 4 * kMaxItems);
    CAtomReader r(body.data(), body.size());
    for (uint32_t id = 0; r.ReadU32(&id);) ids.push_back(id);
  }
  return ids;
}

}  // namespace metadata
