// Media Foundation's decoder transforms as the Windows toolbox uses them: a
// synchronous decoder found by MFTEnumEx for a compressed input type (video
// or audio decoder category), its input type built from the track's decoder
// configuration (movie/DecoderConfig), the model's samples handed to it one
// by one and its output pulled into samples the toolbox allocates when the
// transform does not. Sample bytes for H.264 and HEVC go as an Annex B byte
// stream: the parameter sets of 'avcC' / 'hvcC' with start codes before a
// sync sample, each length-prefixed NAL unit with a start code. Built only
// for Windows.
#pragma once

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mferror.h>
#include <mftransform.h>

#include <cstdint>
#include <vector>

#include "movie/DecoderConfig.h"

class CTrack;

namespace mf_toolbox {

// The compressed subtype Media Foundation knows the codec by, with its major
// type; false for codecs the toolbox does not decode through a transform.
bool TransformSubtype(DecoderCodec codec, GUID* major, GUID* subtype);

// The first synchronous decoder registered for the codec, activated; null
// (and a failure) when Media Foundation has none or no transform calls.
HRESULT CreateDecoder(DecoderCodec codec, IMFTransform** transform);

// The decoder configurations of the track's sample descriptions, the first
// (already read) and each after it, into configs (configs[0] is description
// 1); false when a decoder transform cannot take them all: a description
// that cannot be read, of a codec no transform is looked for, or more than
// kMaxTransformDescriptions of them. The caller holds the movie's lock.
constexpr size_t kMaxTransformDescriptions = 64;  // far beyond an edited movie's
bool ReadDescriptionConfigs(CTrack* track, const DecoderConfig& first, std::vector<DecoderConfig>* configs);

// The input type of the track's stream: subtype, picture size, or rate,
// channels and the codec's configuration (MF_MT_USER_DATA: for AAC the
// HEAACWAVEINFO fields after the WAVEFORMATEX and the AudioSpecificConfig).
HRESULT MakeInputType(const DecoderConfig& config, IMFMediaType** type);

// The bytes of a sample as the decoder takes them: for H.264 and HEVC an
// Annex B stream (with the parameter sets before it when `withParameterSets`),
// other codecs as stored. False when the sample's NAL lengths do not fit it.
class CSampleFormatter {
 public:
  explicit CSampleFormatter(const DecoderConfig& config);
  bool Format(const uint8_t* data, size_t size, bool withParameterSets, std::vector<uint8_t>* out) const;

 private:
  bool annexB_ = false;
  uint32_t lengthSize_ = 4;
  std::vector<uint8_t> parameterSets_;  // with start codes
};

// A sample holding a copy of the bytes, time and duration in 100-ns units.
HRESULT MakeSample(const uint8_t* data, size_t size, int64_t time, int64_t duration, IMFSample** sample);

// Gives the transform one input sample; when it accepts no more input until
// its output is taken, false with *notAccepting set (the sample is kept by
// the caller and given again).
HRESULT GiveInput(IMFTransform* transform, IMFSample* sample, bool* notAccepting);

// One output sample: S_OK with *sample, MF_E_TRANSFORM_NEED_MORE_INPUT when
// the transform holds nothing more, MF_E_TRANSFORM_STREAM_CHANGE when its
// output type must be set again (the caller does and pulls again).
HRESULT PullOutput(IMFTransform* transform, IMFSample** sample);

}  // namespace mf_toolbox
