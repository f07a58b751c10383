// Text as movies store it, and the text atoms around it, built in code:
// each encoding turned into well-formed UTF-8 with ill-formed sequences
// replaced, and the tag, key, chapter and track atoms bounded by their own
// bytes whatever their counts and lengths claim.
#include <gtest/gtest.h>

#include <string>

#include "parser/MetadataAtoms.h"
#include "parser/TextEncoding.h"
#include "tests/support/AtomBuilder.h"

namespace {

using fixture::Atom;
using fixture::Bytes;

// U+FFFD, the replacement character, as its three UTF-8 bytes. The number of copies in an expected
// string fixes how many replacements the decoder makes, not just that it makes some.
const std::string kFffd = "\xEF\xBF\xBD";

enum class Encoding { Utf8, Utf16Be, Utf16Le, MacRoman, Utf8OrUtf16, Utf8OrMacRoman };

struct TextCase {
  const char* name;
  Encoding encoding;
  Bytes stored;
  std::string expected;
};

// The boolean given to FromUtf16 selects big-endian and is all that separates the two UTF-16
// cases. The last two encodings leave the choice to the decoder, which has to judge by the stored
// bytes.
std::string Decode(Encoding encoding, const Bytes& b) {
  switch (encoding) {
    case Encoding::Utf8: return text::FromUtf8(b.data(), b.size());
    case Encoding::Utf16Be: return text::FromUtf16(b.data(), b.size(), true);
    case Encoding::Utf16Le: return text::FromUtf16(b.data(), b.size(), false);
    case Encoding::MacRoman: return text::FromMacRoman(b.data(), b.size());
    case Encoding::Utf8OrUtf16: return text::FromUtf8OrUtf16(b.data(), b.size());
    case Encoding::Utf8OrMacRoman: return text::FromUtf8OrMacRoman(b.data(), b.size());
  }
  return {};
}

class TextEncodingTest : public testing::TestWithParam<TextCase> {};

// The result must equal the table's text and also pass the parser's own UTF-8 check, so an
// ill-formed expected string could not slip through.
TEST_P(TextEncodingTest, GivesWellFormedUtf8) {
  const TextCase& c = GetParam();
  const std::string decoded = Decode(c.encoding, c.stored);
  EXPECT_EQ(decoded, c.expected);
  EXPECT_TRUE(text::IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size()));
}

// A replacement stands for the longest valid beginning of a character: C0 and AF can start nothing
// and give two, A0 may not follow ED so ED A0 80 gives three, but E2 82 at the end is a sound
// beginning and gives one. The pair D83C DFAC is 0x10000 + 0x3C * 0x400 + 0x3AC = U+1F3AC. In Mac
// Roman 8E is e acute and E9 is E grave; 8E cannot begin a UTF-8 character, which sends that case
// to Mac Roman.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextEncodingTest,
    testing::Values(
        TextCase{"Utf8Kept", Encoding::Utf8, {0x43, 0xC3, 0xA0, 0xE2, 0x9C, 0x93, 0xF0, 0x9F, 0x8E, 0xAC}, "C\xC3\xA0\xE2\x9C\x93\xF0\x9F\x8E\xAC"},
        TextCase{"StrayContinuation", Encoding::Utf8, {0x61, 0x80, 0x62}, "a" + kFffd + "b"},
        TextCase{"Overlong", Encoding::Utf8, {0xC0, 0xAF}, kFffd + kFffd},
        TextCase{"EncodedSurrogate", Encoding::Utf8, {0xED, 0xA0, 0x80}, kFffd + kFffd + kFffd},
        TextCase{"PastU10FFFF", Encoding::Utf8, {0xF4, 0x90, 0x80, 0x80}, kFffd + kFffd + kFffd + kFffd},
        TextCase{"CutAtTheEnd", Encoding::Utf8, {0x61, 0xE2, 0x82}, "a" + kFffd},
        TextCase{"NulEnds", Encoding::Utf8, {0x61, 0x00, 0x62}, "a"},
        TextCase{"Utf16Pair", Encoding::Utf16Be, {0xD8, 0x3C, 0xDF, 0xAC, 0x00, 0x41}, "\xF0\x9F\x8E\xAC" "A"},
        TextCase{"Utf16LoneHigh", Encoding::Utf16Be, {0xD8, 0x00, 0x00, 0x41}, kFffd + "A"},
        TextCase{"Utf16LoneLow", Encoding::Utf16Le, {0x00, 0xDC, 0x41, 0x00}, kFffd + "A"},
        TextCase{"Utf16OddByte", Encoding::Utf16Be, {0x00, 0x41, 0x00}, "A" + kFffd},
        TextCase{"MacRoman", Encoding::MacRoman, {0x43, 0x8E, 0xA5, 0xDB}, "C\xC3\xA9\xE2\x80\xA2\xE2\x82\xAC"},
        TextCase{"BomLittleEndian", Encoding::Utf8OrUtf16, {0xFF, 0xFE, 0xE9, 0x00, 0x41, 0x00}, "\xC3\xA9" "A"},
        TextCase{"BomBigEndian", Encoding::Utf8OrUtf16, {0xFE, 0xFF, 0x00, 0xE9}, "\xC3\xA9"},
        TextCase{"NotUtf8IsMacRoman", Encoding::Utf8OrMacRoman, {0x8E, 0x74, 0xE9}, "\xC3\xA9t\xC3\x88"},
        TextCase{"Utf8StaysUtf8", Encoding::Utf8OrMacRoman, {0xC3, 0xA9}, "\xC3\xA9"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// The character takes three bytes, so the input is three times the limit. A cut inside a character
// would leave one or two bytes over when the length is divided by three.
TEST(TextEncodingTest, LongTextIsCutAtACharacter) {
  Bytes stored;
  for (size_t i = 0; i < text::kMaxTextBytes; ++i) stored.insert(stored.end(), {0xE2, 0x9C, 0x93});
  const std::string decoded = text::FromUtf8(stored.data(), stored.size());
  EXPECT_LE(decoded.size(), text::kMaxTextBytes);
  EXPECT_EQ(decoded.size() % 3, 0u);
}

// Characters of one, two and four UTF-8 bytes become UTF-16, the last one as a surrogate pair. An
// ill-formed byte becomes U+FFFD here too, rather than ending the text.
TEST(TextEncodingTest, Utf16RoundTrip) {
  EXPECT_EQ(text::Utf8ToUtf16("A\xC3\xA9\xF0\x9F\x8E\xAC"), std::u16string(u"A\u00E9\U0001F3AC"));
  EXPECT_EQ(text::Utf8ToUtf16("\xFF"), std::u16string(u"\uFFFD"));
}

// ---- the atoms ----------------------------------------------------------

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first word is the value's type, which decides how the bytes after the second, zero word are
// read: below, 1 goes with UTF-8 text and 2 with big-endian UTF-16.
Atom Data(uint32_t type, const Bytes& value) { return Atom("data").U32(type).U32(0).Raw(value); }
Atom Item(FourCC type, const Atom& data) { return Atom(type).Add(data); }
// With full set, a version and flags word comes before the children; the QuickTime form has none.
// The reader therefore has to find out where the first child starts, or it would take the zero
// word for an atom's size.
Atom Meta(const std::vector<Atom>& children, bool full = true) {
  Atom meta("meta");
  if (full) meta.U32(0);
  meta.Add(Atom::Full("hdlr").U32(0).Type("mdir").Zeros(12).U8(0));
  for (const Atom& child : children) meta.Add(child);
  return meta;
}
Atom Ilst(const std::vector<Atom>& items) {
  Atom ilst("ilst");
  for (const Atom& item : items) ilst.Add(item);
  return ilst;
}
constexpr FourCC kNam = MakeFourCC('\xA9', 'n', 'a', 'm');
constexpr FourCC kArt = MakeFourCC('\xA9', 'A', 'R', 'T');
constexpr FourCC kCmt = MakeFourCC('\xA9', 'c', 'm', 't');

// The tree lives only until the return, so the tags must not depend on its bytes.
std::vector<metadata::Tag> TagsOf(const Atom& moov) {
  fixture::MemoryTree tree(moov.Build());
  return metadata::ReadMovieTags(tree.First());
}

// The first match wins, so with a repeated key the order of the tags matters. The placeholder
// tells an absent tag from one with an empty value.
std::string ValueOf(const std::vector<metadata::Tag>& tags, const std::string& key) {
  for (const metadata::Tag& tag : tags)
    if (tag.key == key) return tag.value;
  return "<none>";
}

TEST(TextAtomsTest, EveryKindOfTagIsRead) {
  // Keyed list under 'moov'/'meta' (QuickTime: no version), iTunes list and
  // classic and 3GPP text under 'udta'.
  Atom keys = Atom::Full("keys").U32(2);
  keys.Add(Atom("mdta").Raw(Text("com.apple.quicktime.make")));
  keys.Add(Atom("mdta").Raw(Text("title")));
  // An item's type is the one-based position of its key, not a name. The swap puts it in the file
  // as 00 00 00 01, big-endian like other atom fields.
  Atom keyed = Meta({keys, Ilst({Item(__builtin_bswap32(1), Data(1, Text("Maker"))),
                                 Item(__builtin_bswap32(2), Data(2, {0x00, 0x4B, 0x00, 0xE9}))})},
                    /*full=*/false);
  Atom udta("udta");
  // The 'trkn' value is read as 16-bit numbers: the second is the track, 3, and the third the
  // total, 9, giving "3/9".
  udta.Add(Meta({Ilst({Item(kArt, Data(1, Text("Artist"))), Item("trkn"_4cc, Data(0, {0, 0, 0, 3, 0, 9, 0, 0})),
                       Item("tmpo"_4cc, Data(21, {0x00, 0x78}))})}));
  udta.Add(Atom(kCmt).U16(3).U16(0).Raw({0x8E, 0x74, 0xE9}));  // Mac Roman (language 0)
  // 0x15C7 packs three letters in five bits each: 5, 14 and 7, which is "eng". Here the language
  // comes first and a zero byte ends the text, where the classic atom above starts with a length.
  udta.Add(Atom::Full("cprt").U16(0x15C7).Raw(Text("(c) me")).U8(0));
  const std::vector<metadata::Tag> tags = TagsOf(Atom("moov").Add(keyed).Add(udta));
  EXPECT_EQ(ValueOf(tags, "com.apple.quicktime.make"), "Maker");
  EXPECT_EQ(ValueOf(tags, "title"), "K\xC3\xA9");
  EXPECT_EQ(ValueOf(tags, "artist"), "Artist");
  EXPECT_EQ(ValueOf(tags, "track"), "3/9");
  EXPECT_EQ(ValueOf(tags, "comment"), "\xC3\xA9t\xC3\x88");
  EXPECT_EQ(ValueOf(tags, "copyright"), "(c) me");
  EXPECT_EQ(tags.size(), 6u);  // 'tmpo' has no name here
}

TEST(TextAtomsTest, LengthsAndCountsAreBoundedByTheAtoms) {
  Atom keys = Atom::Full("keys").U32(0xFFFFFFFF);  // claims four billion keys, holds one
  keys.Add(Atom("mdta").Raw(Text("title")));
  Atom udta("udta");
  udta.Add(Atom(kNam).U16(0xFFFF).U16(0x55C4).Raw(Text("Short")));  // length past the atom
  // The inner 'data' claims far more bytes than its parent has, so the comment is dropped whole
  // instead of being cut to "x".
  udta.Add(Meta({Ilst({Item(kArt, Data(1, Text("Bad \xC0\xAF UTF-8"))),
                       Atom(kCmt).Add(Atom("data").DeclaredSize(0x7FFFFFFF).U32(1).U32(0).Raw(Text("x")))})}));
  Atom moov("moov");
  // Item 1 finds the single key that is really there; item 7 points past it and must give no tag,
  // whatever the count in 'keys' says.
  moov.Add(Meta({keys, Ilst({Item(__builtin_bswap32(1), Data(1, Text("Keyed"))),
                             Item(__builtin_bswap32(7), Data(1, Text("No such key")))})},
                false));
  moov.Add(udta);
  const std::vector<metadata::Tag> tags = TagsOf(moov);
  EXPECT_EQ(ValueOf(tags, "title"), "Keyed");
  EXPECT_EQ(ValueOf(tags, "artist"), "Bad " + kFffd + kFffd + " UTF-8");
  EXPECT_EQ(ValueOf(tags, "comment"), "<none>");
  EXPECT_EQ(tags.size(), 2u);  // the classic title comes after the keyed one
}

// Reading stops at the limit and keeps what it has; an overlong list is not an error. The 3000
// items must stay above kMaxItems for this to test anything.
TEST(TextAtomsTest, ManyItemsStopAtTheLimit) {
  Atom keys = Atom::Full("keys").U32(3000);
  Atom ilst("ilst");
  for (uint32_t i = 1; i <= 3000; ++i) {
    keys.Add(Atom("mdta").Raw(Text("key" + std::to_string(i))));
    ilst.Add(Item(__builtin_bswap32(i), Data(1, Text("v"))));
  }
  const std::vector<metadata::Tag> tags = TagsOf(Atom("moov").Add(Meta({keys, ilst}, false)));
  EXPECT_EQ(tags.size(), metadata::kMaxItems);
}

TEST(TextAtomsTest, NeroChaptersAreBoundedByTheAtom) {
  // After the count, an entry is a 64-bit start, an 8-bit title length and the title.
  Atom chpl = Atom::Full("chpl", 1).U32(0).U8(255);  // claims 255, holds two and a cut one
  chpl.U64(0).U8(5).Raw(Text("First"));
  chpl.U64(15000000).U8(2).Raw({0xC3, 0xA9});
  // The title claims 200 bytes and has three. Its start and length are complete, so the chapter is
  // kept with the bytes present, and reading ends there although the count promises 252 more.
  chpl.U64(30000000).U8(200).Raw(Text("Cut"));
  fixture::MemoryTree tree(Atom("moov").Add(Atom("udta").Add(chpl)).Build());
  const std::vector<metadata::NeroChapter> chapters = metadata::ReadNeroChapters(tree.First());
  ASSERT_EQ(chapters.size(), 3u);
  EXPECT_EQ(chapters[0].title, "First");
  EXPECT_EQ(chapters[1].start, 15000000);
  EXPECT_EQ(chapters[1].title, "\xC3\xA9");
  EXPECT_EQ(chapters[2].title, "Cut");
}

struct LanguageCase {
  const char* name;
  uint16_t code;
  const char* elng;  // null: none
  const char* expected;
};

class TrackLanguageTest : public testing::TestWithParam<LanguageCase> {};

// The handler name is a counted string whose first byte, 11, is its length. It is checked with
// each language because neither the 'elng' atom nor the language code may disturb it.
TEST_P(TrackLanguageTest, FromElngElseMdhd) {
  const LanguageCase& c = GetParam();
  Atom mdia("mdia");
  mdia.Add(Atom::Full("mdhd").U32(0).U32(0).U32(1000).U32(0).U16(c.code).U16(0));
  if (c.elng) mdia.Add(Atom::Full("elng").Raw(Text(c.elng)).U8(0));
  mdia.Add(Atom::Full("hdlr").U32(0).Type("soun").Zeros(12).U8(11).Raw(Text("Counted nam")));
  fixture::MemoryTree tree(Atom("trak").Add(mdia).Build());
  EXPECT_EQ(metadata::ReadTrackLanguage(tree.First()), c.expected);
  EXPECT_EQ(metadata::ReadTrackName(tree.First()), "Counted nam");
}

// A packed code holds three five-bit letters, 1 for a: 0x1A45 is 6, 18, 5, or "fre". In 0x7C00 the
// values are 31, 0, 0, which are no letters, so the result is "und". Small codes such as 2 are
// Macintosh language numbers instead. An 'elng' text wins over the code only if it looks like a
// language tag; "e n\xFF" does not, and 0x15C7 gives "eng".
INSTANTIATE_TEST_SUITE_P(Cases, TrackLanguageTest,
                         testing::Values(LanguageCase{"PackedFre", 0x1A45, nullptr, "fre"},
                                         LanguageCase{"Undetermined", 0x55C4, nullptr, "und"},
                                         LanguageCase{"MacGerman", 2, nullptr, "ger"},
                                         LanguageCase{"Unspecified", 0x7FFF, nullptr, "und"},
                                         LanguageCase{"BadLetters", 0x7C00, nullptr, "und"},
                                         LanguageCase{"Elng", 0x15C7, "en-GB", "en-GB"},
                                         LanguageCase{"ElngNotATag", 0x15C7, "e n\xFF", "eng"}),
                         [](const testing::TestParamInfo<LanguageCase>& info) { return std::string(info.param.name); });

}  // namespace
