// The media types that a compressed stream pin offers for each track, in the
// order the pin offers them: the GUIDs, the flags, every field of the format
// block by its structure, and a hex dump of the bytes behind the structure
// (decoder configuration, parameter sets, sample entries).
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "compressed/TrackSource.h"
#include "parser/FourCC.h"
#include "platform/GuidText.h"
#include "platform/HexText.h"
#include "platform/WidePath.h"
#include "tools/Commands.h"
#include "tools/MovieOpener.h"
#include "tools/OutputBuffer.h"
#include "tools/TrackFacts.h"

namespace {

// The base of the GUIDs built from a FourCC or a wave format tag: V-0000-0010-8000-00AA00389B71.
constexpr GUID kFourCCBase = GuidFromText("00000000-0000-0010-8000-00AA00389B71");

bool IsFourCCGuid(const GUID& g) {
  return g.Data2 == kFourCCBase.Data2 && g.Data3 == kFourCCBase.Data3 &&
         std::memcmp(g.Data4, kFourCCBase.Data4, sizeof g.Data4) == 0;
}

// A subtype's reading: the FourCC or the wave format tag it was built from.
std::string SubtypeName(const GUID& g) {
  if (!IsFourCCGuid(g)) return "";
  if (g.Data1 < 0x10000) {
    char text[32];
    std::snprintf(text, sizeof text, "wave format tag 0x%04" PRIX32, static_cast<uint32_t>(g.Data1));
    return text;
  }
  return "'" + FourCCToString(g.Data1) + "'";
}

std::string GuidName(const GUID& g) {
  struct Known {
    const GUID* guid;
    const char* name;
  };
  static const Known kKnown[] = {
      {&MEDIATYPE_Video, "MEDIATYPE_Video"},         {&MEDIATYPE_Audio, "MEDIATYPE_Audio"},
      {&MEDIATYPE_Stream, "MEDIATYPE_Stream"},       {&FORMAT_VideoInfo, "FORMAT_VideoInfo"},
      {&FORMAT_VideoInfo2, "FORMAT_VideoInfo2"},     {&FORMAT_MPEG2Video, "FORMAT_MPEG2Video"},
      {&FORMAT_WaveFormatEx, "FORMAT_WaveFormatEx"}, {&FORMAT_None, "FORMAT_None"},
      {&GUID_NULL, "GUID_NULL"},
  };
  for (const Known& known : kKnown)
    if (*known.guid == g) return known.name;
  return "";
}

// Reads the format block's fields by offset: the block is a byte array whose
// alignment nothing promises.
class CBlockFields {
 public:
  CBlockFields(COutputBuffer* out, const BYTE* block) : out_(out), block_(block) {}

  template <class T>
  T Get(size_t offset) const {
    T value;
    std::memcpy(&value, block_ + offset, sizeof value);
    return value;
  }
  template <class T>
  void Number(const char* name, size_t offset) {
    const T value = Get<T>(offset);
    Line(name, std::is_signed_v<T> ? std::to_string(static_cast<int64_t>(value))
                                   : std::to_string(static_cast<uint64_t>(value)));
  }
  void Hex16(const char* name, size_t offset) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(Get<WORD>(offset)));
    Line(name, text);
  }
  void Code(const char* name, size_t offset) {
    const DWORD value = Get<DWORD>(offset);
    char text[64];
    std::snprintf(text, sizeof text, "0x%08" PRIX32, static_cast<uint32_t>(value));
    Line(name, value >= 0x10000 ? "'" + FourCCToString(value) + "' (" + text + ")" : std::string(text));
  }
  void Rect(const char* name, size_t offset) {
    Line(name, std::to_string(Get<LONG>(offset)) + " " + std::to_string(Get<LONG>(offset + 4)) + " " +
                   std::to_string(Get<LONG>(offset + 8)) + " " + std::to_string(Get<LONG>(offset + 12)));
  }
  void Line(const char* name, const std::string& value) {
    out_->Append("    ");
    out_->Append(name);
    out_->Append(": ");
    out_->Append(value);
    out_->Append('\n');
  }

 private:
  COutputBuffer* out_;
  const BYTE* block_;
};

void BitmapFields(CBlockFields* f, const char* prefix, size_t at) {
  const std::string p = prefix;
  f->Number<DWORD>((p + "biSize").c_str(), at);
  f->Number<LONG>((p + "biWidth").c_str(), at + 4);
  f->Number<LONG>((p + "biHeight").c_str(), at + 8);
  f->Number<WORD>((p + "biPlanes").c_str(), at + 12);
  f->Number<WORD>((p + "biBitCount").c_str(), at + 14);
  f->Code((p + "biCompression").c_str(), at + 16);
  f->Number<DWORD>((p + "biSizeImage").c_str(), at + 20);
  f->Number<LONG>((p + "biXPelsPerMeter").c_str(), at + 24);
  f->Number<LONG>((p + "biYPelsPerMeter").c_str(), at + 28);
  f->Number<DWORD>((p + "biClrUsed").c_str(), at + 32);
  f->Number<DWORD>((p + "biClrImportant").c_str(), at + 36);
}

void HexDump(COutputBuffer* out, const BYTE* bytes, size_t length) {
  for (size_t row = 0; row < length; row += 16) {
    char line[96];
    int used = std::snprintf(line, sizeof line, "      %04zx ", row);
    for (size_t i = row; i < row + 16; ++i) {
      if (i < length) {
        line[used++] = ' ';
        line[used++] = HexDigit(bytes[i] >> 4);
        line[used++] = HexDigit(bytes[i]);
      } else {
        std::memcpy(line + used, "   ", 3);
        used += 3;
      }
    }
    line[used++] = ' ';
    line[used++] = ' ';
    for (size_t i = row; i < row + 16 && i < length; ++i) line[used++] = bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.';
    line[used++] = '\n';
    out->Append(std::string_view(line, static_cast<size_t>(used)));
  }
}

// The format block: its structure's fields, then the bytes behind it.
void FormatBlock(COutputBuffer* out, const CMediaType& type) {
  const BYTE* block = type.Format();
  const size_t length = block ? type.FormatLength() : 0;
  CBlockFields f(out, block);
  size_t structure = 0;  // bytes of the block that the fields cover
  const char* name = "none";
  const GUID& format = *type.FormatType();
  if (format == FORMAT_VideoInfo && length >= sizeof(VIDEOINFOHEADER)) {
    name = "VIDEOINFOHEADER";
    structure = sizeof(VIDEOINFOHEADER);
  } else if (format == FORMAT_MPEG2Video && length >= offsetof(MPEG2VIDEOINFO, dwSequenceHeader)) {
    name = "MPEG2VIDEOINFO";
    structure = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  } else if (format == FORMAT_WaveFormatEx && length >= sizeof(WAVEFORMATEX)) {
    const bool mpeg1 = f.Get<WORD>(0) == WAVE_FORMAT_MPEG && length >= sizeof(MPEG1WAVEFORMAT);
    name = mpeg1 ? "MPEG1WAVEFORMAT" : "WAVEFORMATEX";
    structure = mpeg1 ? sizeof(MPEG1WAVEFORMAT) : sizeof(WAVEFORMATEX);
  }
  f.Line("format block", std::to_string(length) + " bytes, " + name);
  if (std::strcmp(name, "VIDEOINFOHEADER") == 0) {
    f.Rect("rcSource", 0);
    f.Rect("rcTarget", 16);
    f.Number<DWORD>("dwBitRate", 32);
    f.Number<DWORD>("dwBitErrorRate", 36);
    f.Number<REFERENCE_TIME>("AvgTimePerFrame", 40);
    BitmapFields(&f, "bmiHeader.", 48);
  } else if (std::strcmp(name, "MPEG2VIDEOINFO") == 0) {
    f.Rect("hdr.rcSource", 0);
    f.Rect("hdr.rcTarget", 16);
    f.Number<DWORD>("hdr.dwBitRate", 32);
    f.Number<DWORD>("hdr.dwBitErrorRate", 36);
    f.Number<REFERENCE_TIME>("hdr.AvgTimePerFrame", 40);
    f.Number<DWORD>("hdr.dwInterlaceFlags", 48);
    f.Number<DWORD>("hdr.dwCopyProtectFlags", 52);
    f.Number<DWORD>("hdr.dwPictAspectRatioX", 56);
    f.Number<DWORD>("hdr.dwPictAspectRatioY", 60);
    f.Number<DWORD>("hdr.dwControlFlags", 64);
    f.Number<DWORD>("hdr.dwReserved2", 68);
    BitmapFields(&f, "hdr.bmiHeader.", 72);
    f.Number<DWORD>("dwStartTimeCode", 112);
    f.Number<DWORD>("cbSequenceHeader", 116);
    f.Number<DWORD>("dwProfile", 120);
    f.Number<DWORD>("dwLevel", 124);
    f.Number<DWORD>("dwFlags", 128);
  } else if (structure != 0) {
    f.Hex16("wFormatTag", 0);
    f.Number<WORD>("nChannels", 2);
    f.Number<DWORD>("nSamplesPerSec", 4);
    f.Number<DWORD>("nAvgBytesPerSec", 8);
    f.Number<WORD>("nBlockAlign", 12);
    f.Number<WORD>("wBitsPerSample", 14);
    f.Number<WORD>("cbSize", 16);
    if (structure == sizeof(MPEG1WAVEFORMAT)) {
      f.Number<WORD>("fwHeadLayer", 18);
      f.Number<DWORD>("dwHeadBitrate", 20);
      f.Number<WORD>("fwHeadMode", 24);
      f.Number<WORD>("fwHeadModeExt", 26);
      f.Number<WORD>("wHeadEmphasis", 28);
      f.Hex16("fwHeadFlags", 30);
      f.Number<DWORD>("dwPTSLow", 32);
      f.Number<DWORD>("dwPTSHigh", 36);
    }
  }
  f.Line("trailing bytes", std::to_string(length - structure) + " at offset " + std::to_string(structure));
  if (length > structure) HexDump(out, block + structure, length - structure);
}

void MediaType(COutputBuffer* out, uint32_t number, uint32_t count, const CMediaType& type) {
  CBlockFields f(out, nullptr);
  out->Append("  media type " + std::to_string(number) + " of " + std::to_string(count) + "\n");
  auto guid = [](const GUID& g, const std::string& reading) {
    return GuidToString(g) + (reading.empty() ? "" : " " + reading);
  };
  f.Line("major type", guid(*type.Type(), GuidName(*type.Type())));
  f.Line("subtype", guid(*type.Subtype(), SubtypeName(*type.Subtype())));
  f.Line("format type", guid(*type.FormatType(), GuidName(*type.FormatType())));
  f.Line("fixed-size samples", type.bFixedSizeSamples ? "1" : "0");
  f.Line("temporal compression", type.bTemporalCompression ? "1" : "0");
  f.Line("sample size", std::to_string(type.lSampleSize));
  FormatBlock(out, type);
}

}  // namespace

int RunTypes(const TypesOptions& options) {
  std::string reason;
  if (!OpenMovieFile(options.file, &reason)) {
    ReportFileError(options.file, reason);
    return kExitFailure;
  }
  const std::u16string widePath = Utf8ToUtf16(options.file);
  int32_t status = 0;
  auto* source = new CTrackSource(widePath.c_str(), &status);
  source->AddRef();
  CMovie* movie = source->GetMovieFile() ? source->GetMovieFile()->GetMovie() : nullptr;
  if (status < 0 || !movie) {
    source->Release();
    ReportFileError(options.file, "not a movie: no readable 'moov' atom");
    return kExitFailure;
  }

  COutputBuffer out(stdout);
  for (uint32_t index = 0; index < movie->GetTrackCount() && !out.Failed(); ++index) {
    const TrackFacts facts = CollectTrackFacts(movie, index);
    std::string head = "track " + std::to_string(index) + " (" + TrackKindName(facts.kind);
    if (facts.format != 0) head += ", '" + FourCCToString(facts.format) + "'";
    head += "): ";
    HRESULT hr = S_OK;
    CCompressedStreamPin* pin = source->AddTrackPin(index, &hr);
    std::vector<CMediaType> types;
    for (int i = 0; pin; ++i) {
      CMediaType type;
      if (pin->GetMediaType(i, &type) != S_OK) break;
      types.push_back(type);
    }
    if (types.empty()) {
      out.Append(head + "no media type\n");
      continue;
    }
    out.Append(head + std::to_string(types.size()) + (types.size() == 1 ? " media type" : " media types"));
    if (pin && !pin->GetConfigPrefix().empty())
      out.Append(", " + std::to_string(pin->GetConfigPrefix().size()) + " bytes of configuration before sync samples");
    out.Append('\n');
    for (size_t i = 0; i < types.size(); ++i)
      MediaType(&out, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(types.size()), types[i]);
  }
  const bool written = out.Flush();
  source->Release();
  if (!written) {
    std::fprintf(stderr, "halvane: cannot write the output\n");
    return kExitOutputFailed;
  }
  return kExitOk;
}
