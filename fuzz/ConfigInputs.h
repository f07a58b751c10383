// The inputs of fuzz_config: the first byte chooses the parser, the rest is
// what it parses:
//   0 'esds' body       the elementary stream descriptor, alone and below an
//                       'mp4a' and an 'mp4v' sample entry (codec classes, media types)
//   1 'avcC' payload    the AVC configuration record, alone and below 'avc1'
//                       (the parameter sets copied into the media type)
//   2 MPEG audio bytes  the frame header search, alone and as the first sample
//                       of an MPEG-1 audio track
//   3 'cmvd' body       the stored size and a zlib stream, inflated as a
//                       compressed movie header and read as a movie
//   4 'moov' atom       compressed here, then inflated and read as above, so that
//                       inflated headers of any structure are reached
//   5 'iods' body       the initial object descriptor's profile levels
//   6 sound record      the next byte names it (kSoundRecords), the rest is its
//                       body: the AudioSpecificConfig, the ALAC cookie, 'dfLa',
//                       'dOps', 'dac3', 'dec3' or 'chan', parsed alone and below
//                       its sample entry (decoder configuration, records, media types)
//   7 picture record    likewise (kPictureRecords): 'hvcC', 'av1C', 'vpcC',
//                       'pasp' or 'colr' alone and below its visual sample entry
// RunConfigInput parses the input alone where the parser can stand alone, and
// hands each movie it wraps the input in to the visitor, which opens and walks
// it (the fuzz target through a memory file, the regression tests through a
// temporary file).
#pragma once
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <optional>
#include <vector>

#include "compressed/MediaTypes.h"
#include "compressed/MpegAudioHeader.h"
#include "fuzz/MovieWalk.h"
#include "movie/DecoderConfig.h"
#include "movie/PictureGeometry.h"
#include "movie/SoundConfig.h"
#include "parser/DescriptionAtoms.h"
#include "tests/support/AtomBuilder.h"

namespace fuzz {

using MovieVisitor = std::function<void(const fixture::Bytes& file)>;

namespace config {

using namespace fixture;

// Four samples of 16 bytes in one chunk at the start of 'mdat'.
inline TrackPlan PlainTrack(const char* handler, const Atom& entry, const Bytes& firstSample = {}) {
  TrackPlan t;
  t.handler = handler;
  t.sampleEntries = {entry};
  t.stts = Stts({{4, 10}});
  t.stsc = Stsc({{1, 4, 1}});
  if (firstSample.empty())
    t.stsz = Stsz(16, 4);
  else
    t.stsz = Stsz({static_cast<uint32_t>(firstSample.size()), 16, 16, 16});
  t.stco = Stco({kMediaDataOffset});
  t.stss = Stss({1, 3});
  return t;
}

inline Bytes MovieOf(const std::vector<TrackPlan>& tracks, const Bytes& media, const std::optional<Atom>& iods = {}) {
  MoviePlan plan;
  plan.tracks = tracks;
  plan.iods = iods;
  return MovieFileBytes(Concat({media, Pattern(64)}), Moov(plan).Build());
}

// Every atom below an atom, as deep and as far as a client could walk.
inline void Walk(CAtom* atom, int depth, uint32_t* budget) {
  for (CAtom* child = atom->GetFirstChild(0); child && *budget; child = child->GetNextSibling()) {
    --*budget;
    if (depth < 8) Walk(child, depth + 1, budget);
  }
}

inline void Esds(const Bytes& body, const MovieVisitor& exercise) {
  {
    MemoryTree tree(EsdsRaw(body).Build());
    if (auto* esds = dynamic_cast<CEsdsAtom*>(tree.First())) {
      esds->GetObjectTypeIndication();
      esds->GetAvgBitRate();
      // A descriptor's bytes come from the atom: no more than it holds.
      if (esds->GetDecoderSpecificInfo().size() + esds->GetSlConfig().size() > body.size()) FUZZ_CHECK(false);
    }
  }
  exercise(MovieOf({PlainTrack("soun", SoundEntry({}, {EsdsRaw(body)})),
                           PlainTrack("vide", VisualEntry("mp4v", 32, 32, {EsdsRaw(body)}))},
                          {}));
}

inline void AvcConfiguration(const Bytes& payload, const MovieVisitor& exercise) {
  Atom avcC("avcC");
  avcC.Raw(payload);
  {
    MemoryTree tree(avcC.Build());
    if (auto* atom = dynamic_cast<CAvcCAtom*>(tree.First())) {
      if (atom->GetNalLengthSize() < 1 || atom->GetNalLengthSize() > 4) FUZZ_CHECK(false);
    }
  }
  exercise(MovieOf({PlainTrack("vide", VisualEntry("avc1", 32, 32, {avcC}))}, {}));
}

inline void MpegAudio(const Bytes& bytes, const MovieVisitor& exercise) {
  MpegAudioFrame frame;
  if (FindMpegAudioFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), &frame)) {
    if (uint64_t{frame.offset} + 4 > bytes.size() || frame.sampleRate == 0 || frame.bitRate == 0) FUZZ_CHECK(false);
  }
  CMediaType type;
  ParseMpegAudioFrameHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), &type);
  EsdsDescription e;
  e.objectType = 0x6B;
  e.decoderSpecificInfo.reset();
  exercise(MovieOf({PlainTrack("soun", SoundEntry({}, {Esds(e)}), bytes)}, bytes));
}

inline Atom CompressedHeader(const Bytes& cmvdBody) {
  Atom cmov("cmov");
  cmov.Add(Atom("dcom").Type("zlib"));
  cmov.Add(Atom("cmvd").Raw(cmvdBody));
  Atom moov("moov");
  moov.Add(cmov);
  return moov;
}

inline void InflateAndRead(const Bytes& cmvdBody, const MovieVisitor& exercise) {
  const Atom moov = CompressedHeader(cmvdBody);
  {
    MemoryTree tree(Concat({Atom("ftyp").Type("qt  ").Build(), moov.Build()}));
    if (CAtom* found = FindTopLevel(tree.First(), "moov"_4cc)) {
      uint32_t budget = 100000;
      Walk(found, 0, &budget);
    }
  }
  exercise(MovieFileBytes(Pattern(256), moov.Build()));
}

inline void CompressAndRead(const Bytes& inflated, const MovieVisitor& exercise) {
  uLongf length = compressBound(static_cast<uLong>(inflated.size()));
  Bytes body(4 + length);
  const auto stored = static_cast<uint32_t>(inflated.size());
  for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(stored >> (24 - 8 * i));
  if (compress2(body.data() + 4, &length, inflated.data(), static_cast<uLong>(inflated.size()), 1) != Z_OK) return;
  body.resize(4 + length);
  InflateAndRead(body, exercise);
}

inline void InitialObjectDescriptor(const Bytes& body, const MovieVisitor& exercise) {
  Atom iods("iods");
  iods.Raw(body);
  EsdsDescription e;
  e.objectType = 0x20;
  e.decoderSpecificInfo = Bytes{0, 0, 1, 0xB0, 3};
  exercise(MovieOf({PlainTrack("vide", VisualEntry("mp4v", 32, 32, {Esds(e)}))}, {}, iods));
}

// The sound records of selector 6: the record's type, the sample entry it
// lives in, and whether it is a full atom (its body starts with version and flags).
struct SoundRecord {
  const char* type;
  const char* entry;
  bool full;
};
inline constexpr SoundRecord kSoundRecords[] = {
    {"esds", "mp4a", false}, {"alac", "alac", true}, {"dfLa", "fLaC", true}, {"dOps", "Opus", false},
    {"dac3", "ac-3", false}, {"dec3", "ec-3", false}, {"chan", "lpcm", true},
};

inline void SoundConfiguration(const Bytes& input, const MovieVisitor& exercise) {
  if (input.empty()) return;
  const SoundRecord& record = kSoundRecords[input[0] % std::size(kSoundRecords)];
  const Bytes body(input.begin() + 1, input.end());
  const uint8_t* data = body.empty() ? nullptr : body.data();
  {
    StatedSound sound;
    uint32_t mask = 0, channels = 0;
    AacConfig aac;
    if (ParseAudioSpecificConfig(data, body.size(), &aac)) {
      const StatedSound out = aac.Output();
      FUZZ_CHECK(!aac.ps || aac.sbr);
      FUZZ_CHECK(out.channels <= 93);  // 45 front, side and back pairs and 3 LFEs at most
    }
    ParseAlacSpecificConfig(data, body.size(), &sound);
    ParseFlacStreamInfo(data, body.size(), &sound);
    ParseOpusSpecificBox(data, body.size(), &sound);
    if (ParseAc3SpecificBox(data, body.size(), &sound, &mask)) FUZZ_CHECK(mask != 0 && sound.channels <= 6);
    if (ParseEac3SpecificBox(data, body.size(), &sound, &mask)) FUZZ_CHECK(mask != 0 && sound.channels <= 6);
    if (ParseChannelLayout(data, body.size(), &mask, &channels)) FUZZ_CHECK((mask & ~0x3FFFFu) == 0);
  }
  Atom atom(record.type);
  if (record.type == std::string("esds")) {
    // The record as the decoder-specific information of an AAC 'esds'.
    EsdsDescription e;
    e.decoderSpecificInfo = body;
    atom = Esds(e);
  } else {
    atom.Raw(body);
  }
  SoundDescription description;
  description.format = MakeFourCC(record.entry[0], record.entry[1], record.entry[2], record.entry[3]);
  description.sampleRate16_16 = 0;  // a rate the entry cannot hold, as above 65,535 Hz
  SoundDescription v2 = description;
  v2.version = 2;
  v2.v2ChannelCount = 6;
  v2.v2BitsPerChannel = 24;
  v2.v2FormatFlags = 4;
  // Version 0 with the record among the entry's children, version 2 with it there and in 'wave'.
  exercise(MovieOf({PlainTrack("soun", SoundEntry(description, {atom}))}, {}));
  exercise(MovieOf({PlainTrack("soun", SoundEntry(v2, {atom, Wave({atom})}))}, {}));
}

inline constexpr const char* kPictureRecords[][2] = {
    {"hvcC", "hvc1"}, {"av1C", "av01"}, {"vpcC", "vp09"}, {"pasp", "avc1"}, {"colr", "hvc1"},
};

inline void PictureConfiguration(const Bytes& input, const MovieVisitor& exercise) {
  if (input.empty()) return;
  const auto& record = kPictureRecords[input[0] % std::size(kPictureRecords)];
  const Bytes body(input.begin() + 1, input.end());
  Atom atom(record[0]);
  atom.Raw(body);
  {
    const Bytes bytes = atom.Build();
    PictureGeometry geometry;
    ReadPictureExtensions(bytes, 0, bytes.size(), &geometry);
    FUZZ_CHECK((geometry.pixelWidth == 0) == (geometry.pixelHeight == 0));
    uint32_t x = 0, y = 0;
    PictureAspectRatio(geometry, 1920, 1080, &x, &y);
  }
  // The record beside a 'pasp' and a 'colr' of its own, as cameras write them.
  const Atom pasp = Atom("pasp").U32(4).U32(3);
  const Atom colr = Atom("colr").Type("nclx").U16(1).U16(1).U16(1).U8(0x80);
  exercise(MovieOf({PlainTrack("vide", VisualEntry(record[1], 64, 48, {atom})),
                    PlainTrack("vide", VisualEntry(record[1], 64, 48, {pasp, atom, colr}))},
                   {}));
}

}  // namespace config

inline void RunConfigInput(const uint8_t* data, size_t size, const MovieVisitor& exercise) {
  if (size < 1) return;
  const fixture::Bytes payload(data + 1, data + size);
  switch (data[0] % 8) {
    case 0: config::Esds(payload, exercise); break;
    case 1: config::AvcConfiguration(payload, exercise); break;
    case 2: config::MpegAudio(payload, exercise); break;
    case 3: config::InflateAndRead(payload, exercise); break;
    case 4: config::CompressAndRead(payload, exercise); break;
    case 5: config::InitialObjectDescriptor(payload, exercise); break;
    case 6: config::SoundConfiguration(payload, exercise); break;
    case 7: config::PictureConfiguration(payload, exercise); break;
  }
}

}  // namespace fuzz
