// Writes the seed inputs of the fuzz targets:
//   fuzz_seeds OUTPUT-FOLDER [MOVIE...]
// or, with --worst-cases, inputs of at most 1 MiB each made to cause the
// largest allocations the model can be made to do (see WorstCases):
//   fuzz_seeds --worst-cases OUTPUT-FOLDER
// OUTPUT-FOLDER/fuzz_movie gets hand-built movies (every header form, both
// chunk offset widths, sound descriptions of each version, a compressed
// header), each given movie and a copy of it with its header compressed into
// 'cmov'. OUTPUT-FOLDER/fuzz_config gets, behind the selector byte of each
// parser, the 'esds' bodies, 'avcC' payloads, first MPEG audio samples, 'iods'
// bodies, 'cmvd' bodies, 'moov' atoms and the codec records of the sample
// entries ('hvcC', 'dOps', 'chan', ...) found in those movies, and a few made
// by hand.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/ConfigInputs.h"
#include "movie/AudioTrack.h"
#include "movie/MovieFile.h"
#include "movie/VideoTrack.h"
#include "parser/DescriptionAtoms.h"
#include "tests/support/AtomBuilder.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

fs::path g_out;
int g_written = 0;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path folder = g_out / target;
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
    std::exit(1);
  }
  ++g_written;
}

void WriteConfig(uint8_t selector, const std::string& name, const Bytes& payload) {
  Write("fuzz_config", std::to_string(selector) + "-" + name, Concat({Bytes{selector}, payload}));
}

Bytes ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t BigEndian32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The file with its last top-level atom, 'moov', compressed into 'cmov'; empty
// when 'moov' is not last (offsets would move).
Bytes CompressHeader(const Bytes& file, Bytes* moovOut) {
  size_t at = 0;
  while (at + 8 <= file.size()) {
    const uint32_t size = BigEndian32(file, at);
    if (size < 8 || at + size > file.size()) return {};
    if (std::equal(file.begin() + at + 4, file.begin() + at + 8, "moov")) {
      if (at + size != file.size()) return {};
      *moovOut = Bytes(file.begin() + at, file.end());
      return Concat({Bytes(file.begin(), file.begin() + at), CompressedMoov(*moovOut).Build()});
    }
    at += size;
  }
  return {};
}

Bytes Payload(CAtom* atom) {
  if (!atom) return {};
  uint32_t length = 0;
  int32_t status = 0;
  atom->CopyPayload(nullptr, &length, &status);
  Bytes bytes(length);
  if (status == -2) atom->CopyPayload(bytes.data(), &length, &status);
  return status >= 0 ? bytes : Bytes{};
}

// The body of 'cmvd' for a movie header: its size, then the zlib stream.
Bytes CmvdBody(const Bytes& moov) {
  Bytes body;
  const auto size = static_cast<uint32_t>(moov.size());
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(size >> (24 - 8 * i)));
  return Concat({body, ZlibCompress(moov)});
}

// The codec records among the children of a sample entry body (found by a
// plain scan for their types, each bounded by its own size field), behind the
// selector of fuzz_config and the record's number in its table.
void RecordsOf(CAtom* entry, const std::string& name) {
  const Bytes body = Payload(entry);
  for (size_t at = 4; at + 4 <= body.size(); ++at) {
    const std::string type(body.begin() + static_cast<std::ptrdiff_t>(at),
                           body.begin() + static_cast<std::ptrdiff_t>(at + 4));
    const uint32_t size = BigEndian32(body, at - 4);
    if (size < 8 || size - 4 > body.size() - at) continue;
    const Bytes record(body.begin() + static_cast<std::ptrdiff_t>(at + 4),
                       body.begin() + static_cast<std::ptrdiff_t>(at - 4 + size));
    for (size_t i = 1; i < std::size(fuzz::config::kSoundRecords); ++i)  // 0 is the AudioSpecificConfig
      if (type == fuzz::config::kSoundRecords[i].type)
        WriteConfig(6, name + "-" + type, Concat({Bytes{static_cast<uint8_t>(i)}, record}));
    for (size_t i = 0; i < std::size(fuzz::config::kPictureRecords); ++i)
      if (type == fuzz::config::kPictureRecords[i][0])
        WriteConfig(7, name + "-" + type, Concat({Bytes{static_cast<uint8_t>(i)}, record}));
  }
}

// The configuration records of a movie, through the parser.
void ConfigurationsOf(const fs::path& path, const std::string& stem) {
  int32_t status = 0;
  const std::u16string wide = path.u16string();
  CMovieFile file(wide.c_str(), &status);
  if (status < 0 || !file.GetMovie()) return;
  for (uint32_t i = 0; i < file.GetTrackCount(); ++i) {
    CTrack* track = file.GetTrack(i);
    const std::string name = stem + "-track" + std::to_string(i);
    const Bytes esds = Payload(track->GetEsdsAtom());
    if (!esds.empty()) WriteConfig(0, name, esds);
    if (CEsdsAtom* atom = track->GetEsdsAtom(); atom && !atom->GetDecoderSpecificInfo().empty())
      WriteConfig(6, name + "-asc", Concat({Bytes{0}, atom->GetDecoderSpecificInfo()}));
    if (auto* video = dynamic_cast<CVideoTrack*>(track)) {
      const Bytes avcC = Payload(video->GetAvcCAtom());
      if (!avcC.empty()) WriteConfig(1, name, avcC);
      RecordsOf(video->GetSampleEntryAtom(), name);
    }
    auto* audio = dynamic_cast<CAudioTrack*>(track);
    if (audio) RecordsOf(audio->GetSampleEntryAtom(), name);
    if (audio && audio->GetEsdsAtom() &&
        (audio->GetEsdsAtom()->GetObjectTypeIndication() == 0x6B || audio->GetEsdsAtom()->GetObjectTypeIndication() == 0x69)) {
      uint32_t size = 0;
      track->ReadSample(0, nullptr, &size, &status);
      Bytes sample(size);
      track->ReadSample(0, sample.data(), &size, &status);
      if (status == 0) WriteConfig(2, name, sample);
    }
  }
  if (CAtom* moov = FindTopLevel(file.GetMovie()->GetFirstAtom(), "moov"_4cc)) {
    const Bytes iods = Payload(moov->FindChild("iods"_4cc));
    if (!iods.empty()) WriteConfig(5, stem, iods);
  }
}

void FromMovie(const fs::path& path) {
  const std::string stem = path.filename().string();
  const Bytes file = ReadAll(path);
  if (file.empty()) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  Write("fuzz_movie", stem, file);
  ConfigurationsOf(path, stem);
  Bytes moov;
  const Bytes compressed = CompressHeader(file, &moov);
  if (compressed.empty()) return;
  Write("fuzz_movie", stem + "-cmov", compressed);
  WriteConfig(4, stem + "-moov", moov);
  WriteConfig(3, stem, CmvdBody(moov));
}

// ---- hand-built movies ---------------------------------------------------------

TrackPlan VideoTrack(const Atom& entry) {
  TrackPlan t;
  t.sampleEntries = {entry};
  t.stts = Stts({{3, 20}, {2, 40}});
  t.ctts = Ctts({{1, 20}, {4, 0}});
  t.stsc = Stsc({{1, 2, 1}, {2, 3, 1}});
  t.stsz = Stsz({8, 4, 4, 6, 2});
  t.stco = Stco({kMediaDataOffset, kMediaDataOffset + 12});
  t.stss = Stss({1, 4});
  return t;
}

TrackPlan SoundTrack(const SoundDescription& d, const std::vector<Atom>& children) {
  TrackPlan t;
  t.handler = "soun";
  t.width = t.height = 0;
  t.timeScale = 8000;
  t.duration = 64;
  t.sampleEntries = {SoundEntry(d, children)};
  t.stts = Stts({{64, 1}});
  t.stsc = Stsc({{1, 32, 1}});
  t.stsz = Stsz(1, 64);
  t.co64 = Co64({kMediaDataOffset + 32, kMediaDataOffset + 64});
  return t;
}

void HandMovies() {
  const Bytes media = Pattern(160, 7);
  EsdsDescription mp4v;
  mp4v.objectType = 0x20;
  mp4v.streamTypeByte = 0x11;
  mp4v.decoderSpecificInfo = Bytes{0, 0, 1, 0xB0, 3, 0, 0, 1, 0xB5};
  auto write = [&](const std::string& name, const MoviePlan& plan, bool moovFirst = false) {
    Write("fuzz_movie", name, MovieFileBytes(media, Moov(plan).Build(), moovFirst));
  };
  {
    MoviePlan plan;
    plan.tracks = {VideoTrack(VisualEntry("avc1", 32, 16, {AvcC(100, 31)}))};
    write("hand-avc1", plan);
    plan.mvhdVersion = 1;
    plan.tracks[0].tkhdVersion = 1;
    plan.tracks[0].mdhdVersion = 1;
    write("hand-avc1-version1-moov-first", plan, true);
  }
  {
    MoviePlan plan;
    plan.iods = Iods(0x29, 0x03);
    plan.tracks = {VideoTrack(VisualEntry("mp4v", 32, 16, {Esds(mp4v)}))};
    SoundDescription v0;
    plan.tracks.push_back(SoundTrack(v0, {Esds({})}));
    plan.tracks.back().trackId = 2;
    write("hand-mp4v-aac-iods", plan);
  }
  {
    SoundDescription v1;
    v1.version = 1;
    v1.samplesPerPacket = 1;
    v1.bytesPerPacket = 2;
    v1.bytesPerFrame = 4;
    v1.bytesPerSample = 2;
    MoviePlan plan;
    plan.tracks = {SoundTrack(v1, {Wave({Esds({}), MsWaveFormat(0x55, 2, 22050, 4000)}), Chan(0x00650002)})};
    write("hand-sound-v1-wave-chan", plan);
    SoundDescription v2;
    v2.version = 2;
    v2.format = "lpcm"_4cc;
    plan.tracks = {SoundTrack(v2, {Chan(0, 0, 2)})};
    write("hand-sound-v2-lpcm", plan);
    SoundDescription ulaw;
    ulaw.format = "ulaw"_4cc;
    plan.tracks = {SoundTrack(ulaw, {})};
    write("hand-sound-ulaw", plan);
  }
  {
    MoviePlan plan;
    plan.tracks = {VideoTrack(VisualEntry("s263", 176, 144)), VideoTrack(VisualEntry("SVQ3", 32, 16))};
    plan.tracks[1].trackId = 2;
    plan.tracks.push_back(VideoTrack(VisualEntry("jpeg", 32, 16)));
    plan.tracks.back().handler = "text";
    plan.tracks.back().trackId = 3;
    write("hand-three-tracks", plan);
  }
  {
    MoviePlan plan;
    plan.tracks = {VideoTrack(VisualEntry("avc1", 32, 16, {AvcC(66, 30)}))};
    Atom large("free");
    large.LargeSize().Zeros(4);
    plan.extraMoov = {large, Atom("udta").Add(Atom("free").SizeZero())};
    const Bytes moov = Moov(plan).Build();
    Write("fuzz_movie", "hand-cmov", MovieFileBytes(media, CompressedMoov(moov).Build()));
    Write("fuzz_movie", "hand-large-sizes", MovieFileBytes(media, moov));
  }
}

// Movies whose tracks carry edit lists: an empty edit that delays the track,
// the composition delay of reordered pictures taken away, several edits, a
// dwell, an edit past the media, 64-bit fields and sound's priming cut.
void EditListMovies() {
  const Bytes media = Pattern(160, 9);
  auto write = [&](const std::string& name, const MoviePlan& plan) {
    Write("fuzz_movie", name, MovieFileBytes(media, Moov(plan).Build()));
  };
  // Ten pictures of 20 units, reordered by two, a sync sample every five.
  TrackPlan video = VideoTrack(VisualEntry("avc1", 32, 16, {AvcC(100, 31)}));
  video.stts = Stts({{10, 20}});
  video.ctts = Ctts({{1, 40}, {1, 80}, {1, 0}, {1, 20}, {1, 60}, {1, 40}, {1, 80}, {1, 0}, {1, 20}, {1, 60}});
  video.stsc = Stsc({{1, 10, 1}});
  video.stsz = Stsz(4, 10);
  video.stco = Stco({kMediaDataOffset});
  video.stss = Stss({1, 6});
  video.duration = 200;
  TrackPlan sound = SoundTrack({}, {Esds({})});
  sound.trackId = 2;
  sound.stts = Stts({{20, 1024}});
  sound.stsc = Stsc({{1, 20, 1}});
  sound.stsz = Stsz(2, 20);
  sound.co64 = Co64({kMediaDataOffset + 40});
  sound.timeScale = 44100;
  sound.duration = 20 * 1024;
  const std::vector<std::pair<std::string, std::vector<Edit>>> lists = {
      {"delay-composition", {{300, -1}, {150, 40}}},
      {"several", {{60, 40}, {60, 140}, {30, 0}}},
      {"dwell-then-play", {{100, 100, 0}, {120, 60}}},
      {"past-media", {{6000, 40}}},
      {"to-media-end", {{0, 40}}},
      {"outside-media", {{60, 100000}, {60, 40}}},
  };
  for (const auto& [name, edits] : lists) {
    MoviePlan plan;
    plan.tracks = {video};
    plan.tracks[0].edts = Edts(edits);
    write("hand-edits-" + name, plan);
  }
  {
    MoviePlan plan;
    plan.mvhdVersion = 1;
    plan.tracks = {video, sound};
    plan.tracks[0].edts = Edts({{uint64_t{1} << 33, 40}, {30, -1}, {60, 100}}, 1);
    plan.tracks[1].edts = Edts({{600, 2112}}, 1);
    write("hand-edits-version1-priming", plan);
  }
}

// Fragmented movies: an empty 'moov' with 'mvex', then fragments of every
// form ('tfhd' with a base data offset or default-base-is-moof and its
// defaults, 'tfdt' of both versions, several 'trun' with each optional field,
// signed offsets, a second sample description), one whose 'moov' keeps the
// first samples, one cut inside its last 'mdat', and fragments whose data lie
// on a header.
Atom Moof(uint32_t sequence, const std::vector<Atom>& trafs) {
  Atom moof("moof");
  moof.Add(Atom::Full("mfhd").U32(sequence));
  for (const Atom& traf : trafs) moof.Add(traf);
  return moof;
}

Atom Traf(const std::vector<Atom>& children) {
  Atom traf("traf");
  for (const Atom& child : children) traf.Add(child);
  return traf;
}

// The fragments of FragmentMovies and the first again, with their indexes,
// whole and with the second fragment's 'moof' claiming bytes past the end of
// the file: a 'sidx'
// before them (version 1, then version 0 with a first offset), a tree of two
// 'sidx' whose lower one lies after the damage, and an 'mfra' of 'tfra' in
// both versions (numbers of 4 and of 1 byte) found through its 'mfro'.
// start: where the first atom after the movie header lies; movie: the file
// of those atoms.
template <typename MakeMovie>
void FragmentIndexMovies(size_t start, std::vector<Bytes> fragments, const MakeMovie& movie) {
  // A last fragment whose data lie after its own 'moof' wherever it stands: the first one again.
  fragments.push_back(fragments[0]);
  auto damaged = [](std::vector<Bytes> atoms, size_t which) {
    Bytes& moof = atoms[which];
    moof[0] = 0xFF;
    moof[1] = 0xFF;
    return atoms;
  };
  auto sidx = [](uint8_t version, uint64_t firstOffset, const std::vector<std::pair<bool, uint32_t>>& refs) {
    Atom a = Atom::Full("sidx", version);
    a.U32(1).U32(600);
    if (version) a.U64(0).U64(firstOffset); else a.U32(0).U32(static_cast<uint32_t>(firstOffset));
    a.U16(0).U16(static_cast<uint16_t>(refs.size()));
    for (const auto& [isIndex, size] : refs) a.U32(uint32_t{isIndex} << 31 | size).U32(60).U32(0x90000000);
    return a.Build();
  };
  std::vector<std::pair<bool, uint32_t>> refs;
  for (const Bytes& f : fragments) refs.push_back({false, static_cast<uint32_t>(f.size())});
  for (uint8_t version : {uint8_t{1}, uint8_t{0}}) {
    const Bytes free = Atom("free").Zeros(version ? 0 : 8).Build();
    std::vector<Bytes> atoms = {sidx(version, free.size(), refs), free};
    atoms.insert(atoms.end(), fragments.begin(), fragments.end());
    const std::string name = std::string("hand-fragments-sidx-v") + char('0' + version);
    Write("fuzz_movie", name, movie(atoms));
    Write("fuzz_movie", name + "-damaged", movie(damaged(atoms, 3)));
  }
  {
    // The lower 'sidx' after the second fragment lists the third; the upper
    // one lists the first two and, by a reference of type 1, the lower one.
    const Bytes lower = sidx(1, 0, {refs[2], refs[3]});
    const Bytes upper = sidx(1, 0, {refs[0], refs[1], {true, static_cast<uint32_t>(lower.size() + refs[2].second + refs[3].second)}});
    Write("fuzz_movie", "hand-fragments-sidx-tree-damaged",
          movie(damaged({upper, fragments[0], fragments[1], lower, fragments[2], fragments[3]}, 2)));
  }
  {
    // Each fragment's 'moof' offset, in a 'tfra' of each version.
    std::vector<uint64_t> moofs;
    uint64_t at = start;
    for (const Bytes& f : fragments) {
      moofs.push_back(at);
      at += f.size();
    }
    Atom wide = Atom::Full("tfra", 1).U32(1).U32(0x3F).U32(static_cast<uint32_t>(moofs.size()));
    Atom narrow = Atom::Full("tfra", 0).U32(1).U32(0).U32(static_cast<uint32_t>(moofs.size()));
    for (size_t i = 0; i < moofs.size(); ++i) {
      wide.U64(60 * i).U64(moofs[i]).U32(1).U32(1).U32(1);
      narrow.U32(static_cast<uint32_t>(60 * i)).U32(static_cast<uint32_t>(moofs[i])).U8(1).U8(1).U8(1);
    }
    for (const auto& [name, tfra] : {std::pair<std::string, Atom>{"wide", wide}, {"narrow", narrow}}) {
      const Bytes table = tfra.Build();
      const Bytes mfra =
          Atom("mfra").Raw(table).Add(Atom::Full("mfro").U32(static_cast<uint32_t>(8 + table.size() + 16))).Build();
      std::vector<Bytes> atoms = fragments;
      atoms.push_back(mfra);
      Write("fuzz_movie", "hand-fragments-mfra-" + name, movie(atoms));
      Write("fuzz_movie", "hand-fragments-mfra-" + name + "-damaged", movie(damaged(atoms, 1)));
    }
  }
}

void FragmentMovies() {
  // Version 1 'trun' of three samples: duration, size, flags, offset each.
  auto run = [](uint32_t flags, int32_t dataOffset, uint8_t version) {
    Atom trun = Atom::Full("trun", version, flags);
    trun.U32(3);
    if (flags & 0x1) trun.U32(static_cast<uint32_t>(dataOffset));
    if (flags & 0x4) trun.U32(0x02000000);
    for (uint32_t i = 0; i < 3; ++i) {
      if (flags & 0x100) trun.U32(20);
      if (flags & 0x200) trun.U32(4 + i);
      if (flags & 0x400) trun.U32(i == 0 ? 0x02000000 : 0x01010000);
      if (flags & 0x800) trun.U32(static_cast<uint32_t>(int32_t(i) * 20 - 20));
    }
    return trun;
  };
  auto movie = [](const TrackPlan& track, const std::vector<Bytes>& after) {
    MoviePlan plan;
    plan.tracks = {track};
    plan.extraMoov = {Atom("mvex")
                          .Add(Atom::Full("mehd").U32(600))
                          .Add(Atom::Full("trex").U32(1).U32(1).U32(20).U32(4).U32(0x01010000))};
    Bytes bytes = Concat({Atom("ftyp").Type("iso6").U32(0).Type("iso6").Build(), Moov(plan).Build()});
    for (const Bytes& atom : after) bytes.insert(bytes.end(), atom.begin(), atom.end());
    return bytes;
  };
  TrackPlan empty = VideoTrack(VisualEntry("avc1", 32, 16, {AvcC(100, 31)}));
  empty.sampleEntries.push_back(VisualEntry("avc1", 64, 32, {AvcC(66, 30)}));
  empty.stts = Stts({});
  empty.ctts.reset();
  empty.stsc = Stsc({});
  empty.stsz = Stsz(std::vector<uint32_t>{});
  empty.stco = Stco({});
  empty.stss.reset();
  empty.duration = 0;
  // Each fragment: 'moof' then an 'mdat' of 40 bytes its runs point into.
  auto fragment = [&](uint32_t sequence, const std::vector<Atom>& children) {
    const Atom probe = Moof(sequence, {Traf(children)});
    return Concat({probe.Build(), Atom("mdat").Raw(Pattern(40, sequence)).Build()});
  };
  std::vector<Bytes> fragments;
  // Default-base-is-moof, data offset past the 'moof', first-sample flags, every field.
  {
    std::vector<Atom> c = {Atom::Full("tfhd", 0, 0x020000).U32(1), Atom::Full("tfdt", 1).U64(0),
                           run(0x1 | 0x4 | 0xF00, 0, 1)};
    const auto size = static_cast<int32_t>(Moof(1, {Traf(c)}).Size() + 8);
    c[2] = run(0x1 | 0x4 | 0xF00, size, 1);
    fragments.push_back(fragment(1, c));
  }
  // A base data offset and a second description, defaults from 'tfhd', two runs, 'tfdt' version 0.
  {
    const uint64_t start = movie(empty, fragments).size();
    std::vector<Atom> c = {Atom::Full("tfhd", 0, 0x1 | 0x2 | 0x8 | 0x10 | 0x20).U32(1).U64(0).U32(2).U32(30).U32(5).U32(0),
                           Atom::Full("tfdt", 0).U32(60), run(0x200, 0, 0), run(0x300, 0, 0)};
    const uint64_t payload = start + Moof(2, {Traf(c)}).Size() + 8;
    c[0] = Atom::Full("tfhd", 0, 0x1 | 0x2 | 0x8 | 0x10 | 0x20).U32(1).U64(payload).U32(2).U32(30).U32(5).U32(0);
    fragments.push_back(fragment(2, c));
  }
  // No 'tfdt', a run whose data lie on its own header.
  fragments.push_back(fragment(3, {Atom::Full("tfhd", 0, 0x020000).U32(1), run(0x1 | 0x200, 0, 0)}));
  Write("fuzz_movie", "hand-fragments", movie(empty, fragments));
  // The first samples in 'moov', the fragments after them.
  {
    TrackPlan stored = VideoTrack(VisualEntry("avc1", 32, 16, {AvcC(100, 31)}));
    MoviePlan plan;
    plan.tracks = {stored};
    plan.extraMoov = {Atom("mvex").Add(Atom::Full("trex").U32(1).U32(1).U32(20).U32(4).U32(0))};
    const Bytes media = Pattern(160, 11);
    Bytes bytes = MovieFileBytes(media, Moov(plan).Build());
    std::vector<Atom> c = {Atom::Full("tfhd", 0, 0x020000).U32(1), run(0x1 | 0x300, 0, 0)};
    const auto size = static_cast<int32_t>(Moof(1, {Traf(c)}).Size() + 8);
    c[1] = run(0x1 | 0x300, size, 0);
    const Bytes more = fragment(1, c);
    bytes.insert(bytes.end(), more.begin(), more.end());
    Write("fuzz_movie", "hand-fragments-after-stored", bytes);
  }
  // Cut inside its last 'mdat'.
  const Bytes whole = movie(empty, fragments);
  Write("fuzz_movie", "hand-fragments-cut", Bytes(whole.begin(), whole.end() - 30));
  FragmentIndexMovies(movie(empty, {}).size(), fragments,
                      [&](const std::vector<Bytes>& after) { return movie(empty, after); });
}

// A movie with text atoms: classic 'udta' text, an iTunes 'ilst', metadata
// keys, Nero chapters, a track name and language, and a chapter track of
// 'tx3g' samples that the video track references.
void TextMovies() {
  const Bytes text = Concat({Bytes{0, 5}, Bytes{'O', 'p', 'e', 'n', 's'}, Bytes{0, 4}, Bytes{'E', 'n', 'd', 's'}});
  TrackPlan video = VideoTrack(VisualEntry("mp4v", 32, 16));
  video.stts = Stts({{2, 300}});
  video.stsc = Stsc({{1, 2, 1}});
  video.stsz = Stsz(4, 2);
  video.stco = Stco({kMediaDataOffset});
  TrackPlan chapters;
  chapters.handler = "text";
  chapters.trackId = 2;
  chapters.sampleEntries = {Atom("tx3g").Zeros(38)};
  chapters.stts = Stts({{2, 300}});
  chapters.stsc = Stsc({{1, 2, 1}});
  chapters.stsz = Stsz({7, 6});
  chapters.stco = Stco({kMediaDataOffset + 8});
  MoviePlan plan;
  plan.tracks = {video, chapters};
  Atom keys = Atom::Full("keys").U32(1);
  keys.Add(Atom("mdta").Raw({'t', 'i', 't', 'l', 'e'}));
  Atom ilst("ilst");
  ilst.Add(Atom(MakeFourCC(0, 0, 0, 1)).Add(Atom("data").U32(1).U32(0).Raw({'K', 'e', 'y'})));
  Atom meta("meta");
  meta.Add(Atom::Full("hdlr").U32(0).Type("mdta").Zeros(12).U8(0)).Add(keys).Add(ilst);
  Atom items("ilst");
  items.Add(Atom(MakeFourCC('\xA9', 'A', 'R', 'T')).Add(Atom("data").U32(1).U32(0).Raw({'A', 'r', 't'})));
  items.Add(Atom("trkn").Add(Atom("data").U32(0).U32(0).Raw({0, 0, 0, 3, 0, 9, 0, 0})));
  Atom udta("udta");
  udta.Add(Atom(MakeFourCC('\xA9', 'n', 'a', 'm')).U16(3).U16(0).Raw({0x8E, 't', 0xE9}));
  udta.Add(Atom("meta").U32(0).Add(Atom::Full("hdlr").U32(0).Type("mdir").Zeros(12).U8(0)).Add(items));
  udta.Add(Atom::Full("chpl", 1).U32(0).U8(2).U64(0).U8(1).Raw({'A'}).U64(10000000).U8(2).Raw({0xC3, 0xA9}));
  plan.extraMoov = {meta, udta};
  Bytes moov = Moov(plan).Build();
  Write("fuzz_movie", "hand-text-atoms", MovieFileBytes(Concat({Pattern(8, 3), text}), moov));
}

void HandConfigurations() {
  WriteConfig(0, "hand-aac", Esds({}).Body());
  EsdsDescription noEs;
  noEs.slConfig.reset();
  WriteConfig(0, "hand-aac-no-sl", Esds(noEs).Body());
  WriteConfig(1, "hand-avcC", AvcC(77, 40, 2).Body());
  // An MPEG-1 layer III frame header (128 kbit/s, 44.1 kHz, joint stereo) after two bytes of junk.
  WriteConfig(2, "hand-mp3", Concat({Bytes{0x00, 0xFF, 0xFF, 0xFB, 0x90, 0x64, 0x00}, Pattern(60)}));
  // MPEG-2 layer II and MPEG-2.5 layer III headers.
  WriteConfig(2, "hand-mp2", Concat({Bytes{0xFF, 0xF4, 0x84, 0xC4}, Pattern(30)}));
  WriteConfig(2, "hand-mp25", Concat({Bytes{0xFF, 0xE3, 0x28, 0x44}, Pattern(30)}));
  MoviePlan plan;
  plan.tracks = {VideoTrack(VisualEntry("avc1", 32, 16, {AvcC(66, 30)}))};
  const Bytes moov = Moov(plan).Build();
  WriteConfig(4, "hand-moov", moov);
  WriteConfig(3, "hand", CmvdBody(moov));
  WriteConfig(5, "hand-iods", Iods(0x29, 0x03).Body());
  // Sound records, behind their number in kSoundRecords: AudioSpecificConfigs of HE-AAC's
  // three signallings and of a program config element, then the others as ffmpeg writes them.
  WriteConfig(6, "hand-asc-sbr-explicit", Bytes{0, 0x2B, 0x8A, 0x08, 0x00});
  WriteConfig(6, "hand-asc-ps-explicit", Bytes{0, 0xEB, 0x09, 0x88, 0x00});
  WriteConfig(6, "hand-asc-sbr-sync", Bytes{0, 0x13, 0x88, 0x56, 0xE5, 0xA5, 0x48, 0x80});
  WriteConfig(6, "hand-asc-pce", Bytes{0, 0x11, 0x80, 0x04, 0xC8, 0x44, 0x00, 0x20, 0xC4, 0x00, 0x00, 0x03, 0x61, 0x62, 0x63});
  WriteConfig(6, "hand-alac", Bytes{1, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0x10, 0x28, 0x0A, 0x0E, 0x01, 0, 0, 0, 0, 0x20, 0x04,
                                    0, 0x17, 0x70, 0, 0, 0x01, 0x77, 0});
  WriteConfig(6, "hand-dOps", Bytes{3, 0, 2, 0x01, 0x38, 0, 0, 0xBB, 0x80, 0, 0, 0});
  WriteConfig(6, "hand-dac3", Bytes{4, 0x10, 0x3D, 0xE0});
  WriteConfig(6, "hand-dec3", Bytes{5, 0x0E, 0x00, 0x20, 0x0F, 0x00});
  WriteConfig(6, "hand-chan-bitmap", Bytes{6, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0, 0});
  WriteConfig(6, "hand-chan-tag", Bytes{6, 0, 0, 0, 0, 0, 0x79, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0});
  WriteConfig(6, "hand-chan-descriptions",
              Concat({Bytes{6, 0, 0, 0, 0}, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, Bytes{0, 0, 0, 1}, Bytes(16, 0),
                      Bytes{0, 0, 0, 2}, Bytes(16, 0)}));
  // Picture records, behind their number in kPictureRecords.
  WriteConfig(7, "hand-vpcC", Bytes{2, 1, 0, 0, 0, 1, 0x0A, 0x87, 0x02, 0x02, 0, 0, 0});
  WriteConfig(7, "hand-av1C", Bytes{1, 0x81, 0x20, 0, 0});
  WriteConfig(7, "hand-pasp", Bytes{3, 0, 0, 0, 4, 0, 0, 0, 3});
  WriteConfig(7, "hand-colr-nclx", Bytes{4, 'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0x80});
  WriteConfig(7, "hand-colr-nclc", Bytes{4, 'n', 'c', 'l', 'c', 0, 9, 0, 16, 0, 9});
}

// ---- worst cases ------------------------------------------------------------------

constexpr size_t kMiB = size_t{1} << 20;

// A movie of one video track whose tables are given, the rest minimal.
TrackPlan WorstTrack() {
  TrackPlan t;
  t.sampleEntries = {VisualEntry("jpeg", 16, 16)};
  t.stts = Stts({{4, 10}});
  t.stsc = Stsc({{1, 4, 1}});
  t.stsz = Stsz(16, 4);
  t.stco = Stco({kMediaDataOffset});
  return t;
}

Bytes MovieFile(const TrackPlan& t, const Bytes& media = Pattern(64)) {
  MoviePlan plan;
  plan.tracks = {t};
  return MovieFileBytes(media, Moov(plan).Build());
}

// The number of entries of entryBytes each that fill a table so that the
// file comes to about budget bytes.
uint32_t Entries(size_t budget, size_t entryBytes) { return static_cast<uint32_t>((budget - 2048) / entryBytes); }

// The file with its 'moov' compressed; the inflated header is the given one.
Bytes Compressed(const Bytes& moov) { return MovieFileBytes(Pattern(64), CompressedMoov(moov).Build()); }

Bytes MoovOf(const TrackPlan& t) {
  MoviePlan plan;
  plan.tracks = {t};
  return Moov(plan).Build();
}

void WorstCases() {
  auto write = [](const std::string& name, const Bytes& bytes) {
    if (bytes.size() > kMiB) {
      std::fprintf(stderr, "%s: %zu bytes, more than 1 MiB\n", name.c_str(), bytes.size());
      std::exit(1);
    }
    Write("worst", name, bytes);
  };
  // Tables that fill the file (1 MiB).
  {
    TrackPlan t = WorstTrack();
    t.stsz = Stsz(std::vector<uint32_t>(Entries(kMiB, 4), 7));
    write("stsz", MovieFile(t));
  }
  {
    TrackPlan t = WorstTrack();
    std::vector<StscEntry> runs;
    for (uint32_t i = 0; i < Entries(kMiB, 12); ++i) runs.push_back({i + 1, 1, 1});
    t.stsc = Stsc(runs);
    write("stsc", MovieFile(t));
  }
  {
    TrackPlan t = WorstTrack();
    Runs runs(Entries(kMiB, 8), {1, 1});
    t.stts = Stts(runs);
    write("stts", MovieFile(t));
    t = WorstTrack();
    t.ctts = Ctts(runs);
    write("ctts", MovieFile(t));
  }
  {
    TrackPlan t = WorstTrack();
    std::vector<uint32_t> numbers(Entries(kMiB, 4));
    for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<uint32_t>(numbers.size() - i);  // unsorted
    t.stss = Stss(numbers);
    write("stss-unsorted", MovieFile(t));
  }
  {
    TrackPlan t = WorstTrack();
    t.stco = Stco(std::vector<uint32_t>(Entries(kMiB, 4), kMediaDataOffset));
    write("stco", MovieFile(t));
  }
  {
    // As many sample entries as fit: 8-byte atoms, each kept by 'stsd'.
    TrackPlan t = WorstTrack();
    t.withStsd = false;
    Atom stsd = Atom::Full("stsd");
    stsd.U32(1);
    for (uint32_t i = 0; i < Entries(kMiB, 8); ++i) stsd.Add(Atom("jpeg"));
    t.extraStbl = {stsd};
    write("stsd-entries", MovieFile(t));
  }
  {
    // As many atoms in 'moov' as fit, each read when the movie looks for its tracks.
    MoviePlan plan;
    plan.tracks = {WorstTrack()};
    for (uint32_t i = 0; i < Entries(kMiB, 8); ++i) plan.extraMoov.push_back(Atom("free"));
    write("moov-atoms", MovieFileBytes(Pattern(64), Moov(plan).Build()));
  }
  {
    // Decoder-specific information and an AVC configuration record of nearly
    // 1 MiB: copied into the media types and the configuration prefix.
    EsdsDescription e;
    e.objectType = 0x20;
    e.decoderSpecificInfo = Pattern(kMiB - 4096);
    TrackPlan t = WorstTrack();
    t.sampleEntries = {VisualEntry("mp4v", 16, 16, {Esds(e)})};
    write("esds-info", MovieFile(t));
    Atom avcC("avcC");
    avcC.U8(1).U8(100).U8(0).U8(31).U8(0xFF).U8(0xE0 | 15);
    for (int i = 0; i < 15; ++i) avcC.U16(0xFFF0).Raw(Pattern(0xFFF0, i));
    avcC.U8(0);
    t.sampleEntries = {VisualEntry("avc1", 16, 16, {avcC})};
    write("avcC-record", MovieFile(t));
  }
  {
    // One sample of nearly 1 MiB: read into the buffer the pin sizes by the
    // largest sample, and, as the first sample of an MPEG audio track, read
    // for its frame header.
    TrackPlan t = WorstTrack();
    t.stsz = Stsz(kMiB - 4096, 1);
    t.stts = Stts({{1, 10}});
    write("sample", MovieFile(t, Pattern(kMiB - 4096)));
    EsdsDescription mp3;
    mp3.objectType = 0x6B;
    mp3.decoderSpecificInfo.reset();
    t.handler = "soun";
    t.sampleEntries = {SoundEntry({}, {Esds(mp3)})};
    write("mpeg-audio-sample", MovieFile(t, Pattern(kMiB - 4096)));
  }
  // Compressed headers that inflate to the limit: zlib compresses repeated
  // entries about a thousandfold, so a few kilobytes of file give
  // kMaxInflatedMovieHeader bytes of header.
  const size_t inflated = kMaxInflatedMovieHeader;
  {
    TrackPlan t = WorstTrack();
    std::vector<StscEntry> runs(Entries(inflated, 12), StscEntry{1, 1, 1});
    t.stsc = Stsc(runs);
    write("cmov-stsc", Compressed(MoovOf(t)));
  }
  {
    TrackPlan t = WorstTrack();
    t.stts = Stts(Runs(Entries(inflated, 8), {1, 1}));
    write("cmov-stts", Compressed(MoovOf(t)));
  }
  {
    TrackPlan t = WorstTrack();
    t.stsz = Stsz(std::vector<uint32_t>(Entries(inflated, 4), 7));
    write("cmov-stsz", Compressed(MoovOf(t)));
  }
  {
    TrackPlan t = WorstTrack();
    t.withStsd = false;
    Atom stsd = Atom::Full("stsd");
    stsd.U32(1);
    for (uint32_t i = 0; i < Entries(inflated, 8); ++i) stsd.Add(Atom("jpeg"));
    t.extraStbl = {stsd};
    write("cmov-stsd-entries", Compressed(MoovOf(t)));
  }
  {
    MoviePlan plan;
    plan.tracks = {WorstTrack()};
    Atom filler("free");
    filler.Zeros(inflated);  // one byte over once the header is added: refused
    plan.extraMoov = {filler};
    write("cmov-over-limit", Compressed(Moov(plan).Build()));
  }
  {
    MoviePlan plan;
    plan.tracks = {WorstTrack()};
    for (uint32_t i = 0; i < Entries(inflated, 8); ++i) plan.extraMoov.push_back(Atom("free"));
    write("cmov-moov-atoms", Compressed(Moov(plan).Build()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--worst-cases") {
    g_out = argv[2];
    WorstCases();
    std::printf("%d worst cases in %s/worst\n", g_written, g_out.c_str());
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT-FOLDER [MOVIE...]\n       %s --worst-cases OUTPUT-FOLDER\n", argv[0], argv[0]);
    return 2;
  }
  g_out = argv[1];
  HandMovies();
  EditListMovies();
  FragmentMovies();
  TextMovies();
  HandConfigurations();
  for (int i = 2; i < argc; ++i) FromMovie(argv[i]);
  std::printf("%d seeds in %s\n", g_written, g_out.c_str());
  return 0;
}
