// The info report's tags, chapters and track labels, as the movie model
// reads them (movie/MovieMetadata.h), for the text and the JSON form.
#pragma once
#include <string>

class CJsonWriter;
class CMovie;

// "language" and "name" of one track.
void WriteTrackLabelJson(CJsonWriter* json, CMovie* movie, uint32_t index);
// "tags" (an object, key to value) and "chapters" (start, end in seconds, title).
void WriteMetadataJson(CJsonWriter* json, CMovie* movie);

// The track's two lines, and the movie's tags and chapters, for the text form.
std::string FormatTrackLabelText(CMovie* movie, uint32_t index);
std::string FormatMetadataText(CMovie* movie);
