/*
 * Turns an opened demuxer into a MovieState and answers size and sample queries from it.
 * BuildMovie makes a track for each stream it keeps, fills its sample table and copies its codec
 * parameters, then takes the movie's time scale and duration from the 'mvhd' atom, which a small
 * parser here reads straight from the file. The size queries sum bytes from the sample tables
 * without touching the file. ReadSample looks a sample up in the same tables and reads its bytes
 * through the shared MovieFile.
 */
#include "quicktime/FfmpegMovie.h"

#include <algorithm>
#include <climits>
#include <new>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mathematics.h>
}

namespace ffmpeg_toolbox {

namespace {

constexpr uint32_t Atom(char a, char b, char c, char d) { return qt::MakeFourCharCode(a, b, c, d); }

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

uint64_t BigEndian64(const uint8_t* p) {
  return static_cast<uint64_t>(BigEndian32(p)) << 32 | BigEndian32(p + 4);
}

// The atom at offset within [offset, end): its type, where its body starts and
// where it ends. False when the header does not fit or its size is impossible.
bool ReadAtomHeader(const MovieFile& file, int64_t offset, int64_t end, uint32_t* type, int64_t* body,
                    int64_t* atomEnd) {
  uint8_t header[16];
  if (end - offset < 8 || !file.ReadExactly(offset, header, 8)) return false;
  uint64_t size = BigEndian32(header);
  *type = BigEndian32(header + 4);
  int64_t headerBytes = 8;
  // A 32-bit size of 1 means that the real size follows in 64 bits, making the header 16 bytes
  // long; 0 means that the atom runs to the end of its container.
  if (size == 1) {
    if (end - offset < 16 || !file.ReadExactly(offset + 8, header + 8, 8)) return false;
    size = BigEndian64(header + 8);
    headerBytes = 16;
  } else if (size == 0) {
    size = static_cast<uint64_t>(end - offset);
  }
  // The size counts the header, so a smaller one is impossible. Refusing it also makes an accepted
  // atom end at least 8 bytes after its start, which is what moves the loops of ReadMovieHeader
  // forward. The upper bound keeps the signed cast below in range.
  if (size < static_cast<uint64_t>(headerBytes) || size > static_cast<uint64_t>(end - offset)) return false;
  *body = offset + headerBytes;
  *atomEnd = offset + static_cast<int64_t>(size);
  return true;
}

// The movie header's time scale and duration. libavformat keeps the time
// scale to itself, so the 'mvhd' is read here: top-level atoms up to 'moov',
// then its children. False for a compressed movie header or none.
bool ReadMovieHeader(const MovieFile& file, int32_t* timeScale, int64_t* duration) {
  const int64_t fileEnd = file.Size();
  int64_t offset = 0;
  // The cap bounds the work on a file made of a great many tiny atoms.
  for (int atoms = 0; atoms < 4096 && offset < fileEnd; ++atoms) {
    uint32_t type = 0;
    int64_t body = 0, end = 0;
    if (!ReadAtomHeader(file, offset, fileEnd, &type, &body, &end)) return false;
    if (type == Atom('m', 'o', 'o', 'v')) {
      int64_t child = body;
      for (int children = 0; children < 1024 && child < end; ++children) {
        uint32_t childType = 0;
        int64_t childBody = 0, childEnd = 0;
        if (!ReadAtomHeader(file, child, end, &childType, &childBody, &childEnd)) return false;
        if (childType == Atom('m', 'v', 'h', 'd')) {
          uint8_t fields[32];
          // The version byte is read by itself first because it decides whether 20 or 32 bytes are
          // needed.
          if (childEnd - childBody < 20 || !file.ReadExactly(childBody, fields, 1)) return false;
          const bool wide = fields[0] == 1;
          const int64_t need = wide ? 32 : 20;
          if (childEnd - childBody < need || !file.ReadExactly(childBody, fields, need)) return false;
          // Version 0 has 4 bytes of version and flags and two 4-byte dates, which puts the scale
          // at 12 and the duration at 16. In version 1 the dates take 8 bytes each, so the scale
          // moves to 20 and the duration, now 64 bits, to 24.
          const uint32_t scale = BigEndian32(fields + (wide ? 20 : 12));
          const uint64_t length = wide ? BigEndian64(fields + 24) : BigEndian32(fields + 16);
          // MovieDataSize uses the scale as a denominator, so zero is refused, as is a value that
          // the signed result cannot hold.
          if (scale == 0 || scale > INT32_MAX) return false;
          *timeScale = static_cast<int32_t>(scale);
          *duration = static_cast<int64_t>(std::min<uint64_t>(length, INT64_MAX));
          return true;
        }
        child = childEnd;
      }
      // The first 'moov' settles the matter: without an 'mvhd' found in it, later atoms are not
      // tried.
      return false;
    }
    offset = end;
  }
  return false;
}

qt::FourCharCode HandlerType(const AVStream* stream) {
  switch (stream->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      return qt::kVideoMediaType;
    case AVMEDIA_TYPE_AUDIO:
      return qt::kSoundMediaType;
    case AVMEDIA_TYPE_SUBTITLE:
      return Atom('s', 'b', 't', 'l');
    case AVMEDIA_TYPE_DATA:
      if (FourCharCodeFromCodecTag(stream->codecpar->codec_tag) == Atom('t', 'm', 'c', 'd')) {
        return Atom('t', 'm', 'c', 'd');
      }
      return Atom('m', 'e', 't', 'a');
    default:
      return Atom('d', 'a', 't', 'a');
  }
}

std::string Metadata(const AVStream* stream, const char* key) {
  const AVDictionaryEntry* entry = av_dict_get(stream->metadata, key, nullptr, 0);
  return entry != nullptr && entry->value != nullptr ? std::string(entry->value) : std::string();
}

// The limits are compared by subtraction because a + b could itself overflow: INT64_MAX - 5 plus
// 10 gives INT64_MAX. A caller can so pass a huge duration to mean everything from start on.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
  return a + b;
}

int16_t ClampToInt16(int value) { return static_cast<int16_t>(std::clamp(value, 0, 32767)); }

}  // namespace

qt::OSErr BuildMovie(std::shared_ptr<MovieFile> file, std::unique_ptr<Demuxer> demuxer,
                     std::shared_ptr<MovieState>* movie) {
  if (!file || !demuxer || movie == nullptr) return qt::paramErr;
  std::shared_ptr<MovieState> built(new (std::nothrow) MovieState);
  if (!built) return qt::memFullErr;
  AVFormatContext* context = demuxer->Context();
  built->file = std::move(file);
  built->demuxer = std::move(demuxer);
  // DisplayTimes borrows the demuxer that built owns, so replacing built->demuxer would need a new
  // Attach.
  built->displayTimes.Attach(built->demuxer.get());

  for (unsigned i = 0; i < context->nb_streams; ++i) {
    const AVStream* stream = context->streams[i];
    // Cover art from the metadata is a stream without samples, not a track.
    if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0 && avformat_index_get_entries_count(stream) == 0) {
      continue;
    }
    std::unique_ptr<TrackState> track(new (std::nothrow) TrackState);
    if (!track) return qt::memFullErr;
    MediaState& media = track->media;
    // A plain back pointer, since a shared one would let the movie keep itself alive. It stays
    // good after the final move, which passes on ownership without moving the MovieState.
    media.movie = built.get();
    media.stream = static_cast<int>(i);
    media.type = stream->codecpar->codec_type;
    media.handlerType = HandlerType(stream);
    const AVRational base = stream->time_base;
    // A base of 1/den gives den itself; another valid one is divided, so 2/600 gives 300. The
    // result is never below 1, as MovieDataSize needs for its denominator.
    media.timeScale = base.num == 1 && base.den > 0 ? base.den
                      : base.num > 0 && base.den > 0 ? std::max(1, base.den / base.num)
                                                     : 1;
    media.samples.Build(stream);
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
      media.duration = stream->duration;
    } else if (media.samples.Count() > 0) {
      // Without a stream duration, the span from the first decode time to the end of the last
      // sample serves: samples at 0, 100 and 200, the last lasting 100, give 300.
      const int64_t last = media.samples.Count() - 1;
      media.duration = std::max<int64_t>(0, media.samples.DecodeTime(last) + media.samples.DecodeDuration(last) -
                                                media.samples.DecodeTime(0));
    }
    media.startTime = stream->start_time;
    media.parameters.reset(avcodec_parameters_alloc());
    // A failure ends the build, so the code below can use the parameters without a null test.
    if (!media.parameters || avcodec_parameters_copy(media.parameters.get(), stream->codecpar) < 0) {
      return qt::memFullErr;
    }
    media.handlerName = Metadata(stream, "handler_name");
    media.compressorName = Metadata(stream, "encoder");
    track->enabled = (stream->disposition & AV_DISPOSITION_DEFAULT) != 0;
    built->tracks.push_back(std::move(track));
  }

  int32_t timeScale = 0;
  int64_t duration = 0;
  // On failure the time scale keeps its default of 1000 and the duration stays 0, which the next
  // step tries to fill.
  if (ReadMovieHeader(*built->file, &timeScale, &duration)) {
    built->timeScale = timeScale;
    built->duration = duration;
  }
  if ((built->duration == 0) && context->duration != AV_NOPTS_VALUE && context->duration > 0) {
    // The demuxer's duration counts millionths of a second: 2,500,000 at a time scale of 600
    // becomes 1500.
    built->duration = av_rescale(context->duration, built->timeScale, AV_TIME_BASE);
  }

  // The movie box: the picture of the first enabled video track, else of the first video track.
  const MediaState* picture = nullptr;
  // The first pass skips disabled tracks; the second runs only when that found nothing, and takes
  // them too.
  for (int pass = 0; pass < 2 && picture == nullptr; ++pass) {
    for (const auto& track : built->tracks) {
      const AVCodecParameters* parameters = track->media.parameters.get();
      if (track->media.type != AVMEDIA_TYPE_VIDEO || parameters->width <= 0 || parameters->height <= 0) continue;
      if (pass == 0 && !track->enabled) continue;
      picture = &track->media;
      break;
    }
  }
  if (picture != nullptr) {
    built->box.right = ClampToInt16(picture->parameters->width);
    built->box.bottom = ClampToInt16(picture->parameters->height);
  }
  *movie = std::move(built);
  return qt::noErr;
}

namespace {

int64_t DataSizeInUnits(const MediaState& media, int64_t start, int64_t end) {
  const SampleTable& samples = media.samples;
  if (samples.Count() == 0 || end <= start) return 0;
  int64_t from = 0, to = 0;
  samples.InDecodeRange(start, end, &from, &to);
  // An unknown start time becomes INT64_MIN, so that the first decode time wins.
  const int64_t mediaStart =
      std::max(media.startTime != AV_NOPTS_VALUE ? media.startTime : INT64_MIN, samples.DecodeTime(0));
  // With decode times -200, -100, 0 and 100 and a start time of 0, the range [0, 100) by itself
  // finds only index 2. Moving from back to 0 adds the two samples decoded ahead of it, so three
  // are counted.
  if (start <= mediaStart) from = 0;
  return samples.BytesOf(from, to);
}

}  // namespace

int64_t MediaDataSize(const MediaState& media, int64_t start, int64_t duration) {
  if (duration <= 0) return 0;
  return DataSizeInUnits(media, start, SaturatingAdd(start, duration));
}

int64_t MovieDataSize(const MovieState& movie, int64_t start, int64_t duration) {
  if (duration <= 0 || movie.timeScale <= 0) return 0;
  const int64_t end = SaturatingAdd(start, duration);
  const AVRational movieBase{1, movie.timeScale};
  int64_t total = 0;
  for (const auto& track : movie.tracks) {
    if (!track->enabled) continue;
    const AVRational mediaBase{1, track->media.timeScale};
    // The range is rounded outwards so that it does not shrink in conversion: from scale 1000 to
    // scale 600, 1 to 2 is 0.6 to 1.2 and becomes 0 to 2.
    const int64_t from = av_rescale_q_rnd(start, movieBase, mediaBase, AV_ROUND_DOWN);
    const int64_t to = av_rescale_q_rnd(end, movieBase, mediaBase, AV_ROUND_UP);
    total = SaturatingAdd(total, DataSizeInUnits(track->media, from, to));
  }
  return total;
}

qt::OSErr ReadSample(MediaState& media, uint8_t* buffer, int64_t capacity, int64_t* size, int64_t decodeTime,
                     uint32_t* sampleFlags) {
  const SampleTable& samples = media.samples;
  // lastRead is a hint that guards no other data, so relaxed order is enough; AtDecodeTime checks
  // it against the table before using it.
  const int64_t index = samples.AtDecodeTime(decodeTime, media.lastRead.load(std::memory_order_relaxed));
  if (index < 0) return qt::paramErr;
  // AtDecodeTime sets no upper limit, so the end of the last sample is checked here: at 900 with a
  // duration of 100 it serves 999 but not 1000. A duration of 0 counts as 1, or the sample could
  // not be read even at its own time.
  if (index == samples.Count() - 1 &&
      decodeTime >= SaturatingAdd(samples.DecodeTime(index), std::max<int64_t>(samples.DecodeDuration(index), 1))) {
    return qt::paramErr;
  }
  const int64_t bytes = samples.Size(index);
  // Set before the buffer is looked at, so a call with a null or too small buffer still learns the
  // size it needs.
  if (size != nullptr) *size = bytes;
  if (sampleFlags != nullptr) *sampleFlags = samples.IsSync(index) ? 0 : qt::mediaSampleNotSync;
  if (buffer == nullptr) return qt::noErr;
  if (capacity < bytes) return qt::paramErr;
  if (bytes > 0 && !media.movie->file->ReadExactly(samples.Position(index), buffer, bytes)) {
    return qt::couldNotResolveDataRef;
  }
  // Advanced only after a successful read into a buffer, so a size query does not skip a sample.
  // If samples 4 and 5 share a time, one read there copies 4 and the next copies 5.
  media.lastRead.store(index, std::memory_order_relaxed);
  return qt::noErr;
}

}  // namespace ffmpeg_toolbox
