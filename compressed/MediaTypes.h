// Media types that describe a track's stored (compressed) samples to a
// downstream decoder, and the decoder configuration that precedes its sync
// samples.
#pragma once
#include <cstdint>
#include <vector>

#include "dshow/MediaType.h"

class CTrack;

// The subtype V-0000-0010-8000-00AA00389B71 for a FourCC (file order) or a wave format tag.
GUID SubtypeFromValue(uint32_t value);

// A media type of the major type, subtype and format type, with no format block.
CMediaType NewMediaType(const GUID& major, const GUID& subtype, const GUID& format);

// Appends the track's media types in order of preference and sets the
// configuration prefix (video with 'esds' only). sessionAudioBytesPerSecond:
// the decoding session's figure for the audio byte rate, or null without one.
// Returns the number of types; 0 when the codec cannot be described.
uint32_t BuildTrackMediaTypes(CTrack* track, const uint32_t* sessionAudioBytesPerSecond,
                              std::vector<CMediaType>* types, std::vector<uint8_t>* configPrefix);

// The media types of a later sample entry of a video track (1-based index,
// 2 and up), built as the track's own are from its first entry, with the
// configuration prefix of that entry; 0 when the entry cannot be described
// (or the track is not video: a sound track keeps its first entry's types).
uint32_t BuildSampleEntryMediaTypes(CTrack* track, uint32_t descriptionIndex, std::vector<CMediaType>* types,
                                    std::vector<uint8_t>* configPrefix);

// The media type of the first MPEG audio frame header in the bytes; the type is
// set only when a valid header was found.
bool ParseMpegAudioFrameHeader(const uint8_t* bytes, uint32_t length, CMediaType* type);
