// The writer of a subtitle stream (MEDIATYPE_Subtitle, MEDIASUBTYPE_UTF8) as
// a SubRip .srt file: one numbered cue per sample, its start and stop on the
// movie's time line, its UTF-8 text.
#pragma once
#include <memory>
#include <string>

#include "tools/StreamWriters.h"

std::unique_ptr<CStreamWriter> CreateSrtWriter(const std::string& base);
// hh:mm:ss,mmm of a time in 100-ns units.
std::string SrtTime(int64_t time);
