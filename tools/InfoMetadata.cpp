#include "tools/InfoMetadata.h"

#include <cstdio>

#include "movie/Movie.h"
#include "movie/MovieMetadata.h"
#include "parser/MetadataAtoms.h"
#include "tools/JsonWriter.h"

namespace {

// Seconds with millisecond digits, as ffprobe prints chapter times.
double Seconds(int64_t time) { return static_cast<double>(time / 10000) / 1000.0; }

std::string Line(const char* label, const std::string& value) {
  char head[32];
  std::snprintf(head, sizeof head, "  %-22s ", label);
  return head + value + "\n";
}

// Control characters (a subtitle's line breaks) shown escaped on one line.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n";
    else if (static_cast<unsigned char>(c) < 0x20)
      out += ' ';
    else
      out += c;
  }
  return out;
}

}  // namespace

void WriteTrackLabelJson(CJsonWriter* json, CMovie* movie, uint32_t index) {
  CAtom* trak = movie->GetTrack(index)->GetTrakAtom();
  json->Field("language", metadata::ReadTrackLanguage(trak));
  json->Field("name", metadata::ReadTrackName(trak));
}

void WriteMetadataJson(CJsonWriter* json, CMovie* movie) {
  const CMovieMetadata metadata(movie);
  json->Key("tags");
  json->BeginObject();
  for (const metadata::Tag& tag : metadata.GetTags()) json->Field(tag.key, tag.value);
  json->EndObject();
  json->Key("chapters");
  json->BeginArray();
  for (const Chapter& chapter : metadata.GetChapters()) {
    json->BeginObject();
    json->Field("start", Seconds(chapter.start));
    json->Field("end", Seconds(chapter.end));
    json->Field("title", chapter.title);
    json->EndObject();
  }
  json->EndArray();
}

std::string FormatTrackLabelText(CMovie* movie, uint32_t index) {
  CAtom* trak = movie->GetTrack(index)->GetTrakAtom();
  return Line("language", metadata::ReadTrackLanguage(trak)) + Line("name", OneLine(metadata::ReadTrackName(trak)));
}

std::string FormatMetadataText(CMovie* movie) {
  const CMovieMetadata metadata(movie);
  std::string out;
  out += metadata.GetTags().empty() ? "tags: none\n" : "tags\n";
  for (const metadata::Tag& tag : metadata.GetTags()) out += Line(OneLine(tag.key).c_str(), OneLine(tag.value));
  if (metadata.GetChapters().empty()) return out + "chapters: none\n";
  out += "chapters\n";
  for (size_t i = 0; i < metadata.GetChapters().size(); ++i) {
    const Chapter& c = metadata.GetChapters()[i];
    char times[80];
    std::snprintf(times, sizeof times, "%.3f s to %.3f s: ", Seconds(c.start), Seconds(c.end));
    char label[32];
    std::snprintf(label, sizeof label, "chapter %zu", i + 1);
    out += Line(label, times + OneLine(c.title));
  }
  return out;
}
