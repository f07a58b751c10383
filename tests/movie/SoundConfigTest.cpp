// The sound facts that codec configuration records state: AudioSpecificConfig
// in its three forms of HE-AAC signalling and with a program config element,
// FLAC's STREAMINFO, the ALAC cookie, 'dOps', 'dac3', 'dec3', the channel
// layouts of 'chan'; records cut short state nothing and read nothing beyond
// their bytes. And the bit reader under them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "movie/BitReader.h"
#include "movie/SoundConfig.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bits written most significant first, as the records lay them out.
class BitWriter {
 public:
  BitWriter& Put(uint32_t value, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) bits_.push_back(((value >> i) & 1) != 0);
    return *this;
  }
  Bytes Build() const {
    Bytes bytes((bits_.size() + 7) / 8, 0);
    for (size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return bytes;
  }

 private:
  std::vector<bool> bits_;
};

// GASpecificConfig without a program config element: frameLengthFlag, dependsOnCoreCoder, extensionFlag.
BitWriter& GeneralAudio(BitWriter& w) { return w.Put(0, 1).Put(0, 1).Put(0, 1); }

struct AacCase {
  const char* name;
  Bytes config;
  uint32_t objectType, coreRate, coreChannels;
  bool sbr, ps;
  uint32_t rate, channels;  // what the decoder gives out
};

std::vector<AacCase> AacCases() {
  std::vector<AacCase> cases;
  cases.push_back({"LC 44.1 kHz stereo", {0x12, 0x10}, 2, 44100, 2, false, false, 44100, 2});
  cases.push_back({"LC 96 kHz mono", {0x10, 0x08}, 2, 96000, 1, false, false, 96000, 1});
  {
    BitWriter w;  // escaped frequency
    w.Put(2, 5).Put(15, 4).Put(192000, 24).Put(2, 4);
    cases.push_back({"LC escaped 192 kHz", GeneralAudio(w).Build(), 2, 192000, 2, false, false, 192000, 2});
  }
  {
    BitWriter w;  // explicit hierarchical SBR: type 5, core 22.05 kHz stereo, SBR at 44.1 kHz, core type 2
    w.Put(5, 5).Put(7, 4).Put(2, 4).Put(4, 4).Put(2, 5);
    cases.push_back({"explicit SBR", GeneralAudio(w).Build(), 2, 22050, 2, true, false, 44100, 2});
  }
  {
    BitWriter w;  // the same with a mono core: a decoder readies a pair for parametric stereo
    w.Put(5, 5).Put(7, 4).Put(1, 4).Put(4, 4).Put(2, 5);
    cases.push_back({"explicit SBR mono", GeneralAudio(w).Build(), 2, 22050, 1, true, false, 44100, 2});
  }
  {
    BitWriter w;  // explicit PS: type 29 over a mono core at 24 kHz
    w.Put(29, 5).Put(6, 4).Put(1, 4).Put(3, 4).Put(2, 5);
    cases.push_back({"explicit PS", GeneralAudio(w).Build(), 2, 24000, 1, true, true, 48000, 2});
  }
  {
    BitWriter w;  // backward compatible: LC, then sync extension 0x2B7, SBR present at 44.1 kHz
    w.Put(2, 5).Put(7, 4).Put(2, 4);
    GeneralAudio(w).Put(0x2B7, 11).Put(5, 5).Put(1, 1).Put(4, 4);
    cases.push_back({"backward-compatible SBR", w.Build(), 2, 22050, 2, true, false, 44100, 2});
  }
  {
    BitWriter w;  // ... with PS signalled absent after it: a mono core stays mono
    w.Put(2, 5).Put(7, 4).Put(1, 4);
    GeneralAudio(w).Put(0x2B7, 11).Put(5, 5).Put(1, 1).Put(4, 4).Put(0x548, 11).Put(0, 1);
    cases.push_back({"backward-compatible SBR, no PS", w.Build(), 2, 22050, 1, true, false, 44100, 1});
  }
  {
    BitWriter w;  // ... and present
    w.Put(2, 5).Put(7, 4).Put(1, 4);
    GeneralAudio(w).Put(0x2B7, 11).Put(5, 5).Put(1, 1).Put(4, 4).Put(0x548, 11).Put(1, 1);
    cases.push_back({"backward-compatible SBR and PS", w.Build(), 2, 22050, 1, true, true, 44100, 2});
  }
  {
    BitWriter w;  // SBR signalled absent
    w.Put(2, 5).Put(4, 4).Put(2, 4);
    GeneralAudio(w).Put(0x2B7, 11).Put(5, 5).Put(0, 1);
    cases.push_back({"SBR signalled absent", w.Build(), 2, 44100, 2, false, false, 44100, 2});
  }
  {
    // channelConfiguration 0: a program config element with a centre, a
    // front pair, a back pair and an LFE (5.1), then a 3-byte comment.
    BitWriter w;
    w.Put(2, 5).Put(3, 4).Put(0, 4).Put(0, 1).Put(0, 1).Put(0, 1);
    w.Put(0, 4).Put(1, 2).Put(3, 4);                 // tag, object type, frequency index
    w.Put(2, 4).Put(0, 4).Put(1, 4).Put(1, 2);       // front, side, back, lfe elements
    w.Put(0, 3).Put(0, 4).Put(0, 1).Put(0, 1).Put(0, 1);  // no data, coupling or mixdowns
    w.Put(0, 1).Put(0, 4).Put(1, 1).Put(1, 4);       // front: a single channel, a pair
    w.Put(1, 1).Put(2, 4);                           // back: a pair
    w.Put(3, 4);                                     // lfe
    Bytes bytes = w.Build();                         // byte aligned from here
    bytes.push_back(3);
    bytes.insert(bytes.end(), {'a', 'b', 'c'});
    cases.push_back({"program config element", bytes, 2, 48000, 6, false, false, 48000, 6});
  }
  return cases;
}

TEST(AudioSpecificConfig, RatesChannelsAndExtensionsAsDecodersSeeThem) {
  for (const AacCase& c : AacCases()) {
    SCOPED_TRACE(c.name);
    AacConfig config;
    ASSERT_TRUE(ParseAudioSpecificConfig(c.config.data(), c.config.size(), &config));
    EXPECT_EQ(config.objectType, c.objectType);
    EXPECT_EQ(config.coreSampleRate, c.coreRate);
    EXPECT_EQ(config.coreChannels, c.coreChannels);
    EXPECT_EQ(config.sbr, c.sbr);
    EXPECT_EQ(config.ps, c.ps);
    EXPECT_EQ(config.Output().sampleRate, c.rate);
    EXPECT_EQ(config.Output().channels, c.channels);
  }
}

// Every prefix of every case parses or refuses without reading past its end
// (the sanitizers watch), and a prefix never states an extension the whole does not.
TEST(AudioSpecificConfig, EveryCutIsReadWithinItsBytes) {
  for (const AacCase& c : AacCases()) {
    SCOPED_TRACE(c.name);
    for (size_t n = 0; n < c.config.size(); ++n) {
      const Bytes cut(c.config.begin(), c.config.begin() + static_cast<std::ptrdiff_t>(n));
      AacConfig config;
      const bool parsed = ParseAudioSpecificConfig(cut.empty() ? nullptr : cut.data(), cut.size(), &config);
      if (n < 2) EXPECT_FALSE(parsed) << n;
      if (parsed && !c.sbr) EXPECT_FALSE(config.sbr) << n;
    }
  }
}

TEST(SoundConfig, LosslessAndOpusRecords) {
  // STREAMINFO: block sizes 4096, frame sizes, 96 kHz, 2 channels, 24 bits, total samples, MD5.
  BitWriter flac;
  flac.Put(4096, 16).Put(4096, 16).Put(14, 24).Put(9000, 24).Put(96000, 20).Put(1, 3).Put(23, 5).Put(0, 4).Put(96000, 32);
  Bytes streamInfo = flac.Build();
  streamInfo.resize(34, 0);
  StatedSound sound;
  ASSERT_TRUE(ParseFlacStreamInfo(streamInfo.data(), streamInfo.size(), &sound));
  EXPECT_EQ(sound.sampleRate, 96000u);
  EXPECT_EQ(sound.channels, 2u);
  EXPECT_EQ(sound.bitsPerSample, 24u);
  sound = {};
  EXPECT_FALSE(ParseFlacStreamInfo(streamInfo.data(), 33, &sound));
  EXPECT_EQ(sound.sampleRate, 0u);

  // ALACSpecificConfig: frame length 4096, version 0, 24 bits, pb 40, mb 10, kb 14, 6 channels,
  // max run 255, max frame bytes 0, average bit rate 0, 192 kHz.
  const Bytes alac = {0, 0, 0x10, 0, 0, 24, 40, 10, 14, 6, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xEE, 0x00};
  sound = {};
  ASSERT_TRUE(ParseAlacSpecificConfig(alac.data(), alac.size(), &sound));
  EXPECT_EQ(sound.sampleRate, 192000u);
  EXPECT_EQ(sound.channels, 6u);
  EXPECT_EQ(sound.bitsPerSample, 24u);
  EXPECT_FALSE(ParseAlacSpecificConfig(alac.data(), alac.size() - 1, &sound));

  // 'dOps': version 0, 6 channels, pre-skip 312, input rate 44,100 (the decoder still gives 48 kHz).
  const Bytes dops = {0, 6, 0x01, 0x38, 0, 0, 0xAC, 0x44, 0, 0, 1, 4, 2, 0, 4, 1, 2, 3, 5};
  sound = {};
  ASSERT_TRUE(ParseOpusSpecificBox(dops.data(), dops.size(), &sound));
  EXPECT_EQ(sound.sampleRate, 48000u);
  EXPECT_EQ(sound.channels, 6u);
  EXPECT_FALSE(ParseOpusSpecificBox(dops.data(), 10, &sound));
}

TEST(SoundConfig, DolbyRecordsGiveChannelsAndSpeakers) {
  struct Case {
    const char* name;
    bool enhanced;
    Bytes record;
    uint32_t rate, channels, mask;
  } cases[] = {
      // fscod 0, bsid 8, bsmod 0, acmod 7 (L C R SL SR), lfe 1, bit rate code 15
      {"dac3 5.1", false, BitWriter().Put(0, 2).Put(8, 5).Put(0, 3).Put(7, 3).Put(1, 1).Put(15, 5).Put(0, 5).Build(),
       48000, 6, 0x60F},
      {"dac3 stereo 44.1", false, BitWriter().Put(1, 2).Put(8, 5).Put(0, 3).Put(2, 3).Put(0, 1).Put(10, 5).Put(0, 5).Build(),
       44100, 2, 0x3},
      {"dac3 mono", false, BitWriter().Put(2, 2).Put(8, 5).Put(0, 3).Put(1, 3).Put(0, 1).Put(4, 5).Put(0, 5).Build(),
       32000, 1, 0x4},
      // data rate 640, one independent substream: fscod 0, bsid 16, reserved, asvc, bsmod, acmod 7, lfe 1
      {"dec3 5.1", true,
       BitWriter().Put(640, 13).Put(0, 3).Put(0, 2).Put(16, 5).Put(0, 1).Put(0, 1).Put(0, 3).Put(7, 3).Put(1, 1)
           .Put(0, 3).Put(0, 4).Put(0, 1).Build(),
       48000, 6, 0x60F},
      {"dec3 3.0", true,
       BitWriter().Put(192, 13).Put(0, 3).Put(0, 2).Put(16, 5).Put(0, 1).Put(0, 1).Put(0, 3).Put(3, 3).Put(0, 1)
           .Put(0, 3).Put(0, 4).Put(0, 1).Build(),
       48000, 3, 0x7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatedSound sound;
    uint32_t mask = 0;
    ASSERT_TRUE(c.enhanced ? ParseEac3SpecificBox(c.record.data(), c.record.size(), &sound, &mask)
                           : ParseAc3SpecificBox(c.record.data(), c.record.size(), &sound, &mask));
    EXPECT_EQ(sound.sampleRate, c.rate);
    EXPECT_EQ(sound.channels, c.channels);
    EXPECT_EQ(mask, c.mask);
    EXPECT_FALSE(c.enhanced ? ParseEac3SpecificBox(c.record.data(), 2, &sound, &mask)
                            : ParseAc3SpecificBox(c.record.data(), 1, &sound, &mask));
  }
  // fscod 3 is reserved.
  const Bytes reserved = BitWriter().Put(3, 2).Put(8, 5).Put(0, 3).Put(2, 3).Put(0, 1).Put(10, 5).Put(0, 5).Build();
  StatedSound sound;
  uint32_t mask = 0;
  EXPECT_FALSE(ParseAc3SpecificBox(reserved.data(), reserved.size(), &sound, &mask));
}

Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes bytes;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(w >> shift));
  return bytes;
}

// A channel description: label, flags, three coordinates.
Bytes Description(uint32_t label) { return Words({label, 0, 0, 0, 0}); }

TEST(ChannelLayout, TagsBitmapsAndDescriptionsGiveWaveSpeakers) {
  Bytes described = Words({0, 0, 3});
  for (uint32_t label : {1u, 2u, 4u}) {  // Left, Right, LFE screen
    const Bytes d = Description(label);
    described.insert(described.end(), d.begin(), d.end());
  }
  Bytes unplaced = Words({0, 0, 2});
  for (uint32_t label : {1u, 100u}) {  // Left, a discrete channel with no position
    const Bytes d = Description(label);
    unplaced.insert(unplaced.end(), d.begin(), d.end());
  }
  struct Case {
    const char* name;
    Bytes body;
    uint32_t mask, channels;
  } cases[] = {
      {"bitmap 5.1", Words({0x10000, 0x3F, 0}), 0x3F, 6},
      {"bitmap 7.1", Words({0x10000, 0x63F, 0}), 0x63F, 8},
      {"MPEG 5.1 A (ffmpeg's 5.1(side))", Words({(121u << 16) | 6, 0, 0}), 0x60F, 6},
      {"MPEG 7.1 C", Words({(128u << 16) | 8, 0, 0}), 0x63F, 8},
      {"AAC 6.1", Words({(142u << 16) | 7, 0, 0}), 0x70F, 7},
      {"MPEG 7.1 A (ffmpeg's 7.1(wide))", Words({(126u << 16) | 8, 0, 0}), 0x6CF, 8},
      {"stereo", Words({(101u << 16) | 2, 0, 0}), 0x3, 2},
      {"mono", Words({(100u << 16) | 1, 0, 0}), 0x4, 1},
      {"quadraphonic", Words({(108u << 16) | 4, 0, 0}), 0x33, 4},
      {"DVD 4 (2.1)", Words({(133u << 16) | 3, 0, 0}), 0xB, 3},
      {"ambisonic: no speakers", Words({(107u << 16) | 4, 0, 0}), 0, 4},
      {"discrete in order", Words({(147u << 16) | 5, 0, 0}), 0, 5},
      {"a tag whose count disagrees with its layout", Words({(121u << 16) | 5, 0, 0}), 0, 5},
      {"descriptions", described, 0xB, 3},
      {"a description without a position", unplaced, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t mask = 0xDEAD, channels = 0;
    ASSERT_TRUE(ParseChannelLayout(c.body.data(), c.body.size(), &mask, &channels));
    EXPECT_EQ(mask, c.mask);
    EXPECT_EQ(channels, c.channels);
  }
  // More descriptions claimed than the atom holds: refused.
  Bytes claimed = Words({0, 0, 0x40000000});
  const Bytes d = Description(1);
  claimed.insert(claimed.end(), d.begin(), d.end());
  uint32_t mask = 0, channels = 0;
  EXPECT_FALSE(ParseChannelLayout(claimed.data(), claimed.size(), &mask, &channels));
  EXPECT_FALSE(ParseChannelLayout(claimed.data(), 11, &mask, &channels));
}

TEST(BitReader, ReadRefusesPastTheEndAndTakesNothing) {
  const Bytes bytes = {0xA5, 0x3C};
  CBitReader reader(bytes.data(), bytes.size());
  uint32_t value = 0;
  ASSERT_TRUE(reader.Read(3, &value));
  EXPECT_EQ(value, 0b101u);
  EXPECT_FALSE(reader.Read(14, &value));
  EXPECT_EQ(reader.GetBitsLeft(), 13u);
  EXPECT_FALSE(reader.Skip(14));
  ASSERT_TRUE(reader.Skip(5));
  reader.AlignToByte();  // already aligned
  EXPECT_EQ(reader.Position(), 8u);
  ASSERT_TRUE(reader.Read(0, &value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(reader.Read(1, &value));
  reader.AlignToByte();
  EXPECT_EQ(reader.GetBitsLeft(), 0u);
  reader.AlignToByte();  // at the end it stays there
  EXPECT_EQ(reader.GetBitsLeft(), 0u);
  EXPECT_FALSE(reader.Read(1, &value));
  EXPECT_FALSE(reader.Read(33, &value));
}

}  // namespace
