// Codec classes: a number per codec, from the sample entry type and its
// configuration atoms. A video class below 0x100 is an MPEG-4 Visual
// profile-and-level indication; other classes are 0x800000 + an 8-bit code.
#include <algorithm>

#include "movie/AudioTrack.h"
#include "movie/Movie.h"
#include "movie/VideoTrack.h"

namespace {

constexpr uint32_t kClassH263 = 0x8000F2;
constexpr uint32_t kClassSorenson3 = 0x8000F4;
constexpr uint32_t kClassAvc = 0x8000F5;
constexpr uint32_t kClassMpeg4VisualUnknown = 0x8000F6;
constexpr uint32_t kClassVideoUnknown = 0x8000F7;

// The profile-and-level indications that ISO/IEC 14496-2 defines.
bool IsVisualProfileLevel(uint8_t v) {
  static constexpr uint8_t kSingles[] = {1, 2, 3, 8, 17, 18, 33, 34, 50, 51, 52, 66, 81, 113, 114, 129, 130, 193, 194};
  static constexpr uint8_t kRanges[][2] = {{97, 100}, {145, 148}, {161, 163}, {177, 180},
                                           {209, 211}, {225, 232}, {240, 245}, {247, 253}};
  if (std::find(std::begin(kSingles), std::end(kSingles), v) != std::end(kSingles)) return true;
  for (const auto& r : kRanges)
    if (v >= r[0] && v <= r[1]) return true;
  return false;
}

uint32_t Mpeg4VisualClass(const CVideoTrack& track, const CEsdsAtom& esds) {
  const CMovie* movie = GetOwningMovie(track.GetTrakAtom());
  const uint8_t level = movie ? movie->GetVisualProfileLevel() : 0xFF;
  if (level != 0xFF) return IsVisualProfileLevel(level) ? level : kClassMpeg4VisualUnknown;
  // No profile level in 'iods': the visual object sequence header tells it.
  const std::vector<uint8_t>& info = esds.GetDecoderSpecificInfo();
  for (size_t i = 0; i + 4 < info.size(); ++i)
    if (info[i] == 0 && info[i + 1] == 0 && info[i + 2] == 1 && info[i + 3] == 0xB0) return info[i + 4];
  return kClassMpeg4VisualUnknown;
}

}  // namespace

uint32_t CVideoTrack::GetVideoCodecClass(int32_t* profile, float* level) const {
  switch (format_) {
    case "s263"_4cc: return kClassH263;
    case "SVQ3"_4cc: return kClassSorenson3;
    case "avc1"_4cc: {
      if (avcC_) {
        static constexpr uint8_t kProfiles[] = {66, 77, 88, 100, 110, 122, 144};
        static constexpr uint8_t kLevels[] = {10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};
        const uint8_t p = avcC_->GetProfile(), l = avcC_->GetLevel();
        *profile = std::find(std::begin(kProfiles), std::end(kProfiles), p) != std::end(kProfiles) ? p : 145;
        *level = std::find(std::begin(kLevels), std::end(kLevels), l) != std::end(kLevels) ? float(l / 10) : -1.0f;
      } else {
        *profile = 145;  // unknown, as for an unlisted profile
        *level = -1.0f;
      }
      return kClassAvc;
    }
    case "mp4v"_4cc:
    case "encv"_4cc: {
      if (!esds_) return kClassVideoUnknown;
      const uint8_t type = esds_->GetObjectTypeIndication();
      if (type == 0x20) return Mpeg4VisualClass(*this, *esds_);
      static constexpr uint8_t kTypes[] = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x6A, 0x6C, 0xF0, 0xF2, 0xF3};
      if (std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes)) return 0x800000u + type;
      return kClassVideoUnknown;
    }
    default:
      return kClassVideoUnknown;
  }
}

uint32_t CAudioTrack::GetAudioCodecClass() const {
  if (format_ == kFourCCMsWave) return 0x6B;
  switch (format_) {
    case "samr"_4cc: return 0xE9;
    case "sawb"_4cc: return 0xEA;
    case "mp4a"_4cc: break;
    default: return 0xEC;
  }
  if (!esds_) return 0xEC;
  const uint8_t type = esds_->GetObjectTypeIndication();
  if (type == 0x00) return 0xEB;
  if (type == 0x40) {
    const std::vector<uint8_t>& info = esds_->GetDecoderSpecificInfo();
    if (info.size() < 2) return 0xE8;
    const uint32_t aot = info[0] >> 3;
    if ((aot >= 1 && aot <= 9) || (aot >= 12 && aot <= 17) || (aot >= 19 && aot <= 27)) return aot - 1;
    return 0xE7;
  }
  static constexpr uint8_t kTypes[] = {0x66, 0x67, 0x69, 0x6B, 0xE0, 0xE1, 0xE3, 0xE4, 0xE5, 0xE6};
  if (std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes)) return type;
  return 0xEC;
}
