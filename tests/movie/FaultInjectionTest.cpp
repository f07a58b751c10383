// Faults while a movie is read: a file stream that fails, or comes up short,
// when a read reaches a chosen offset, one whose seeks beyond an offset fail,
// and one that dies after a number of reads; and movies cut at every
// sixteenth of their length. The movies are made by ffmpeg: H.264 with AAC
// (header last), H.264 with B-frames (header first), MPEG-4 with MP3 in a
// QuickTime file, H.263 with AAC in 3GP, H.264 with PCM sound (read in
// blocks), and a copy of the first with its header compressed into 'cmov'.
//
// Whatever the fault, opening ends with a status and the model answers every
// question; a sample is either read as good, and then it is exactly the
// sample the intact movie has at that index, or it fails. Where the fault
// lies in the media data only, the samples that fail are exactly the ones it
// touches.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/MovieWalk.h"
#include "movie/Movie.h"
#include "movie/MovieFile.h"
#include "movie/Track.h"
#include "parser/FileStream.h"
#include "tests/support/AtomBuilder.h"
#include "tests/support/FfmpegFixtures.h"

using namespace fixture;

namespace {

// ---- a file stream with a fault ------------------------------------------------

struct Fault {
  enum Kind {
    None,
    FailAt,          // a read that covers the offset fails and delivers nothing (a bad sector)
    ShortAt,         // the stream ends at the offset, though its size says more: a read
                     // beyond it delivers the bytes before it, then fails
    SeekFailsAt,     // a seek to the offset or beyond fails
    DiesAfterReads,  // after that many reads every read fails
  };
  Kind kind = None;
  uint64_t at = 0;
};

class CFaultyFileStream : public CFileStream {
 public:
  CFaultyFileStream(const char16_t* path, int32_t* status, Fault fault) : CFileStream(path, status), fault_(fault) {}

  void Read(void* destination, uint32_t count, int32_t* status) override {
    ++reads_;
    int32_t tellStatus = 0;
    const uint64_t position = Tell(&tellStatus);
    const bool reaches = tellStatus >= 0 && position + count > fault_.at;
    switch (fault_.kind) {
      case Fault::FailAt:
        if (reaches && position <= fault_.at && count > 0) {
          *status = -1;
          return;
        }
        break;
      case Fault::ShortAt:
        if (reaches && count > 0) {
          const uint32_t before = position < fault_.at ? static_cast<uint32_t>(fault_.at - position) : 0;
          if (before) CFileStream::Read(destination, before, status);
          *status = -1;
          return;
        }
        break;
      case Fault::DiesAfterReads:
        if (reads_ > fault_.at) {
          *status = -1;
          return;
        }
        break;
      default:
        break;
    }
    CFileStream::Read(destination, count, status);
  }

  void SeekTo(uint64_t position, int32_t* status) override {
    if (fault_.kind == Fault::SeekFailsAt && position >= fault_.at) {
      *status = -1;
      return;
    }
    CFileStream::SeekTo(position, status);
  }

  uint64_t Reads() const { return reads_; }

 private:
  Fault fault_;
  uint64_t reads_ = 0;
};

// A movie over a faulty stream; null when even the file did not open.
std::unique_ptr<CMovie> OpenWithFault(const std::string& path, Fault fault, int32_t* status, uint64_t* reads = nullptr) {
  const std::u16string wide = std::filesystem::path(path).u16string();
  auto* stream = new CFaultyFileStream(wide.c_str(), status, fault);
  if (*status < 0) {
    delete stream;
    return nullptr;
  }
  auto movie = std::make_unique<CMovie>(stream, status);
  if (reads) *reads = stream->Reads();
  return movie;
}

// ---- the intact movie --------------------------------------------------------------

struct SampleRecord {
  uint64_t offset = 0;
  uint32_t size = 0;
  bool located = false;
};

constexpr uint32_t kMaxSamples = 3000;

// Where each sample of each track lies, keyed by the track's 'trak' atom
// (its stream and offset), which a fault can hide but never move.
struct Layout {
  std::map<std::pair<int, uint64_t>, std::vector<SampleRecord>> tracks;
  uint32_t trackCount = 0;
};

std::pair<int, uint64_t> KeyOf(CTrack* track, CMovie& movie) {
  // The stream is named by its index in the movie, so that two movies compare.
  CByteStream* stream = track->GetTrakAtom()->GetByteStream();
  int32_t status = 0;
  int index = -1;
  for (uint8_t i = 0; i < 8; ++i)
    if (movie.GetStream(i, &status) == stream) index = i;
  return {index, track->GetTrakAtom()->GetOffset()};
}

Layout LayoutOf(CMovie& movie) {
  Layout layout;
  layout.trackCount = movie.GetTrackCount();
  for (uint32_t t = 0; t < movie.GetTrackCount(); ++t) {
    CTrack* track = movie.GetTrack(t);
    std::vector<SampleRecord> samples;
    for (uint32_t i = 0; i < std::min(track->GetSampleCount(), kMaxSamples); ++i) {
      SampleRecord r;
      int32_t status = 0;
      track->LocateSample(i, &r.offset, &r.size, &status);
      r.located = status == 0;
      samples.push_back(r);
    }
    layout.tracks[KeyOf(track, movie)] = samples;
  }
  return layout;
}

struct Outcome {
  uint32_t good = 0;    // samples read as good (each checked against the intact movie)
  uint32_t failed = 0;  // samples that failed to read
};

// Reads every sample of every track of a movie that a fault may have damaged.
// A sample read as good must be the intact movie's sample at that index, in
// place and bytes. With a fault, the samples that fail are exactly those
// whose bytes it touches (for faults in the media data).
// With walk, every other question a client asks is put to each track too.
void CheckSamples(CMovie& movie, const Layout& intact, const Bytes& file, const Fault* fault = nullptr,
                  Outcome* counts = nullptr, bool walk = true) {
  Outcome ignored;
  Outcome& outcome = counts ? *counts : ignored;
  for (uint32_t t = 0; t < movie.GetTrackCount(); ++t) {
    CTrack* track = movie.GetTrack(t);
    const auto found = intact.tracks.find(KeyOf(track, movie));
    if (found == intact.tracks.end()) {
      ADD_FAILURE() << "track " << t << " is not one of the intact movie's";
      continue;
    }
    const std::vector<SampleRecord>& samples = found->second;
    // Blocks read ahead for small samples reach past the sample itself.
    const bool readsAhead = track->GetMaxSampleSize() < 256;
    std::vector<uint8_t> buffer(std::min<uint64_t>(track->GetMaxSampleSize(), file.size()) + 16);
    for (uint32_t i = 0; i < std::min(track->GetSampleCount(), kMaxSamples); ++i) {
      uint32_t size = static_cast<uint32_t>(buffer.size());
      int32_t status = 0;
      track->ReadSample(i, buffer.data(), &size, &status);
      const bool known = i < samples.size() && samples[i].located;
      if (status == 0) {
        ++outcome.good;
        ASSERT_TRUE(known) << "track " << t << " sample " << i << " read as good but the intact movie has none";
        const SampleRecord& r = samples[i];
        ASSERT_EQ(size, r.size) << "track " << t << " sample " << i;
        ASSERT_LE(r.offset + r.size, file.size());
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + size, file.begin() + static_cast<long>(r.offset)))
            << "track " << t << " sample " << i << " delivered wrong bytes as good";
      } else {
        ++outcome.failed;
      }
      if (fault && known && !readsAhead && samples[i].size > 0) {
        const uint64_t end = samples[i].offset + samples[i].size;
        const bool touched = end > fault->at && (fault->kind != Fault::FailAt || samples[i].offset <= fault->at);
        EXPECT_EQ(status != 0, touched) << "track " << t << " sample " << i;
      }
    }
    // Everything else a client asks: it answers, whatever it answers.
    if (walk) fuzz::walk::ExerciseTrack(*track, file.data(), file.size());
  }
}

// ---- the movies ------------------------------------------------------------------

struct Movie {
  std::string name;
  std::string path;
  Bytes bytes;
  uint64_t moovStart = 0, moovEnd = 0;           // the top-level 'moov'
  std::vector<std::pair<uint64_t, uint64_t>> media;  // the payloads of the 'mdat' atoms

  bool InMediaData(uint64_t at) const {
    for (const auto& [start, end] : media)
      if (at >= start && at < end) return true;
    return false;
  }
};

uint32_t BigEndian32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void FindMoov(Movie* movie) {
  size_t at = 0;
  while (at + 8 <= movie->bytes.size()) {
    const uint32_t size = BigEndian32(movie->bytes, at);
    if (size < 8) break;
    if (std::equal(movie->bytes.begin() + at + 4, movie->bytes.begin() + at + 8, "moov")) {
      movie->moovStart = at;
      movie->moovEnd = at + size;
    }
    if (std::equal(movie->bytes.begin() + at + 4, movie->bytes.begin() + at + 8, "mdat"))
      movie->media.emplace_back(at + 8, at + size);
    at += size;
  }
}

// The file with its last top-level atom, 'moov', compressed into 'cmov'.
Bytes WithCompressedHeader(const Movie& movie) {
  if (movie.moovEnd != movie.bytes.size()) return {};
  const Bytes moov(movie.bytes.begin() + static_cast<long>(movie.moovStart), movie.bytes.end());
  return Concat({Bytes(movie.bytes.begin(), movie.bytes.begin() + static_cast<long>(movie.moovStart)),
                 CompressedMoov(moov).Build()});
}

class FaultInjection : public ::testing::Test {
 protected:
  // The catalogued movies; a test skips when ffmpeg cannot make them.
  void SetUp() override {
    fuzz::CheckFailed = [](const char* file, int line, const char* condition) {
      ADD_FAILURE_AT(file, line) << "check failed: " << condition;
    };
    for (const char* name : {"h264-main", "h264-high-bframes-faststart", "mpeg4-asp", "h263", "h264-pcm-mov"}) {
      HALVANE_FFMPEG_MOVIE(generated, name);
      Movie m;
      m.name = name;
      m.path = generated->path;
      m.bytes = ffmpeg_fixtures::ReadFileRange(m.path, 0, std::filesystem::file_size(m.path));
      ASSERT_FALSE(m.bytes.empty());
      FindMoov(&m);
      ASSERT_GT(m.moovEnd, m.moovStart) << name;
      movies_.push_back(m);
    }
    Movie compressed;
    compressed.name = "h264-main with 'cmov'";
    compressed.bytes = WithCompressedHeader(movies_[0]);
    ASSERT_FALSE(compressed.bytes.empty());
    compressedFile_ = std::make_unique<TempFile>(compressed.bytes);
    compressed.path = compressedFile_->Path();
    FindMoov(&compressed);
    movies_.push_back(compressed);
  }

  void TearDown() override { fuzz::CheckFailed = fuzz::AbortOnCheck; }

  Layout IntactLayout(const Movie& m) {
    int32_t status = -1;
    auto movie = OpenWithFault(m.path, Fault{}, &status);
    EXPECT_EQ(status, 0) << m.name;
    return movie ? LayoutOf(*movie) : Layout{};
  }

  std::vector<Movie> movies_;
  std::unique_ptr<TempFile> compressedFile_;
};

// ---- faults at an offset ---------------------------------------------------------------

TEST_F(FaultInjection, ReadsThatFailOrComeUpShortAtAnOffset) {
  std::map<Fault::Kind, Outcome> outcomes;
  std::map<Fault::Kind, uint32_t> opened;
  for (const Movie& m : movies_) {
    SCOPED_TRACE(m.name);
    const Layout intact = IntactLayout(m);
    ASSERT_GT(intact.trackCount, 0u);
    // Offsets across the whole file, and every one inside the movie header,
    // where each table and each atom header can be cut.
    std::vector<uint64_t> offsets;
    for (uint64_t at = 0; at < m.bytes.size(); at += std::max<uint64_t>(1, m.bytes.size() / 61)) offsets.push_back(at);
    for (uint64_t at = m.moovStart; at < m.moovEnd; at += 7) offsets.push_back(at);
    for (const Fault::Kind kind : {Fault::FailAt, Fault::ShortAt, Fault::SeekFailsAt}) {
      for (size_t i = 0; i < offsets.size(); ++i) {
        const uint64_t at = offsets[i];
        SCOPED_TRACE(testing::Message() << "fault kind " << kind << " at " << at);
        int32_t status = -1;
        auto movie = OpenWithFault(m.path, Fault{kind, at}, &status);
        ASSERT_NE(movie, nullptr);
        ASSERT_TRUE(status == 0 || status == -1) << status;
        if (status < 0) {
          // Only a fault before the movie header is complete can lose it.
          EXPECT_LT(at, m.moovEnd);
          continue;
        }
        ++opened[kind];
        // A read fault in the media data, which opening does not read: the
        // same tracks, and exactly the samples that reach the fault fail.
        const bool inMediaData = m.InMediaData(at) && kind != Fault::SeekFailsAt;
        if (inMediaData) {
          EXPECT_EQ(movie->GetTrackCount(), intact.trackCount);
        }
        const Fault fault{kind, at};
        CheckSamples(*movie, intact, m.bytes, inMediaData ? &fault : nullptr, &outcomes[kind], i % 8 == 0);
        if (HasFatalFailure()) return;
      }
    }
  }
  // Each kind of fault opened movies, and both outcomes occurred: the sweeps
  // reached the media and spared some of it.
  for (const Fault::Kind kind : {Fault::FailAt, Fault::ShortAt, Fault::SeekFailsAt}) {
    EXPECT_GT(opened[kind], 0u) << kind;
    EXPECT_GT(outcomes[kind].good, 0u) << kind;
    EXPECT_GT(outcomes[kind].failed, 0u) << kind;
  }
}

TEST_F(FaultInjection, StreamThatDiesAfterSomeReads) {
  Outcome outcome;
  for (const Movie& m : movies_) {
    SCOPED_TRACE(m.name);
    const Layout intact = IntactLayout(m);
    uint64_t readsToOpen = 0;
    int32_t status = -1;
    ASSERT_NE(OpenWithFault(m.path, Fault{}, &status, &readsToOpen), nullptr);
    // Dying at each read of the opening, then a few reads into the samples.
    for (uint64_t reads = 0; reads <= readsToOpen + 40; ++reads) {
      SCOPED_TRACE(testing::Message() << "dies after " << reads << " reads");
      auto movie = OpenWithFault(m.path, Fault{Fault::DiesAfterReads, reads}, &status);
      ASSERT_NE(movie, nullptr);
      ASSERT_TRUE(status == 0 || status == -1) << status;
      if (status == 0) CheckSamples(*movie, intact, m.bytes, nullptr, &outcome);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(outcome.good, 0u);
  EXPECT_GT(outcome.failed, 0u);
}

// ---- truncated files ---------------------------------------------------------------------

TEST_F(FaultInjection, MoviesCutAtEverySixteenthOfTheirLength) {
  Outcome outcome;
  for (const Movie& m : movies_) {
    SCOPED_TRACE(m.name);
    const Layout intact = IntactLayout(m);
    for (int sixteenths = 0; sixteenths <= 16; ++sixteenths) {
      const uint64_t cut = m.bytes.size() * sixteenths / 16;
      SCOPED_TRACE(testing::Message() << sixteenths << "/16: " << cut << " bytes");
      const Bytes bytes(m.bytes.begin(), m.bytes.begin() + static_cast<long>(cut));
      const TempFile file(bytes);
      int32_t status = -1;
      auto movie = OpenWithFault(file.Path(), Fault{}, &status);
      ASSERT_NE(movie, nullptr);
      // The movie is there exactly when the header of its 'moov' is.
      EXPECT_EQ(status, cut >= m.moovStart + 8 ? 0 : -1);
      if (status < 0) continue;
      // With the whole header in the file, every track is there and exactly
      // the samples beyond the cut fail.
      const bool wholeHeader = cut >= m.moovEnd;
      if (wholeHeader) {
        EXPECT_EQ(movie->GetTrackCount(), intact.trackCount);
      }
      const Fault end{Fault::ShortAt, cut};
      CheckSamples(*movie, intact, bytes, wholeHeader ? &end : nullptr, &outcome);
      if (HasFatalFailure()) return;

      // The same file through the whole model, as the fuzz target walks it.
      CMovieFile movieFile(file.WidePath().c_str(), &status);
      fuzz::ExerciseMovie(&movieFile, bytes.data(), bytes.size());
    }
  }
  EXPECT_GT(outcome.good, 0u);
  EXPECT_GT(outcome.failed, 0u);
}

}  // namespace
