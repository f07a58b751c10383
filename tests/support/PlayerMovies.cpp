#include "tests/support/PlayerMovies.h"

#include <cmath>
#include <fstream>
#include <mutex>

#include "tests/support/ToolRunner.h"

namespace player_movies {

const char kSubtitleSource[] =
    "1\n00:00:00,500 --> 00:00:01,200\nHello there\n\n"
    "2\n00:00:01,500 --> 00:00:02,250\nSecond line\nwith two rows\n\n"
    "3\n00:00:02,400 --> 00:00:02,900\n\xC3\x9Cn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93\n";

namespace {

const char kChapters[] =
    ";FFMETADATA1\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Opening\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2500\ntitle=Middle part\n"
    "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2500\nEND=3000\ntitle=The \xC3\x89nd\n";

int64_t SrtTime(const std::string& t) {
  // hh:mm:ss,mmm
  const int64_t h = std::stoll(t.substr(0, 2)), m = std::stoll(t.substr(3, 2)), s = std::stoll(t.substr(6, 2)),
                ms = std::stoll(t.substr(9, 3));
  return (((h * 60 + m) * 60 + s) * 1000 + ms) * 10000;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

int64_t Milliseconds(const std::string& seconds) { return std::llround(std::stod(seconds) * 1000.0); }

struct Entry {
  ffmpeg_fixtures::MovieStatus status = ffmpeg_fixtures::MovieStatus::Failed;
  std::string message;
  PlayerMovie movie;
};

ffmpeg_fixtures::MovieStatus Probe(PlayerMovie* movie, std::string* message) {
  using tool_runner::RunProcess;
  const std::string folder = ffmpeg_fixtures::TemporaryFolder();
  auto probe = [&](const std::string& entries, const char* format) {
    return RunProcess({"ffprobe", "-v", "error", "-show_entries", entries, "-of", format, movie->path}, folder);
  };
  const tool_runner::ProcessResult tags = probe("format_tags", "default=nw=1");
  const tool_runner::ProcessResult streams = probe("stream=codec_type:stream_tags=language", "csv=p=0");
  const tool_runner::ProcessResult chapters = probe("chapter=start_time,end_time:chapter_tags=title", "csv=p=0");
  if (tags.exitCode != 0 || streams.exitCode != 0 || chapters.exitCode != 0) {
    *message = "ffprobe failed on " + movie->path + ": " + tags.err + streams.err + chapters.err;
    return ffmpeg_fixtures::MovieStatus::Failed;
  }
  for (const std::string& line : tool_runner::SplitLines(tags.out)) {
    if (line.rfind("TAG:", 0) != 0) continue;
    const size_t equals = line.find('=');
    const std::string key = line.substr(4, equals - 4);
    if (key == "major_brand" || key == "minor_version" || key == "compatible_brands") continue;
    movie->formatTags[key] = line.substr(equals + 1);
  }
  for (const std::string& line : tool_runner::SplitLines(streams.out)) {
    const std::vector<std::string> f = tool_runner::Split(line, ',');
    movie->streamTypes.push_back(f[0]);
    movie->streamLanguages.push_back(f.size() > 1 && !f[1].empty() ? f[1] : "und");
  }
  for (const std::string& line : tool_runner::SplitLines(chapters.out)) {
    const std::vector<std::string> f = tool_runner::Split(line, ',');
    if (f.size() < 2) continue;
    movie->chapters.push_back({Milliseconds(f[0]), Milliseconds(f[1]), f.size() > 2 ? f[2] : ""});
  }
  return ffmpeg_fixtures::MovieStatus::Ready;
}

Entry Make(const std::string& name) {
  Entry entry;
  std::string why;
  if (!ffmpeg_fixtures::ToolsAvailable(&why)) {
    entry.status = ffmpeg_fixtures::MovieStatus::Unavailable;
    entry.message = why;
    return entry;
  }
  for (const char* encoder : {"aac", "mpeg4", "mov_text"})
    if (!ffmpeg_fixtures::HasEncoder(encoder)) {
      entry.status = ffmpeg_fixtures::MovieStatus::Unavailable;
      entry.message = std::string("ffmpeg has no encoder ") + encoder;
      return entry;
    }
  const std::string folder = ffmpeg_fixtures::TemporaryFolder();
  const std::string srt = folder + "/player-subtitles.srt", chapters = folder + "/player-chapters.txt";
  if (!WriteFile(srt, kSubtitleSource) || !WriteFile(chapters, kChapters)) {
    entry.message = "cannot write the ffmpeg inputs";
    return entry;
  }
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=1"};
  std::vector<std::string> command = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  auto add = [&](const std::vector<std::string>& more) { command.insert(command.end(), more.begin(), more.end()); };
  entry.movie.path = folder + "/player-" + name;
  if (name == "multi.mp4") {
    add({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=15:duration=3", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=8000:duration=3", "-f", "lavfi", "-i",
         "sine=frequency=880:sample_rate=8000:duration=3", "-i", srt, "-i", chapters, "-map", "0", "-map", "1",
         "-map", "2", "-map", "3", "-map_chapters", "4", "-c:v", "mpeg4", "-g", "5", "-c:a", "aac", "-c:s",
         "mov_text", "-metadata", "title=\xC3\x87" "a va, the movie", "-metadata", "artist=Some Artist",
         "-metadata", "copyright=(c) 2024 Nobody", "-metadata", "comment=A comment",
         "-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=fre"});
  } else if (name == "tagged.m4a") {
    add(tone);
    add({"-c:a", "aac", "-metadata", "title=T\xC3\xAFtle \xE2\x99\xAA", "-metadata", "artist=An Artist",
         "-metadata", "album=An Album", "-metadata", "album_artist=Various", "-metadata", "composer=Someone",
         "-metadata", "date=2020", "-metadata", "genre=Rock", "-metadata", "track=3/9", "-metadata",
         "comment=Tagged", "-metadata", "description=A description", "-metadata", "copyright=Copy right"});
  } else if (name == "classic.mov") {
    add(tone);
    add({"-c:a", "aac", "-metadata", "title=Cl\xC3\xA0ssic", "-metadata", "artist=Old School", "-metadata",
         "comment=Text atoms", "-metadata:s:a:0", "language=ger"});
  } else if (name == "keys.mov") {
    add(tone);
    add({"-c:a", "aac", "-movflags", "use_metadata_tags", "-metadata", "title=Keyed t\xC3\xAFtle", "-metadata",
         "com.apple.quicktime.make=Camera Maker", "-metadata", "com.apple.quicktime.model=Model 7"});
  } else {
    entry.message = "no player movie " + name;
    return entry;
  }
  command.push_back(entry.movie.path);
  const tool_runner::ProcessResult made = tool_runner::RunProcess(command, folder);
  if (made.exitCode != 0) {
    entry.message = "ffmpeg failed to make " + name + ": " + made.err;
    return entry;
  }
  entry.status = Probe(&entry.movie, &entry.message);
  return entry;
}

}  // namespace

std::vector<SrtCue> ParseSrt(const std::string& srt) {
  std::vector<SrtCue> cues;
  const std::vector<std::string> lines = tool_runner::SplitLines(srt);
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t arrow = lines[i].find(" --> ");
    if (arrow == std::string::npos) continue;
    SrtCue cue;
    cue.start = SrtTime(lines[i].substr(0, arrow));
    cue.stop = SrtTime(lines[i].substr(arrow + 5));
    for (++i; i < lines.size() && !tool_runner::Trim(lines[i]).empty(); ++i)
      cue.text += (cue.text.empty() ? "" : "\n") + tool_runner::Trim(lines[i]);
    cues.push_back(cue);
  }
  return cues;
}

ffmpeg_fixtures::MovieStatus GetPlayerMovie(const std::string& name, const PlayerMovie** movie, std::string* message) {
  static std::mutex lock;
  static std::map<std::string, Entry> made;
  std::lock_guard<std::mutex> hold(lock);
  auto found = made.find(name);
  if (found == made.end()) found = made.emplace(name, Make(name)).first;
  *movie = &found->second.movie;
  *message = found->second.message;
  return found->second.status;
}

}  // namespace player_movies
