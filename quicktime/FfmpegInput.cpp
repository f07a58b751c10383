/*
 * Gives libavformat a movie through callbacks over one shared file descriptor. MovieFile owns the
 * descriptor and reads with pread, which leaves the descriptor's own offset alone, so several
 * Demuxers can share a MovieFile while each keeps its place in position_. Demuxer::Open wires
 * ReadPacket and Seek into an AVIOContext, opens the mov demuxer on it and hands the result out
 * once opening has succeeded. Callers of the two Open methods get QuickTime error codes, while the
 * callbacks answer FFmpeg in AVERROR values.
 */
#include "quicktime/FfmpegInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace ffmpeg_toolbox {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

}  // namespace

qt::OSErr MovieFile::Open(const char* path, std::shared_ptr<MovieFile>* file) {
  if (path == nullptr || file == nullptr) return qt::paramErr;
  file->reset();
  if (*path == '\0') return qt::fnfErr;
  int descriptor;
  // A signal can interrupt open, so EINTR is retried instead of being reported as a failure.
  do {
    descriptor = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) {
    return (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) ? qt::fnfErr : qt::couldNotResolveDataRef;
  }
  struct stat status {};
  // A folder opens with O_RDONLY without error, so the file type is checked here.
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return qt::couldNotResolveDataRef;
  }
  // A file that cannot give its first byte (or say that it has none) cannot be read.
  uint8_t probe = 0;
  const ssize_t got = ::pread(descriptor, &probe, 1, 0);
  if (got < 0) {
    ::close(descriptor);
    return qt::couldNotResolveDataRef;
  }
  file->reset(new (std::nothrow) MovieFile(descriptor));
  if (!*file) {
    ::close(descriptor);
    return qt::memFullErr;
  }
  return qt::noErr;
}

MovieFile::~MovieFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// May return fewer bytes than asked, as pread can; ReadExactly loops for callers that need the
// full count.
int MovieFile::Read(int64_t offset, uint8_t* buffer, int size) const {
  if (offset < 0 || size < 0) return AVERROR(EINVAL);
  for (;;) {
    const ssize_t got = ::pread(descriptor_, buffer, static_cast<size_t>(size), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<int>(got);
    if (errno != EINTR) return AVERROR(errno);
  }
}

bool MovieFile::ReadExactly(int64_t offset, uint8_t* buffer, int64_t size) const {
  while (size > 0) {
    // Read takes an int, so a large request goes in pieces of at most 1 GiB: 2.5 GiB needs at
    // least three calls.
    const int chunk = static_cast<int>(std::min<int64_t>(size, 1 << 30));
    const int got = Read(offset, buffer, chunk);
    if (got <= 0) return false;
    offset += got;
    buffer += got;
    size -= got;
  }
  // A size of zero succeeds without a read; a negative one skips the loop and fails.
  return size == 0;
}

int64_t MovieFile::Size() const {
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) return -1;
  return static_cast<int64_t>(status.st_size);
}

int Demuxer::ReadPacket(void* opaque, uint8_t* buffer, int size) {
  auto* self = static_cast<Demuxer*>(opaque);
  const int got = self->file_->Read(self->position_, buffer, size);
  if (got < 0) return got;
  // libavformat expects a read callback to report the end as AVERROR_EOF, not as 0.
  if (got == 0) return AVERROR_EOF;
  self->position_ += got;
  return got;
}

int64_t Demuxer::Seek(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<Demuxer*>(opaque);
  const int64_t size = self->file_->Size();
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      // A size query answers without moving position_.
      return size >= 0 ? size : AVERROR(EIO);
    case SEEK_SET:
      break;
    case SEEK_CUR:
      // position_ is never negative, so only a positive offset can overflow the sum.
      if (offset > INT64_MAX - self->position_) return AVERROR(EINVAL);
      offset += self->position_;
      break;
    case SEEK_END:
      if (size < 0) return AVERROR(EIO);
      if (offset > INT64_MAX - size) return AVERROR(EINVAL);
      offset += size;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  // A position past the end is accepted; the next ReadPacket there reports the end of the file.
  self->position_ = offset;
  return offset;
}

qt::OSErr Demuxer::Open(std::shared_ptr<MovieFile> file, std::unique_ptr<Demuxer>* demuxer) {
  if (!file || demuxer == nullptr) return qt::paramErr;
  demuxer->reset();
  std::unique_ptr<Demuxer> opened(new (std::nothrow) Demuxer(std::move(file)));
  if (!opened) return qt::memFullErr;
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return qt::memFullErr;
  opened->io_ = avio_alloc_context(buffer, kIoBufferBytes, 0, opened.get(), &Demuxer::ReadPacket, nullptr,
                                   &Demuxer::Seek);
  if (opened->io_ == nullptr) {
    av_free(buffer);
    return qt::memFullErr;
  }
  // From here on an early return leaves io_ and its buffer to the destructor of opened.
  AVFormatContext* context = avformat_alloc_context();
  if (context == nullptr) return qt::memFullErr;
  context->pb = opened->io_;
  context->flags |= AVFMT_FLAG_CUSTOM_IO;
  const AVInputFormat* format = av_find_input_format("mov");
  if (format == nullptr) {
    avformat_free_context(context);
    return qt::invalidMovie;
  }
  // On failure avformat_open_input frees the context (not the custom I/O).
  const int opening = avformat_open_input(&context, nullptr, format, nullptr);
  if (opening < 0) return opening == AVERROR(ENOMEM) ? qt::memFullErr : qt::invalidMovie;
  // Stored only after success, so the destructor never closes a context that avformat_open_input
  // has already freed.
  opened->context_ = context;

  // The stream parameters ffmpeg and ffprobe work with: the header's,
  // completed from the first packets (MPEG-4 Visual picture sizes, MP3
  // channel counts and the like that only the bitstream states).
  avformat_find_stream_info(context, nullptr);
  *demuxer = std::move(opened);
  return qt::noErr;
}

Demuxer::~Demuxer() {
  // The context goes first because it still points at io_. The buffer is then freed through io_,
  // since libavformat may have replaced the one allocated in Open.
  if (context_ != nullptr) avformat_close_input(&context_);
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

void Demuxer::ReadOnly(int stream) {
  // An index that matches no stream, such as -1, discards them all.
  for (unsigned i = 0; i < context_->nb_streams; ++i) {
    context_->streams[i]->discard = static_cast<int>(i) == stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
}

void QuietenLibraries() {
  // AV_LOG_INFO is libavutil's default level, so finding it is taken to mean that the process set
  // none.
  if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_FATAL);
}

}  // namespace ffmpeg_toolbox
