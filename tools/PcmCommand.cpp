// Streams a movie's audio through the decoded audio pin (over the FFmpeg
// toolbox) and writes what the pin delivers, 16-bit PCM as the movie toolbox
// extracts it (mono, or stereo mixed from more channels), as a WAV file: the
// check to run against `ffmpeg -i F -map 0:a:0 -ac 2 -f s16le -`. With
// --compressed the sound comes from the compressed pin, decoded by a decoder
// configured from the connected media type alone, in the same form.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/GraphHost.h"
#include "host/SinkFilter.h"
#include "decoded/DecodedAudioPin.h"
#include "decoded/DecodedSource.h"
#include "decoding/QuickTimeSession.h"
#include "tools/CommandSupport.h"
#include "tools/CompressedDecode.h"
#include "tools/Commands.h"
#include "tools/ModuleClient.h"
#include "tools/MovieOpener.h"

namespace {

constexpr uint32_t kWavHeaderBytes = 44;
// The RIFF sizes are 32-bit: the data may not grow beyond this.
constexpr uint64_t kLargestWavData = 0xFFFFFFFFull - (kWavHeaderBytes - 8);

void PutLittleEndian(uint8_t* at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// RIFF 'WAVE' with a 16-byte 'fmt ' chunk (PCM) and a 'data' chunk of dataBytes.
void BuildWavHeader(const WAVEFORMATEX& format, uint32_t dataBytes, uint8_t header[kWavHeaderBytes]) {
  std::memcpy(header, "RIFF", 4);
  PutLittleEndian(header + 4, dataBytes + kWavHeaderBytes - 8, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLittleEndian(header + 16, 16, 4);
  PutLittleEndian(header + 20, format.wFormatTag, 2);
  PutLittleEndian(header + 22, format.nChannels, 2);
  PutLittleEndian(header + 24, format.nSamplesPerSec, 4);
  PutLittleEndian(header + 28, format.nAvgBytesPerSec, 4);
  PutLittleEndian(header + 32, format.nBlockAlign, 2);
  PutLittleEndian(header + 34, format.wBitsPerSample, 2);
  std::memcpy(header + 36, "data", 4);
  PutLittleEndian(header + 40, dataBytes, 4);
}

// Appends each sample's bytes to an open file after room for the header.
class CWavSink : public CSinkFilter {
 public:
  CWavSink(FILE* file, HRESULT* status) : CSinkFilter(MEDIATYPE_Audio, status), file_(file) {}
  uint64_t DataBytes() const { return bytes_; }
  bool IsWriteOk() const { return ok_; }

 protected:
  void OnSampleData(const BYTE* data, LONG length, SinkSample*) override {
    if (!ok_ || length <= 0) return;
    if (bytes_ + static_cast<uint64_t>(length) > kLargestWavData ||
        std::fwrite(data, 1, static_cast<size_t>(length), file_) != static_cast<size_t>(length)) {
      ok_ = false;
      return;
    }
    bytes_ += static_cast<uint64_t>(length);
  }

 private:
  FILE* file_;
  uint64_t bytes_ = 0;  // the streaming thread's; read once the graph has stopped
  bool ok_ = true;
};

// The sound of the compressed pin, decoded as its media type says, as WAV.
// Writes the header for dataBytes at the start of the WAV file and closes it;
// on an error (empty when none) or a failed write, reports it and removes the
// file. Returns the exit status.
int FinishWav(FILE* wav, const WAVEFORMATEX& format, uint64_t dataBytes, bool written, const std::string& error,
              const std::string& file, const std::string& output) {
  if (error.empty()) {
    uint8_t header[kWavHeaderBytes] = {};
    BuildWavHeader(format, static_cast<uint32_t>(dataBytes), header);
    written =
        written && std::fseek(wav, 0, SEEK_SET) == 0 && std::fwrite(header, 1, sizeof header, wav) == sizeof header;
  }
  written = std::fclose(wav) == 0 && written;
  if (!error.empty()) {
    ReportFileError(error.rfind("cannot write", 0) == 0 ? output : file, error);
    std::remove(output.c_str());
    return kExitFailure;
  }
  if (!written) {
    ReportFileError(output, "cannot write the output");
    std::remove(output.c_str());
    return kExitOutputFailed;
  }
  return kExitOk;
}

int WriteCompressedPcm(const std::string& file, const std::string& output) {
  FILE* wav = std::fopen(output.c_str(), "wb");
  if (!wav) {
    ReportFileError(output, std::string("cannot create: ") + std::strerror(errno));
    return kExitFailure;
  }
  uint8_t header[kWavHeaderBytes] = {};
  bool written = std::fwrite(header, 1, sizeof header, wav) == sizeof header;
  WAVEFORMATEX format{};
  uint64_t bytes = 0;
  std::string error;
  const bool decoded = DecodeCompressedSound(
      file,
      [&](int rate, int channels) {
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = static_cast<WORD>(channels);
        format.nSamplesPerSec = static_cast<DWORD>(rate);
        format.nBlockAlign = static_cast<WORD>(2 * channels);
        format.nAvgBytesPerSec = format.nSamplesPerSec * format.nBlockAlign;
        format.wBitsPerSample = 16;
      },
      [&](const int16_t* samples, size_t frames) {
        const size_t length = frames * format.nBlockAlign;
        if (bytes + length > kLargestWavData || std::fwrite(samples, 1, length, wav) != length) return false;
        bytes += length;
        return true;
      },
      &error);
  if (!decoded) {
    // The file or the output named by the bare message, reported with its prefix.
    const std::string& named = error.rfind("cannot write", 0) == 0 ? output : file;
    std::fclose(wav);
    ReportFileError(named, "audio: " + error);
    std::remove(output.c_str());
    return kExitFailure;
  }
  return FinishWav(wav, format, bytes, written, std::string(), file, output);
}

}  // namespace

int RunPcm(const std::vector<std::string_view>& args) {
  // pcm FILE -o OUT.wav [--compressed]
  std::string file, output;
  bool compressed = false;
  std::vector<std::string_view> files;
  int status = WalkCommandLine(args, &files, [&](size_t* i) {
    const std::string_view arg = args[*i];
    if (arg == "-o" || arg == "--output") {
      if (*i + 1 == args.size() || args[*i + 1].empty())
        return CommandLineError(std::string(arg) + " needs the path of the WAV file");
      output = std::string(args[++*i]);
    } else if (arg == "--compressed") {
      compressed = true;
    } else if (arg.substr(0, 9) == "--output=") {
      output = std::string(arg.substr(9));
      if (output.empty()) return CommandLineError("--output needs the path of the WAV file");
    } else {
      return CommandLineError("unknown option '" + std::string(arg) + "' for pcm");
    }
    return kNextArgument;
  });
  if (status == kNextArgument) status = TakeOneFile(files, "pcm", &file);
  if (status != kNextArgument) return status;
  if (output.empty()) return CommandLineError("pcm needs -o OUT.wav");
  if (compressed) return WriteCompressedPcm(file, output);

  CHeld<CDecodedSource> source(OpenDecodedSource(file));
  if (!source.get()) return kExitFailure;
  CDecodedAudioPin* pin = source->GetAudioPin();
  if (!pin) {
    ReportFileError(file, "no sound track to decode");
    return kExitFailure;
  }
  const WAVEFORMATEX format = *source->GetSession()->GetAudioWaveFormat();

  FILE* wav = std::fopen(output.c_str(), "wb");
  if (!wav) {
    ReportFileError(output, std::string("cannot create: ") + std::strerror(errno));
    return kExitFailure;
  }
  uint8_t header[kWavHeaderBytes] = {};
  bool written = std::fwrite(header, 1, sizeof header, wav) == sizeof header;

  HRESULT sinkStatus = S_OK;
  CHeld<CWavSink> sink(new CWavSink(wav, &sinkStatus));
  std::string error;
  {
    CGraphHost host;
    if (ConnectToSink(&host, source.get(), pin, sink.get(), sinkStatus, u"wav", "the audio pin", &error) &&
        FAILED(StreamToEnd(&host, sink.get(), &error))) {
      error = "audio: " + error;
    }
  }
  if (error.empty() && !sink->IsWriteOk()) {
    error =
        sink->DataBytes() + 1 > kLargestWavData ? "the audio is too long for a WAV file" : "cannot write the output";
  }
  return FinishWav(wav, format, sink->DataBytes(), written, error, file, output);
}
